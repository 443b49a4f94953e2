// Office policies: the key's values as read, what is kept and what is
// ignored with its line; the origins they add to the bridge's admission;
// the menu's locked "Start with this laptop".
#include <gtest/gtest.h>

#include <filesystem>

#include "policy.hpp"
#include "server.hpp"
#include "state.hpp"
#include "tray.hpp"
#include "traymodel.hpp"

using namespace dorvel;

namespace {

using kind = policyValue::kind;

// Builds a number value with an empty key, so it sits on the policy key itself. Only this kind is
// accepted for SearchAtStart, StatusQueries and StartWithLaptop; the table below expects any other
// kind under those names to give a "not REG_DWORD" line.
policyValue number(std::string name, std::uint32_t n) {
    policyValue v;
    v.name = std::move(name);
    v.type = kind::number;
    v.number = n;
    return v;
}
// An empty key means the policy key itself, and "AllowedOrigins" means an entry of that subkey.
// The table expects an ignored subkey entry to be named subkey, backslash, name, as in
// "AllowedOrigins\\1".
policyValue text(std::string name, std::string t, std::string key = "") {
    policyValue v;
    v.key = std::move(key);
    v.name = std::move(name);
    v.type = kind::text;
    v.text = std::move(t);
    return v;
}
// The whole origin list as one multi-string value on the key. readPolicies keeps each good member
// once, in first-seen order.
policyValue texts(std::string name, std::vector<std::string> t) {
    policyValue v;
    v.name = std::move(name);
    v.type = kind::texts;
    v.texts = std::move(t);
    return v;
}
// Leaves the type default-constructed, so the value is neither a number nor a text nor a list. The
// "wrong types" row uses it to get "not REG_DWORD" on a setting and "not REG_SZ" on a subkey
// entry.
policyValue other(std::string name, std::string key = "") {
    policyValue v;
    v.key = std::move(key);
    v.name = std::move(name);
    return v;
}
// One entry of the subkey AllowedOrigins, as Group Policy writes the list.
policyValue listed(std::string name, std::string origin) {
    return text(std::move(name), std::move(origin), "AllowedOrigins");
}

// Puts the defaults back after a test that changed the policies in force.
class PolicyInForce : public ::testing::Test {
protected:
    // setPolicies changes state that allowedOrigin and the tray read. Without this reset, one
    // test's origins and locks would still be in force for the next test.
    void TearDown() override { setPolicies(policies{}); }
};

}  // namespace

// originProblem returns "" for an acceptable origin, otherwise the reason phrase. Some rows show
// that the scheme match is exact and case-sensitive, so a leading space fails as "is not https". A
// trailing space falls into the host. A port must be 1 to 65535, written without a leading zero,
// and not 443.
TEST(Policy, OriginsAreExactHttpsOrigins) {
    struct {
        std::string origin;
        std::string problem;
    } cases[] = {
        {"https://shop.example.com", ""},
        {"https://pos-2.example.com:8443", ""},
        {"https://10.1.2.3", ""},
        {"https://localhost", ""},
        {"", "is empty"},
        {"http://shop.example.com", "is not https"},
        {"HTTPS://shop.example.com", "is not https"},
        {"shop.example.com", "is not https"},
        {"https://shop.example.com/", "has a path"},
        {"https://shop.example.com/app", "has a path"},
        {"https://shop.example.com?x=1", "has a path"},
        {"https://*.example.com", "has a wildcard"},
        {"https://Shop.example.com", "has upper-case letters"},
        {"https://", "has a bad host name"},
        {"https://shop..example.com", "has a bad host name"},
        {"https://shop.example.com.", "has a bad host name"},
        {"https://-shop.example.com", "has a bad host name"},
        {"https://shop_1.example.com", "has a bad host name"},
        {"https://user@shop.example.com", "has a bad host name"},
        {"https://[::1]", "has a bad host name"},
        {"https://shop.example.com:443", "names the default port 443"},
        {"https://shop.example.com:", "has a bad port"},
        {"https://shop.example.com:0", "has a bad port"},
        {"https://shop.example.com:08443", "has a bad port"},
        {"https://shop.example.com:65536", "has a bad port"},
        {"https://shop.example.com:84a3", "has a bad port"},
        {"https://shop.example.com:1:2", "has a bad port"},
        {" https://shop.example.com", "is not https"},
        {"https://shop.example.com ", "has a bad host name"},
    };
    // Streaming the origin into the failure names the row that failed.
    for (const auto& c : cases) EXPECT_EQ(originProblem(c.origin), c.problem) << c.origin;
}

