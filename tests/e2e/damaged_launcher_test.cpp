// A launcher damaged on its way to the player (one bit flipped in the
// archive it carries, or its file cut short) says so before it touches
// anything on disk.
#include "driver.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

const wchar_t* const archive_name = L"full_disk";

// Where in the archive a bit is flipped: an offset from its start, found
// from the archive's own records.
using place_in = size_t (*)(const std::string& zip);

std::uint32_t number_at(const std::string& bytes, size_t at, int size)
{
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

size_t end_record(const std::string& zip)
{
    return zip.size() - 22;
}

size_t first_entry_data(const std::string& zip)
{
    return 30 + number_at(zip, 26, 2) + number_at(zip, 28, 2) + 10;
}

size_t first_central_name(const std::string& zip)
{
    return number_at(zip, end_record(zip) + 16, 4) + 46;
}

size_t entry_count(const std::string& zip)
{
    return end_record(zip) + 10;
}

struct flip_case {
    const char* name;
    place_in place;
};

void PrintTo(const flip_case& c, std::ostream* out)
{
    *out << c.name;
}

std::wstring wide_name(const char* text)
{
    return std::wstring(text, text + strlen(text));
}

// The launcher `launcher` carrying `archive`, and where in it the archive
// begins.
struct carried {
    std::string exe;
    size_t at;
};

carried carried_by(const std::wstring& launcher, const std::wstring& archive)
{
    carried found{read_file(build_dir() + L"\\" + launcher), 0};
    std::string zip = read_file(std::wstring(TEST_ARCHIVES_WINE) + L"\\" + archive);
    found.at = found.exe.find(zip);
    if (found.at == std::string::npos)
        ADD_FAILURE() << "the archive is not in the launcher byte for byte";
    return found;
}

// Runs `exe` as the launcher in `folder` and expects the one box `box`,
// shown before anything was written or started.
void expect_refused_untouched(const std::wstring& folder, const std::string& exe, const std::wstring& box)
{
    write_file(folder + L"\\launcher.exe", exe);

    launch_result run = run_launcher(folder, L"", {}, 60000, folder + L"\\launcher.exe");

    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_EQ(run.boxes, std::vector<std::wstring>{box});
    EXPECT_EQ(run.beside_boxes, std::vector<std::wstring>{}) << "the loading window was still up";
    EXPECT_FALSE(file_exists(folder + L"\\!QMSH_data"));
    EXPECT_FALSE(file_exists(folder + L"\\~QMSH_temp"));
    EXPECT_FALSE(file_exists(record_file(folder))) << "the game was started";
}

const wchar_t* const damaged_box = L"the game archive in this launcher is damaged: download it again";

class DamagedLauncher : public testing::TestWithParam<flip_case> {};

TEST_P(DamagedLauncher, SaysSoAndWritesNothing)
{
    std::wstring folder = make_scratch(L"damaged_launcher_" + wide_name(GetParam().name));
    std::string zip = read_file(std::wstring(TEST_ARCHIVES_WINE) + L"\\" + archive_name + L".zip");
    carried launcher = carried_by(std::wstring(archive_name) + L"_launcher.exe", std::wstring(archive_name) + L".zip");
    launcher.exe[launcher.at + GetParam().place(zip)] ^= 0x01;

    expect_refused_untouched(folder, launcher.exe, damaged_box);
}

INSTANTIATE_TEST_SUITE_P(Flips, DamagedLauncher,
                         testing::Values(flip_case{"EntryData", first_entry_data},
                                         flip_case{"CentralDirectoryName", first_central_name},
                                         flip_case{"EndRecord", entry_count}),
                         [](const testing::TestParamInfo<flip_case>& info) { return info.param.name; });

// The places of the player's files follow the archive: a flipped bit there
// would have the launcher overwrite a player's file, or keep one of its own.
TEST(DamagedLauncher, FlipInThePlayersFilesListSaysSoAndWritesNothing)
{
    std::wstring folder = make_scratch(L"damaged_launcher_players");
    carried launcher = carried_by(L"players_v1_launcher.exe", L"update_v1.zip");
    std::string zip = read_file(std::wstring(TEST_ARCHIVES_WINE) + L"\\update_v1.zip");
    ASSERT_GT(launcher.exe.size(), launcher.at + zip.size()) << "no list after the archive";
    launcher.exe[launcher.at + zip.size()] ^= 0x01;

    expect_refused_untouched(folder, launcher.exe, damaged_box);
}

// Where a download cut short ends, as the length of what is left.
struct cut_case {
    const char* name;
    size_t (*kept)(const carried& launcher, size_t archive_size);
};

void PrintTo(const cut_case& c, std::ostream* out)
{
    *out << c.name;
}

class CutOffLauncher : public testing::TestWithParam<cut_case> {};

TEST_P(CutOffLauncher, SaysToDownloadItAgainAndWritesNothing)
{
    std::wstring folder = make_scratch(L"cut_off_launcher_" + wide_name(GetParam().name));
    carried launcher = carried_by(L"full_disk_launcher.exe", L"full_disk.zip");
    std::string zip = read_file(std::wstring(TEST_ARCHIVES_WINE) + L"\\full_disk.zip");
    // Its archive is its last part that counts (it has no player's files).
    std::string full_size = std::to_string(launcher.at + zip.size());
    launcher.exe.resize(GetParam().kept(launcher, zip.size()));

    std::string box = "this launcher is incomplete: its file has " + std::to_string(launcher.exe.size()) + " of its "
                      + full_size + " bytes: download it again";
    expect_refused_untouched(folder, launcher.exe, std::wstring(box.begin(), box.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, CutOffLauncher,
    testing::Values(cut_case{"WithoutTheArchive", [](const carried& l, size_t) { return l.at; }},
                    cut_case{"InTheArchive", [](const carried& l, size_t size) { return l.at + size / 2; }},
                    cut_case{"OneByteShort", [](const carried& l, size_t size) { return l.at + size - 1; }}),
    [](const testing::TestParamInfo<cut_case>& info) { return info.param.name; });

// A later start reads nothing of the archive: a game once installed starts
// from a launcher whose download was cut short since.
TEST(CutOffLauncher, StillStartsTheInstalledGame)
{
    std::wstring folder = make_scratch(L"cut_off_launcher_installed");
    carried launcher = carried_by(L"full_disk_launcher.exe", L"full_disk.zip");
    write_file(folder + L"\\launcher.exe", launcher.exe);
    expect_game_started(run_launcher(folder, L"", {}, 60000, folder + L"\\launcher.exe"), folder);
    launcher.exe.resize(launcher.at);
    write_file(folder + L"\\launcher.exe", launcher.exe);

    expect_game_started(run_launcher(folder, L"", {}, 60000, folder + L"\\launcher.exe"), folder);
}

}  // namespace
