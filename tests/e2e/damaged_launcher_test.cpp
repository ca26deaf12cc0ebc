// A launcher damaged on its way to the player (one bit flipped in the
// archive it carries) says so before it touches anything on disk.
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

class DamagedLauncher : public testing::TestWithParam<flip_case> {};

TEST_P(DamagedLauncher, SaysSoAndWritesNothing)
{
    std::wstring folder = make_scratch(L"damaged_launcher_" + std::wstring(GetParam().name, GetParam().name + strlen(GetParam().name)));
    std::string zip = read_file(std::wstring(TEST_ARCHIVES_WINE) + L"\\" + archive_name + L".zip");
    std::string exe = read_file(build_dir() + L"\\" + archive_name + L"_launcher.exe");
    size_t payload = exe.find(zip);
    ASSERT_NE(payload, std::string::npos) << "the archive is not in the launcher byte for byte";
    exe[payload + GetParam().place(zip)] ^= 0x01;
    write_file(folder + L"\\launcher.exe", exe);

    launch_result run = run_launcher(folder, L"", {}, 60000, folder + L"\\launcher.exe");

    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_EQ(run.boxes, std::vector<std::wstring>{L"the game archive in this launcher is damaged: download it again"});
    EXPECT_EQ(run.beside_boxes, std::vector<std::wstring>{}) << "the loading window was still up";
    EXPECT_FALSE(file_exists(folder + L"\\!QMSH_data"));
    EXPECT_FALSE(file_exists(folder + L"\\~QMSH_temp"));
    EXPECT_FALSE(file_exists(record_file(folder))) << "the game was started";
}

INSTANTIATE_TEST_SUITE_P(Flips, DamagedLauncher,
                         testing::Values(flip_case{"EntryData", first_entry_data},
                                         flip_case{"CentralDirectoryName", first_central_name},
                                         flip_case{"EndRecord", entry_count}),
                         [](const testing::TestParamInfo<flip_case>& info) { return info.param.name; });

}  // namespace
