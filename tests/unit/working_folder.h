// In-process tests of code that works relative to the current directory:
// each test gets a fresh folder of its own below <build>\scratch\<suite>\ as
// the current directory, so relative paths behave as the launcher's do.
#pragma once

#include "../test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <exception>
#include <filesystem>
#include <string>

// The text of the failure that `stage` raised, "" if none.
template <class Stage>
std::string failure_of(Stage stage)
{
    try {
        stage();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// A folder that tests/volumes made under the build folder, in which
// `closed` takes no files: "read-only" itself, or the install directory
// "!QMSH_data" of "install-read-only". Empty when it is open after all
// (mounting needs root).
inline std::filesystem::path closed_volume(const wchar_t* name, const wchar_t* closed)
{
    std::filesystem::path folder = std::filesystem::path(build_dir()) / L"volumes" / name;
    std::error_code probe_error;
    if (!std::filesystem::is_directory(folder / closed))
        return {};
    std::filesystem::create_directory(folder / closed / L"probe", probe_error);
    if (probe_error)
        return folder;
    std::filesystem::remove(folder / closed / L"probe");
    return {};
}

class WorkingFolder : public testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        folder = std::filesystem::path(build_dir()) / L"scratch" / info->test_suite_name() / info->name();
        remove_tree(folder);
        std::filesystem::create_directories(folder);
        enter(folder);
    }
    void TearDown() override { std::filesystem::current_path(previous); }

    // Another current directory for the rest of the test.
    void enter(const std::filesystem::path& where)
    {
        if (previous.empty())
            previous = std::filesystem::current_path();
        std::filesystem::current_path(where);
    }

    std::filesystem::path folder;
    std::filesystem::path previous;
};
