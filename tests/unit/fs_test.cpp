// The file-system layer: results, failures and their texts, on real files.
#include "app/fs.h"
#include "working_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace {

namespace stdfs = std::filesystem;

class FileSystem : public WorkingFolder {};

std::string expected_message(const char* operation, DWORD code, const std::string& p)
{
    return std::string(operation) + ": " + utf8(system_text(code)) + ": \"" + p + "\"";
}

template <typename Operation>
void expect_failure(Operation operation, const char* name, DWORD code, const std::string& p)
{
    try {
        operation();
        ADD_FAILURE() << name << " did not fail on " << p;
    } catch (const std::filesystem::filesystem_error& failure) {
        EXPECT_EQ(failure.code().value(), static_cast<int>(code));
        EXPECT_EQ(std::string(failure.what()), expected_message(name, code, p));
    }
}

TEST_F(FileSystem, ExistsAnswersForEveryKindAndFailsOnlyOnRealErrors)
{
    write_file("file.txt", "x");
    stdfs::create_directory("folder");
    struct {
        const char* path;
        bool expected;
    } cases[] = {
        {"file.txt", true},       {"folder", true},       {"./folder/", true},  {"missing", false},
        {"missing/deeper", false}, {"file.txt/x", false}, {"bad<name", false}, {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(fs::to_path(c.path)), c.expected) << c.path;

    // Wine answers "bad device type" for a device that is not there (Windows
    // says "not found"): an error that is not a missing path.
    expect_failure([] { fs::exists(fs::to_path("\\\\.\\no-such-device")); }, "exists", ERROR_BAD_DEV_TYPE,
                   "\\\\.\\no-such-device");
}

TEST_F(FileSystem, CreateDirectoryTakesAnExistingFolderAsSuccess)
{
    write_file("file.txt", "x");
    EXPECT_TRUE(fs::create_directory(fs::to_path("new")));
    EXPECT_TRUE(stdfs::is_directory("new"));
    EXPECT_TRUE(fs::create_directory(fs::to_path("./new/inner/")));
    EXPECT_TRUE(stdfs::is_directory("new/inner"));
    EXPECT_FALSE(fs::create_directory(fs::to_path("new")));
    EXPECT_FALSE(fs::create_directory(fs::to_path("./new/")));

    expect_failure([] { fs::create_directory(fs::to_path("file.txt")); }, "create_directory", ERROR_ALREADY_EXISTS,
                   "file.txt");
    expect_failure([] { fs::create_directory(fs::to_path("./no/such/folder/")); }, "create_directory",
                   ERROR_PATH_NOT_FOUND, "./no/such/folder/");
    EXPECT_TRUE(stdfs::is_regular_file("file.txt"));
}

TEST_F(FileSystem, RemoveDeletesOneFileOrEmptyFolder)
{
    write_file("file.txt", "x");
    write_file("read-only.txt", "x");
    SetFileAttributesW(L"read-only.txt", FILE_ATTRIBUTE_READONLY);
    stdfs::create_directories("empty");
    stdfs::create_directories("full/inner");

    EXPECT_TRUE(fs::remove(fs::to_path("file.txt")));
    EXPECT_TRUE(fs::remove(fs::to_path("read-only.txt")));
    EXPECT_TRUE(fs::remove(fs::to_path("empty")));
    EXPECT_FALSE(fs::remove(fs::to_path("missing")));
    EXPECT_FALSE(stdfs::exists("file.txt") || stdfs::exists("read-only.txt") || stdfs::exists("empty"));

    expect_failure([] { fs::remove(fs::to_path("full")); }, "remove", ERROR_DIR_NOT_EMPTY, "full");
    EXPECT_TRUE(stdfs::exists("full/inner"));
}

TEST_F(FileSystem, RemoveAllTakesAWholeTree)
{
    stdfs::create_directories("tree/a/b");
    stdfs::create_directories("tree/empty");
    write_file("tree/top.txt", "x");
    write_file("tree/a/b/deep.txt", "x");
    write_file("tree/a/locked.txt", "x");
    SetFileAttributesW(L"tree\\a\\locked.txt", FILE_ATTRIBUTE_READONLY);
    write_file("single.txt", "x");

    EXPECT_EQ(fs::remove_all(fs::to_path("./tree/")), 7u);
    EXPECT_FALSE(stdfs::exists("tree"));
    EXPECT_EQ(fs::remove_all(fs::to_path("single.txt")), 1u);
    EXPECT_EQ(fs::remove_all(fs::to_path("missing")), 0u);
}

// What one listing of `folder` showed: each thing's name (UTF-8, "/" after
// a folder's) with a file's size, "folder", or "link" for a link.
std::map<std::string, std::string> listing(const char* folder, bool* listed)
{
    std::vector<fs::folder_item> items;
    *listed = fs::list_folder(fs::to_path(folder), items);
    std::map<std::string, std::string> seen;
    for (const fs::folder_item& item : items) {
        bool is_folder = item.attributes & FILE_ATTRIBUTE_DIRECTORY;
        std::string name = utf8(item.name) + (is_folder ? "/" : "");
        EXPECT_FALSE(seen.count(name)) << name << " shown twice";
        bool link = fs::is_link(item.attributes, item.reparse_tag);
        seen[name] = link ? "link" : is_folder ? "folder" : std::to_string(item.size);
    }
    return seen;
}

TEST_F(FileSystem, ListFolderShowsEachThingOnceAndNoFolderIsNoFailure)
{
    write_file("folder/a.txt", "abc");
    write_file(stdfs::u8path("folder/\xc3\x9f.txt"), "");
    write_file("folder/inner/deeper.txt", "x");
    stdfs::create_directories("empty");
    stdfs::create_directories("outside");
    make_folder_link((folder / L"folder" / L"linked").wstring(), (folder / L"outside").wstring());
    write_file("file.txt", "x");

    bool listed = false;
    EXPECT_EQ(listing("./folder/", &listed),
              (std::map<std::string, std::string>{
                  {"a.txt", "3"}, {"\xc3\x9f.txt", "0"}, {"inner/", "folder"}, {"linked/", "link"}}));
    EXPECT_TRUE(listed);
    EXPECT_EQ(listing("empty", &listed), (std::map<std::string, std::string>{}));
    EXPECT_TRUE(listed);
    for (const char* none : {"missing", "missing/deeper", "file.txt"}) {
        EXPECT_EQ(listing(none, &listed), (std::map<std::string, std::string>{})) << none;
        EXPECT_FALSE(listed) << none;
    }

    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(GetFileAttributesExW(L"folder\\inner\\deeper.txt", GetFileExInfoStandard, &data));
    std::vector<fs::folder_item> items;
    fs::list_folder(fs::to_path("folder/inner"), items);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].written,
              (std::uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime);

    // Wine answers "invalid parameter" for a listing of a device: an error
    // that is not a missing folder.
    expect_failure([&] { fs::list_folder(fs::to_path("\\\\.\\NUL"), items); }, "list_folder",
                   ERROR_INVALID_PARAMETER, "\\\\.\\NUL");
}

