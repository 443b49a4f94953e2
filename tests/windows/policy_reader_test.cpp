// The office policy key as the Windows layer reads it, from the real
// registry (under Wine here, where HKEY_LOCAL_MACHINE is writable): each
// value's kind and content as stored, the subkeys AllowedOrigins and
// SearchRanges after the key's own values (no other subkey), nothing at all
// without the key.
#include "platform.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace {

using dorvel::policyValue;
using kind = policyValue::kind;

const wchar_t* const policyKey = L"SOFTWARE\\Policies\\Dorvel\\Printer Helper";

void deleteKey() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, policyKey); }

void write(const std::wstring& subkey, const wchar_t* name, DWORD type, const void* data, DWORD size) {
    std::wstring path = subkey.empty() ? policyKey : std::wstring(policyKey) + L"\\" + subkey;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
}

// UTF-16 bytes of the text, with or without its terminator.
void writeText(const std::wstring& subkey, const wchar_t* name, DWORD type, const std::wstring& text,
               bool terminated = true) {
    write(subkey, name, type, text.c_str(), static_cast<DWORD>((text.size() + (terminated ? 1 : 0)) * sizeof(wchar_t)));
}

class PolicyReader : public ::testing::Test {
protected:
    void SetUp() override { deleteKey(); }
    void TearDown() override { deleteKey(); }
};

}  // namespace

TEST_F(PolicyReader, NoKeyGivesNothing) {
    EXPECT_FALSE(dorvel::officePolicyValues());
}

TEST_F(PolicyReader, EachValueAsStored) {
    DWORD zero = 0, two = 2;
    write(L"", L"SearchAtStart", REG_DWORD, &zero, sizeof zero);
    writeText(L"", L"StatusQueries", REG_SZ, L"1");
    // Two texts, each with its terminator, then the list's (c_str's).
    writeText(L"", L"AllowedOrigins", REG_MULTI_SZ, std::wstring(L"https://a.example\0https://\u00e9.example\0", 36));
    unsigned char bytes[] = {1, 0, 0, 0};
    write(L"", L"StartWithLaptop", REG_BINARY, bytes, sizeof bytes);
    write(L"", L"Two", REG_DWORD, &two, sizeof two);
    writeText(L"AllowedOrigins", L"1", REG_SZ, L"https://shop.example.com", false);  // no terminator
    writeText(L"AllowedOrigins", L"2", REG_EXPAND_SZ, L"https://%HOST%");
    // Too large to be an origin: its name comes, its content not.
    writeText(L"AllowedOrigins", L"huge", REG_SZ, std::wstring(600 * 1024, L'a'));
    writeText(L"SearchRanges", L"1", REG_SZ, L"10.20.4.0/22");
    writeText(L"Other", L"1", REG_SZ, L"10.30.0.0/24");  // not a list the helper knows: not read

    auto values = dorvel::officePolicyValues();
    ASSERT_TRUE(values);
    struct want {
        std::string key, name;
        kind type;
        std::string text;
        std::uint32_t number;
        std::vector<std::string> texts;
    } wanted[] = {
        {"", "SearchAtStart", kind::number, "", 0, {}},
        {"", "StatusQueries", kind::text, "1", 0, {}},
        {"", "AllowedOrigins", kind::texts, "", 0, {"https://a.example", "https://\xC3\xA9.example"}},
        {"", "StartWithLaptop", kind::other, "", 0, {}},
        {"", "Two", kind::number, "", 2, {}},
        {"AllowedOrigins", "1", kind::text, "https://shop.example.com", 0, {}},
        {"AllowedOrigins", "2", kind::other, "", 0, {}},
        {"AllowedOrigins", "huge", kind::other, "", 0, {}},
        {"SearchRanges", "1", kind::text, "10.20.4.0/22", 0, {}},
    };
    // The key's values first, then the subkey's; within each the system's
    // order (Wine's is by name, Windows' mostly by creation).
    ASSERT_EQ(values->size(), std::size(wanted));
    for (std::size_t i = 0; i + 1 < values->size(); ++i)
        EXPECT_FALSE(!(*values)[i].key.empty() && (*values)[i + 1].key.empty()) << i;
    for (const auto& w : wanted) {
        auto it = std::find_if(values->begin(), values->end(),
                               [&](const policyValue& v) { return v.key == w.key && v.name == w.name; });
        ASSERT_NE(it, values->end()) << w.key << "\\" << w.name;
        const auto& got = *it;
        EXPECT_EQ(got.type, w.type) << w.name;
        EXPECT_EQ(got.text, w.text) << w.name;
        EXPECT_EQ(got.number, w.number) << w.name;
        EXPECT_EQ(got.texts, w.texts) << w.name;
    }
}

TEST_F(PolicyReader, AnEmptyKeyGivesNoValues) {
    write(L"", L"x", REG_DWORD, "\0\0\0\0", 4);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, policyKey, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    RegDeleteValueW(key, L"x");
    RegCloseKey(key);
    auto values = dorvel::officePolicyValues();
    ASSERT_TRUE(values);
    EXPECT_TRUE(values->empty());
}
