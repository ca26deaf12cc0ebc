#include "install/make_parents.h"

#include <iterator>

// Each prefix is the elements' own text with "/" after each, never joined
// or normalised: the folders are tested and made under exactly the names
// the archive gives, "./!QMSH_data/sound/" and the like. An existing path
// costs one test; a missing one a test per prefix and a creation per
// missing folder.
void make_parents(const fs::path& path)
{
    if (fs::exists(path))
        return;
    const fs::path separator(L"/");
    fs::path prefix;
    for (auto element = path.begin(); element != path.end(); ++element) {
        prefix += element->native();
        prefix += separator.native();
        if (std::next(element) == path.end())
            return;
        if (!fs::exists(prefix))
            fs::create_directory(prefix);
    }
}
