// One installation at a time into one install directory: a second launcher
// started meanwhile (a double click) waits for the first to finish or fail.
#pragma once

#include <windows.h>

// Holds the install directory's lock from construction to destruction. A
// lock left by a launcher that was killed counts as free. Raises fs::error
// when the lock cannot be made.
struct install_lock {
    HANDLE mutex;
    install_lock();
    ~install_lock();
    install_lock(const install_lock&) = delete;
    install_lock& operator=(const install_lock&) = delete;
};
