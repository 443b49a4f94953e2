// The tray's "Start with this laptop" item with and without a machine-wide
// install.
#include "machinewide.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(MachineWide, TheAutostartItemOfEachCopy) {
    struct itemCase {
        bool machineWide, machineStarts, userStarts;
        const char* title;
        bool checked, enabled;
    };
    const char* plain = "Start with this laptop";
    const char* managed = "Start with this laptop (set by your organisation)";
    const std::vector<itemCase> cases = {
        // Without a machine-wide install: the user's Run value, switchable.
        {false, false, false, plain, false, true},
        {false, false, true, plain, true, true},
        {false, true, false, plain, false, true},
        // The machine-wide copy: the machine's Run value, greyed.
        {true, true, false, managed, true, false},
        {true, true, true, managed, true, false},
        {true, false, true, managed, false, false},
    };
    for (const auto& c : cases) {
        dorvel::autostartItem got = dorvel::autostartItemFor(c.machineWide, c.machineStarts, c.userStarts);
        EXPECT_EQ(got.title, c.title) << c.machineWide << c.machineStarts << c.userStarts;
        EXPECT_EQ(got.checked, c.checked) << c.machineWide << c.machineStarts << c.userStarts;
        EXPECT_EQ(got.enabled, c.enabled) << c.machineWide << c.machineStarts << c.userStarts;
    }
}

}  // namespace