// Each row feeds its values to readPolicies, which returns what it kept and appends one line per
// ignored value. Control characters in names are written escaped: the name "7\x1b[2J" appears as
// "\x1b" in the line, and "Origin\n" appears as "\n".
TEST(Policy, ValuesAreReadOrIgnoredWithALine) {
    struct row {
        const char* what;
        std::vector<policyValue> values;
        std::vector<std::string> origins;
        // An empty optional means the value was absent or ignored, so the default applies. In the
        // "out of range" row, 2 and 0xFFFFFFFF leave search and status empty, while
        // StartWithLaptop 0 is kept as false.
        std::optional<bool> search, status, autostart;
        std::vector<std::string> lines;  // the lines of the ignored values
        // policiesLine names only the kept settings, in the order AllowedOrigins, SearchAtStart,
        // StatusQueries, StartWithLaptop. It prints "none" when nothing was kept.
        std::string inForce;             // policiesLine
    } rows[] = {
        {"the key without values", {}, {}, {}, {}, {}, {}, "office policies: none"},
        {"every value set",
         {listed("1", "https://shop.example.com"), listed("2", "https://pos.example.com:8443"),
          number("SearchAtStart", 0), number("StatusQueries", 0), number("StartWithLaptop", 1)},
         {"https://shop.example.com", "https://pos.example.com:8443"},
         false, false, true, {},
         "office policies: AllowedOrigins [https://shop.example.com https://pos.example.com:8443], "
         "SearchAtStart off, StatusQueries off, StartWithLaptop on"},
        {"on, and locked off",
         {number("SearchAtStart", 1), number("StatusQueries", 1), number("StartWithLaptop", 0)},
         {}, true, true, false, {},
         "office policies: SearchAtStart on, StatusQueries on, StartWithLaptop off"},
        {"names in any letter case",
         {number("searchatstart", 0), number("STATUSQUERIES", 0), text("1", "https://a.example", "allowedorigins")},
         {"https://a.example"}, false, false, {}, {},
         "office policies: AllowedOrigins [https://a.example], SearchAtStart off, StatusQueries off"},
        {"the list as one REG_MULTI_SZ, duplicates once",
         {texts("AllowedOrigins", {"https://a.example", "https://b.example:444", "https://a.example"})},
         {"https://a.example", "https://b.example:444"}, {}, {}, {}, {},
         "office policies: AllowedOrigins [https://a.example https://b.example:444]"},
        {"bad origins are left out, the good one stays",
         {listed("1", "http://shop.example.com"), listed("2", "https://shop.example.com/app"),
          listed("3", "garbage"), listed("4", "https://*.example.com"), listed("5", "https://good.example"),
          listed("6", ""), listed("7\x1b[2J", "ftp://x")},
         {"https://good.example"}, {}, {}, {},
         {"policy AllowedOrigins\\1 ignored: \"http://shop.example.com\" is not https",
          "policy AllowedOrigins\\2 ignored: \"https://shop.example.com/app\" has a path",
          "policy AllowedOrigins\\3 ignored: \"garbage\" is not https",
          "policy AllowedOrigins\\4 ignored: \"https://*.example.com\" has a wildcard",
          "policy AllowedOrigins\\6 ignored: \"\" is empty",
          "policy AllowedOrigins\\7\\x1b[2J ignored: \"ftp://x\" is not https"},
         "office policies: AllowedOrigins [https://good.example]"},
        {"a bad member of the REG_MULTI_SZ",
         {texts("AllowedOrigins", {"https://a.example", "http://b.example"})},
         {"https://a.example"}, {}, {}, {},
         {"policy AllowedOrigins ignored: \"http://b.example\" is not https"},
         "office policies: AllowedOrigins [https://a.example]"},
        {"wrong types",
         {text("SearchAtStart", "0"), other("StatusQueries"), texts("StartWithLaptop", {"1"}),
          text("AllowedOrigins", "https://a.example"), other("1", "AllowedOrigins")},
         {}, {}, {}, {},
         {"policy SearchAtStart ignored: not REG_DWORD", "policy StatusQueries ignored: not REG_DWORD",
          "policy StartWithLaptop ignored: not REG_DWORD", "policy AllowedOrigins ignored: not REG_MULTI_SZ",
          "policy AllowedOrigins\\1 ignored: not REG_SZ"},
         "office policies: none"},
        {"out of range",
         {number("SearchAtStart", 2), number("StatusQueries", 0xFFFFFFFF), number("StartWithLaptop", 0)},
         {}, {}, {}, false,
         {"policy SearchAtStart ignored: 2 is neither 0 nor 1",
          "policy StatusQueries ignored: 4294967295 is neither 0 nor 1"},
         "office policies: StartWithLaptop off"},
        {"unknown names",
         {number("SearchAtStartup", 0), text("Origin\n", "https://a.example")},
         {}, {}, {}, {},
         {"policy SearchAtStartup ignored: unknown name", "policy Origin\\n ignored: unknown name"},
         "office policies: none"},
    };
    for (const auto& r : rows) {
        std::vector<std::string> lines;
        policies p = readPolicies(r.values, lines);
        // present is true for every row, including the empty key and the row where every value was
        // ignored. So present reflects that values were read, not that any were kept.
        EXPECT_TRUE(p.present) << r.what;
        EXPECT_EQ(p.origins, r.origins) << r.what;
        EXPECT_EQ(p.searchAtStart, r.search) << r.what;
        EXPECT_EQ(p.statusQueries, r.status) << r.what;
        EXPECT_EQ(p.startWithLaptop, r.autostart) << r.what;
        EXPECT_EQ(lines, r.lines) << r.what;
        EXPECT_EQ(policiesLine(p), r.inForce) << r.what;
    }
}

