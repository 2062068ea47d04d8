#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "config/Config.h"
#include "config/LiveConfigImpl.h"
#include "ext/Exception.h"
#include "ext/file/FileContent.h"
#include "support/Command.h"
#include "support/Folders.h"
#include "support/Poll.h"
#include "support/TestPaths.h"

namespace {

using cfg::json;
using cfg::LiveConfigImpl;

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The file's settings; null when it is missing or not a JSON object.
json fileSettings(const std::string& path) {
    const auto text = ext::read_file(path);
    if (!text)
        return nullptr;
    const json value = json::parse(*text, nullptr, false);
    return value.is_object() ? value : json(nullptr);
}

bool fileHas(const std::string& path, const std::string& key, const json& value) {
    const json settings = fileSettings(path);
    return settings.is_object() && settings.contains(key) && settings[key] == value;
}

int run(const std::string& command) {
    return std::system(command.c_str());
}

// Records the order in which change callbacks run and what they read.
struct CallbackLog {
    std::mutex mutex;
    std::vector<std::string> calls;
    void add(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    std::size_t count() { return all().size(); }
};

class LiveConfigTest : public ::testing::Test {
  protected:
    kvlt::TempDir dir{"kvlt_liveconfig_"};
    std::string path = dir.path + "/kvlsettings.json";
    std::string backup = path + ".backup";

