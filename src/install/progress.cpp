/*
 * Both hooks start as empty functions, so stages call them unchecked.
 */
#include "install/progress.h"

install_progress progress = {[] {}, [](float) {}};
