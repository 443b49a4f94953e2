// The program's resources read back the way Windows reads them: the tray's
// ring from the program itself, and the version block, manifest and icon
// from the built executable (named by DORVEL_EXE, a Windows path).

#include <windows.h>
#include <winver.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common.hpp"
#include "tray.hpp"

namespace {

std::uint16_t le16(const unsigned char* p) { return std::uint16_t(p[0] | p[1] << 8); }
std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
std::uint32_t be32(const unsigned char* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
           std::uint32_t(p[3]);
}

std::wstring wide(const std::string& s) {
    std::wstring w(s.size(), L'\0');
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), int(w.size()));
    w.resize(n > 0 ? n : 0);
    return w;
}

// Checks that the bytes are an 8-bit RGBA PNG image of side by side pixels.
void expectPng(const unsigned char* p, std::size_t n, unsigned side) {
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    ASSERT_GE(n, 33u) << "too short for a PNG header";
    EXPECT_EQ(0, std::memcmp(p, signature, 8)) << "no PNG signature";
    EXPECT_EQ(0, std::memcmp(p + 12, "IHDR", 4));
    EXPECT_EQ(be32(p + 16), side);
    EXPECT_EQ(be32(p + 20), side);
    EXPECT_EQ(p[24], 8) << "bit depth";
    EXPECT_EQ(p[25], 6) << "colour type RGBA";
    EXPECT_EQ(0, std::memcmp(p + n - 8, "IEND", 4)) << "image does not end where its entry says";
}

// ---- the tray's ring --------------------------------------------------------

struct icoEntry {
    unsigned side;  // 256 for a 0 byte
    unsigned planes, bits;
    std::uint32_t size, offset;
};

std::vector<icoEntry> readIco(const unsigned char* p, std::size_t n) {
    std::vector<icoEntry> out;
    if (n < 6 || le16(p) != 0 || le16(p + 2) != 1) return out;
    unsigned count = le16(p + 4);
    if (n < 6 + 16 * std::size_t(count)) return out;
    for (unsigned k = 0; k < count; ++k) {
        const unsigned char* e = p + 6 + 16 * k;
        out.push_back({e[0] ? e[0] : 256u, le16(e + 4), le16(e + 6), le32(e + 8), le32(e + 12)});
    }
    return out;
}

TEST(TrayIcon, HoldsSevenPngImagesFrom16To64Pixels) {
    const unsigned char* data = dorvel::trayIcon;
    const std::size_t n = dorvel::trayIconSize;
    auto entries = readIco(data, n);
    ASSERT_EQ(entries.size(), 7u);
    const unsigned sides[] = {16, 20, 24, 32, 40, 48, 64};
    std::uint32_t next = 6 + 16 * 7;  // images follow the directory, one after the other
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const auto& e = entries[k];
        SCOPED_TRACE("image " + std::to_string(k));
        EXPECT_EQ(e.side, sides[k]);
        EXPECT_EQ(e.planes, 1u);
        EXPECT_EQ(e.bits, 32u);
        EXPECT_EQ(e.offset, next);
        ASSERT_LE(std::size_t(e.offset) + e.size, n);
        expectPng(data + e.offset, e.size, e.side);
        next = e.offset + e.size;
    }
    EXPECT_EQ(next, n) << "bytes after the last image";
}

// The tray hands one of these images to Windows: each must decode as an
// icon of its own size.
TEST(TrayIcon, EveryImageMakesAWindowsIcon) {
    auto entries = readIco(dorvel::trayIcon, dorvel::trayIconSize);
    ASSERT_EQ(entries.size(), 7u);
    for (const auto& e : entries) {
        SCOPED_TRACE("side " + std::to_string(e.side));
        ASSERT_LE(std::size_t(e.offset) + e.size, std::size_t(dorvel::trayIconSize));
        HICON icon = CreateIconFromResourceEx(const_cast<BYTE*>(dorvel::trayIcon + e.offset),
                                              e.size, TRUE, 0x00030000, int(e.side),
                                              int(e.side), LR_DEFAULTCOLOR);
        ASSERT_NE(icon, nullptr) << "error " << GetLastError();
        ICONINFO info{};
        ASSERT_TRUE(GetIconInfo(icon, &info));
        BITMAP bm{};
        ASSERT_NE(GetObjectW(info.hbmColor, sizeof bm, &bm), 0);
        EXPECT_EQ(unsigned(bm.bmWidth), e.side);
        EXPECT_EQ(unsigned(bm.bmHeight), e.side);
        if (info.hbmColor) DeleteObject(info.hbmColor);
        if (info.hbmMask) DeleteObject(info.hbmMask);
        DestroyIcon(icon);
    }
}

// ---- the executable ---------------------------------------------------------

std::wstring exePath() {
    const wchar_t* p = _wgetenv(L"DORVEL_EXE");
    return p ? std::wstring(p) : std::wstring();
}

