// How the stages of an installation say that they moved on, without
// knowing who shows it: the installation's sequence points these at the
// loading window; left as they are, they do nothing (the in-process tests
// of a stage set their own).
#pragma once

struct install_progress {
    // Between the pieces of long work: cheap enough to call for every piece.
    void (*moved_on)();
    // After each entry: the share of the archive's entries unpacked.
    void (*unpacked)(float fraction);
};

extern install_progress progress;
