// In-process tests of code that works relative to the current directory:
// each test gets a fresh folder of its own below <build>\scratch\<suite>\ as
// the current directory, so relative paths behave as the launcher's do.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// The folder holding the test programs (and launcher.exe, vant.exe).
inline std::filesystem::path build_folder()
{
    wchar_t module[MAX_PATH];
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    return std::filesystem::path(module).parent_path();
}

inline std::string read_bytes(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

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

class WorkingFolder : public testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        folder = build_folder() / L"scratch" / info->test_suite_name() / info->name();
        std::filesystem::remove_all(folder);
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

    static void make_file(const std::filesystem::path& p, const std::string& bytes = "x")
    {
        if (p.has_parent_path())
            std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }

    std::filesystem::path folder;
    std::filesystem::path previous;
};
