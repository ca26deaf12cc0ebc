// The second stage of an installation, in the test's working directory,
// on archives that each show one behaviour (tests/archives), with the
// loading window up as on a real first start; and the checks before it,
// on the archives' central directories, plain and ZIP64.
#include "app/fs.h"
#include "app/paths.h"
#include "install/check_payload.h"
#include "install/extract_payload.h"
#include "install/install_state.h"
#include "install/install_view.h"
#include "install/progress.h"
#include "ui/loading_window.h"
#include "working_folder.h"
#include "../installed_tree.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

stdfs::path archive_file(const std::string& name)
{
    return stdfs::u8path(TEST_ARCHIVES_WINE) / (name + ".zip");
}

std::vector<std::string> differences_from(const std::string& archive)
{
    return install_differences("!QMSH_data", read_manifest(archive_file(archive).concat(L".manifest")));
}

// Every position the bar is sent and every text the label is given,
// caught on their way in.
std::vector<WPARAM> positions;
int label_texts;
WNDPROC bar_procedure, label_procedure;

LRESULT CALLBACK record_position(HWND window, UINT message, WPARAM wp, LPARAM lp)
{
    if (message == PBM_SETPOS)
        positions.push_back(wp);
    return CallWindowProcA(bar_procedure, window, message, wp, lp);
}

LRESULT CALLBACK record_text(HWND window, UINT message, WPARAM wp, LPARAM lp)
{
    if (message == WM_SETTEXT)
        ++label_texts;
    return CallWindowProcA(label_procedure, window, message, wp, lp);
}

// The bar, for an archive of `entries` entries, once the window has
// closed: only ever moved forward, to positions of entries, and last to
// the last entry's (the bar starts at 0, so a 0 is never sent).
void expect_bar_followed(unsigned entries)
{
    close_loading_window();
    std::vector<WPARAM> each;
    for (unsigned i = 0; i < entries; ++i)
        each.push_back(static_cast<WPARAM>(static_cast<float>(i) / static_cast<float>(entries) * 100.0f));
    for (size_t i = 0; i < positions.size(); ++i) {
        EXPECT_NE(std::find(each.begin(), each.end(), positions[i]), each.end()) << positions[i];
        EXPECT_TRUE(i == 0 || positions[i] > positions[i - 1]) << "sent again or backwards: " << positions[i];
    }
    if (entries > 0 && each.back() != 0) {
        ASSERT_FALSE(positions.empty());
        EXPECT_EQ(positions.back(), each.back()) << "the last entry's state was not shown";
    } else {
        EXPECT_EQ(positions, std::vector<WPARAM>{});
    }
    EXPECT_EQ(label_texts, 0) << "the label was given the text it showed";
}

class Extraction : public WorkingFolder {
protected:
    void SetUp() override
    {
        WorkingFolder::SetUp();
        create_loading_window(GetModuleHandleA(nullptr), "", "Loading...");
        ASSERT_NE(progress_bar, nullptr);
        positions.clear();
        label_texts = 0;
        bar_procedure = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrA(progress_bar, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(record_position)));
        label_procedure = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrA(status_label, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(record_text)));
        // As the installation's sequence shows the progress.
        progress = {answer_window_messages, [](float fraction) { set_progress("Loading...", fraction); }};
    }
    void TearDown() override
    {
        progress = {[] {}, [](float) {}};
        if (IsWindow(loading_window))
            DestroyWindow(loading_window);
        loading_window = progress_bar = status_label = nullptr;
        WorkingFolder::TearDown();
    }

    // As the spill leaves it: the archive at temp_path, an empty data_dir.
    static void spill(const std::string& archive)
    {
        stdfs::copy_file(archive_file(archive), "~QMSH_temp");
        stdfs::create_directory("!QMSH_data");
    }

    // The failure's text, "" if none; what the extraction returns into
    // `unpacked`.
    static std::string extract(unpacked_archive* unpacked = nullptr)
    {
        return failure_of([unpacked] {
            std::ofstream install_stream;
            install_view view;
            unpacked_archive found = extract_payload(install_stream, read_last_install({}), view);
            if (unpacked)
                *unpacked = std::move(found);
        });
    }
};

struct success_case {
    const char* archive;
    unsigned entries;
};

void PrintTo(const success_case& c, std::ostream* out)
{
    *out << c.archive;
}

class ExtractionOf : public Extraction, public testing::WithParamInterface<success_case> {};

TEST_P(ExtractionOf, UnpacksEveryEntryAndTheBarEndsAtTheLastOne)
{
    spill(GetParam().archive);
    EXPECT_EQ(extract(), "");
    EXPECT_EQ(differences_from(GetParam().archive), std::vector<std::string>{});
    expect_bar_followed(GetParam().entries);
}