#define NEED_EXE()                                                                 \
    const std::wstring exe = exePath();                                            \
    if (exe.empty()) GTEST_SKIP() << "DORVEL_EXE names no executable to read"

class Executable : public ::testing::Test {
protected:
    void SetUp() override {
        NEED_EXE();
        module = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(module, nullptr) << "cannot load the executable, error " << GetLastError();
    }
    void TearDown() override {
        if (module) FreeLibrary(module);
    }

    // The bytes of one resource, empty when it is missing.
    std::vector<unsigned char> resource(LPCWSTR type, WORD id, WORD lang) {
        HRSRC r = FindResourceExW(module, type, MAKEINTRESOURCEW(id), lang);
        if (!r) return {};
        HGLOBAL g = LoadResource(module, r);
        auto* p = static_cast<const unsigned char*>(LockResource(g));
        if (!p) return {};
        return std::vector<unsigned char>(p, p + SizeofResource(module, r));
    }

    HMODULE module = nullptr;
};

const WORD englishUS = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);  // 0x0409
const WORD neutral = MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL);

// Windows' version API on the file itself, as Explorer's properties use it.
class VersionBlock : public ::testing::Test {
protected:
    void SetUp() override {
        NEED_EXE();
        DWORD ignored = 0;
        DWORD n = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
        ASSERT_NE(n, 0u) << "no version block, error " << GetLastError();
        block.resize(n);
        ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, n, block.data()));
    }

    bool query(const std::wstring& path, void** value, UINT* size) {
        return VerQueryValueW(block.data(), path.c_str(), value, size);
    }

    std::vector<unsigned char> block;
};

TEST_F(VersionBlock, FixedPartNamesTheProgramsVersionOfAWindowsApplication) {
    // helperVersion "A.B.C" is the fixed part's A.B.C.0.
    unsigned a = 0, b = 0, c = 0;
    ASSERT_EQ(std::sscanf(dorvel::helperVersion, "%u.%u.%u", &a, &b, &c), 3);
    void* p = nullptr;
    UINT n = 0;
    ASSERT_TRUE(query(L"\\", &p, &n));
    ASSERT_EQ(n, sizeof(VS_FIXEDFILEINFO));
    const auto* f = static_cast<const VS_FIXEDFILEINFO*>(p);
    EXPECT_EQ(f->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(f->dwFileVersionMS, (a << 16) | b);
    EXPECT_EQ(f->dwFileVersionLS, c << 16);
    EXPECT_EQ(f->dwProductVersionMS, (a << 16) | b);
    EXPECT_EQ(f->dwProductVersionLS, c << 16);
    EXPECT_EQ(f->dwFileFlagsMask, 0x3Fu);
    EXPECT_EQ(f->dwFileFlags, 0u);
    EXPECT_EQ(f->dwFileOS, 0x00040004u);  // VOS_NT_WINDOWS32
    EXPECT_EQ(f->dwFileType, 1u);         // VFT_APP
    EXPECT_EQ(f->dwFileSubtype, 0u);
    EXPECT_EQ(f->dwFileDateMS, 0u);
    EXPECT_EQ(f->dwFileDateLS, 0u);
}

TEST_F(VersionBlock, StringsMatchTheProgramsNameAndVersion) {
    const struct {
        const wchar_t* key;
        std::string want;
    } cases[] = {
        {L"FileDescription", dorvel::displayName},
        {L"FileVersion", dorvel::helperVersion},
        {L"OriginalFilename", "Dorvel-Printer-Helper.exe"},
        {L"ProductName", dorvel::displayName},
        {L"ProductVersion", dorvel::helperVersion},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.want));
        void* p = nullptr;
        UINT n = 0;
        ASSERT_TRUE(query(std::wstring(L"\\StringFileInfo\\040904b0\\") + c.key, &p, &n));
        EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(p)), wide(c.want));
    }
    // The table holds these keys only: another one is not found.
    void* p = nullptr;
    UINT n = 0;
    EXPECT_FALSE(query(L"\\StringFileInfo\\040904b0\\CompanyName", &p, &n) && n > 0);
}

TEST_F(VersionBlock, TranslationIsUSEnglishInUnicode) {
    void* p = nullptr;
    UINT n = 0;
    ASSERT_TRUE(query(L"\\VarFileInfo\\Translation", &p, &n));
    ASSERT_EQ(n, 4u) << "one language and code page pair";
    const auto* w = static_cast<const WORD*>(p);
    EXPECT_EQ(w[0], 0x0409);
    EXPECT_EQ(w[1], 0x04B0);
}

