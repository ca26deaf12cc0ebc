// What the last install left that the archive no longer holds, removed
// once the archive is unpacked.
#pragma once

#include "install/install_state.h"
#include "install/install_view.h"

#include <set>
#include <string>

// Removes each file of `last` that is not in `kept` (relative names,
// folded, files and folders of the archive), as the file system resolves
// names: a short name or another spelling of a kept file keeps it, and a
// folder where the record had a file is not that file, and one under a
// link stays. Then the folders that this leaves empty, up to the install
// directory and short of any folder in `kept` or any link. Nothing else is
// touched.
void remove_left_over(const last_install& last, install_view& view, const std::set<std::wstring>& kept);
