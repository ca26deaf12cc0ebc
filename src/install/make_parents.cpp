#include "install/make_parents.h"

#include <iterator>

// Each prefix is the elements' own text with "/" after each, never joined
// or normalised: the folders are tested and made under exactly the names
// the archive gives, "./!QMSH_data/sound/" and the like. A path whose
// folder is known costs nothing; an existing one a test; a missing one a
// test per prefix not known yet and a creation per missing folder.
void make_parents(const fs::path& path, std::set<std::wstring>& known)
{
    std::wstring folder;  // the last prefix: the folder the path names a thing in
    for (auto element = path.begin(); element != path.end() && std::next(element) != path.end(); ++element)
        (folder += element->native()) += L'/';
    if (folder.empty() || known.count(folder) || fs::exists(path))
        return;
    std::wstring prefix;
    for (auto element = path.begin(); prefix.size() < folder.size(); ++element) {
        (prefix += element->native()) += L'/';
        if (known.count(prefix))
            continue;
        if (!fs::exists(prefix))
            fs::create_directory(prefix);
        known.insert(prefix);
    }
}
