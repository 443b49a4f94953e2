// What the bridge and the tray say of a printer's SNMP status.
#include <gtest/gtest.h>

#include "printerstatus.hpp"
#include "server.hpp"
#include "tray.hpp"

using namespace dorvel;

namespace {

// Builds a status from its three parts. The cases below use an empty name, an empty state or an
// empty problem list to mean "not known".
snmp::printerStatus st(std::string name, std::string state, std::vector<std::string> problems) {
    snmp::printerStatus s;
    s.name = std::move(name);
    s.state = std::move(state);
    s.problems = std::move(problems);
    return s;
}

}  // namespace

TEST(Status, AnswerHasOnlyTheKnownMembersInOrder) {
    struct { snmp::printerStatus in; std::string want; } cases[] = {
        {st("EPSON TM-T20III", "idle", {"no paper", "door open"}),
         R"({"ok":true,"name":"EPSON TM-T20III","state":"idle","problems":["no paper","door open"]})"},
        {st("", "down", {}), R"({"ok":true,"state":"down"})"},
        {st("Zebra", "", {"jammed"}), R"({"ok":true,"name":"Zebra","problems":["jammed"]})"},
        {st("", "", {}), R"({"ok":true})"},
        // The bridge's escapes apply to a name the printer chose.
        {st("A<b>&\"c\"\xe2\x80\xa8", "", {}), R"({"ok":true,"name":"A\u003cb\u003e\u0026\"c\"\u2028"})"},
    };
    // Every answer ends in one line feed, so it is added to each expected text.
    for (const auto& c : cases) EXPECT_EQ(statusJson(c.in), c.want + "\n");
}

TEST(Status, PrintersListWhatIsKnownOfEach) {
    rememberStatus("192.168.1.20", st("EPSON TM-T20III", "idle", {"no paper"}));
    rememberStatus("::ffff:192.168.1.21", st("", "printing", {}));
    rememberStatus("192.168.1.22", st("Old", "idle", {}));
    // A nullopt forgets what was known. The host is still listed, but with nothing beside it.
    rememberStatus("192.168.1.22", std::nullopt);  // it stopped answering: forgotten
    EXPECT_EQ(printersJson({"192.168.1.20", "192.168.1.21", "192.168.1.22"}),
              R"({"ok":true,"printers":[{"host":"192.168.1.20","name":"EPSON TM-T20III","state":"idle",)"
              R"("problems":["no paper"]},{"host":"192.168.1.21","state":"printing"},{"host":"192.168.1.22"}]})"
              "\n");
    // No hosts still gives an empty array, not a missing member.
    EXPECT_EQ(printersJson({}), "{\"ok\":true,\"printers\":[]}\n");
}

TEST(Status, TrayLineNamesThePrinterAndItsProblems) {
    struct { std::optional<snmp::printerStatus> known; std::string want; } cases[] = {
        {std::nullopt, "Printer at 192.168.1.20"},
        {st("", "idle", {}), "Printer at 192.168.1.20"},
        {st("EPSON TM-T20III", "idle", {}), "EPSON TM-T20III at 192.168.1.20"},
        {st("EPSON TM-T20III", "idle", {"no paper"}), "EPSON TM-T20III at 192.168.1.20: no paper"},
        {st("", "", {"no paper", "door open"}), "Printer at 192.168.1.20: no paper, door open"},
    };
    // With no status or no name the line says "Printer". The state never shows. Problems follow a
    // colon, joined by ", ".
    for (const auto& c : cases) EXPECT_EQ(printerTitle("192.168.1.20", c.known), c.want);
}
