// The only removals of an installation's extraction: what a plan
// (entry_plan.h) clears before its entry is written, and a file the
// extraction wrote beside its place that a failure left unfinished.
#pragma once

#include "app/fs.h"
#include "install/entry_plan.h"

// Removes what `plan` clears, if anything, or passes on a file-system
// error.
void clear_way(const entry_plan& plan);

// Removes the unfinished file at `beside` without waiting for another
// program to let go of it: a full disk gets its space back, and the
// failure's own message is the one the player reads.
void drop_unfinished(const fs::path& beside) noexcept;