INSTANTIATE_TEST_SUITE_P(Archives, ExtractionOf,
                         testing::Values(success_case{"empty_after_stub", 0}, success_case{"one", 1},
                                         // flagged UTF-8: the same names in any code page
                                         success_case{"utf8_names", 5},
                                         // every figure in ZIP64's records, as zipfile writes them
                                         success_case{"zip64_small", 6}),
                         [](const testing::TestParamInfo<success_case>& info) { return info.param.archive; });

// Stored, deflated and empty files, folders with and without entries, a
// folder entry after files in it, and the game's executable.
TEST_F(Extraction, EveryKindOfEntryComesOutExact)
{
    spill("kinds");
    EXPECT_EQ(extract(), "");
    EXPECT_EQ(differences_from("kinds"), std::vector<std::string>{});
    EXPECT_EQ(read_file("!QMSH_data/vant.exe").substr(0, 2), "MZ");
    expect_bar_followed(9);
}

// A full game's 2112 entries move the bar to 99 at most, never to the end,
// and no more than 60 times a second.
TEST_F(Extraction, BarOfAFullGameMovesAtMost60TimesASecondAndNeverReachesTheEnd)
{
    stdfs::copy_file(stdfs::u8path(BENCH_ARCHIVE_WINE), "~QMSH_temp");
    stdfs::create_directory("!QMSH_data");
    ULONGLONG started = GetTickCount64();
    EXPECT_EQ(extract(), "");
    double seconds = (GetTickCount64() - started) / 1000.0;
    expect_bar_followed(2112);
    EXPECT_EQ(positions.back(), 99u);
    EXPECT_LE(positions.size(), seconds * 60 + 2) << "in " << seconds << " s";
}

// Bytes of the file at `at`, as many as `bytes` asks, read through the
// Windows file functions (64-bit offsets).
std::string bytes_at(const char* file, std::uint64_t at, DWORD bytes)
{
    fs::handle in{CreateFileA(file, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)};
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(at);
    std::string read(bytes, '\1');
    DWORD count = 0;
    if (in.value == INVALID_HANDLE_VALUE || !SetFilePointerEx(in.value, to, nullptr, FILE_BEGIN)
        || !ReadFile(in.value, read.data(), bytes, &count, nullptr))
        return "";
    read.resize(count);
    return read;
}

// A file of zeros 1 MiB over 4 GiB: each size on the way is 64 bits, or
// the file comes out short, the entry fails as damaged, or the record
// lists another size. The file is 4 GiB of real disk, gone with the test.
TEST_F(Extraction, FileOver4GiBComesOutAtItsSizeAndAllZeros)
{
    struct removed_after {
        stdfs::path data;
        ~removed_after()
        {
            std::error_code ignored;
            stdfs::remove_all(data, ignored);
        }
    } big{folder / L"!QMSH_data"};
    const std::vector<archive_entry> entries = read_manifest(archive_file("zip64_big").concat(L".manifest"));
    ASSERT_EQ(entries.size(), 1u);
    const std::uint64_t size = entries[0].size;
    ASSERT_GT(size, std::uint64_t(1) << 32);
    // A machine whose disk cannot hold it says so, rather than fail as a
    // full disk would.
    ULARGE_INTEGER free{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(folder.c_str(), &free, nullptr, nullptr));
    if (free.QuadPart < size + (std::uint64_t(1) << 30))
        GTEST_SKIP() << "needs " << (size >> 20) + 1024 << " MiB free, the disk has " << (free.QuadPart >> 20);
    spill("zip64_big");

    unpacked_archive unpacked;
    ASSERT_EQ(extract(&unpacked), "");

    EXPECT_EQ(stdfs::file_size("!QMSH_data/zeros.bin"), size);
    ASSERT_EQ(unpacked.files.size(), 1u);
    EXPECT_EQ(unpacked.files[0].size, size) << "for the record";
    EXPECT_EQ(unpacked.files[0].crc, entries[0].crc);
    // Its beginning, the piece across 4 GiB, its end.
    const std::uint64_t pieces[] = {0, (std::uint64_t(1) << 32) - (1 << 15), size - (1 << 16)};
    for (std::uint64_t at : pieces)
        EXPECT_TRUE(bytes_at("!QMSH_data/zeros.bin", at, 1 << 16) == std::string(1 << 16, '\0')) << "at " << at;
    expect_bar_followed(1);
}

struct failure_case {
    const char* archive;
    const char* message;
    std::set<std::string> unpacked;  // what the install directory holds afterwards
};