// A file another program has open, as a virus scanner opens a file just
// written: reading, sharing reading and writing but not deleting. It lets
// go after `hold_ms`.
struct held_file {
    HANDLE handle;
    HANDLE letting_go;
    DWORD hold_ms;
    held_file(const wchar_t* name, DWORD sharing, DWORD hold)
        : handle(CreateFileW(name, GENERIC_READ, sharing, nullptr, OPEN_EXISTING, 0, nullptr)), hold_ms(hold)
    {
        letting_go = CreateThread(nullptr, 0, let_go, this, 0, nullptr);
    }
    static DWORD WINAPI let_go(void* parameter)
    {
        auto* held = static_cast<held_file*>(parameter);
        Sleep(held->hold_ms);
        CloseHandle(held->handle);
        return 0;
    }
    ~held_file()
    {
        WaitForSingleObject(letting_go, INFINITE);
        CloseHandle(letting_go);
    }
};

// What the layer reported while it waited: the path it named, and for how long.
std::string held_path;
DWORD held_ms;
void note_waiting(const fs::path& p, DWORD waited_ms)
{
    held_path = utf8(p.native());
    held_ms = waited_ms;
}

// Each operation that another program's open file refuses waits until the
// file is let go, and names the file it waits for.
TEST_F(FileSystem, OperationsWaitForAFileThatAnotherProgramLetsGo)
{
    struct {
        const char* operation;
        const wchar_t* held;
        DWORD sharing;
        const char* named;  // what the wait names
    } cases[] = {
        {"remove", L"file.txt", FILE_SHARE_READ | FILE_SHARE_WRITE, "file.txt"},
        {"remove_all", L"tree\\a\\file.txt", FILE_SHARE_READ | FILE_SHARE_WRITE, "tree"},
        {"rename from", L"file.partial", FILE_SHARE_READ | FILE_SHARE_WRITE, "file.txt"},
        {"rename over", L"file.txt", FILE_SHARE_READ | FILE_SHARE_WRITE, "file.txt"},
        {"open_for_writing", L"file.txt", FILE_SHARE_READ, "file.txt"},
    };
    fs::while_held = note_waiting;
    for (const auto& c : cases) {
        stdfs::create_directories("tree/a");
        write_file("file.txt", "old");
        write_file("file.partial", "new");
        write_file("tree/a/file.txt", "x");
        held_path.clear();
        held_ms = 0;
        std::string operation = c.operation;
        ULONGLONG started = GetTickCount64();
        {
            held_file held(c.held, c.sharing, 400);
            ASSERT_NE(held.handle, INVALID_HANDLE_VALUE) << operation;
            if (operation == "remove")
                EXPECT_TRUE(fs::remove(fs::to_path("file.txt")));
            else if (operation == "remove_all")
                EXPECT_EQ(fs::remove_all(fs::to_path("tree")), 3u);
            else if (operation == "open_for_writing") {
                std::ofstream out;
                EXPECT_EQ(fs::open_for_writing(out, fs::to_path("file.txt")), static_cast<DWORD>(ERROR_SUCCESS));
            } else
                fs::rename(fs::to_path("file.partial"), fs::to_path("file.txt"));
        }
        ULONGLONG took = GetTickCount64() - started;
        EXPECT_EQ(held_path, c.named) << operation;
        EXPECT_GE(held_ms, 200u) << operation;
        EXPECT_LT(took, 5000u) << operation << ": the wait did not end when the file was let go";
        if (operation.rfind("rename", 0) == 0) {
            EXPECT_EQ(read_file("file.txt"), "new") << operation;
        }
        stdfs::remove_all("tree");
    }
    fs::while_held = nullptr;
}

