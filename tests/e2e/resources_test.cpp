// What launcher.exe carries besides its code: the icon that Explorer shows
// and the manifest that keeps Windows from asking to elevate it.
#include "driver.h"

#include <gtest/gtest.h>

namespace {

struct loaded_module {
    HMODULE module;
    explicit loaded_module(const std::wstring& file)
        : module(LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE))
    {
    }
    ~loaded_module()
    {
        if (module)
            FreeLibrary(module);
    }
};

std::string resource(HMODULE module, LPCWSTR type, int id)
{
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), type);
    if (!found)
        return "";
    const char* bytes = static_cast<const char*>(LockResource(LoadResource(module, found)));
    return std::string(bytes, SizeofResource(module, found));
}

TEST(LauncherResources, IconOneIsItsOnlyIconOne32By32ImageAt32Bits)
{
    loaded_module launcher(build_dir() + L"\\demo_launcher.exe");
    ASSERT_NE(launcher.module, nullptr);

    // RT_GROUP_ICON (14): reserved, type 1, image count, then 14-byte entries.
    std::string group = resource(launcher.module, MAKEINTRESOURCEW(14), 1);
    ASSERT_EQ(group.size(), 6u + 14u);
    EXPECT_EQ(group[4], 1) << "images in the group";
    EXPECT_EQ(static_cast<unsigned char>(group[6]), 32u) << "width";
    EXPECT_EQ(static_cast<unsigned char>(group[7]), 32u) << "height";
    EXPECT_EQ(group[12], 32) << "bits per pixel";
    int groups = 0;
    EnumResourceNamesW(
        launcher.module, MAKEINTRESOURCEW(14), [](HMODULE, LPCWSTR, LPWSTR, LONG_PTR count) -> BOOL {
            ++*reinterpret_cast<int*>(count);
            return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&groups));
    EXPECT_EQ(groups, 1);
}

TEST(LauncherResources, ManifestAsksToRunAsInvoker)
{
    loaded_module launcher(build_dir() + L"\\demo_launcher.exe");
    ASSERT_NE(launcher.module, nullptr);

    std::string manifest = resource(launcher.module, MAKEINTRESOURCEW(24), 1);  // RT_MANIFEST
    EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"asInvoker\""), std::string::npos) << manifest;
}

// Where long paths are enabled, Windows lifts MAX_PATH only for a program
// that declares itself aware of them.
TEST(LauncherResources, ManifestDeclaresLongPathAwareness)
{
    loaded_module launcher(build_dir() + L"\\demo_launcher.exe");
    ASSERT_NE(launcher.module, nullptr);

    std::string manifest = resource(launcher.module, MAKEINTRESOURCEW(24), 1);  // RT_MANIFEST
    EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true"
                            "</longPathAware>"),
              std::string::npos)
        << manifest;
}

}  // namespace
