// The Windows entries against the real registry and file system (under Wine
// here): the autostart value, the installed-apps entry, the three paths, and
// the file copy, PATH search and process start that install and uninstall use.
#include "common.hpp"
#include "install.hpp"
#include "platform.hpp"
#include "platform_windows_internal.hpp"
#include "shelltext.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using dorvel::win::narrow;
using dorvel::win::widen;

// The wide form of the apps-entry key, made once, is opened under HKEY_CURRENT_USER by the W
// registry calls in this file.
const std::wstring appsKeyW = widen(dorvel::appsKey);

// A registry value as stored: its type and raw bytes.
struct rawValue {
    DWORD type = 0;
    std::vector<BYTE> data;
};

// Uses two queries: the first, with no buffer, learns the size, and the second reads the data and
// trims to the size it reports. Nullopt means the key would not open or the value is absent, so
// the tests use this helper both to read a value and to prove one is missing. The key is closed on
// every path after it opens.
std::optional<rawValue> readValue(const wchar_t* keyPath, const wchar_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, keyPath, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return std::nullopt;
    rawValue v;
    DWORD size = 0;
    LSTATUS rc = RegQueryValueExW(key, name, nullptr, &v.type, nullptr, &size);
    if (rc == ERROR_SUCCESS) {
        v.data.resize(size);
        rc = RegQueryValueExW(key, name, nullptr, &v.type, v.data.data(), &size);
        v.data.resize(size);
    }
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return std::nullopt;
    return v;
}

// Creates the key if it is missing. A failed create records a fatal failure and returns from this
// helper only, writing nothing.
void writeValue(const wchar_t* keyPath, const wchar_t* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, keyPath, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
}

void writeString(const wchar_t* keyPath, const wchar_t* name, DWORD type, const std::wstring& s) {
    // The size counts the terminating zero character. For example, "0.9" is 4 wide characters,
    // which is 8 bytes.
    writeValue(keyPath, name, type, s.c_str(), static_cast<DWORD>((s.size() + 1) * sizeof(wchar_t)));
}

// A key that will not open means there is nothing to delete, so this returns quietly. SetUp and
// TearDown rely on that.
void deleteValue(const wchar_t* keyPath, const wchar_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, keyPath, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
    RegDeleteValueW(key, name);
    RegCloseKey(key);
}

// REG_SZ data as text, without its terminating zero.
std::string stringOf(const rawValue& v) {
    // An odd trailing byte is dropped by the division. Trailing zero characters are then stripped,
    // so data stored with or without its terminator reads the same.
    std::wstring w(reinterpret_cast<const wchar_t*>(v.data.data()), v.data.size() / sizeof(wchar_t));
    while (!w.empty() && w.back() == L'\0') w.pop_back();
    return narrow(w);
}

std::uint32_t dwordOf(const rawValue& v) {
    std::uint32_t d = 0;
    // Joins four little-endian bytes, so 05 00 00 00 gives 5. Any other length gives 0. The top
    // byte is widened before its shift so its high bit cannot reach the sign of an int.
    if (v.data.size() == 4) d = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (std::uint32_t(v.data[3]) << 24);
    return d;
}

// Names of the values in a key, in the order the registry lists them.
std::vector<std::string> valueNames(const wchar_t* keyPath) {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, keyPath, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return names;
    // Walks indexes from 0 until RegEnumValueW fails. That happens when the values run out, and
    // also ends the walk early at a name too long for the 256-character buffer.
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD len = 256;
        if (RegEnumValueW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        // On success len holds the name's length without its terminator.
        names.push_back(narrow(std::wstring(name, len)));
    }
    RegCloseKey(key);
    return names;
}

std::optional<std::wstring> getEnv(const wchar_t* name) {
    DWORD need = GetEnvironmentVariableW(name, nullptr, 0);
    // A zero answer to the sizing call is taken as an unset variable.
    if (need == 0) return std::nullopt;
    std::wstring v(need, L'\0');
    DWORD got = GetEnvironmentVariableW(name, v.data(), need);
    // The second call reports the length without the terminator, so the resize drops the extra
    // zero the first size included.
    v.resize(got);
    return v;
}

void setEnv(const wchar_t* name, const std::optional<std::wstring>& value) {
    // Nullopt deletes the variable, so restoring a saved nullopt leaves it unset as it was.
    SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
}

std::string tempFolder(const std::string& tag) {
    wchar_t buf[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    // The temporary path ends in a backslash, so the name is appended directly. The test tag and
    // the process id keep the folders of different tests and runs apart.
    std::string dir = narrow(std::wstring(buf, n)) + "dorvel-entries-" + tag + "-" +
                      std::to_string(GetCurrentProcessId());
    // A folder that already exists is accepted, because the result is not checked.
    CreateDirectoryW(widen(dir).c_str(), nullptr);
    return dir;
}

// Works depth first: RemoveDirectoryW only removes an empty folder, so files are deleted and
// subfolders emptied before it. Every failure is ignored.
void removeTree(const std::string& dir) {
    WIN32_FIND_DATAW fd;
    std::wstring w = widen(dir);
    HANDLE h = FindFirstFileW((w + L"\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = fd.cFileName;
            if (name == L"." || name == L"..") continue;
            std::wstring full = w + L"\\" + name;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                removeTree(narrow(full));
            else
                DeleteFileW(full.c_str());
        } while (FindNextFileW(h, &fd));
        FindClose(h);
    }
    RemoveDirectoryW(w.c_str());
}

void writeFile(const std::string& path, std::size_t size) {
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    std::string bytes(size, 'x');
    // Fills with a to z repeated, so a 28-byte file reads "abc…zab" and a copy with shifted or
    // lost bytes fails a content check. CREATE_ALWAYS cuts any older file to nothing first.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    DWORD wrote = 0;
    EXPECT_TRUE(WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr));
    EXPECT_EQ(wrote, size);
    CloseHandle(h);
}

