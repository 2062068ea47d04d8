// What the Settings dialog lists and what its switches do, apart from the GUI library: the rows of
// the allowed sources, the whitelist edits, the firmware tab's texts, the four switches with their
// stored values, usage events and headset clicks, and the elevated Outlook switch through a
// stand-in pkexec first on PATH.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/LiveConfigImpl.h"
#include "config/WinOptions.h"
#include "ext/Exception.h"
#include "ext/registry/Registry.h"
#include "ext/registry/RegistryStore.h"
#include "gui/SettingsSwitches.h"
#include "gui/Whitelist.h"
#include "support/Folders.h"

using json = nlohmann::json;

namespace {

std::vector<std::string> urls(const std::vector<gui::WhitelistRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows)
        out.push_back(row.url);
    return out;
}

}  // namespace

TEST(WhitelistRows, OrderIdsLabelsAndSkippedMembers) {
    const json whitelist = {{"https://a.example", true},
                            {"https://b.example", false},
                            {"https://c.example", "yes"},
                            {"https://d.example", 1},
                            {"https://e.example", true}};
    const auto rows = gui::whitelistRows(whitelist);
    ASSERT_EQ(urls(rows), (std::vector<std::string>{"https://a.example", "https://b.example",
                                                    "https://e.example"}));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].checkId, 14000 + static_cast<int>(i));
        EXPECT_EQ(rows[i].removeId, 13000 + static_cast<int>(i));
    }
    EXPECT_TRUE(rows[0].allowed);
    EXPECT_FALSE(rows[1].allowed);
    EXPECT_TRUE(rows[0].first);
    // Members were skipped: no row has the index of the member count less one.
    EXPECT_FALSE(rows[2].last);

    const auto two =
        gui::whitelistRows({{"https://a.example", true}, {"https://b.example", false}});
    EXPECT_TRUE(two[0].first);
    EXPECT_FALSE(two[0].last);
    EXPECT_TRUE(two[1].last);

    EXPECT_TRUE(gui::whitelistRows(json::array({"https://a.example"})).empty());
    EXPECT_TRUE(gui::whitelistRows(json::object()).empty());
    for (const json& bad : {json(3), json("text"), json(nullptr)}) {
        try {
            gui::whitelistRows(bad);
            ADD_FAILURE() << bad.dump();
        } catch (const ext::Exception& e) {
            EXPECT_STREQ(e.what(), "rows must be an array or object type");
        }
    }

    json many = json::object();
    for (int i = 0; i < 1005; ++i)
        many["https://" + std::to_string(10000 + i) + ".example"] = true;
    const auto limited = gui::whitelistRows(many);
    ASSERT_EQ(limited.size(), 1000u);
    EXPECT_EQ(limited.back().checkId, 14999);
}

