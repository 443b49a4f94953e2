// The machine-wide install as the program sees it: which copy does what
// beside it, and the package's key read from the real registry (under Wine
// here).
#include "machinewide.hpp"
#include "platform.hpp"
#include "platform_windows_internal.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

using dorvel::machineChoice;
using dorvel::win::widen;

// Each row gives the registered machine-wide exe (empty means none), the running copy's path,
// whether --install was passed, and the expected choice. The per-user path is always passed as the
// fourth argument.
TEST(MachineWide, WhatEachCopyDoesBesideIt) {
    const std::string machine = "C:\\Program Files\\Dorvel Printer Helper\\Dorvel Printer Helper.exe";
    const std::string user = "C:\\Users\\ann\\AppData\\Local\\Programs\\Dorvel Printer Helper\\Dorvel Printer Helper.exe";
    const std::string download = "C:\\Users\\ann\\Downloads\\Dorvel-Printer-Helper.exe";
    struct machineCase {
        std::string machineExe, running;
        bool install;
        machineChoice choice;
    };
    const std::vector<machineCase> cases = {
        // No machine-wide install: nothing changes for any copy.
        {"", machine, false, machineChoice::none},
        {"", user, false, machineChoice::none},
        {"", download, true, machineChoice::none},
        // The machine-wide copy serves; with --install it installs nothing.
        {machine, machine, false, machineChoice::serve},
        {machine, "c:/program files//Dorvel Printer Helper/dorvel printer helper.EXE", false, machineChoice::serve},
        {machine, machine, true, machineChoice::leave},
        // The per-user copy removes itself, with or without --install.
        {machine, user, false, machineChoice::removeOwn},
        {machine, user, true, machineChoice::removeOwn},
        // Any other copy installs nothing.
        {machine, download, false, machineChoice::leave},
        {machine, download, true, machineChoice::leave},
        {machine, "", false, machineChoice::leave},
    };
    // Casting to int lets a failure print the enum values as numbers next to the row's
    // description.
    for (const auto& c : cases)
        EXPECT_EQ(static_cast<int>(dorvel::chooseMachineWide(c.machineExe, c.running, user, c.install)),
                  static_cast<int>(c.choice))
            << "[" << c.machineExe << "] running [" << c.running << "]" << (c.install ? " --install" : "");
}

// The package's key, written and removed by the test; a machine that has
// the real package installed is left alone.
class MachineKey : public ::testing::Test {
protected:
    // Skipping before made_ is set keeps TearDown from deleting a real package's key.
    void SetUp() override {
        HKEY k = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, widen(dorvel::machineKey).c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                          &k) == ERROR_SUCCESS) {
            RegCloseKey(k);
            GTEST_SKIP() << "the machine-wide package's key exists here";
        }
        wchar_t tmp[MAX_PATH];
        // The returned length excludes the terminating null and the path ends in a backslash, so
        // the folder name is appended directly. The process id keeps parallel runs in separate
        // folders.
        DWORD n = GetTempPathW(MAX_PATH, tmp);
        ASSERT_GT(n, 0u);
        dir_ = dorvel::win::narrow(std::wstring(tmp, n)) + "dorvel machine test " + std::to_string(GetCurrentProcessId());
        // An existing folder is accepted, so a leftover from an earlier run with the same process
        // id does not fail the setup.
        ASSERT_TRUE(CreateDirectoryW(widen(dir_).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
        exe_ = dir_ + "\\Dorvel Printer Helper.exe";
        made_ = true;
    }
    void TearDown() override {
        if (!made_) return;
        // The file must go before the folder, since RemoveDirectoryW only removes an empty folder.
        // Failures here are ignored.
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, widen(dorvel::machineKey).c_str(), KEY_WOW64_64KEY, 0);
        DeleteFileW(widen(exe_).c_str());
        RemoveDirectoryW(widen(dir_).c_str());
    }
    void setValue(const std::string& name, DWORD type, const std::wstring& text) {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, widen(dorvel::machineKey).c_str(), 0, nullptr,
                                  REG_OPTION_NON_VOLATILE, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        // The byte count includes the terminating null, so three characters give (3 + 1) * 2 = 8
        // bytes.
        RegSetValueExW(k, widen(name).c_str(), 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(k);
    }
    void makeExe() {
        // An empty file is enough, since only the file's presence in the folder is checked.
        HANDLE h = CreateFileW(widen(exe_).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
    }
    std::string dir_, exe_;
    bool made_ = false;
};

TEST_F(MachineKey, TheInstallIsWhereInstallDirNamesAFolderWithTheProgram) {
    EXPECT_EQ(dorvel::machineWideExe(), "") << "no key";
    // The trailing backslash must not be doubled: exe_ joins dir_ and the name with a single one.
    setValue("InstallDir", REG_SZ, widen(dir_ + "\\"));
    EXPECT_EQ(dorvel::readMachineText(dorvel::machineKey, "InstallDir"), dir_ + "\\");
    EXPECT_EQ(dorvel::machineWideExe(), "") << "the folder holds no program";
    makeExe();
    EXPECT_EQ(dorvel::machineWideExe(), exe_);
    EXPECT_FALSE(dorvel::runsMachineWide()) << "this test program is not the machine-wide copy";
    // A path without a drive or root is rejected even though it names the program's folder.
    setValue("InstallDir", REG_SZ, L"Programs\\Dorvel Printer Helper");
    EXPECT_EQ(dorvel::machineWideExe(), "") << "a relative folder";
    // Only the value type changes here, to REG_EXPAND_SZ, so a rejection can come only from the
    // type.
    setValue("InstallDir", REG_EXPAND_SZ, widen(dir_));
    EXPECT_EQ(dorvel::readMachineText(dorvel::machineKey, "InstallDir"), std::nullopt) << "not a REG_SZ text";
    EXPECT_EQ(dorvel::machineWideExe(), "");
}

}  // namespace