// Which refusals pass: another program's hold does, and access denied only
// where the launcher's own file is there (a folder that takes no files
// denies access too, and that does not pass: it fails at once).
TEST(HeldWait, WaitsOnlyForRefusalsThatPass)
{
    struct {
        DWORD code;
        bool denied_too;
        bool waits;
    } cases[] = {
        {ERROR_SUCCESS, true, false},           {ERROR_FILE_NOT_FOUND, true, false},
        {ERROR_DIR_NOT_EMPTY, true, false},     {ERROR_DISK_FULL, true, false},
        {ERROR_ACCESS_DENIED, false, false},    {ERROR_ACCESS_DENIED, true, true},
        {ERROR_SHARING_VIOLATION, false, true}, {ERROR_LOCK_VIOLATION, false, true},
        {ERROR_USER_MAPPED_FILE, false, true},
    };
    fs::path p = fs::to_path("x");
    for (const auto& c : cases) {
        fs::held_wait wait{p, c.denied_too};
        EXPECT_EQ(wait.again(c.code), c.waits) << c.code;
    }
    // The bound: no try after HELD_LIMIT_MS in all, whatever the code.
    fs::held_wait spent{p, true, fs::HELD_LIMIT_MS};
    EXPECT_FALSE(spent.again(ERROR_SHARING_VIOLATION));
}