void PrintTo(const failure_case& c, std::ostream* out)
{
    *out << c.archive;
}

class ExtractionFailure : public Extraction, public testing::WithParamInterface<failure_case> {};

// The failure's message; the archive stays for the next start, which
// installs again since the game's executable is not in place, and the
// game's executable written beside its place goes with the failure.
TEST_P(ExtractionFailure, StopsWithItsMessageAndLeavesTheGameUninstalled)
{
    spill(GetParam().archive);
    std::string archive = read_file("~QMSH_temp");

    EXPECT_EQ(extract(), GetParam().message);

    std::set<std::string> expected = {"~QMSH_temp", "!QMSH_data/"};
    for (const std::string& name : GetParam().unpacked)
        expected.insert("!QMSH_data/" + name);
    EXPECT_EQ(tree("."), expected);
    EXPECT_TRUE(read_file("~QMSH_temp") == archive);
    EXPECT_FALSE(fs::exists(fs::to_path(exe_path)));
}

INSTANTIATE_TEST_SUITE_P(
    Archives, ExtractionFailure,
    testing::Values(failure_case{"damaged", "error -3: \"./!QMSH_data/big.txt\"", {"big.txt"}},
                    failure_case{"crc", "error -105: \"./!QMSH_data/bad crc.txt\"", {"bad crc.txt"}},
                    failure_case{"folder_place", "could not open destination file", {"taken/"}},
                    failure_case{"name_long", "invalid entry name", {"first.txt"}},
                    failure_case{"name_empty", "invalid entry name", {"first.txt"}},
                    failure_case{"name_root", "invalid entry name", {"first.txt"}},
                    failure_case{"name_backslash_root", "invalid entry name", {"first.txt"}},
                    failure_case{"name_drive", "invalid entry name", {"first.txt"}},
                    failure_case{"name_parent", "invalid entry name", {"first.txt"}},
                    failure_case{"name_inner_parent", "invalid entry name", {"first.txt"}},
                    failure_case{"name_backslash", "invalid entry name", {"first.txt"}},
                    failure_case{"name_trailing_dot", "invalid entry name", {"first.txt"}},
                    failure_case{"name_device", "invalid entry name", {"first.txt"}},
                    failure_case{"name_stream", "invalid entry name", {"first.txt"}},
                    failure_case{"exe_folder", "invalid entry name", {"first.txt"}},
                    failure_case{"ends_early", "error -105: \"./!QMSH_data/short.txt\"", {"short.txt"}},
                    failure_case{"exe_case", "error -3: \"./!QMSH_data/big.txt\"", {"big.txt"}}),
    [](const testing::TestParamInfo<failure_case>& info) { return info.param.archive; });

// An install directory that takes no files (made by an administrator, on a
// read-only disc) in a folder that does: the box says what the player can
// do.
TEST_F(Extraction, AnInstallDirectoryThatTakesNoFilesSaysToMoveTheGame)
{
    stdfs::path install_read_only = closed_volume(L"install-read-only", L"!QMSH_data");
    if (install_read_only.empty())
        GTEST_SKIP() << "no read-only install directory here: tests/volumes could not mount one (it needs root)";
    enter(install_read_only);
    stdfs::remove("~QMSH_temp");
    stdfs::copy_file(archive_file("one"), "~QMSH_temp");

    std::string failure = extract();
    stdfs::remove("~QMSH_temp");

    EXPECT_EQ(failure, "could not open destination file: move the game to a folder you can write to (not Program Files)");
}

// The entry's 100000 bytes are the same line over and over: the file holds
// the whole pieces that inflated before the damage.
TEST_F(Extraction, DamagedDataKeepsWhatInflatedBeforeIt)
{
    spill("damaged");
    ASSERT_EQ(extract(), "error -3: \"./!QMSH_data/big.txt\"");
    std::string part = read_file("!QMSH_data/big.txt");
    EXPECT_GT(part.size(), 0u);
    EXPECT_LT(part.size(), 100000u);
    EXPECT_EQ(part.size() % 8192, 0u);
    std::string line = "marsh reed heron\n", expected;
    while (expected.size() < part.size())
        expected += line;
    EXPECT_TRUE(part == expected.substr(0, part.size()));
}

