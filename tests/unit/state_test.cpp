// The helper's state, its file, and the searches that change it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "diskwriter.hpp"
#include "log.hpp"
#include "platform.hpp"
#include "state.hpp"

using namespace dorvel;
using namespace std::chrono_literals;

namespace {

// Every test gets an empty state, its own data folder and a fake scan: no
// test here ever touches a network.
class StateTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("dorvel-state-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::create_directories(dir_);
        ::setenv("AppData", dir_.c_str(), 1);
        {
            std::lock_guard lock(stateMu);
            helperState = state{};
        }
        setRefresh([this] { ++refreshes_; });
    }
    void TearDown() override {
        flushDisk(60s);  // no save of this test lands in the next one's folder
        setRefresh(nullptr);
        std::filesystem::remove_all(dir_);
    }
    // The state file once the saves handed in so far are written.
    std::string file() {
        flushDisk(60s);
        std::ifstream f(dir_ / "Dorvel Printer Helper" / "state.json", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    void writeFile(const std::string& content) {
        std::filesystem::create_directories(dir_ / "Dorvel Printer Helper");
        std::ofstream(dir_ / "Dorvel Printer Helper" / "state.json", std::ios::binary) << content;
    }

    static inline int counter_ = 0;
    std::filesystem::path dir_;
    std::atomic<int> refreshes_{0};
};

}  // namespace

TEST(StateFile, Forms) {
    EXPECT_EQ(encodeState({}), R"({"printers":null})");
    EXPECT_EQ(encodeState({"192.168.1.20", "192.168.1.31"}), R"({"printers":["192.168.1.20","192.168.1.31"]})");
    struct { std::string content; bool valid; std::vector<std::string> want; } cases[] = {
        {R"({"printers":["192.168.1.31","192.168.1.20"]})", true, {"192.168.1.31", "192.168.1.20"}},
        {R"({"Printers":["192.168.1.20"]})", true, {"192.168.1.20"}},
        {R"({"PRINTERS":null})", true, {}},
        {R"({"searching":true})", true, {"keep"}},
        {R"({"printers":[1,2]})", true, {"keep"}},
        {R"([])", true, {"keep"}},
        {R"({"printers":["a"])", false, {"keep"}},
        {R"({"printers":["a"]} x)", false, {"keep"}},
        {"{\"printers\":[\"a\"]}\n ", true, {"a"}},
        {"", false, {"keep"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> list = {"keep"};
        EXPECT_EQ(decodeState(c.content, list), c.valid) << c.content;
        EXPECT_EQ(list, c.want) << c.content;
    }
}

TEST_F(StateTest, DataFolderFollowsAppData) {
    EXPECT_EQ(dataDir(), (dir_ / "Dorvel Printer Helper").string());
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "Dorvel Printer Helper"));
}

namespace {

// Sets or unsets an environment variable for one test and puts it back.
class envSetting {
public:
    envSetting(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~envSetting() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
private:
    const char* name_;
    std::optional<std::string> old_;
};

unsigned modeOf(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::string contentOf(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

// Without AppData the Linux build keeps its files in the user's state folder,
// in folders that only the user can enter.
TEST_F(StateTest, DataFolderWithoutAppDataIsTheUsersStateFolder) {
    flushDisk(60s);  // nothing of SetUp's folder is written meanwhile
    envSetting appData("AppData", nullptr);
    envSetting home("HOME", (dir_ / "home").c_str());
    std::filesystem::create_directories(dir_ / "home");
    {
        envSetting xdg("XDG_STATE_HOME", (dir_ / "xdg state" / "deep").c_str());
        EXPECT_EQ(dataDir(), (dir_ / "xdg state" / "deep" / "Dorvel Printer Helper").string());
        EXPECT_TRUE(std::filesystem::is_directory(dir_ / "xdg state" / "deep" / "Dorvel Printer Helper"));
        for (auto p : {dir_ / "xdg state", dir_ / "xdg state" / "deep",
                       dir_ / "xdg state" / "deep" / "Dorvel Printer Helper"})
            EXPECT_EQ(modeOf(p), 0700u) << p;
        EXPECT_FALSE(std::filesystem::exists(dir_ / "home" / ".local"));
    }
    std::string want = (dir_ / "home" / ".local" / "state" / "Dorvel Printer Helper").string();
    {
        // A relative $XDG_STATE_HOME is not used.
        envSetting xdg("XDG_STATE_HOME", "relative-state");
        EXPECT_EQ(dataDir(), want);
        EXPECT_FALSE(std::filesystem::exists("relative-state"));
    }
    {
        envSetting xdg("XDG_STATE_HOME", "");
        EXPECT_EQ(dataDir(), want);
    }
    envSetting xdg("XDG_STATE_HOME", nullptr);
    EXPECT_EQ(dataDir(), want);
    {
        // No home folder: no place of the user's own, and nothing is made.
        envSetting noHome("HOME", "relative-home");
        EXPECT_EQ(dataDir(), "/nonexistent/Dorvel Printer Helper");
        EXPECT_FALSE(std::filesystem::exists("relative-home"));
        EXPECT_FALSE(std::filesystem::exists("/nonexistent/Dorvel Printer Helper"));
    }
    for (auto p : {dir_ / "home" / ".local", dir_ / "home" / ".local" / "state",
                   dir_ / "home" / ".local" / "state" / "Dorvel Printer Helper"})
        EXPECT_EQ(modeOf(p), 0700u) << p;
    // The state file goes there.
    printed("192.168.1.20", true);
    flushDisk(60s);
    EXPECT_EQ(contentOf(std::filesystem::path(want) / "state.json"), R"({"printers":["192.168.1.20"]})");
}

// A symbolic link in the place of state.json or helper.log is never followed:
// what it points to is neither read nor written.
TEST_F(StateTest, LinksInTheDataFolderAreNotFollowed) {
    auto data = std::filesystem::path(dataDir());
    auto other = dir_ / "other.json";
    const std::string otherContent = R"({"printers":["10.9.9.9"]})";
    std::ofstream(other, std::ios::binary) << otherContent;
    std::filesystem::create_symlink(other, data / "state.json");

    std::string got;
    EXPECT_FALSE(readFile((data / "state.json").string(), got));
    loadState();
    EXPECT_TRUE(snapshot().Printers.empty());

    printed("192.168.1.20", true);  // saves: the link is replaced by the file
    flushDisk(60s);
    EXPECT_FALSE(std::filesystem::is_symlink(data / "state.json"));
    EXPECT_EQ(file(), R"({"printers":["192.168.1.20"]})");
    EXPECT_EQ(modeOf(data / "state.json"), 0644u);
    EXPECT_EQ(contentOf(other), otherContent);
    // Only state.json and the target are there: no temporary file is left.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data), {}), 1);

    auto log = data / "helper.log";
    std::filesystem::create_symlink(other, log);
    EXPECT_EQ(openAppend(log.string()), nullptr);
    EXPECT_EQ(contentOf(other), otherContent);
    // Removing the log removes the link, not what it points to.
    EXPECT_TRUE(removeFile(log.string()));
    EXPECT_FALSE(std::filesystem::is_symlink(log));
    EXPECT_EQ(contentOf(other), otherContent);
    // A dangling link is not followed to make a file either.
    std::filesystem::create_symlink(dir_ / "made-through-a-link", log);
    EXPECT_EQ(openAppend(log.string()), nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "made-through-a-link"));
    auto plain = openAppend((data / "plain.log").string());
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(plain->write("a\n", 2));
}

TEST_F(StateTest, LoadKeepsFileOrder) {
    writeFile(R"({"printers":["192.168.1.31","192.168.1.20"]})");
    loadState();
    EXPECT_EQ(snapshot().Printers, (std::vector<std::string>{"192.168.1.31", "192.168.1.20"}));
    writeFile("{broken");
    loadState();
    EXPECT_EQ(snapshot().Printers.size(), 2u);
}

TEST_F(StateTest, SearchReplacesListAndSaves) {
    writeFile(R"({"printers":["192.168.1.31"]})");
    loadState();
    storeSearch({"10.0.0.2", "192.168.1.20"}, {"10.0.0", "192.168.1"});
    EXPECT_EQ(snapshot().Printers, (std::vector<std::string>{"10.0.0.2", "192.168.1.20"}));
    EXPECT_EQ(file(), R"({"printers":["10.0.0.2","192.168.1.20"]})");
    storeSearch({}, {"10.0.0", "192.168.1"});
    EXPECT_EQ(file(), R"({"printers":null})");
}

TEST_F(StateTest, PrintedRecordsAndGrowsTheList) {
    storeSearch({"192.168.1.20", "192.168.1.9"}, {"192.168.1"});
    int base = refreshes_;

    printed("192.168.1.10", true);  // new: added in order, saved
    state s = snapshot();
    EXPECT_EQ(s.Printers, (std::vector<std::string>{"192.168.1.9", "192.168.1.10", "192.168.1.20"}));
    EXPECT_EQ(file(), R"({"printers":["192.168.1.9","192.168.1.10","192.168.1.20"]})");
    EXPECT_TRUE(s.lastOK);
    EXPECT_EQ(s.lastHost, "192.168.1.10");
    EXPECT_NE(s.lastAt, std::chrono::system_clock::time_point{});
    EXPECT_EQ(refreshes_, base + 1);

    writeFile("marker");  // a repeated success or a failure does not save
    printed("192.168.1.10", true);
    printed("192.168.1.77", false);
    EXPECT_EQ(file(), "marker");
    s = snapshot();
    EXPECT_EQ(s.Printers.size(), 3u);
    EXPECT_FALSE(s.lastOK);
    EXPECT_EQ(s.lastHost, "192.168.1.77");
    EXPECT_EQ(refreshes_, base + 3);
}

TEST_F(StateTest, UnwritableFolderIsSilent) {
    ::setenv("AppData", "/proc/no-such-folder", 1);
    storeSearch({"10.0.0.2"}, {"10.0.0"});
    printed("10.0.0.3", true);
    EXPECT_EQ(snapshot().Printers.size(), 2u);
}

TEST_F(StateTest, ConcurrencyPrintsDuringSearchesAndHookSwaps) {
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0}, swaps{0};
    std::thread swapper([&] {
        for (int i = 0; !stop; ++i) {
            setRefresh([&calls] {
                ++calls;
                (void)snapshot();
            });
            ++swaps;
            std::this_thread::yield();
        }
    });
    // The prints (whose redraws call the hook) start once the hook is being
    // swapped.
    while (swaps == 0) std::this_thread::yield();
    std::thread searcher([&] {
        for (int i = 0; i < 20; ++i) storeSearch({"10.0.0.1", "10.0.0.2"}, {"10.0.0"});
    });
    std::thread printer([&] {
        for (int i = 0; i < 200; ++i) printed("10.0.1." + std::to_string(i % 50), i % 3 != 0);
    });
    std::thread logger([&] {
        for (int i = 0; i < 200; ++i) logLine("concurrent line " + std::to_string(i));
    });
    searcher.join();
    printer.join();
    logger.join();
    stop = true;
    swapper.join();
    EXPECT_GT(calls.load(), 0);
    // The file holds one whole save, and it is the latest state.
    std::vector<std::string> onDisk;
    ASSERT_TRUE(decodeState(file(), onDisk));
    EXPECT_EQ(onDisk, snapshot().Printers);
}

// One printer, one entry: whatever spelling of its address a caller used.
TEST_F(StateTest, APrinterIsRememberedUnderOneSpelling) {
    for (std::string host : {"::ffff:10.77.0.3", "::FFFF:a4d:3", "0:0:0:0:0:ffff:a4d:3", "10.77.0.3",
                             "::ffff:0a4d:0003"})
        printed(host, true);
    printed("::ffff:192.168.1.9", true);
    EXPECT_EQ(snapshot().Printers, (std::vector<std::string>{"10.77.0.3", "192.168.1.9"}));
    EXPECT_EQ(snapshot().lastHost, "::ffff:192.168.1.9");
    EXPECT_EQ(file(), R"({"printers":["10.77.0.3","192.168.1.9"]})");

    // An older file's spellings merge when it is loaded, in file order.
    writeFile(R"({"printers":["192.168.1.9","::ffff:10.77.0.3","10.77.0.3","::FFFF:c0a8:109","a"]})");
    loadState();
    EXPECT_EQ(snapshot().Printers, (std::vector<std::string>{"192.168.1.9", "10.77.0.3", "a"}));
    // A search's result is stored the same way.
    storeSearch({"::ffff:192.168.1.20", "192.168.1.20"}, {"192.168.1"});
    EXPECT_EQ(snapshot().Printers, (std::vector<std::string>{"10.77.0.3", "192.168.1.20", "a"}));
}

// A search replaces what it could have found again: the printers in the
// blocks it searched. The others (a routed subnet, learned by printing) stay.
TEST_F(StateTest, StoreSearchReplacesOnlyTheBlocksSearched) {
    using list = std::vector<std::string>;
    struct {
        const char* name;
        list before, found, blocks, after;
    } cases[] = {
        {"one block: its printers replaced, a routed one kept",
         {"10.20.0.5", "192.168.1.20", "192.168.1.31"}, {"192.168.1.31", "192.168.1.40"}, {"192.168.1"},
         {"10.20.0.5", "192.168.1.31", "192.168.1.40"}},
        {"found nothing: the block emptied, the rest kept",
         {"10.20.0.5", "192.168.1.20"}, {}, {"192.168.1"}, {"10.20.0.5"}},
        {"two blocks", {"10.0.0.9", "10.0.1.9", "10.0.2.9"}, {"10.0.1.7"}, {"10.0.0", "10.0.1"},
         {"10.0.1.7", "10.0.2.9"}},
        {"a block is a whole /24, not a text prefix",
         {"192.168.10.5", "192.168.1.5"}, {}, {"192.168.1"}, {"192.168.10.5"}},
        {"no blocks: nothing replaced", {"192.168.1.20"}, {"10.0.0.2"}, {}, {"10.0.0.2", "192.168.1.20"}},
        {"a remembered spelling of a printer in the block goes",
         {"::ffff:192.168.1.20", "10.20.0.5"}, {}, {"192.168.1"}, {"10.20.0.5"}},
        {"a text that is not an address is in no block", {"printer.local"}, {}, {"192.168.1"}, {"printer.local"}},
        {"empty to empty", {}, {}, {"192.168.1"}, {}},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(stateMu);
            helperState.Printers = c.before;
        }
        storeSearch(c.found, c.blocks);
        EXPECT_EQ(snapshot().Printers, c.after) << c.name;
        std::vector<std::string> onDisk = {"unread"};
        ASSERT_TRUE(decodeState(file(), onDisk)) << c.name;
        EXPECT_EQ(onDisk, c.after) << c.name;
    }
}

