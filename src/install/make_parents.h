// Makes the folders on the way to a path exist before the file or folder
// the path names is made. The path's last element is never made here.
#pragma once

#include "app/fs.h"

void make_parents(const fs::path& path);
