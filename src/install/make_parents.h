// Makes the folders on the way to a path exist before the file or folder
// the path names is made. The path's last element is never made here.
#pragma once

#include "app/fs.h"

#include <set>
#include <string>

// `known` holds the folders made or found by earlier calls of the same
// installation, named as the calls name them ("./!QMSH_data/sound/"): they
// are not looked at again.
void make_parents(const fs::path& path, std::set<std::wstring>& known);
