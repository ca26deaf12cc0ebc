// The version resource Explorer shows under a launcher's properties, read
// back as Windows reads it: the demo's defaults, and a packager's names
// with quotes, a backslash, a semicolon and text beyond ASCII.
#include "driver.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <ostream>
#include <utility>

namespace {

struct version_info {
    std::vector<char> block;
    explicit version_info(const std::wstring& file)
    {
        DWORD size = GetFileVersionInfoSizeW(file.c_str(), nullptr);
        if (size == 0)
            return;
        block.resize(size);
        if (!GetFileVersionInfoW(file.c_str(), 0, size, block.data()))
            block.clear();
    }

    // What VerQueryValueW finds at `path`, or nothing.
    std::pair<const void*, UINT> value(const std::wstring& path) const
    {
        void* found = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(block.data(), path.c_str(), &found, &length))
            return {nullptr, 0};
        return {found, length};
    }

    // A string of the US English Unicode block; "(missing)" when it has none.
    std::wstring string(const std::wstring& name) const
    {
        auto [found, length] = value(L"\\StringFileInfo\\040904B0\\" + name);
        if (!found)
            return L"(missing)";
        auto text = static_cast<const wchar_t*>(found);
        return std::wstring(text, wcsnlen(text, length));
    }
};

struct expected_version {
    const char* name;
    const wchar_t* file;
    WORD numbers[4];
    std::vector<std::pair<std::wstring, std::wstring>> strings;
};

// Named in test listings by its name alone.
void PrintTo(const expected_version& expected, std::ostream* out)
{
    *out << expected.name;
}

class LauncherVersionInfo : public testing::TestWithParam<expected_version> {};

TEST_P(LauncherVersionInfo, CarriesItsSettings)
{
    const expected_version& expected = GetParam();
    version_info info(build_dir() + L"\\" + expected.file);
    ASSERT_FALSE(info.block.empty()) << "no version resource in " << utf8(expected.file);

    auto [fixed, fixed_size] = info.value(L"\\");
    ASSERT_NE(fixed, nullptr);
    ASSERT_EQ(fixed_size, sizeof(VS_FIXEDFILEINFO));
    auto* numbers = static_cast<const VS_FIXEDFILEINFO*>(fixed);
    EXPECT_EQ(numbers->dwSignature, 0xFEEF04BDu);
    const WORD* n = expected.numbers;
    EXPECT_EQ(numbers->dwFileVersionMS, MAKELONG(n[1], n[0]));
    EXPECT_EQ(numbers->dwFileVersionLS, MAKELONG(n[3], n[2]));
    EXPECT_EQ(numbers->dwProductVersionMS, MAKELONG(n[1], n[0]));
    EXPECT_EQ(numbers->dwProductVersionLS, MAKELONG(n[3], n[2]));

    auto [translation, translation_size] = info.value(L"\\VarFileInfo\\Translation");
    ASSERT_EQ(translation_size, 4u);
    auto* language = static_cast<const WORD*>(translation);
    EXPECT_EQ(language[0], 0x409);
    EXPECT_EQ(language[1], 1200);

    for (const auto& [name, text] : expected.strings)
        EXPECT_EQ(utf8(info.string(name)), utf8(text)) << utf8(name);
}

INSTANTIATE_TEST_SUITE_P(
    , LauncherVersionInfo,
    testing::Values(
        expected_version{"DemoDefaults", L"demo_launcher.exe",
                         {1, 0, 0, 0},
                         {{L"CompanyName", L""},
                          {L"FileDescription", L"Quillmarsh launcher"},
                          {L"FileVersion", L"1.0.0.0"},
                          {L"InternalName", L"demo_launcher"},
                          {L"LegalCopyright", L""},
                          {L"OriginalFilename", L"demo_launcher.exe"},
                          {L"ProductName", L"Quillmarsh"},
                          {L"ProductVersion", L"1.0.0.0"}}},
        // As tests/CMakeLists.txt builds it.
        expected_version{"PackagerSettings", L"branded_game.exe",
                         {2, 3, 4, 5},
                         {{L"CompanyName", L"Café \"Ølsen\" & Co"},
                          {L"FileDescription", L"Ølsen's \\new \"setup\""},
                          {L"FileVersion", L"2.3.4.5"},
                          {L"InternalName", L"branded_game"},
                          {L"LegalCopyright", L"© 2026 Café Ølsen"},
                          {L"OriginalFilename", L"branded_game.exe"},
                          {L"ProductName", L"Marsh \"Deluxe\"; Ølsen"},
                          {L"ProductVersion", L"2.3.4.5"}}}),
    [](const testing::TestParamInfo<expected_version>& info) { return std::string(info.param.name); });

}  // namespace