std::string fileContent(const std::string& path) {
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    // "<missing>" tells a file that would not open apart from an empty one.
    if (h == INVALID_HANDLE_VALUE) return "<missing>";
    std::string out;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
    CloseHandle(h);
    return out;
}

// Every test here starts without the helper's autostart value and apps entry
// and with LOCALAPPDATA and APPDATA in a folder of its own; whatever was
// there before is put back afterwards.
class Entries : public ::testing::Test {
protected:
    void SetUp() override {
        // The run value and both variables are saved before anything is deleted, so TearDown can
        // put them back.
        savedRun_ = readValue(dorvel::win::runKey, dorvel::win::runValue);
        savedLocal_ = getEnv(L"LOCALAPPDATA");
        savedRoaming_ = getEnv(L"APPDATA");
        deleteValue(dorvel::win::runKey, dorvel::win::runValue);
        RegDeleteKeyW(HKEY_CURRENT_USER, appsKeyW.c_str());
        // Each test's folder is named after the test, so what one test leaves cannot reach
        // another.
        root_ = tempFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        local_ = root_ + "\\Local";
        CreateDirectoryW(widen(local_).c_str(), nullptr);
        setEnv(L"LOCALAPPDATA", widen(local_));
        // The Roaming folder is not made. APPDATA only names where it would be.
        setEnv(L"APPDATA", widen(root_ + "\\Roaming"));
    }
    void TearDown() override {
        // The run value is deleted first and then rewritten from the saved type and raw bytes, so
        // a value of any type comes back exactly as it was.
        deleteValue(dorvel::win::runKey, dorvel::win::runValue);
        if (savedRun_)
            writeValue(dorvel::win::runKey, dorvel::win::runValue, savedRun_->type, savedRun_->data.data(),
                       static_cast<DWORD>(savedRun_->data.size()));
        RegDeleteKeyW(HKEY_CURRENT_USER, appsKeyW.c_str());
        setEnv(L"LOCALAPPDATA", savedLocal_);
        setEnv(L"APPDATA", savedRoaming_);
        // Removing the whole tree also removes anything the paths under LOCALAPPDATA made.
        removeTree(root_);
    }

    std::optional<rawValue> savedRun_;
    std::optional<std::wstring> savedLocal_, savedRoaming_;
    std::string root_, local_;
};

TEST_F(Entries, PathsFollowTheEnvironment) {
    struct pathCase {
        std::optional<std::wstring> local, roaming;
        std::string dir, exe, link;
    };
    // Paths are cleaned lexically. Forward slashes become backslashes, doubled separators and "."
    // go, and ".." removes the folder before it. For example, "C:\\Users\\jo\\x\\..\\Roaming\\"
    // becomes "C:\\Users\\jo\\Roaming" with no trailing separator. When a variable is unset, the
    // path is relative.
    const std::vector<pathCase> cases = {
        {L"C:\\Users\\jo\\AppData\\Local", L"C:\\Users\\jo\\AppData\\Roaming",
         "C:\\Users\\jo\\AppData\\Local\\Programs\\Dorvel Printer Helper",
         "C:\\Users\\jo\\AppData\\Local\\Programs\\Dorvel Printer Helper\\Dorvel Printer Helper.exe",
         "C:\\Users\\jo\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Dorvel printer helper.lnk"},
        {L"C:/Users//jo/./AppData/Local/", L"C:\\Users\\jo\\x\\..\\Roaming\\",
         "C:\\Users\\jo\\AppData\\Local\\Programs\\Dorvel Printer Helper",
         "C:\\Users\\jo\\AppData\\Local\\Programs\\Dorvel Printer Helper\\Dorvel Printer Helper.exe",
         "C:\\Users\\jo\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Dorvel printer helper.lnk"},
        // Unset variables leave relative paths.
        {std::nullopt, std::nullopt, "Programs\\Dorvel Printer Helper",
         "Programs\\Dorvel Printer Helper\\Dorvel Printer Helper.exe",
         "Microsoft\\Windows\\Start Menu\\Programs\\Dorvel printer helper.lnk"},
    };
    for (const auto& c : cases) {
        setEnv(L"LOCALAPPDATA", c.local);
        setEnv(L"APPDATA", c.roaming);
        EXPECT_EQ(dorvel::installDir(), c.dir);
        EXPECT_EQ(dorvel::installedExe(), c.exe);
        EXPECT_EQ(dorvel::shortcutPath(), c.link);
    }
}