TEST(WhitelistRows, LabelsCutAt60Bytes) {
    const std::string sixty(60, 'x');
    struct Case {
        std::string url, label;
    } cases[] = {
        {sixty, sixty},
        {sixty + "y", sixty + "..."},
        {std::string(56, 'x') + " \t\r\nzzz", std::string(56, 'x') + "..."},
        {"short", "short"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gui::whitelistLabel(c.url), c.label) << c.url;
}

class WhitelistEdits : public ::testing::Test {
  protected:
    kvlt::IsolatedFolders folders;
    cfg::LiveConfigImpl config{folders.root / "kvlsettings.json"};
};

TEST_F(WhitelistEdits, SetRecordAddsChangesAndRefusesUnknownUrls) {
    EXPECT_TRUE(gui::setWhitelistRecord(config, "https://a.example", true, false));
    EXPECT_EQ(config.get("whitelist", json()), (json{{"https://a.example", true}}));
    EXPECT_TRUE(gui::setWhitelistRecord(config, "https://a.example", false, true));
    EXPECT_EQ(config.get("whitelist", json()), (json{{"https://a.example", false}}));
    // A toggle for a url that is no longer listed stores nothing.
    EXPECT_FALSE(gui::setWhitelistRecord(config, "https://gone.example", true, true));
    EXPECT_FALSE(gui::setWhitelistRecord(config, "", true, false));
    EXPECT_EQ(config.get("whitelist", json()), (json{{"https://a.example", false}}));

    // A whitelist stored as something else reads as empty; an answer replaces it.
    config.set("whitelist", json::array({1, 2}));
    EXPECT_EQ(gui::getWhitelist(config), json::object());
    EXPECT_TRUE(gui::setWhitelistRecord(config, "https://b.example", true, false));
    EXPECT_EQ(config.get("whitelist", json()), (json{{"https://b.example", true}}));
}

TEST_F(WhitelistEdits, RemoveRecordAndMissingWhitelist) {
    EXPECT_EQ(gui::getWhitelist(config), json::object());
    EXPECT_EQ(config.get("whitelist", json()), json::object()) << "reading stores {}";
    config.set(
        "whitelist",
        {{"https://a.example", true}, {"https://b.example", false}, {"https://c.example", true}});
    EXPECT_TRUE(gui::removeWhitelistRecord(config, "https://a.example"));
    const auto rows = gui::whitelistRows(gui::getWhitelist(config));
    ASSERT_EQ(urls(rows), (std::vector<std::string>{"https://b.example", "https://c.example"}));
    EXPECT_EQ(rows[0].checkId, 14000);
    EXPECT_EQ(rows[1].removeId, 13001);
    EXPECT_FALSE(gui::removeWhitelistRecord(config, "https://a.example"));
    EXPECT_FALSE(gui::removeWhitelistRecord(config, ""));
}

TEST(FirmwareTexts, VersionsAndUpdateRules) {
    struct Case {
        json info;
        std::string current, available;
        bool possible;
    } cases[] = {
        {{{"baseVersion", 0x5dd6}, {"availableBaseVersion", 0x5dd7}}, "0x5dd6", "0x5dd7", true},
        {{{"baseVersion", 0x5dd6}, {"availableBaseVersion", 0x5dd6}}, "0x5dd6", "0x5dd6", false},
        {{{"baseVersion", 0x5dd6}, {"availableBaseVersion", 0x5dd6}, {"isFwMode", true}},
         "0x5dd6",
         "0x5dd6",
         true},
        {{{"baseVersion", 0x5dd7}, {"availableBaseVersion", 0x5dd6}}, "0x5dd7", "0x5dd6", false},
        {json::object(), "0x0000", "0x0000", false},
    };
    for (const Case& c : cases) {
        const gui::FirmwareTexts texts = gui::firmwareTexts(c.info);
        EXPECT_EQ(texts.current, "Headset firmware version: " + c.current) << c.info.dump();
        EXPECT_EQ(texts.available, "Available firmware version: " + c.available) << c.info.dump();
        EXPECT_EQ(texts.updatePossible, c.possible) << c.info.dump();
    }
    const auto named = gui::firmwareTexts({{"name", "EPOS IMPACT 1060"}, {"serialNumber", "A1"}});
    EXPECT_EQ(named.title, "EPOS IMPACT 1060 Connected");
    EXPECT_EQ(named.serial, "Serial number: A1");
}

namespace {

struct Recorded {
    std::vector<std::pair<int, json>> events;
    std::vector<std::pair<std::string, std::uint64_t>> clicks;
    int presenceCleared = 0;
    bool storeWorks = true;
    bool elevatedWorks = true;
    std::vector<std::pair<std::string, std::uint32_t>> written;

    gui::SettingsHooks hooks() {
        gui::SettingsHooks h;
        h.writeHeadsetValue = [this](const std::string& name, std::uint32_t value) {
            written.emplace_back(name, value);
            return storeWorks;
        };
        h.switchOutlook = [this](bool) { return elevatedWorks; };
        h.startAllowAutoUpdate = [this](bool) { return elevatedWorks; };
        h.usage = [this](kvl::UsageEvent event, const json& data) {
            events.emplace_back(static_cast<int>(event), data);
        };
        h.click = [this](const std::string& owner, std::uint64_t id) {
            clicks.emplace_back(owner, id);
        };
        h.clearPresence = [this] { ++presenceCleared; };
        return h;
    }
};

using Click = std::pair<std::string, std::uint64_t>;
using Event = std::pair<int, json>;

}  // namespace

TEST(SettingsSwitches, HeadsetAndEposBoxesStoreReportAndTellTheIntegration) {
    Recorded r;
    gui::SettingsSwitches switches(r.hooks());
    EXPECT_TRUE(switches.headsetChanged(true));
    EXPECT_FALSE(switches.headsetChanged(false));
    EXPECT_TRUE(switches.eposChanged(true));
    EXPECT_FALSE(switches.eposChanged(false));
    EXPECT_EQ(r.written,
              (std::vector<std::pair<std::string, std::uint32_t>>{
                  {"enable", 1}, {"enable", 0}, {"epos_enable", 1}, {"epos_enable", 0}}));
    EXPECT_EQ(r.clicks,
              (std::vector<Click>{
                  {"headset", 10000}, {"headset", 10001}, {"headset", 10004}, {"headset", 10005}}));
    EXPECT_EQ(r.events, (std::vector<Event>{{27, {{"integration", "enabled"}}},
                                            {27, {{"integration", "disabled"}}},
                                            {28, {{"eposSdk", "enabled"}}},
                                            {28, {{"eposSdk", "disabled"}}}}));
    EXPECT_EQ(r.presenceCleared, 1);

    // The store refuses: the boxes go back, "failed", no click; unchecking still clears the
    // presence.
    Recorded failing;
    failing.storeWorks = false;
    gui::SettingsSwitches refused(failing.hooks());
    EXPECT_TRUE(refused.headsetChanged(false));
    EXPECT_FALSE(refused.eposChanged(true));
    EXPECT_TRUE(failing.clicks.empty());
    EXPECT_EQ(failing.events, (std::vector<Event>{{27, {{"integration", "failed"}}},
                                                  {28, {{"eposSdk", "failed"}}}}));
    EXPECT_EQ(failing.presenceCleared, 1);
}

TEST(SettingsSwitches, OutlookAndAutoUpdateBoxesFollowTheElevatedStart) {
    Recorded r;
    gui::SettingsSwitches switches(r.hooks());
    EXPECT_FALSE(switches.outlookChanged(false));
    EXPECT_TRUE(switches.autoUpdateChanged(true));
    r.elevatedWorks = false;
    EXPECT_FALSE(switches.outlookChanged(true));
    EXPECT_TRUE(switches.autoUpdateChanged(false));
    EXPECT_EQ(r.events, (std::vector<Event>{{26, {{"integration", "disabled"}}},
                                            {25, {{"autoUpdate", "enabled"}}},
                                            {26, {{"integration", "failed"}}},
                                            {25, {{"autoUpdate", "failed"}}}}));
    EXPECT_TRUE(r.clicks.empty());
}

TEST(SettingsSwitches, TheCurrentUsersStoreHoldsTheHeadsetValuesAndAnUnwritableOneFails) {
    kvlt::IsolatedFolders folders;
    EXPECT_TRUE(gui::headsetEnabledSetting()) << "absent: on";
    EXPECT_FALSE(gui::eposSetting().has_value());
    EXPECT_TRUE(gui::outlookEnabledSetting()) << "absent: on";
    EXPECT_FALSE(gui::isAutoUpdateAllowed());

    Recorded r;
    gui::SettingsHooks hooks = r.hooks();
    hooks.writeHeadsetValue = nullptr;  // the real store
    gui::SettingsSwitches switches(std::move(hooks));
    EXPECT_FALSE(switches.headsetChanged(false));
    EXPECT_TRUE(switches.eposChanged(true));
    EXPECT_FALSE(gui::headsetEnabledSetting());
    EXPECT_EQ(gui::eposSetting(), std::optional<bool>(true));

    ext::reg_set_string(ext::RegRoot::LocalMachine, "Software\\Tavrin\\Korvel", "allowAutoUpdate",
                        "TRUE");
    ext::reg_set_dword(ext::RegRoot::LocalMachine, "Software\\Tavrin\\OutlookIntegration", "Enable",
                       0);
    EXPECT_TRUE(gui::isAutoUpdateAllowed());
    EXPECT_FALSE(gui::outlookEnabledSetting());

    // The store's file replaced by a directory: nothing can be written.
    const std::string hive = ext::RegistryStore::hivePath(ext::RegRoot::CurrentUser);
    std::filesystem::remove(hive);
    std::filesystem::create_directory(hive);
    r.events.clear();
    EXPECT_FALSE(switches.headsetChanged(true));
    EXPECT_EQ(r.events, (std::vector<Event>{{27, {{"integration", "failed"}}}}));
    EXPECT_EQ(r.clicks, (std::vector<Click>{{"headset", 10001}, {"headset", 10004}}));
}

TEST(ElevatedOutlookSwitch, PkexecGetsTheProgramAndTheOptionAndItsEndDecides) {
    kvlt::PlatformDir dir;
    const std::string bin = dir / "bin";
    std::filesystem::create_directory(bin);
    const std::string args = dir / "args.txt";
    const std::string code = dir / "code.txt";
    std::ofstream(bin + "/pkexec")
        << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << args << "\nc=$(cat "
        << code << ")\n[ \"$c\" = sleep ] && exec sleep 15 >/dev/null 2>&1\nexit $c\n";
    ::chmod((bin + "/pkexec").c_str(), 0755);
    const char* path = ::getenv("PATH");
    kvlt::ScopedEnv onPath("PATH", bin + ":" + (path ? path : "/usr/bin:/bin"));

    const std::string program = dir / "my korvel";
    kvlt::writeText(code, "0");
    EXPECT_TRUE(kvl::enableOiElevated(true, "pkexec", 10000, program));
    EXPECT_EQ(kvlt::readText(args), program + "\n--enable_oi=1\n");
    kvlt::writeText(code, "126");
    EXPECT_FALSE(kvl::enableOiElevated(false, "pkexec", 10000, program));
    EXPECT_EQ(kvlt::readText(args), program + "\n--enable_oi=0\n");
    kvlt::writeText(code, "3");
    EXPECT_FALSE(kvl::enableOiElevated(false, "pkexec", 10000, program));

    // The program's own entry: pkexec from PATH with the running executable.
    kvlt::writeText(code, "0");
    EXPECT_TRUE(kvl::enableOiElevated(true));
    EXPECT_EQ(kvlt::readText(args),
              std::filesystem::read_symlink("/proc/self/exe").string() + "\n--enable_oi=1\n");
    // Still running after 10 s: failed, and the caller goes on.
    kvlt::writeText(code, "sleep");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(kvl::enableOiElevated(true));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(14));
}
