#include "install/left_overs.h"

#include "app/paths.h"
#include "install/progress.h"

namespace {

// Whether the recorded `relative` names, on disk, a file of the archive:
// under its short name, say, or with a separator of its own.
bool resolves_to_kept(const fs::path& relative, const std::set<std::wstring>& kept)
{
    std::wstring data = resolved(fs::to_path(data_dir));
    std::wstring found = resolved(in_data(relative));
    if (found.empty())
        return false;
    if (!data.empty() && data.back() != L'\\')
        data += L'\\';
    // Outside the install directory once resolved: not the launcher's.
    if (data.empty() || found.size() <= data.size() || found.compare(0, data.size(), data) != 0)
        return true;
    std::wstring inside = found.substr(data.size());
    for (wchar_t& c : inside)
        if (c == L'\\')
            c = L'/';
    return kept.count(inside) > 0;
}

// A folder that still holds something, the player's files say, stays.
void remove_emptied_folders(const fs::path& relative, const std::set<std::wstring>& kept)
{
    for (fs::path up = relative.parent_path(); !up.empty() && !kept.count(fs::folded(up.native()));
         up = up.parent_path())
        if (kind_at(up) != kind::folder || !fs::remove_empty_folder(in_data(up)))
            break;
}

}  // namespace

void remove_left_over(const last_install& last, install_view& view, const std::set<std::wstring>& kept)
{
    for (const recorded_file& file : last.files) {
        const fs::path& relative = file.name;
        // A folder where the record had a file is not the file it listed.
        if (kept.count(fs::folded(relative.native())) || kind_at(relative) != kind::file
            || first_no_folder(relative, view).what == kind::link || resolves_to_kept(relative, kept))
            continue;
        fs::remove(in_data(relative));
        progress.moved_on();
        remove_emptied_folders(relative, kept);
    }
}
