/*
 * Deletes what an entry's plan marks for clearing, or a failed write's unfinished file.
 */
#include "install/clear_way.h"

#include "install/install_view.h"

#include <windows.h>

void clear_way(const entry_plan& plan)
{
    if (plan.clear == clearing::file)
        fs::remove(in_data(plan.cleared));
    else if (plan.clear == clearing::folder)
        fs::remove_all(in_data(plan.cleared));
}

void drop_unfinished(const fs::path& beside) noexcept
{
    // The result is ignored: a file that cannot be deleted stays.
    DeleteFileW(fs::long_form(beside).c_str());
}