TEST_F(FileSystem, ANewFileInAFolderThatTakesNoneFailsAtOnce)
{
    stdfs::path closed = closed_volume(L"read-only", L"");
    if (closed.empty())
        GTEST_SKIP() << "no read-only volume (mounting needs root)";
    std::ofstream out;
    ULONGLONG started = GetTickCount64();
    fs::path file(closed.wstring() + L"\\new.txt");
    EXPECT_EQ(fs::open_for_writing(out, file), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_LT(GetTickCount64() - started, 1000u);
}

// Microsoft's tags: a name surrogate stands for another named thing; the
// rest (sync placeholders, deduplicated and compressed files) only say how
// the file is stored.
TEST(Links, OnlyNameSurrogatesAndUntaggedReparsePointsAreLinks)
{
    const DWORD folder = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    struct {
        const char* what;
        DWORD attributes;
        DWORD tag;
        bool link;
    } cases[] = {
        {"junction, mount point", folder, 0xA0000003, true},
        {"symbolic link", folder, 0xA000000C, true},
        {"WSL symbolic link", FILE_ATTRIBUTE_REPARSE_POINT, 0xA000001D, true},
        {"Wine's link", folder, 0, true},
        {"cloud placeholder", folder, 0x9000001A, false},
        {"cloud placeholder, flagged", folder, 0x9000B01A, false},
        {"OneDrive", FILE_ATTRIBUTE_REPARSE_POINT, 0x80000021, false},
        {"deduplicated", FILE_ATTRIBUTE_REPARSE_POINT, 0x80000013, false},
        {"compressed (WOF)", FILE_ATTRIBUTE_REPARSE_POINT, 0x80000017, false},
        {"projected (ProjFS)", folder, 0x9000001C, false},
        {"HSM", FILE_ATTRIBUTE_REPARSE_POINT, 0xC0000004, false},
        {"plain folder", FILE_ATTRIBUTE_DIRECTORY, 0, false},
        {"no reparse attribute", FILE_ATTRIBUTE_DIRECTORY, 0xA000000C, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fs::is_link(c.attributes, c.tag), c.link) << c.what;
}

// Windows replaces no read-only file (one copied from a disc, say) unless
// the attribute goes first; Wine does, so here the file is seen replaced and
// writable, and the test below shows the attribute go.
TEST_F(FileSystem, RenameReplacesAFileReadOnlyOrNot)
{
    struct {
        const char* name;
        DWORD attributes;  // of the file replaced; 0: none there
    } cases[] = {{"plain.txt", FILE_ATTRIBUTE_NORMAL}, {"read-only.txt", FILE_ATTRIBUTE_READONLY}, {"new.txt", 0}};
    for (const auto& c : cases) {
        write_file("written.partial", std::string("new ") + c.name);
        if (c.attributes) {
            write_file(c.name, "old");
            ASSERT_TRUE(SetFileAttributesW(fs::to_path(c.name).c_str(), c.attributes));
        }

        fs::rename(fs::to_path("written.partial"), fs::to_path(c.name));

        EXPECT_EQ(read_file(c.name), std::string("new ") + c.name);
        EXPECT_FALSE(stdfs::exists("written.partial")) << c.name;
        EXPECT_FALSE(GetFileAttributesW(fs::to_path(c.name).c_str()) & FILE_ATTRIBUTE_READONLY) << c.name;
    }
}

// Wine replaces a read-only file all the same, so there the attribute is
// seen to go first only where the move then fails: its source missing.
TEST_F(FileSystem, RenameTakesTheReadOnlyAttributeOffBeforeItMoves)
{
    write_file("read-only.txt", "old");
    ASSERT_TRUE(SetFileAttributesW(L"read-only.txt", FILE_ATTRIBUTE_READONLY));

    expect_failure([] { fs::rename(fs::to_path("missing.partial"), fs::to_path("read-only.txt")); }, "rename",
                   ERROR_FILE_NOT_FOUND, "read-only.txt");
    EXPECT_EQ(read_file("read-only.txt"), "old");
    EXPECT_FALSE(GetFileAttributesW(L"read-only.txt") & FILE_ATTRIBUTE_READONLY);
}

// The name of what failed stands wherever the system's text has a place
// for one, in a failure of the layer too.
// A file opened for writing holds what is written and nothing else: one
// made anew, an empty one, and one that held more than is written now.
TEST_F(FileSystem, OpenForWritingWritesTheFileAnewWhateverItHeld)
{
    write_file("empty.txt", "");
    write_file("longer.txt", std::string(5000, 'x'));
    for (const char* name : {"new.txt", "empty.txt", "longer.txt"}) {
        std::ofstream out;
        ASSERT_EQ(fs::open_for_writing(out, fs::to_path(name)), static_cast<DWORD>(ERROR_SUCCESS)) << name;
        out.write("abc", 3);
        out.write("de", 2);
        out.close();
        EXPECT_TRUE(out) << name;
        EXPECT_EQ(read_file(name), "abcde") << name;
    }
}

TEST(SystemText, FillsEachInsertWithTheName)
{
    struct {
        DWORD code;
        bool has_insert;
    } cases[] = {{ERROR_BAD_EXE_FORMAT, true}, {ERROR_MR_MID_NOT_FOUND, true}, {ERROR_ACCESS_DENIED, false}};
    for (const auto& c : cases) {
        std::wstring raw = system_text(c.code);
        ASSERT_EQ(raw.find(L"%1") != std::wstring::npos, c.has_insert) << utf8(raw);
        std::string text = fs::system_text(c.code, "\"./a b/vant.exe\"");
        EXPECT_EQ(text, utf8(filled(raw, L"\"./a b/vant.exe\"")));
        EXPECT_EQ(text.find('%'), std::string::npos) << text;
    }
    fs::error failure(message::rename, fs::to_path("./a b/vant.exe"), ERROR_BAD_EXE_FORMAT);
    EXPECT_EQ(std::string(failure.what()),
              "rename: " + utf8(filled(system_text(ERROR_BAD_EXE_FORMAT), L"\"./a b/vant.exe\"")) + ": \"./a b/vant.exe\"");
}

TEST_F(FileSystem, AbsoluteResolvesAgainstTheWorkingDirectory)
{
    std::wstring here = stdfs::current_path().wstring();
    EXPECT_EQ(fs::absolute(fs::to_path(".")).native(), here);
    EXPECT_EQ(fs::absolute(fs::to_path("a/./b/../c")).native(), here + L"\\a\\c");
    EXPECT_EQ(fs::absolute(fs::to_path("!QMSH_data/./worlds/x.map")).native(), here + L"\\!QMSH_data\\worlds\\x.map");
    EXPECT_EQ(fs::absolute(fs::to_path("Q:\\")).native(), L"Q:\\");
}

// Windows takes a "\\?\" path literally: a '/' or a "." left in it would
// name another file, or none.
TEST_F(FileSystem, LongFormIsTheAbsolutePathBehindThePrefix)
{
    std::wstring here = stdfs::current_path().wstring();
    struct {
        const wchar_t* path;
        std::wstring expected;
    } cases[] = {
        {L"./!QMSH_data/./graphics//tiles/grass.png",
         L"\\\\?\\" + here + L"\\!QMSH_data\\graphics\\tiles\\grass.png"},
        {L"./!QMSH_data/", L"\\\\?\\" + here + L"\\!QMSH_data\\"},
        {L"!QMSH_data/sound/step.wav", L"\\\\?\\" + here + L"\\!QMSH_data\\sound\\step.wav"},
        {L"Q:/games/./marsh//x.map", L"\\\\?\\Q:\\games\\marsh\\x.map"},
        {L"Q:\\", L"\\\\?\\Q:\\"},
        {L"\\\\server\\share\\games/./x.map", L"\\\\?\\UNC\\server\\share\\games\\x.map"},
        {L"\\\\?\\Q:\\as/it/./is", L"\\\\?\\Q:\\as/it/./is"},
        {L"\\\\.\\no-such-device", L"\\\\.\\no-such-device"},
        {L"", L""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fs::long_form(fs::path(c.path)).native(), c.expected) << utf8(c.path);
}

// A file below a folder whose absolute path is longer than MAX_PATH, made,
// written, replaced and removed through the layer. Wine's file functions
// limit no path, so here the test shows only that every call of the layer
// takes the long form.
TEST_F(FileSystem, FilesBeyondMaxPathAreMadeReplacedAndRemoved)
{
    std::string top = "./" + std::string(120, 'd') + "/";
    fs::path deep = fs::to_path(top + std::string(120, 'e') + "/");
    ASSERT_GT(fs::absolute(deep).native().size(), static_cast<size_t>(MAX_PATH));
    fs::path file = fs::path(deep) += L"file.txt";
    fs::path partial = fs::path(deep) += L"file.partial";
    EXPECT_TRUE(fs::create_directory(fs::to_path(top)));
    EXPECT_TRUE(fs::create_directory(deep));
    for (const fs::path& written : {file, partial}) {
        std::ofstream out;
        ASSERT_EQ(fs::open_for_writing(out, written), static_cast<DWORD>(ERROR_SUCCESS));
    }
    fs::rename(partial, file);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(fs::remove_all(fs::to_path(top)), 3u);
    EXPECT_FALSE(fs::exists(deep));
}

// A character that the current narrow code page cannot hold.
std::wstring unrepresentable()
{
    for (const wchar_t* candidate : {L"\u6f22", L"\u0436", L"\u0100"}) {
        char narrow[8];
        BOOL defaulted = FALSE;
        WideCharToMultiByte(fs::code_page(), WC_NO_BEST_FIT_CHARS, candidate, 1, narrow, 8, nullptr, &defaulted);
        if (defaulted)
            return candidate;
    }
    return L"";
}

TEST_F(FileSystem, NarrowTextConvertsExactlyOrNotAtAll)
{
    for (const char* text : {"./!QMSH_data/./vant.exe", "with spaces/and (brackets)", "caf\xe9 \xe0 la carte"})
        EXPECT_EQ(fs::to_narrow(fs::to_path(text)), text);
    EXPECT_EQ(fs::to_path("./a b/c").native(), L"./a b/c");

    std::wstring character = unrepresentable();
    ASSERT_FALSE(character.empty()) << "code page " << fs::code_page() << " holds every test character";
    try {
        fs::to_narrow(fs::path(L"Drop " + character));
        ADD_FAILURE() << "an unrepresentable character was converted";
    } catch (const std::system_error& failure) {
        EXPECT_EQ(failure.code().value(), ERROR_NO_UNICODE_TRANSLATION);
        EXPECT_EQ(std::string(failure.what()), utf8(system_text(ERROR_NO_UNICODE_TRANSLATION)));
    }
}

TEST_F(FileSystem, FailureTextNamesAPathTheCodePageCannotHold)
{
    write_file("file.txt", "x");
    fs::path inside_file(L"file.txt/" + unrepresentable());
    try {
        fs::create_directory(inside_file);
        ADD_FAILURE() << "a folder was made below a file";
    } catch (const fs::error& failure) {
        EXPECT_EQ(std::string(failure.what()), expected_message("create_directory", ERROR_PATH_NOT_FOUND, "file.txt/?"));
        EXPECT_EQ(failure.path1(), inside_file);
    }
}

}  // namespace