TEST_F(Entries, DwordValueReadsOffAndTurningOnReplacesIt) {
    DWORD one = 1;
    // A DWORD 1 reads as off, because only string values count as on, as AnyStringValueReadsOn
    // shows.
    writeValue(dorvel::win::runKey, dorvel::win::runValue, REG_DWORD, &one, sizeof one);
    EXPECT_FALSE(dorvel::startsWithLaptop());

    // An empty text means success. Any failure comes back as non-empty text.
    EXPECT_EQ(dorvel::setStartWithLaptop(true), "");
    auto v = readValue(dorvel::win::runKey, dorvel::win::runValue);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->type, static_cast<DWORD>(REG_SZ));
    // The replacement is a REG_SZ holding the installed program's quoted path under the test's
    // LOCALAPPDATA.
    EXPECT_EQ(stringOf(*v), "\"" + local_ + "\\Programs\\Dorvel Printer Helper\\Dorvel Printer Helper.exe\"");
    EXPECT_TRUE(dorvel::startsWithLaptop());
}

TEST_F(Entries, TurningOffWhenAbsentSucceeds) {
    ASSERT_FALSE(readValue(dorvel::win::runKey, dorvel::win::runValue));
    // Turning off a value that is not there still reports success.
    EXPECT_EQ(dorvel::setStartWithLaptop(false), "");
    EXPECT_FALSE(readValue(dorvel::win::runKey, dorvel::win::runValue));
    EXPECT_FALSE(dorvel::startsWithLaptop());

    // And off after on removes the value.
    EXPECT_EQ(dorvel::setStartWithLaptop(true), "");
    EXPECT_TRUE(dorvel::startsWithLaptop());
    EXPECT_EQ(dorvel::setStartWithLaptop(false), "");
    EXPECT_FALSE(readValue(dorvel::win::runKey, dorvel::win::runValue));
    EXPECT_FALSE(dorvel::startsWithLaptop());
}

TEST_F(Entries, TurningOnTwiceLeavesOneValue) {
    EXPECT_EQ(dorvel::setStartWithLaptop(true), "");
    auto first = readValue(dorvel::win::runKey, dorvel::win::runValue);
    EXPECT_EQ(dorvel::setStartWithLaptop(true), "");
    auto second = readValue(dorvel::win::runKey, dorvel::win::runValue);
    ASSERT_TRUE(first && second);
    // A second turn-on writes the same bytes.
    EXPECT_EQ(first->data, second->data);
    int count = 0;
    for (const auto& name : valueNames(dorvel::win::runKey))
        if (CompareStringOrdinal(widen(name).c_str(), -1, dorvel::win::runValue, -1, TRUE) == CSTR_EQUAL) ++count;
    EXPECT_EQ(count, 1);
}

TEST_F(Entries, AnyStringValueReadsOn) {
    struct valueCase {
        DWORD type;
        std::wstring data;
        bool on;
    };
    // Any REG_SZ or REG_EXPAND_SZ reads as on, even an empty one or one pointing at another
    // program. writeString stores the wide text's bytes whatever the type, so the REG_BINARY case
    // holds "ab" and its zero as 6 bytes, and that reads as off.
    const std::vector<valueCase> cases = {
        {REG_SZ, L"\"C:\\Somewhere else\\other.exe\"", true},
        {REG_SZ, L"", true},
        {REG_EXPAND_SZ, L"%LOCALAPPDATA%\\x.exe", true},
        {REG_BINARY, L"ab", false},
    };
    for (const auto& c : cases) {
        writeString(dorvel::win::runKey, dorvel::win::runValue, c.type, c.data);
        EXPECT_EQ(dorvel::startsWithLaptop(), c.on) << "type " << c.type;
    }
}

