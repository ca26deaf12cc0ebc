#include "install/make_parents.h"

#include <iterator>
#include <vector>

// Each prefix is the elements' own text with "/" after each, never joined
// or normalised: the folders are tested and made under exactly the names
// the archive gives, "./!QMSH_data/sound/" and the like. A path whose
// folder is known costs nothing; an existing one a test; a missing one a
// test per prefix not known yet and a creation per missing folder.
void make_parents(const fs::path& path, std::set<std::wstring>& known)
{
    std::vector<std::wstring> prefixes;
    std::wstring prefix;
    for (auto element = path.begin(); element != path.end() && std::next(element) != path.end(); ++element) {
        prefix += element->native();
        prefix += L'/';
        prefixes.push_back(prefix);
    }
    if (prefixes.empty() || known.count(prefixes.back()) || fs::exists(path))
        return;
    for (const std::wstring& folder : prefixes) {
        if (known.count(folder))
            continue;
        if (!fs::exists(folder))
            fs::create_directory(folder);
        known.insert(folder);
    }
}
