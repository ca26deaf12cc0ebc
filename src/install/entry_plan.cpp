#include "install/entry_plan.h"

#include "app/exce.h"
#include "app/paths.h"

#include <vector>

namespace {

[[noreturn]] void in_the_way(const fs::path& relative)
{
    throw exce(message::in_the_way, fs::to_narrow_lossy(in_data(relative)), "", data_dir);
}

// The files the launcher writes for a moment beside their place, left
// behind by a start that was cut short.
bool is_temporary(const fs::path& relative)
{
    return fs::same_file_name(relative.filename(), fs::to_path(partial_name))
        || fs::same_file_name(in_data(relative), fs::to_path(game_partial_path));
}

bool is_own(const fs::path& relative, const last_install& last)
{
    return last.owned.count(fs::folded(relative.native())) || is_temporary(relative);
}

entry_plan left(std::uint64_t listed_time)
{
    return {entry_action::leave, fs::path(), clearing::nothing, fs::path(), listed_time};
}

// A file entry written in its place, or beside it: the game's executable
// as game_partial_path, in the archive's own spelling of the executable,
// any other under partial_name in its folder.
entry_plan written(const entry_place& entry, bool beside)
{
    entry_plan plan{beside ? entry_action::write_beside : entry_action::write_in_place, entry.destination,
                    clearing::nothing, fs::path(), 0};
    if (beside && entry.is_game)
        plan.write_at += L".partial";
    else if (beside)
        plan.write_at = entry.destination.parent_path() / fs::to_path(partial_name);
    return plan;
}

// Whether the folder `relative` holds files the launcher put there and
// nothing else. An empty folder may be the player's as well as anybody's.
bool holds_own_files_only(const fs::path& relative, const last_install& last)
{
    std::vector<fs::path> files;
    if (!files_below(relative, files) || files.empty())
        return false;
    for (const fs::path& file : files)
        if (!is_own(file, last))
            return false;
    return true;
}

// Something at `relative` where the archive needs a thing of the other
// kind: it goes when the launcher put it there, else the player is asked.
entry_plan cleared(entry_plan plan, clearing what, const fs::path& relative, const last_install& last)
{
    if (what == clearing::file ? !is_own(relative, last) : !holds_own_files_only(relative, last))
        in_the_way(relative);
    plan.clear = what;
    plan.cleared = relative;
    return plan;
}

// What the record and the folder's listing tell of the file without
// reading it: unknown, unless the listing shows the size and time that the
// record stored when the last installation left the file. That file is
// taken to be the one it wrote, as copying tools take a file of the same
// size and time to be the same, and is the entry's when the record's size
// and CRC-32 are the entry's.
on_disk recorded_state(const entry_place& entry, const last_install& last, install_view& view)
{
    auto own = last.owned.find(fs::folded(entry.relative.native()));
    if (own == last.owned.end())
        return on_disk::unknown;
    const file_figures& recorded = own->second;
    const file_figures* found = recorded.written ? listed(entry.relative, view.listings) : nullptr;
    if (!found || found->size != recorded.size || found->written != recorded.written)
        return on_disk::unknown;
    return recorded.size == entry.size && recorded.crc == entry.crc ? on_disk::current : on_disk::other;
}

// The way to the entry's place is all folders. A file left as it was keeps
// the time its folder's listing showed, for the record; the player's are
// not the launcher's to list.
entry_plan plan_in_folder(const entry_place& entry, const last_install& last, install_view& view)
{
    if (entry.players && kind_at(entry.relative) == kind::file)
        return left(0);
    on_disk state = recorded_state(entry, last, view);
    if (state == on_disk::unknown)
        state = file_state(entry.relative, entry.size, entry.crc);
    if (state == on_disk::current) {
        const file_figures* seen = listed(entry.relative, view.listings);
        return left(seen ? seen->written : 0);
    }
    if (state == on_disk::other)
        return written(entry, true);
    if (state == on_disk::folder)
        return cleared(written(entry, entry.is_game), clearing::folder, entry.relative, last);
    return written(entry, entry.is_game);
}

// Nothing to look at on a first start, nor below a folder that is
// missing: the place is free.
entry_plan plan_file(const entry_place& entry, const last_install& last, install_view& view)
{
    if (last.empty)
        return written(entry, entry.is_game);
    no_folder blocked = first_no_folder(entry.relative, view);
    if (blocked.what == kind::folder)
        return plan_in_folder(entry, last, view);
    if (blocked.what == kind::link)
        in_the_way(blocked.relative);
    if (blocked.what == kind::file)
        return cleared(written(entry, entry.is_game), clearing::file, blocked.relative, last);
    return written(entry, entry.is_game);
}

// A folder entry is made, or left where the folder stands.
entry_plan plan_folder(const entry_place& entry, const last_install& last, install_view& view)
{
    entry_plan make{entry_action::write_in_place, entry.destination, clearing::nothing, fs::path(), 0};
    if (last.empty)
        return make;
    fs::path folder = entry.relative.parent_path();  // without the trailing '/'
    no_folder blocked = first_no_folder(folder, view);
    if (blocked.what == kind::folder)
        blocked = {folder, kind_at(folder)};
    if (blocked.what == kind::folder)
        return left(0);
    if (blocked.what == kind::link)
        in_the_way(blocked.relative);
    if (blocked.what == kind::file)
        return cleared(std::move(make), clearing::file, blocked.relative, last);
    return make;
}

}  // namespace

entry_plan plan_entry(const entry_place& entry, const last_install& last, install_view& view)
{
    return entry.folder ? plan_folder(entry, last, view) : plan_file(entry, last, view);
}