// A disk that runs full while the game is written: the file the launcher
// wrote for itself goes, so that the player gets the space back.
TEST_F(Extraction, FullDiskFailsTheWriteAndLeavesNoFileOfTheLaunchersOwn)
{
    // A disk of its own: the end-to-end tests fill the other at the same time.
    stdfs::path volume = stdfs::path(build_dir()) / L"volumes" / L"small-disk-2";
    if (!stdfs::exists(volume / L".mounted"))
        GTEST_SKIP() << "no small disk here: tests/volumes could not mount one (it needs root)";
    stdfs::path here = volume / L"extraction";
    stdfs::remove_all(here);
    stdfs::create_directory(here);
    enter(here);
    spill("full_disk");
    write_file(volume / L"filler", std::string(3 << 20, 'f'));

    std::string failure = extract();
    stdfs::remove(volume / L"filler");
    EXPECT_EQ(failure, "could not write destination file");
    EXPECT_FALSE(stdfs::exists("!QMSH_data/vant.exe.partial"));
    EXPECT_FALSE(stdfs::exists("!QMSH_data/vant.exe"));
    enter(folder);
    stdfs::remove_all(here);
}

TEST_F(Extraction, CrcMismatchStillWritesTheFile)
{
    spill("crc");
    ASSERT_EQ(extract(), "error -105: \"./!QMSH_data/bad crc.txt\"");
    EXPECT_EQ(stdfs::file_size("!QMSH_data/bad crc.txt"), 5000u);
}

// A plain archive without entries is among them: minizip cannot open it.
TEST_F(Extraction, MissingCutOrEmptyArchiveCannotBeRead)
{
    stdfs::create_directory("!QMSH_data");
    EXPECT_EQ(extract(), "could not read file global info");

    std::string whole = read_file(archive_file("kinds"));
    write_file("~QMSH_temp", whole.substr(0, whole.size() / 2));
    EXPECT_EQ(extract(), "could not read file global info");
    EXPECT_EQ(tree("."), (std::set<std::string>{"~QMSH_temp", "!QMSH_data/"}));

    write_file("~QMSH_temp", read_file(archive_file("empty")));
    EXPECT_EQ(extract(), "could not read file global info");
    EXPECT_TRUE(positions.empty());
    EXPECT_TRUE(IsWindow(loading_window));
}