TEST_F(Entries, AppsEntryValuesAndEstimatedSize) {
    struct sizeCase {
        std::optional<std::size_t> fileSize;  // nothing: no installed file
        std::optional<std::uint32_t> estimated;
    };
    // EstimatedSize is the installed program's size in whole KiB, rounded down. 5*1024+100 = 5220
    // bytes gives 5, 1023 gives 0 and 1024 gives 1. With no program file the value is not written
    // at all.
    const std::vector<sizeCase> cases = {
        {5 * 1024 + 100, 5u},
        {1023, 0u},
        {1024, 1u},
        {std::nullopt, std::nullopt},
    };
    const std::string dir = local_ + "\\Programs\\Dorvel Printer Helper";
    const std::string exe = dir + "\\Dorvel Printer Helper.exe";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileSize ? std::to_string(*c.fileSize) + " bytes" : "no file");
        // Each case starts with no apps entry and no Programs folder, so the size cannot carry
        // over from the case before.
        RegDeleteKeyW(HKEY_CURRENT_USER, appsKeyW.c_str());
        removeTree(local_ + "\\Programs");
        if (c.fileSize) {
            CreateDirectoryW(widen(local_ + "\\Programs").c_str(), nullptr);
            CreateDirectoryW(widen(dir).c_str(), nullptr);
            writeFile(exe, *c.fileSize);
        }
        dorvel::addToApps();

        struct expected {
            const wchar_t* name;
            DWORD type;
            std::string text;
            std::uint32_t number;
        };
        const std::vector<expected> values = {
            {L"DisplayName", REG_SZ, "Dorvel printer helper", 0},
            {L"DisplayVersion", REG_SZ, "1.2.0", 0},
            {L"Publisher", REG_SZ, "Pelvar", 0},
            {L"DisplayIcon", REG_SZ, exe, 0},
            {L"InstallLocation", REG_SZ, dir, 0},
            {L"UninstallString", REG_SZ, "\"" + exe + "\" --uninstall", 0},
            {L"QuietUninstallString", REG_SZ, "\"" + exe + "\" --uninstall --quiet", 0},
            {L"NoModify", REG_DWORD, "", 1},
            {L"NoRepair", REG_DWORD, "", 1},
        };
        for (const auto& e : values) {
            auto v = readValue(appsKeyW.c_str(), e.name);
            ASSERT_TRUE(v) << narrow(e.name);
            EXPECT_EQ(v->type, e.type) << narrow(e.name);
            if (e.type == REG_SZ) {
                EXPECT_EQ(stringOf(*v), e.text) << narrow(e.name);
                // Stored with its terminating zero.
                ASSERT_GE(v->data.size(), 2u);
                // A stored REG_SZ ends in two zero bytes, which is one zero wide character.
                EXPECT_EQ(v->data[v->data.size() - 1], 0);
                EXPECT_EQ(v->data[v->data.size() - 2], 0);
            } else {
                // A REG_DWORD is exactly four bytes, and dwordOf reads them.
                EXPECT_EQ(v->data.size(), 4u);
                EXPECT_EQ(dwordOf(*v), e.number) << narrow(e.name);
            }
        }
        auto size = readValue(appsKeyW.c_str(), L"EstimatedSize");
        if (c.estimated) {
            ASSERT_TRUE(size);
            EXPECT_EQ(size->type, static_cast<DWORD>(REG_DWORD));
            EXPECT_EQ(dwordOf(*size), *c.estimated);
        } else {
            EXPECT_FALSE(size);
        }
        // Nine fixed values, plus EstimatedSize when a program file exists.
        EXPECT_EQ(valueNames(appsKeyW.c_str()).size(), c.estimated ? 10u : 9u);
        // What an install reads back: the version text; nothing for a
        // number or a value that is not there.
        EXPECT_EQ(dorvel::readUserText(dorvel::appsKey, "DisplayVersion"), std::optional<std::string>("1.2.0"));
        // readUserText gives nothing for a DWORD value, for a missing value and, in the next line,
        // for a missing key.
        EXPECT_EQ(dorvel::readUserText(dorvel::appsKey, "NoModify"), std::nullopt);
        EXPECT_EQ(dorvel::readUserText(dorvel::appsKey, "NoSuchValue"), std::nullopt);
        EXPECT_EQ(dorvel::readUserText(std::string(dorvel::appsKey) + "\\NoSuchKey", "DisplayVersion"), std::nullopt);

        // The entry has no sub-keys.
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, appsKeyW.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
        // Set to 99 so that a call which left it unwritten could not pass as zero sub-keys.
        DWORD subkeys = 99;
        EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(subkeys, 0u);
        RegCloseKey(key);
    }
}

TEST_F(Entries, AppsEntryOverwritesValuesAndKeepsOthers) {
    writeString(appsKeyW.c_str(), L"DisplayVersion", REG_SZ, L"0.9");
    writeString(appsKeyW.c_str(), L"Comments", REG_SZ, L"kept");
    // addToApps overwrites its own values, as the old "0.9" shows, and leaves a value it does not
    // write, Comments, as it was.
    dorvel::addToApps();
    auto version = readValue(appsKeyW.c_str(), L"DisplayVersion");
    auto comments = readValue(appsKeyW.c_str(), L"Comments");
    ASSERT_TRUE(version && comments);
    EXPECT_EQ(stringOf(*version), "1.2.0");
    EXPECT_EQ(stringOf(*comments), "kept");
}