BOOL CALLBACK collectType(HMODULE, LPWSTR type, LONG_PTR out) {
    reinterpret_cast<std::set<ULONG_PTR>*>(out)->insert(
        IS_INTRESOURCE(type) ? ULONG_PTR(type) : ULONG_PTR(-1));
    return TRUE;
}
BOOL CALLBACK collectName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR out) {
    reinterpret_cast<std::vector<ULONG_PTR>*>(out)->push_back(
        IS_INTRESOURCE(name) ? ULONG_PTR(name) : ULONG_PTR(-1));
    return TRUE;
}
BOOL CALLBACK collectLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD lang, LONG_PTR out) {
    reinterpret_cast<std::vector<WORD>*>(out)->push_back(lang);
    return TRUE;
}

TEST_F(Executable, HoldsOnlyVersionManifestAndIcon) {
    std::set<ULONG_PTR> types;
    EnumResourceTypesW(module, collectType, LONG_PTR(&types));
    const std::set<ULONG_PTR> want = {ULONG_PTR(RT_ICON), ULONG_PTR(RT_GROUP_ICON),
                                      ULONG_PTR(RT_VERSION), ULONG_PTR(RT_MANIFEST)};
    EXPECT_EQ(types, want);

    // One of each, under identifier 1 and its language (a second manifest,
    // such as a toolchain's default one, would show here).
    const struct {
        LPCWSTR type;
        WORD lang;
    } single[] = {{RT_VERSION, englishUS}, {RT_MANIFEST, englishUS}, {RT_GROUP_ICON, neutral}};
    for (const auto& s : single) {
        SCOPED_TRACE("type " + std::to_string(ULONG_PTR(s.type)));
        std::vector<ULONG_PTR> names;
        EnumResourceNamesW(module, s.type, collectName, LONG_PTR(&names));
        EXPECT_EQ(names, std::vector<ULONG_PTR>{1});
        std::vector<WORD> langs;
        EnumResourceLanguagesW(module, s.type, MAKEINTRESOURCEW(1), collectLanguage,
                               LONG_PTR(&langs));
        EXPECT_EQ(langs, std::vector<WORD>{s.lang});
    }
}

TEST_F(Executable, ManifestStatesSystemsDpiLevelAndCommonControls) {
    auto bytes = resource(RT_MANIFEST, 1, englishUS);
    ASSERT_FALSE(bytes.empty());
    const std::string xml(bytes.begin(), bytes.end());
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"", 0), 0u);
    const char* expected[] = {
        "manifestVersion=\"1.0\"",
        "<supportedOS Id=\"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}\"/>",  // Windows 7
        "<supportedOS Id=\"{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}\"/>",  // Windows 8
        "<supportedOS Id=\"{1f676c76-80e1-4239-95bb-83d0f6d0da78}\"/>",  // Windows 8.1
        "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",  // Windows 10 and 11
        ">true</dpiAware>",
        ">permonitorv2,system</dpiAwareness>",
        "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>",
        "name=\"Microsoft.Windows.Common-Controls\"",
        "version=\"6.0.0.0\"",
        "type=\"win32\"",
        "processorArchitecture=\"*\"",
        "publicKeyToken=\"6595b64144ccf1df\"",
        "language=\"*\"",
    };
    for (const char* e : expected) EXPECT_NE(xml.find(e), std::string::npos) << e;
    std::size_t systems = 0;
    for (auto at = xml.find("<supportedOS"); at != std::string::npos;
         at = xml.find("<supportedOS", at + 1))
        ++systems;
    EXPECT_EQ(systems, 4u);
}

TEST_F(Executable, IconGroupListsFivePngImagesLargestFirst) {
    auto group = resource(RT_GROUP_ICON, 1, neutral);
    ASSERT_GE(group.size(), 6u);
    const unsigned char* g = group.data();
    EXPECT_EQ(le16(g), 0);
    EXPECT_EQ(le16(g + 2), 1) << "an icon, not a cursor";
    ASSERT_EQ(le16(g + 4), 5);
    ASSERT_EQ(group.size(), 6u + 14u * 5u);
    const unsigned sides[] = {0, 64, 48, 32, 16};
    for (unsigned k = 0; k < 5; ++k) {
        const unsigned char* e = g + 6 + 14 * k;
        SCOPED_TRACE("entry " + std::to_string(k));
        EXPECT_EQ(e[0], sides[k]) << "width";
        EXPECT_EQ(e[1], sides[k]) << "height";
        EXPECT_EQ(e[2], 0) << "colour count";
        EXPECT_EQ(le16(e + 4), 1) << "planes";
        EXPECT_EQ(le16(e + 6), 32) << "bit count";
        const WORD id = le16(e + 12);
        EXPECT_EQ(id, k + 1);
        auto image = resource(RT_ICON, id, neutral);
        ASSERT_EQ(image.size(), le32(e + 8)) << "the entry's size in bytes";
        expectPng(image.data(), image.size(), sides[k] ? sides[k] : 256);
    }
}

}  // namespace