// The checks read the central directory in place; a ZIP64 one holds the
// figures that outgrow the end record and the records.
class ArchiveCheck : public WorkingFolder {
protected:
    // The archive's bytes as the launcher carries them.
    static std::string bytes_of(const std::string& archive) { return read_file(archive_file(archive)); }
    static archive_bytes in_memory(const std::string& bytes)
    {
        return {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
    }
};

// Every name is seen: the clash that closes a ZIP64 archive of 70000
// entries lies beyond the 65535 that its end record counts.
TEST_F(ArchiveCheck, EntryNamesAreEveryEntrysOfAPlainOrZip64Archive)
{
    struct {
        const char* archive;
        const char* failure;
    } cases[] = {
        {"zip64_many_clash", "invalid entry name"},
        {"zip64_small", ""},
        {"zip64_big", ""},
        {"clash_case", "invalid entry name"},
        {"kinds", ""},
    };
    for (const auto& c : cases) {
        const std::string bytes = bytes_of(c.archive);
        ASSERT_FALSE(bytes.empty()) << c.archive;
        EXPECT_EQ(failure_of([&] { check_entry_names(in_memory(bytes)); }), c.failure) << c.archive;
    }
}

std::uint64_t free_space()
{
    ULARGE_INTEGER free{};
    GetDiskFreeSpaceExW(start_dir.c_str(), &free, nullptr, nullptr);
    return free.QuadPart;
}

std::uint64_t in_clusters(std::uint64_t size)
{
    return (size + 4095) / 4096 * 4096;
}

// An entry whose ZIP64 record claims 1 PiB, in an archive whose end record
// holds all ones: the room asked for is the archive's and its entries',
// which no disk has, less what the disk has free. Other tests write and
// remove files of some GiB meanwhile: 20 GB either way is their margin.
TEST_F(ArchiveCheck, RoomCountsTheSizeOfAFileOver4GiB)
{
    const std::string bytes = bytes_of("zip64_claim");
    std::uint64_t need = in_clusters(bytes.size());
    for (const archive_entry& entry : read_manifest(archive_file("zip64_claim").concat(L".manifest")))
        need += in_clusters(entry.size);
    const std::uint64_t free = free_space();
    ASSERT_GT(need, free);

    folder_listings none;
    const std::string failure = failure_of([&] { check_room(in_memory(bytes), none); });

    const std::string before = "not enough free disk space: the game needs ", after = " MB more on ";
    ASSERT_EQ(failure.rfind(before, 0), 0u) << failure;
    ASSERT_NE(failure.find(after), std::string::npos) << failure;
    const double megabytes = std::stod(failure.substr(before.size(), failure.find(after) - before.size()));
    EXPECT_NEAR(megabytes, (need - free) / 1e6, 20000) << failure;
}

// Room for an archive's bytes right before a page that nothing may read.
// A read past the archive's end is caught, noted, and let through: the
// page becomes readable until the next archive goes in. One further on
// ends the test program, failed.
class guarded_archive {
public:
    explicit guarded_archive(std::size_t most)
    {
        SYSTEM_INFO system;
        GetSystemInfo(&system);
        page = system.dwPageSize;
        room = (most + page - 1) / page * page;
        base = static_cast<unsigned char*>(VirtualAlloc(nullptr, room + page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        if (!base)
            throw std::runtime_error("no room for a guarded archive");
        watched = this;
        handler = AddVectoredExceptionHandler(1, on_fault);
    }
    ~guarded_archive()
    {
        RemoveVectoredExceptionHandler(handler);
        watched = nullptr;
        VirtualFree(base, 0, MEM_RELEASE);
    }
    guarded_archive(const guarded_archive&) = delete;
    guarded_archive& operator=(const guarded_archive&) = delete;

    // The bytes, ending where the page begins.
    archive_bytes holding(const std::string& bytes)
    {
        DWORD before;
        if (!VirtualProtect(base + room, page, PAGE_NOACCESS, &before))
            throw std::runtime_error("the guard page cannot be closed");
        read_past_end = false;
        unsigned char* start = base + room - bytes.size();
        std::memcpy(start, bytes.data(), bytes.size());
        return {start, bytes.size()};
    }

    bool read_past_end = false;

private:
    static LONG CALLBACK on_fault(EXCEPTION_POINTERS* fault)
    {
        const EXCEPTION_RECORD& record = *fault->ExceptionRecord;
        if (record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION || !watched)
            return EXCEPTION_CONTINUE_SEARCH;
        auto* at = reinterpret_cast<unsigned char*>(record.ExceptionInformation[1]);
        unsigned char* guard = watched->base + watched->room;
        if (at < guard || at >= guard + watched->page) {
            std::fprintf(stderr, "read far past the archive's end\n");
            std::fflush(stderr);
            TerminateProcess(GetCurrentProcess(), 3);
        }
        watched->read_past_end = true;
        DWORD before;
        VirtualProtect(guard, watched->page, PAGE_READONLY, &before);
        return EXCEPTION_CONTINUE_EXECUTION;
    }

    static inline guarded_archive* watched = nullptr;
    unsigned char* base;
    std::size_t page, room;
    void* handler;
};

// An archive damaged after the build checked it: cut at the front, so that
// every offset points elsewhere, or with any one byte at all ones (counts,
// lengths and offsets past the end among them), in a directory of its
// size or of one that the ZIP64 end record says runs past the end. The
// checks read no byte beyond it and fail with nothing but their own
// messages.
TEST_F(ArchiveCheck, DamagedZip64DirectoryIsReadNoFurtherThanTheArchive)
{
    const std::string whole = bytes_of("zip64_claim");
    // The directory's size is the ZIP64 end record's 8 bytes at 40 (APPNOTE
    // 4.3.14): 2^56 - 1 runs past any archive's end.
    const std::size_t zip64_end = whole.rfind("PK\x06\x06");
    ASSERT_NE(zip64_end, std::string::npos);
    std::string overlong = whole;
    overlong.replace(zip64_end + 40, 7, 7, '\xff');
    std::vector<std::pair<std::string, std::string>> damaged;  // what was done, the bytes
    for (std::size_t cut = 1; cut < whole.size(); ++cut)
        damaged.push_back({"the first " + std::to_string(cut) + " bytes cut", whole.substr(cut)});
    for (const auto& [directory, bytes] : {std::pair{"", whole}, std::pair{" in an overlong directory", overlong}}) {
        for (std::size_t at = 0; at < bytes.size(); ++at) {
            damaged.push_back({"byte " + std::to_string(at) + " at all ones" + directory, bytes});
            damaged.back().second[at] = '\xff';
        }
    }
    guarded_archive guarded(whole.size());
    for (const auto& [what, bytes] : damaged) {
        archive_bytes archive = guarded.holding(bytes);
        const std::string names = failure_of([&] { check_entry_names(archive); });
        EXPECT_TRUE(names.empty() || names == "invalid entry name") << what << ": " << names;
        folder_listings none;
        const std::string room = failure_of([&] { check_room(archive, none); });
        EXPECT_TRUE(room.empty() || room.rfind("not enough free disk space: ", 0) == 0) << what << ": " << room;
        EXPECT_FALSE(guarded.read_past_end) << what;
    }
}

}  // namespace
