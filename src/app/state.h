// The launcher's own module, shared by whatever loads its resources: the
// loading window and the window watch. Set once by WinMain.
#pragma once

#include <windows.h>

extern HINSTANCE launcher_instance;