// A default-constructed policies answers true to searchesAtStart and asksStatus while leaving
// startWithLaptop unset.
TEST(Policy, DefaultsWithoutTheKey) {
    policies p;
    EXPECT_TRUE(p.searchesAtStart());
    EXPECT_TRUE(p.asksStatus());
    EXPECT_FALSE(p.startWithLaptop);
    // Linux has no policy key: nothing is read, and nothing changes.
    EXPECT_FALSE(officePolicyValues());
    // With no values to read, loading leaves the policies in force not present.
    loadPolicies();
    EXPECT_FALSE(currentPolicies().present);
}

TEST_F(PolicyInForce, ListedOriginsAreAdmittedExactly) {
    policies p;
    p.origins = {"https://shop.example.com", "https://pos.example.com:8443"};
    // Checking before setPolicies shows that the listed origin is admitted because of the policy,
    // not by default.
    ASSERT_FALSE(allowedOrigin("https://shop.example.com"));
    setPolicies(p);
    struct {
        const char* origin;
        bool ok;
    } cases[] = {
        {"https://shop.example.com", true},
        {"https://pos.example.com:8443", true},
        {webAppOrigin, true},
        {"http://localhost:3000", true},
        {"https://shop.example.com:8443", false},
        {"https://pos.example.com", false},
        {"http://shop.example.com", false},
        {"https://shop.example.com/", false},
        {"https://shop.example.co", false},
        {"https://x.shop.example.com", false},
        {"https://SHOP.example.com", false},
    };
    for (const auto& c : cases) EXPECT_EQ(allowedOrigin(c.origin), c.ok) << c.origin;
}

// Runs once each for an unset, a locked-on and a locked-off StartWithLaptop, and rebuilds the menu
// every time.
TEST_F(PolicyInForce, ALockedStartWithLaptopIsShownGreyed) {
    ::setenv("AppData", std::filesystem::temp_directory_path().c_str(), 1);
    // Points AppData at the temp directory before onReady builds the menu. onReady runs three
    // times below.
    for (std::optional<bool> locked : {std::optional<bool>{}, std::optional<bool>{true}, std::optional<bool>{false}}) {
        tray::reset();
        policies p;
        p.startWithLaptop = locked;
        setPolicies(p);
        // onReady builds the menu from the policies set just above, so setPolicies must come
        // first.
        onReady();
        auto all = tray::items();
        // The menu has 13 items, and the autostart item is at index 11.
        ASSERT_EQ(all.size(), 13u);
        EXPECT_EQ(all[11].title, "Start with this laptop");
        // Linux never starts with the laptop: the mark is the policy's.
        EXPECT_EQ(all[11].checked, locked.value_or(false));
        // The item can be switched only while no policy locks it.
        EXPECT_EQ(all[11].enabled, !locked.has_value());
        // Quitting and clearing the refresh callback end each round, so the next reset and onReady
        // start from nothing.
        tray::quit();
        setRefresh(nullptr);
    }
    // Leaves the tray empty for later tests.
    tray::reset();
}
