// The ring's menu against the headless tray's item model.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "printerstatus.hpp"
#include "state.hpp"
#include "tray.hpp"
#include "traymodel.hpp"

using namespace dorvel;
using namespace std::chrono_literals;

namespace {

std::chrono::system_clock::time_point localTime(int hour, int minute) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = 30;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The visible titles of the menu, top to bottom; separators as "--".
std::vector<std::string> visible() {
    std::vector<std::string> out;
    for (const auto& v : tray::items())
        if (v.visible) out.push_back(v.separator ? "--" : v.title);
    return out;
}

void setState(std::vector<std::string> printers, bool searching = false) {
    std::lock_guard lock(stateMu);
    helperState = state{};
    helperState.Printers = std::move(printers);
    helperState.searching = searching;
}

const std::string ellipsis = "\xE2\x80\xA6";

class TrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        tray::reset();
        setState({});
        ::setenv("AppData", std::filesystem::temp_directory_path().c_str(), 1);
    }
    void TearDown() override {
        setRefresh(nullptr);
    }
};

}  // namespace

TEST(TrayTitles, StatusAndLastPrint) {
    state s;
    EXPECT_EQ(statusTitle(s), "Ready, no printer found");
    s.Printers = {"10.0.0.1"};
    EXPECT_EQ(statusTitle(s), "Ready, 1 printer");
    s.Printers = {"a", "b", "c", "d", "e", "f"};
    EXPECT_EQ(statusTitle(s), "Ready, 6 printers");
    s.searching = true;
    EXPECT_EQ(statusTitle(s), "Looking for printers" + ellipsis);

    s.lastAt = localTime(14, 7);
    s.lastOK = false;
    EXPECT_EQ(lastPrintTitle(s), "Didn't print at 14:07: is the printer on?");
    s.lastAt = localTime(9, 5);
    s.lastOK = true;
    EXPECT_EQ(lastPrintTitle(s), "Printed at 09:05");
}

TEST_F(TrayTest, ReadyBuildsTheMenuAndDrawsTheState) {
    onReady();
    auto all = tray::items();
    ASSERT_EQ(all.size(), 13u);
    EXPECT_EQ(all[0].title, "Dorvel printer helper");
    EXPECT_FALSE(all[0].enabled);
    EXPECT_FALSE(all[1].enabled);
    EXPECT_TRUE(all[7].separator);
    EXPECT_TRUE(all[11].checkable);
    EXPECT_FALSE(all[11].checked);  // Linux never starts with the laptop
    EXPECT_EQ(tray::tooltip(), "Dorvel printer helper");
    EXPECT_FALSE(tray::icon().empty());
    EXPECT_EQ(visible(), (std::vector<std::string>{"Dorvel printer helper", "Ready, no printer found", "--",
                                                   "Find printers again", "Open Dorvel", "--",
                                                   "Start with this laptop", "Quit"}));

    // Six printers: four lines, the count of all six.
    setState({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6"});
    refresh();
    auto v = visible();
    ASSERT_GE(v.size(), 6u);
    EXPECT_EQ(v[1], "Ready, 6 printers");
    EXPECT_EQ(v[2], "Printer at 10.0.0.1");
    EXPECT_EQ(v[5], "Printer at 10.0.0.4");
    EXPECT_EQ(v[6], "--");

    // During a search the old list stays; then it shrinks from three to one.
    setState({"10.0.0.1", "10.0.0.2", "10.0.0.3"}, true);
    refresh();
    v = visible();
    EXPECT_EQ(v[1], "Looking for printers" + ellipsis);
    EXPECT_EQ(v[4], "Printer at 10.0.0.3");
    setState({"10.0.0.9"});
    refresh();
    v = visible();
    EXPECT_EQ(v[1], "Ready, 1 printer");
    EXPECT_EQ(v[2], "Printer at 10.0.0.9");
    EXPECT_EQ(v[3], "--");

    // A recorded print shows in its own place, under the printer lines.
    printed("10.0.0.9", false);
    v = visible();
    EXPECT_EQ(v[3].rfind("Didn't print at ", 0), 0u) << v[3];
    EXPECT_EQ(v[4], "--");
    tray::quit();
}

// What the helper learnt of a printer over SNMP shows in its line, and
// goes when the printer stops answering.
TEST_F(TrayTest, PrinterLinesShowNamesAndProblems) {
    onReady();
    snmp::printerStatus label;
    label.name = "Zebra ZD421";
    label.problems = {"no paper", "door open"};
    snmp::printerStatus receipt;
    receipt.name = "EPSON TM-T20III";
    rememberStatus("10.9.0.1", receipt);
    rememberStatus("10.9.0.2", label);
    setState({"10.9.0.1", "10.9.0.2", "10.9.0.3"});
    refresh();
    auto v = visible();
    ASSERT_GE(v.size(), 5u);
    EXPECT_EQ(v[2], "EPSON TM-T20III at 10.9.0.1");
    EXPECT_EQ(v[3], "Zebra ZD421 at 10.9.0.2: no paper, door open");
    EXPECT_EQ(v[4], "Printer at 10.9.0.3");
    rememberStatus("10.9.0.2", std::nullopt);
    refresh();
    EXPECT_EQ(visible()[3], "Printer at 10.9.0.2");
    rememberStatus("10.9.0.1", std::nullopt);
}

TEST_F(TrayTest, ClicksReachOnlyAWaitingLoop) {
    onReady();
    auto all = tray::items();
    tray::item autostart = all[11].id;
    // Autostart cannot be written here: the check mark stays off.
    std::this_thread::sleep_for(20ms);
    tray::click(autostart);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(tray::checked(autostart));
    // A disabled line never delivers a click.
    tray::click(all[1].id);
    // "Quit" ends the loop and makes the quit request; a second one does
    // nothing more.
    tray::item quitItem = all[12].id;
    for (int i = 0; i < 200 && !tray::quitRequested(); ++i) {
        tray::click(quitItem);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(tray::quitRequested());
    EXPECT_EQ(tray::waitClick({quitItem}), 0);  // the tray has ended
    tray::quit();
    EXPECT_TRUE(tray::quitRequested());
}
