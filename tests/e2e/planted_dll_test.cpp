// A launcher is started from wherever it was downloaded to, among whatever
// else was downloaded there. A comctl32.dll in that folder (the common
// controls are no KnownDLL, so Windows looks there first) must not run
// inside the launcher, on its first start or on a later one.
#include "driver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

namespace {

namespace stdfs = std::filesystem;

// Wine prefers its own DLL to one in the program's folder unless told to
// load a native one first, the order Windows uses for a DLL it does not
// know. Told in the registry, for one program name: WINEDLLOVERRIDES set
// here would not reach the launcher, as Wine gives every new process the
// value of its Unix environment.
struct native_dll_first {
    std::wstring key;
    native_dll_first(const std::wstring& program, const wchar_t* dll) : key(L"Software\\Wine\\AppDefaults\\" + program)
    {
        static const wchar_t order[] = L"native,builtin";
        LSTATUS status = RegSetKeyValueW(HKEY_CURRENT_USER, (key + L"\\DllOverrides").c_str(), dll, REG_SZ, order,
                                         sizeof order);
        if (status != ERROR_SUCCESS)
            throw std::runtime_error("cannot set the DLL override: " + utf8(system_text(status)));
    }
    ~native_dll_first() { RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str()); }
};

// The planted DLL writes this file beside itself, naming each program that
// loaded it.
std::wstring mark_file(const std::wstring& folder)
{
    return folder + L"\\planted.mark";
}

void expect_started_without_the_planted_dll(const launch_result& run, const std::wstring& folder)
{
    game_record game = read_record(folder, "map");
    end_game(game);
    EXPECT_FALSE(file_exists(mark_file(folder)))
        << "the planted comctl32.dll ran inside " << read_file(mark_file(folder));
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.boxes, std::vector<std::wstring>{});
    EXPECT_EQ(game.value("cmdline"), expected_command_line(folder));
    EXPECT_EQ(game.value("map"), "1") << "the game could not read its map";
}

TEST(PlantedDll, CommonControlsBesideTheLauncherAreNotLoaded)
{
    // Named as a packager might name it, and so that the override concerns
    // this copy alone, not the launchers other tests run meanwhile.
    const std::wstring name = L"Quillmarsh.exe";
    std::wstring folder = make_scratch(L"downloads");
    std::wstring launcher = folder + L"\\" + name;
    stdfs::copy_file(build_dir() + L"\\demo_launcher.exe", launcher);
    stdfs::copy_file(stdfs::path(PLANTED_DLL_WINE).make_preferred(), folder + L"\\comctl32.dll");
    native_dll_first native_common_controls(name, L"comctl32");

    launch_result first = run_launcher(folder, L"", {}, 30000, launcher);
    expect_started_without_the_planted_dll(first, folder);
    ASSERT_TRUE(file_exists(folder + L"\\!QMSH_data\\vant.exe")) << "the first start did not install the game";

    DeleteFileW(record_file(folder).c_str());
    DeleteFileW(mark_file(folder).c_str());
    launch_result later = run_launcher(folder, L"", {}, 30000, launcher);
    expect_started_without_the_planted_dll(later, folder);
}

}  // namespace