    // Long enough for several loop ticks and a save.
    static void letLoopRun() { kvl::sleepMs(2 * LiveConfigImpl::kMinSaveGapMs); }
};

TEST_F(LiveConfigTest, FirstStartWritesTheDefaultToBothFiles) {
    LiveConfigImpl config(path);
    EXPECT_EQ(config.get("x", 5), 5);
    ASSERT_TRUE(kvlt::eventually([&] { return fileHas(path, "x", 5) && fileHas(backup, "x", 5); }));
    EXPECT_EQ(fileSettings(path), json({{"x", 5}}));
    // Written with an indentation of two blanks, keys sorted.
    config.set("a", "ü");
    config.flush();
    EXPECT_EQ(*ext::read_file(path), "{\n  \"a\": \"ü\",\n  \"x\": 5\n}");
}

TEST_F(LiveConfigTest, NullCountsAsMissingAndEqualSetIsAChange) {
    writeText(path, R"({"n": null, "v": 1})");
    LiveConfigImpl config(path);
    EXPECT_EQ(config.get("n", "d"), "d");
    EXPECT_EQ(config.get("v", 0), 1);
    ASSERT_TRUE(kvlt::eventually([&] { return fileHas(path, "n", "d"); }));
    const auto before = ext::file_identity(path);
    config.set("v", 1);
    ASSERT_TRUE(kvlt::eventually([&] { return ext::file_identity(path) != before; }));
}

TEST_F(LiveConfigTest, SetsAreSavedAboutOncePerSecond) {
    LiveConfigImpl config(path);
    config.set("a", 0);
    config.flush();
    const auto first = ext::file_identity(path);
    for (int i = 1; i <= 20; ++i) {
        config.set("a", i);
        kvl::sleepMs(10);
    }
    // Not all of them written at once: the file is rewritten when the gap since the save passed.
    ASSERT_TRUE(kvlt::eventually([&] { return fileHas(path, "a", 20); }));
    EXPECT_NE(ext::file_identity(path), first);
}

TEST_F(LiveConfigTest, UnusableMainFileFallsBackToTheBackup) {
    const std::string good = R"({"kept": "yes"})";
    for (const std::string main :
         {"", "{}", "[1, 2]", "5", "{\"kept\": ", "not json", "\"text\""}) {
        SCOPED_TRACE("main file: " + main);
        writeText(path, main);
        writeText(backup, good);
        {
            LiveConfigImpl config(path);
            EXPECT_EQ(config.get("kept", "no"), "yes");
            // The main file is restored from the settings.
            ASSERT_TRUE(kvlt::eventually([&] { return fileHas(path, "kept", "yes"); }));
        }
    }
    // Without a file at all.
    std::remove(path.c_str());
    LiveConfigImpl config(path);
    EXPECT_EQ(config.get("kept", "no"), "yes");
}

TEST_F(LiveConfigTest, BothFilesUnusableStartsEmpty) {
    writeText(path, "{\"a\":");
    writeText(backup, "");
    LiveConfigImpl config(path);
    EXPECT_EQ(config.get("a", 3), 3);
}

TEST_F(LiveConfigTest, DestructionSavesBothFiles) {
    {
        LiveConfigImpl config(path);
        config.set("k", "v");
    }
    EXPECT_TRUE(fileHas(path, "k", "v"));
    EXPECT_TRUE(fileHas(backup, "k", "v"));
    std::remove(path.c_str());
    std::remove(backup.c_str());
    { LiveConfigImpl config(path); }
    EXPECT_EQ(fileSettings(path), json::object());
    EXPECT_EQ(fileSettings(backup), json::object());
}

// Outside edits by the tools users and installers use, one after another: each is loaded and
// heard by every callback once, in ascending order of context, reading the new value.
TEST_F(LiveConfigTest, OutsideEditsByPythonAndSedAreHeardOnceInOrder) {
    writeText(path, "{\n  \"level\": \"info\"\n}");
    LiveConfigImpl config(path);
    CallbackLog log;
    config.setChangeCallback(2,
                             [&] { log.add("2:" + config.get("level", "").get<std::string>()); });
    config.setChangeCallback(1,
                             [&] { log.add("1:" + config.get("level", "").get<std::string>()); });

    const std::vector<std::pair<std::string, std::string>> edits = {
        {"python3 -c \"import json; json.dump({'level': 'debug'}, open('" + path + "', 'w'))\"",
         "debug"},
        {"sed -i 's/debug/trace/' '" + path + "'", "trace"},
        // Same size as before, right after the previous edit.
        {"sed -i 's/trace/error/' '" + path + "'", "error"},
        {"python3 -c \"open('" + path + "', 'w').write('{\\\"level\\\": \\\"warn\\\"}')\"", "warn"},
    };
    std::vector<std::string> expected;
    for (const auto& [command, value] : edits) {
        SCOPED_TRACE(command);
        ASSERT_EQ(run(command), 0);
        expected.push_back("1:" + value);
        expected.push_back("2:" + value);
        ASSERT_TRUE(kvlt::eventually([&] { return log.count() >= expected.size(); }));
        EXPECT_EQ(config.get("level", ""), value);
    }
    letLoopRun();
    EXPECT_EQ(log.all(), expected);

    // An edit that leaves the content as it is calls nothing.
    ASSERT_EQ(run("python3 -c \"open('" + path + "', 'w').write('{\\\"level\\\":\\\"warn\\\"}')\""),
              0);
    letLoopRun();
    EXPECT_EQ(log.all(), expected);
    config.setChangeCallback(1, {});
    config.setChangeCallback(2, {});
}

// The program's own changes and an outside edit right after them both survive.
TEST_F(LiveConfigTest, PendingChangesAndOutsideEditsAreMerged) {
    writeText(path, R"({"user": 1, "program": 1})");
    LiveConfigImpl config(path);
    config.flush();
    for (int round = 2; round <= 4; ++round) {
        SCOPED_TRACE(round);
        config.set("program", round);
        // Another program edits the file at once, from what it read before the program's save.
        writeText(path + ".edit", "{\"user\": " + std::to_string(round) + ", \"program\": 1}");
        ASSERT_EQ(std::rename((path + ".edit").c_str(), path.c_str()), 0);
        ASSERT_TRUE(kvlt::eventually(
            [&] { return fileHas(path, "user", round) && fileHas(path, "program", round); }));
        EXPECT_EQ(config.get("user", 0), round);
        EXPECT_EQ(config.get("program", 0), round);
    }
    // A default stored by get yields to the value the file brings.
    config.get("late", "default");
    writeText(path, R"({"user": 9, "program": 4, "late": "user"})");
    ASSERT_TRUE(kvlt::eventually([&] { return config.get("user", 0) == 9; }));
    EXPECT_EQ(config.get("late", ""), "user");
}

// An outside edit right after a save of the program is not taken for the program's own write.
TEST_F(LiveConfigTest, OutsideEditRightAfterASaveIsLoaded) {
    LiveConfigImpl config(path);
    CallbackLog log;
    config.setChangeCallback(7, [&] { log.add("7"); });
    for (int round = 1; round <= 3; ++round) {
        config.set("mine", round);
        config.flush();
        json settings = fileSettings(path);
        settings["theirs"] = round;
        writeText(path, settings.dump());
        ASSERT_TRUE(kvlt::eventually([&] { return config.get("theirs", 0) == round; }));
        ASSERT_TRUE(kvlt::eventually([&] { return log.count() == static_cast<size_t>(round); }));
    }
    letLoopRun();
    EXPECT_EQ(log.count(), 3u);
    config.setChangeCallback(7, {});
}

TEST_F(LiveConfigTest, EmptiedOrDeletedFileIsRestored) {
    writeText(path, R"({"a": 1})");
    LiveConfigImpl config(path);
    config.set("b", 2);
    config.flush();
    CallbackLog log;
    config.setChangeCallback(1, [&] { log.add("called"); });
    writeText(path, "{}");
    ASSERT_TRUE(kvlt::eventually([&] { return fileHas(path, "a", 1) && fileHas(path, "b", 2); }));
    std::remove(path.c_str());
    ASSERT_TRUE(kvlt::eventually([&] { return fileHas(path, "a", 1) && fileHas(path, "b", 2); }));
    EXPECT_EQ(log.count(), 0u);
    config.setChangeCallback(1, {});
}

TEST_F(LiveConfigTest, CallbackRegistration) {
    LiveConfigImpl config(path);
    std::atomic<int> calls{0};
    config.setChangeCallback(0x2a, [&] { ++calls; });
    try {
        config.setChangeCallback(0x2a, [] {});
        FAIL() << "no exception";
    } catch (const ext::Exception& e) {
        EXPECT_STREQ(e.what(), "duplicate change function for context 0x2a");
    }
    // A callback may register and remove callbacks, itself included.
    config.setChangeCallback(1, [&] {
        config.setChangeCallback(1, {});
        config.setChangeCallback(3, [&] { calls += 10; });
    });
    writeText(path, R"({"x": 1})");
    ASSERT_TRUE(kvlt::eventually([&] { return config.get("x", 0) == 1; }));
    ASSERT_TRUE(kvlt::eventually([&] { return calls == 11; }));
    config.setChangeCallback(0x2a, {});
    config.setChangeCallback(0x2a, {});  // not registered: nothing
    config.setChangeCallback(3, {});
}

// Removing a callback waits for a call in progress, so its owner may go right after.
TEST_F(LiveConfigTest, RemovalWaitsForTheRunningCallback) {
    LiveConfigImpl config(path);
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    config.setChangeCallback(5, [&] {
        entered = true;
        kvl::sleepMs(300);
        finished = true;
    });
    writeText(path, R"({"x": 2})");
    ASSERT_TRUE(kvlt::eventually([&] { return entered.load(); }));
    config.setChangeCallback(5, {});
    EXPECT_TRUE(finished);
}

TEST_F(LiveConfigTest, TypedGetters) {
    writeText(path, R"({"text": "abc", "fraction": 7.9, "huge": 99999999999, "tiny": -1e30,
                       "one": 1, "flag": true, "object": {"a": 1}, "list": [1]})");
    LiveConfigImpl config(path);
    // Wrong types: the default, written back when it is not empty.
    EXPECT_EQ(cfg::getFrom<int>(config, "text", 4), 4);
    EXPECT_EQ(config.get("text", ""), 4);
    EXPECT_EQ(cfg::getFrom<int>(config, "list", 0), 0);
    EXPECT_EQ(config.get("list", 0), json::array({1}));
    EXPECT_EQ(cfg::getFrom<bool>(config, "one", false), false);
    EXPECT_EQ(config.get("one", 0), 1);
    EXPECT_EQ(cfg::getFrom<std::string>(config, "fraction", std::string("d")), "d");
    EXPECT_EQ(config.get("fraction", 0), "d");
    // Numbers: truncated, saturated.
    EXPECT_EQ(cfg::getFrom<int>(config, "huge", 0), INT_MAX);
    EXPECT_EQ(cfg::getFrom<std::int64_t>(config, "huge", 0), 99999999999);
    EXPECT_EQ(cfg::getFrom<int>(config, "tiny", 0), INT_MIN);
    EXPECT_EQ(cfg::getFrom<bool>(config, "flag", false), true);
    EXPECT_EQ(cfg::getFrom<int>(config, "flag", 3), 3);
    EXPECT_EQ(cfg::getFrom<cfg::json>(config, "object", json::object()), json({{"a", 1}}));
    EXPECT_EQ(cfg::getFrom<cfg::JsonMap>(config, "object", {}).at("a"), 1);
    EXPECT_THROW(cfg::getFrom<cfg::json>(config, "object", json::array()), json::type_error);
    // Missing: the default, stored.
    EXPECT_EQ(cfg::getFrom<cfg::json>(config, "hotkeys", json({{"k", "F9"}})), json({{"k", "F9"}}));
    EXPECT_EQ(config.get("hotkeys", nullptr), json({{"k", "F9"}}));
}

TEST_F(LiveConfigTest, HandEditedRangesAreEnforced) {
    struct Case {
        json stored;
        cfg::IntSetting setting;
        int expected;
    };
    const std::vector<Case> cases = {
        {99999999999, cfg::kLogMaxKb, 2097151},
        {0, cfg::kLogMaxKb, 1},
        {4096, cfg::kLogMaxKb, 4096},
        {"big", cfg::kLogMaxKb, 10240},
        {0, cfg::kGarbageLifespanDays, 14},
        {400, cfg::kGarbageLifespanDays, 14},
        {365, cfg::kGarbageLifespanDays, 365},
        {-5, cfg::kSystemGarbageLifespanDays, 30},
        {1.5, cfg::kSystemGarbageLifespanDays, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.dump() + " for " + c.setting.key);
        writeText(path, json({{c.setting.key, c.stored}}).dump());
        LiveConfigImpl config(path);
        EXPECT_EQ(cfg::getInRange(config, c.setting), c.expected);
    }
}

// The shared objects live in the writable folder, one per file.
TEST_F(LiveConfigTest, SharedObjectsUseTheWritableFolder) {
    kvlt::ScopedEnv user("XDG_CONFIG_HOME", dir.path);
    kvlt::ScopedEnv system("KORVEL_SYSTEM_DIR", dir.path + "/Tavrin/Korvel");
    EXPECT_EQ(&cfg::liveConfig(), &cfg::liveConfigOf(cfg::Main));
    EXPECT_EQ(&cfg::liveConfig(), &cfg::liveConfigOf(static_cast<cfg::ConfigType>(7)));
    EXPECT_NE(&cfg::liveConfig(), &cfg::liveConfigOf(cfg::Dispatcher));
    cfg::set("shared", 1);
    EXPECT_EQ(cfg::get<int>("shared", 0), 1);
    EXPECT_EQ(cfg::get("name", "dflt"), "dflt");
    EXPECT_TRUE(cfg::getConfigBool("missing_flag", true));
    EXPECT_EQ(cfg::getFrom<int>(cfg::Watchdog, "garbage_lifespan_days", 30), 30);
    cfg::liveConfig().flush();
    cfg::liveConfigOf(cfg::Watchdog).flush();
    const std::string folder = dir.path + "/Tavrin/Korvel/";
    EXPECT_TRUE(fileHas(folder + "kvlsettings.json", "shared", 1));
    EXPECT_TRUE(fileHas(folder + "kwdsettings.json", "garbage_lifespan_days", 30));
}

// A process killed at any moment of its saves always leaves settings that load whole.
TEST_F(LiveConfigTest, KilledWriterAlwaysLeavesValidSettings) {
    std::mt19937 random(12345);
    long lastCounter = 0;
    const std::string writer = kvlt::binaryDir() + "/tests/config/live_config/liveconfig_writer";
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::execl(writer.c_str(), writer.c_str(), path.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Let it start and save a few times, then kill it at a random point.
        ASSERT_TRUE(kvlt::eventually([&] { return fileSettings(path).is_object(); }));
        kvl::sleepMs(static_cast<std::int64_t>(random() % 20));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));

        LiveConfigImpl config(path);
        const long counter = config.get("counter", 0).get<long>();
        const std::string payload = config.get("payload", "").get<std::string>();
        ASSERT_GT(counter, 0);
        ASSERT_EQ(payload, std::string(static_cast<std::size_t>(counter % 4096), 'x'));
        // The writer starts from what it left: the count never goes back.
        ASSERT_GE(counter, lastCounter);
        lastCounter = counter;
    }
}

}  // namespace