TEST_F(Entries, CopyFileCopiesAndReportsFailures) {
    const std::string src = root_ + "\\source.bin";
    const std::string dst = root_ + "\\copy of it.bin";
    writeFile(src, 200000);
    // An older, longer file at the destination is cut to the new length.
    writeFile(dst, 300000);
    // A 200000-byte source over a 300000-byte destination leaves exactly 200000 bytes, so the tail
    // of the older file is cut off.
    EXPECT_EQ(dorvel::copyFile(src, dst), "");
    EXPECT_EQ(fileContent(dst), fileContent(src));
    EXPECT_EQ(fileContent(dst).size(), 200000u);

    // A missing source and a destination folder that does not exist each give non-empty error
    // text.
    EXPECT_NE(dorvel::copyFile(root_ + "\\missing.bin", dst), "");
    EXPECT_NE(dorvel::copyFile(src, root_ + "\\no such folder\\x.bin"), "");

    // A destination held open without sharing (as a running program holds
    // its file) cannot be replaced.
    HANDLE held = CreateFileW(widen(dst).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // Share mode 0 keeps every other opener out, so copyFile cannot open the destination to
    // replace it.
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_NE(dorvel::copyFile(src, dst), "");
    CloseHandle(held);
    // Once the handle is closed, the same copy succeeds again.
    EXPECT_EQ(dorvel::copyFile(src, dst), "");
}

TEST_F(Entries, PathSearchSkipsEmptyAndRelativeEntries) {
    auto savedPath = getEnv(L"PATH");
    auto savedCwd = std::wstring(MAX_PATH, L'\0');
    // When the buffer is big enough the length returned leaves out the terminator, so the resize
    // trims the string to the path.
    savedCwd.resize(GetCurrentDirectoryW(MAX_PATH, savedCwd.data()));

    const std::string bin = root_ + "\\bin dir";
    const std::string cwd = root_ + "\\cwd";
    CreateDirectoryW(widen(bin).c_str(), nullptr);
    CreateDirectoryW(widen(cwd).c_str(), nullptr);
    writeFile(bin + "\\found-tool.exe", 10);
    // Copies of the planted program sit in the current folder and in its sub folder. Finding
    // either of them would mean a relative or empty PATH entry was searched.
    writeFile(cwd + "\\planted-tool.exe", 10);
    CreateDirectoryW(widen(cwd + "\\sub").c_str(), nullptr);
    writeFile(cwd + "\\sub\\planted-tool.exe", 10);
    SetCurrentDirectoryW(widen(cwd).c_str());

    struct searchCase {
        std::wstring path;
        std::wstring program;
        std::string found;
    };
    // In the first case the empty, ".", "sub" and "\\sub" entries lead nowhere, and the absolute
    // bin entry finds the program. A quoted entry and one with a trailing backslash also work. An
    // empty result means nothing was found.
    const std::vector<searchCase> cases = {
        {L";.;sub;\\sub;" + widen(bin), L"found-tool.exe", bin + "\\found-tool.exe"},
        {L"\"" + widen(bin) + L"\"", L"found-tool.exe", bin + "\\found-tool.exe"},
        {widen(bin) + L"\\", L"found-tool.exe", bin + "\\found-tool.exe"},
        // The current folder, reached through empty or relative entries, is never searched.
        {L";.;sub;.\\sub;" + widen(bin), L"planted-tool.exe", ""},
        {L"", L"planted-tool.exe", ""},
        // A folder of that name is not a program.
        {widen(cwd), L"sub", ""},
    };
    for (const auto& c : cases) {
        // This sets PATH directly, bypassing setEnv, because every case has a value.
        SetEnvironmentVariableW(L"PATH", c.path.c_str());
        EXPECT_EQ(narrow(dorvel::win::findOnPath(c.program)), c.found) << narrow(c.path);
    }

    // The current folder and PATH are restored so later tests see the originals. setEnv deletes
    // PATH again if it was unset before.
    SetCurrentDirectoryW(savedCwd.c_str());
    setEnv(L"PATH", savedPath);
}

TEST_F(Entries, StartProgramWaitsAndGivesTheExitCode) {
    std::wstring cmd = dorvel::win::findOnPath(L"cmd.exe");
    // cmd.exe is found through the real PATH, using the same search the tests above check.
    ASSERT_FALSE(cmd.empty());
    dorvel::win::startOptions opts;
    opts.hidden = true;
    opts.wait = true;
    for (unsigned long code : {0ul, 3ul}) {
        // Set to 99 so an exit code that was never written cannot pass as 0 or 3.
        unsigned long got = 99;
        EXPECT_EQ(dorvel::win::startProgram(cmd, L"cmd.exe /c exit " + std::to_wstring(code), opts, &got), "");
        EXPECT_EQ(got, code);
    }
    // The child's environment is ours: the clean-up relies on that.
    const std::string marker = root_ + "\\env marker";
    SetEnvironmentVariableW(L"DORVEL_TEST_MARKER", widen(marker).c_str());
    unsigned long got = 99;
    // The child's cmd expands the variable, so the marker file exists only if the child saw this
    // process's environment. The quotes keep the space in the marker path whole.
    EXPECT_EQ(dorvel::win::startProgram(cmd, L"cmd.exe /c echo x > \"%DORVEL_TEST_MARKER%\"", opts, &got), "");
    SetEnvironmentVariableW(L"DORVEL_TEST_MARKER", nullptr);
    EXPECT_EQ(got, 0u);
    EXPECT_NE(fileContent(marker), "<missing>");

    // A program that does not exist gives non-empty error text. No exit-code pointer is passed
    // here.
    EXPECT_NE(dorvel::win::startProgram(widen(root_ + "\\missing.exe"), L"missing.exe", opts), "");
}

TEST_F(Entries, StartProgramGivesTheChildTheCurrentFolderAsked) {
    wchar_t sys[MAX_PATH + 1];
    UINT n = GetSystemDirectoryW(sys, MAX_PATH + 1);
    ASSERT_GT(n, 0u);
    // The full system path is used, so this test does not depend on PATH.
    std::wstring cmd = std::wstring(sys, n) + L"\\cmd.exe";
    // The apostrophe and the ampersand check that the folder is passed to the child as given, not
    // as command text.
    const std::string there = root_ + "\\child's & folder";
    CreateDirectoryW(widen(there).c_str(), nullptr);
    dorvel::win::startOptions opts;
    opts.hidden = true;
    opts.wait = true;
    opts.currentDir = widen(there);
    // A file made by a relative name lands in the child's current folder.
    EXPECT_EQ(dorvel::win::startProgram(cmd, L"cmd.exe /c echo x> made-here.txt", opts), "");
    // The relative name resolved in the folder that was asked for, not in the test's own current
    // folder.
    EXPECT_NE(fileContent(there + "\\made-here.txt"), "<missing>");
}

// The clean-up command as the uninstall starts it, run to its end: started
// from a folder holding a planted ping.bat (as a download folder may), it
// runs nothing from there and removes both folders, whatever characters
// their names hold.
TEST_F(Entries, CleanupRemovesBothFoldersAndRunsNothingFromTheCurrentFolder) {
    wchar_t sys[MAX_PATH + 1];
    UINT n = GetSystemDirectoryW(sys, MAX_PATH + 1);
    ASSERT_GT(n, 0u);
    auto savedCwd = std::wstring(MAX_PATH, L'\0');
    savedCwd.resize(GetCurrentDirectoryW(MAX_PATH, savedCwd.data()));

    const std::string downloads = root_ + "\\Downloads";
    const std::string marker = root_ + "\\planted ran.txt";
    CreateDirectoryW(widen(downloads).c_str(), nullptr);
    // Three spellings of a ping script, each of which writes the marker if it runs. A command that
    // looked in the current folder would find one of them.
    for (const char* name : {"ping.bat", "ping.cmd", "PING.BAT"}) {
        HANDLE h = CreateFileW(widen(downloads + "\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                               nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        std::string text = "@echo planted> \"" + marker + "\"\r\n";
        DWORD wrote = 0;
        WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
        CloseHandle(h);
    }
    // The name holds &, %, parentheses, ! and ^, which cmd would treat specially if they reached a
    // command unquoted or unescaped.
    const std::string install = root_ + "\\Programs\\R&D 100% (x) !y! ^z";
    // (Wine's cmd expands %NAME% inside a variable's value once more, which
    // Windows does not do, so no such text is in these names.)
    const std::string data = root_ + "\\Roaming data 50% & more";
    CreateDirectoryW(widen(root_ + "\\Programs").c_str(), nullptr);
    for (const auto& d : {install, data}) {
        CreateDirectoryW(widen(d).c_str(), nullptr);
        CreateDirectoryW(widen(d + "\\sub").c_str(), nullptr);
        writeFile(d + "\\sub\\file.bin", 100);
        writeFile(d + "\\Dorvel Printer Helper.exe", 100);
    }
    // What is beside them stays.
    const std::string neighbour = root_ + "\\Programs\\R";
    // "R" is the part of the install name before the &. If the name were split there, this folder
    // would be removed and the check below would fail.
    CreateDirectoryW(widen(neighbour).c_str(), nullptr);

    // cleanupCommandLine gives the program, command line, current folder and environment pairs.
    // The pairs are set in this process so the child inherits them, as the marker test above shows
    // children do, and they are cleared again after the run.
    dorvel::cleanupCommand c = dorvel::cleanupCommandLine(narrow(std::wstring(sys, n)), install, data);
    for (const auto& [name, value] : c.environment) SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
    dorvel::win::startOptions opts;
    opts.hidden = true;
    opts.wait = true;
    opts.currentDir = widen(c.currentDir);
    // The test's own current folder is the one holding the planted scripts, while the child is
    // given c.currentDir. A script in Downloads can only run if something reaches this folder.
    ASSERT_TRUE(SetCurrentDirectoryW(widen(downloads).c_str()));
    unsigned long status = 99;
    std::string err = dorvel::win::startProgram(widen(c.program), widen(c.commandLine), opts, &status);
    SetCurrentDirectoryW(savedCwd.c_str());
    for (const auto& [name, value] : c.environment) SetEnvironmentVariableW(widen(name).c_str(), nullptr);

    EXPECT_EQ(err, "");
    EXPECT_EQ(status, 0u);
    // INVALID_FILE_ATTRIBUTES means the path no longer exists.
    EXPECT_EQ(GetFileAttributesW(widen(install).c_str()), INVALID_FILE_ATTRIBUTES) << "the install folder is still there";
    EXPECT_EQ(GetFileAttributesW(widen(data).c_str()), INVALID_FILE_ATTRIBUTES) << "the data folder is still there";
    EXPECT_NE(GetFileAttributesW(widen(neighbour).c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(fileContent(marker), "<missing>") << "a ping script in the current folder ran";
}

TEST(EntriesUninstall, TheRemovedMessageOnlyWhenNothingIsLeft) {
    using dorvel::uninstallLeft;
    using dorvel::uninstallMessage;
    const std::string removed = "Dorvel printer helper is removed from this laptop.";
    // A default uninstallLeft has every flag false and gives the plain removed message.
    EXPECT_EQ(uninstallMessage(uninstallLeft{}), removed);

    const std::string head = "Dorvel printer helper isn't completely removed: ";
    const std::string tail = ". Restart the laptop, then uninstall it again to finish.";
    struct leftCase {
        uninstallLeft left;
        std::string what;
    };
    auto left = [](bool running, bool autostart, bool shortcut, bool appsEntry, bool files) {
        uninstallLeft l;
        l.running = running;
        l.autostart = autostart;
        l.shortcut = shortcut;
        l.appsEntry = appsEntry;
        l.files = files;
        return l;
    };
    // Parts keep the fixed order running, autostart, shortcut, apps entry, files. Each part but
    // the last is followed by ", ", and the last is joined by " and ". For example, running plus
    // files gives "… still running and some of its files …".
    const std::vector<leftCase> cases = {
        {left(true, false, false, false, false), "it is still running"},
        {left(false, true, false, false, false), "it still starts with the laptop"},
        {left(false, false, true, false, false), "its Start menu shortcut is still there"},
        {left(false, false, false, true, false), "it is still listed in Settings, Apps"},
        {left(false, false, false, false, true), "some of its files are still there"},
        {left(true, false, false, false, true), "it is still running and some of its files are still there"},
        {left(true, true, false, false, true),
         "it is still running, it still starts with the laptop and some of its files are still there"},
        {left(true, true, true, true, true),
         "it is still running, it still starts with the laptop, its Start menu shortcut is still there, it is "
         "still listed in Settings, Apps and some of its files are still there"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.left.any()) << c.what;
        std::string got = uninstallMessage(c.left);
        EXPECT_EQ(got, head + c.what + tail);
        // No partial result may contain the words of the full-removal message.
        EXPECT_EQ(got.find("is removed"), std::string::npos) << got;
    }
}

TEST(EntriesSetUp, UninstallOnlyForTheExactArgument) {
    struct argsCase {
        std::vector<std::string> args;
        bool uninstall;
    };
    // Only the exact, case-sensitive "--uninstall" counts, in any position. Other prefixes, a
    // trailing space and "=1" do not.
    const std::vector<argsCase> cases = {
        {{}, false},
        {{"--uninstall"}, true},
        {{"x", "--uninstall"}, true},
        {{"x", "y", "--uninstall", "z"}, true},
        {{"--Uninstall"}, false},
        {{"/uninstall"}, false},
        {{"-uninstall"}, false},
        {{"--uninstall "}, false},
        {{"--uninstall=1"}, false},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "]";
        EXPECT_EQ(dorvel::wantsUninstall(c.args), c.uninstall) << shown;
    }
}

TEST(EntriesSetUp, WhatEachArgumentListDoes) {
    using dorvel::setUpChoice;
    struct argsCase {
        std::vector<std::string> args;
        setUpChoice choice;
    };
    // Help in any spelling shown wins over uninstall. An unknown argument alone gives a normal
    // start, and one beside --install still installs. --quiet together with an unknown argument
    // refuses, even when --install is there too.
    const std::vector<argsCase> cases = {
        {{}, setUpChoice::normal},
        {{"--install"}, setUpChoice::install},
        {{"--install", "--quiet"}, setUpChoice::install},
        {{"--uninstall"}, setUpChoice::uninstall},
        {{"first", "--uninstall", "last"}, setUpChoice::uninstall},
        {{"--uninstall", "--quiet", "x"}, setUpChoice::uninstall},
        {{"--help"}, setUpChoice::usage},
        {{"/?"}, setUpChoice::usage},
        {{"-h", "--quiet"}, setUpChoice::usage},
        {{"--help", "--uninstall"}, setUpChoice::usage},
        // An argument the program does not know: a plain start, or with
        // --quiet a refusal.
        {{"--Uninstall"}, setUpChoice::normal},
        {{"/uninstall"}, setUpChoice::normal},
        {{"somefile.txt"}, setUpChoice::normal},
        {{"--instal", "--install"}, setUpChoice::install},
        {{"--quiet", "--silent"}, setUpChoice::refuse},
        {{"--silent", "--install", "--quiet"}, setUpChoice::refuse},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "]";
        EXPECT_EQ(static_cast<int>(dorvel::chooseSetUp(dorvel::readSetUpArgs(c.args))), static_cast<int>(c.choice))
            << shown;
    }
}

TEST(EntriesSetUp, VersionsCompareNumberByNumber) {
    struct versionCase {
        std::string a, b;
        std::optional<int> order;
    };
    // The result is -1, 0 or 1, or nullopt for malformed text. Parts are compared as numbers, so
    // "1.0.10" is greater than "1.0.9", and missing parts count as zero, so "1.0" equals "1.0.0".
    // Empty text, empty parts, letters, a trailing dot, a leading space, five parts and
    // "1234567890" give nullopt, while four parts are accepted.
    const std::vector<versionCase> cases = {
        {"1.0.1", "1.0.1", 0},  {"1.0.1", "1.0.2", -1}, {"1.0.10", "1.0.9", 1}, {"2", "1.99.99", 1},
        {"1.0", "1.0.0", 0},    {"0.0.1", "1.0.1", -1}, {"99.0.0", "1.0.1", 1}, {"1.0.0.1", "1.0.0", 1},
        {"", "1.0.1", std::nullopt},      {"1..0", "1.0.1", std::nullopt},     {"1.0.1-beta", "1.0.1", std::nullopt},
        {"v1.0.1", "1.0.1", std::nullopt}, {"1.0.1.", "1.0.1", std::nullopt},  {"1.2.3.4.5", "1", std::nullopt},
        {"1234567890", "1", std::nullopt}, {" 1.0.1", "1.0.1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(dorvel::compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(EntriesSetUp, WhatAnInstallDoesOverWhatIsInstalled) {
    using dorvel::installChoice;
    struct installCase {
        std::optional<std::string> installed;
        bool programThere;
        installChoice choice;
    };
    const std::vector<installCase> cases = {
        {std::nullopt, false, installChoice::fresh},
        {"1.0.1", false, installChoice::fresh},  // an entry without its program
        {"99.0.0", false, installChoice::fresh},
        {std::nullopt, true, installChoice::update},
        {"garbage", true, installChoice::update},
        {"0.0.1", true, installChoice::update},
        {"1.0.0", true, installChoice::update},
        {"1.0.1", true, installChoice::same},
        {"1.0.1.0", true, installChoice::same},
        {"1.0.2", true, installChoice::newerInstalled},
        {"99.0.0", true, installChoice::newerInstalled},
    };
    for (const auto& c : cases)
        EXPECT_EQ(static_cast<int>(dorvel::chooseInstall(c.installed, c.programThere, "1.0.1")),
                  static_cast<int>(c.choice))
            << c.installed.value_or("(none)") << (c.programThere ? " with" : " without") << " the program";
}

TEST(EntriesSetUp, LocalSystemAndSessionZeroAreRefused) {
    struct accountCase {
        bool localSystem, sessionZero, refused;
    };
    const std::vector<accountCase> cases = {
        {false, false, false},
        {true, false, true},
        {false, true, true},
        {true, true, true},
    };
    for (const auto& c : cases) {
        dorvel::accountFacts f;
        f.localSystem = c.localSystem;
        f.sessionZero = c.sessionZero;
        // Either fact alone refuses, and a refusal is any non-empty text.
        EXPECT_EQ(!dorvel::accountRefusal(f).empty(), c.refused) << c.localSystem << c.sessionZero;
    }
    // Whatever Wine says of its own account, it is not LocalSystem.
    EXPECT_FALSE(dorvel::thisAccount().localSystem);
}

TEST(EntriesSetUp, InstalledCopyIsRecognisedDespiteSpelling) {
    const std::string installed =
        "C:\\Users\\Zo\u00eb\\AppData\\Local\\Programs\\Dorvel Printer Helper\\Dorvel Printer Helper.exe";
    struct pathCase {
        std::string running;
        bool same;
    };
    const std::vector<pathCase> cases = {
        {installed, true},
        {"c:\\users\\ZO\u00cb\\appdata\\local\\PROGRAMS\\dorvel printer helper\\DORVEL PRINTER HELPER.EXE", true},
        {"C:/Users/Zo\u00eb/AppData/Local/Programs/Dorvel Printer Helper/Dorvel Printer Helper.exe", true},
        {"C:\\Users\\\\Zo\u00eb\\AppData\\Local\\Programs\\\\Dorvel Printer Helper\\Dorvel Printer Helper.exe", true},
        {"C:\\Users\\Zo\u00eb\\AppData\\Local\\.\\Programs\\x\\..\\Dorvel Printer Helper\\Dorvel Printer Helper.exe",
         true},
        // Other files, and other spellings the lexical rules do not undo.
        {"C:\\Users\\Zo\u00eb\\Downloads\\Dorvel Printer Helper.exe", false},
        {"C:\\Users\\Zoe\\AppData\\Local\\Programs\\Dorvel Printer Helper\\Dorvel Printer Helper.exe", false},
        {"C:\\Users\\ZO~1\\AppData\\Local\\Programs\\Dorvel Printer Helper\\Dorvel Printer Helper.exe", false},
        {installed + ".bak", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(dorvel::samePath(c.running, installed), c.same) << c.running;
}

TEST(EntriesErrorText, SystemTextWithoutTrailingDotOrLineBreak) {
    std::string t = dorvel::win::errorText(ERROR_FILE_NOT_FOUND);
    ASSERT_FALSE(t.empty());
    // The system text keeps no trailing dot, line break or space.
    EXPECT_NE(t.back(), '.');
    EXPECT_NE(t.back(), '\n');
    EXPECT_NE(t.back(), '\r');
    EXPECT_NE(t.back(), ' ');
    // A code with no system text gives "error " and the code in decimal: 0xDEAD0001 is 3735879681.
    EXPECT_EQ(dorvel::win::errorText(0xDEAD0001ul), "error 3735879681");
}

TEST(EntriesText, Utf8RoundTrip) {
    const std::vector<std::string> texts = {"", "plain", "O\u2019Brien", "Zo\u00eb \u6f22\u5b57 \U0001F5A8"};
    for (const auto& t : texts) EXPECT_EQ(narrow(widen(t)), t);
    EXPECT_EQ(widen("\u00e9"), std::wstring(L"\u00e9"));
    // A character beyond the basic plane takes two 16-bit wchar_t units on Windows.
    EXPECT_EQ(widen("\U0001F5A8").size(), 2u);  // a surrogate pair
}

}  // namespace
