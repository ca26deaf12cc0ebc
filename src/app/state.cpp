/*
 * Defines the shared module handle, null until WinMain sets it.
 */
#include "app/state.h"

HINSTANCE launcher_instance;
