// The tray's logic apart from the GUI library: the menu registry's collection and clicks, the menu
// lines with their battery texts, the icon state under sequences of requests, the tray-icon guard
// over its settings, and the web-apps entries over "authorizedApps".

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/LiveConfig.h"
#include "gui/MenuRegistry.h"
#include "gui/TrayState.h"
#include "service/websocket/OpenWebAppsMenu.h"
#include "support/Folders.h"

using nlohmann::json;

namespace {

class FoldersEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { folders = std::make_unique<kvlt::IsolatedFolders>(); }
    void TearDown() override { folders.reset(); }

  private:
    std::unique_ptr<kvlt::IsolatedFolders> folders;
};

[[maybe_unused]] ::testing::Environment* const userFolders =
    ::testing::AddGlobalTestEnvironment(new FoldersEnvironment);

// A filler that adds the labels (an empty label is a separator) and records the clicks it gets.
struct Owner {
    std::vector<std::string> labels;
    std::vector<std::uint64_t> clicks;
    bool doubleClickLast = false;
    gui::ClickHandler click() {
        return [this](std::uint64_t id) { clicks.push_back(id); };
    }
    gui::MenuFiller fill() {
        return [this](gui::MenuItems& items) {
            for (const std::string& label : labels)
                items.addEntry(label);
            if (doubleClickLast && !items.entries.empty())
                items.entries.rbegin()->second.doubleClick = true;
        };
    }
};

// The menu as text, one line per entry: "<menu id> <text>", "[x] <id> <text>" for checked
// items, "-" for separators, "> <title>" for submenus.
std::vector<std::string> describe(const std::vector<gui::MenuLine>& lines) {
    std::vector<std::string> out;
    for (const gui::MenuLine& line : lines) {
        switch (line.kind) {
            case gui::MenuLine::Kind::Separator:
                out.push_back("-");
                break;
            case gui::MenuLine::Kind::Submenu:
                out.push_back("> " + line.text);
                break;
            case gui::MenuLine::Kind::Check:
                out.push_back(std::string(line.checked ? "[x] " : "[ ] ") +
                              std::to_string(line.id) + " " + line.text);
                break;
            case gui::MenuLine::Kind::Item:
                out.push_back(std::to_string(line.id) + " " + line.text);
                break;
        }
    }
    return out;
}

std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

constexpr std::int64_t kDay = 86400;

}  // namespace

TEST(TrayMenu, CollectRunsIdsAcrossOwnersAndSendsTheChoiceToItsOwner) {
    gui::MenuRegistry registry;
    Owner sharing{{"Stop sharing", "Allow control"}};
    Owner webApps{{"Open palvane.example"}};
    Owner silent;  // adds nothing: no separator either
    registry.setOwner("screensharing", sharing.click(), sharing.fill());
    registry.setOwner("WebAppsHelper", webApps.click(), webApps.fill());
    registry.setOwner("headset", silent.click(), silent.fill());

    const gui::MenuItems items = registry.collect();
    EXPECT_EQ(describe(gui::menuLines(items)),
              (std::vector<std::string>{"20101 Open palvane.example", "-", "20103 Stop sharing",
                                        "20104 Allow control", "-"}));
    // Menu id 20104 is entry 4, the second screen-sharing entry.
    EXPECT_TRUE(registry.clickEntry(20104 - gui::kFirstEntryMenuId));
    EXPECT_EQ(sharing.clicks, (std::vector<std::uint64_t>{4}));
    EXPECT_TRUE(webApps.clicks.empty());
    // An id nobody has reaches nobody.
    EXPECT_FALSE(registry.clickEntry(9));

    // A second registration keeps the first functions; two empty ones remove the owner.
    Owner other{{"Other"}};
    registry.setOwner("WebAppsHelper", other.click(), other.fill());
    EXPECT_EQ(registry.collect().entries.at(1).label, "Open palvane.example");
    registry.setOwner("WebAppsHelper", nullptr, nullptr);
    EXPECT_EQ(describe(gui::menuLines(registry.collect())),
              (std::vector<std::string>{"20101 Stop sharing", "20102 Allow control", "-"}));
    registry.setOwner("nobody", nullptr, nullptr);  // not registered: nothing changes
    EXPECT_EQ(registry.collect().entries.size(), 3u);
}

TEST(TrayMenu, AFailingOwnerIsLoggedAndTheOthersStillShow) {
    gui::MenuRegistry registry;
    Owner good{{"Show q-lark"}};
    registry.setOwner("native_q-lark", good.click(), good.fill());
    registry.setOwner(
        "WebAppsHelper", [](std::uint64_t) { throw std::runtime_error("click failed"); },
        [](gui::MenuItems& items) {
            items.addEntry("half made");
            throw json::type_error::create(302, "type must be number", nullptr);
        });
    const gui::MenuItems items = registry.collect();
    EXPECT_EQ(describe(gui::menuLines(items)),
              (std::vector<std::string>{"20101 Show q-lark", "-"}));
    EXPECT_TRUE(registry.clickEntry(1));
    EXPECT_EQ(good.clicks, (std::vector<std::uint64_t>{1}));

    // A click handler that throws is caught too.
    gui::MenuRegistry clicks;
    clicks.setOwner(
        "WebAppsHelper", [](std::uint64_t) { throw std::runtime_error("click failed"); },
        [](gui::MenuItems& items) { items.addEntry("Open"); });
    clicks.collect();
    EXPECT_TRUE(clicks.clickEntry(1));
    EXPECT_NO_THROW(clicks.click("WebAppsHelper", 1));
}

TEST(TrayMenu, DoubleClickGoesToTheFlaggedEntryOfTheLastOwnerInNameOrder) {
    gui::MenuRegistry registry;
    Owner qlark{{"Show q-lark", "Exit q-lark"}};
    qlark.doubleClickLast = false;
    Owner palvane{{"Show Palvane"}, {}, true};
    Owner webApps{{"Open palvane.example"}};
    registry.setOwner("WebAppsHelper", webApps.click(), webApps.fill());
    EXPECT_FALSE(registry.activateDoubleClick());
    registry.setOwner("native_q-lark", qlark.click(), qlark.fill());
    registry.setOwner("native_palvane", palvane.click(), palvane.fill());
    EXPECT_TRUE(registry.activateDoubleClick());
    // WebAppsHelper 1, separator 2, native_palvane 3.
    EXPECT_EQ(palvane.clicks, (std::vector<std::uint64_t>{3}));
    EXPECT_TRUE(qlark.clicks.empty());
}

TEST(TrayMenu, LinesShowBatteryLevelsChecksSeparatorsAndSubmenus) {
    struct Row {
        std::int32_t battery;
        std::string text;
    };
    const std::string battery = "    \xF0\x9F\x94\x8B ";
    for (const Row& row :
         {Row{25, "Headset" + battery + "Low"}, Row{26, "Headset" + battery + "Mid"},
          Row{50, "Headset" + battery + "Mid"}, Row{51, "Headset" + battery + "High"},
          Row{0, "Headset" + battery + "Low"}, Row{-1, "Headset"}}) {
        gui::MenuItem item;
        item.label = "Headset";
        item.battery = row.battery;
        EXPECT_EQ(gui::menuText(item), row.text) << row.battery;
    }

    gui::MenuItems items;
    EXPECT_EQ(items.addCheckEntry("A", true), 1u);
    EXPECT_EQ(items.addSeparator(), 3u);
    EXPECT_EQ(items.addCheckEntry("B", false), 3u);
    const std::uint64_t sub = items.addEntry("Devices");
    items.entries[sub].submenu.nextId = 500;
    items.entries[sub].submenu.addCheckEntry("Jabra", true);
    items.entries[sub].submenu.addEntry("EPOS");
    EXPECT_TRUE(items.contains(501));
    EXPECT_FALSE(items.contains(502));

    const auto lines = gui::menuLines(items);
    EXPECT_EQ(describe(lines),
              (std::vector<std::string>{"[x] 20101 A", "-", "[ ] 20103 B", "> Devices"}));
    EXPECT_EQ(describe(lines[3].children),
              (std::vector<std::string>{"[x] 20600 Jabra", "20601 EPOS"}));
}

TEST(TrayIcon, RequestSequencesChooseThePictureAndTheRedraws) {
    struct Step {
        std::int32_t request;
        std::int32_t shown;  // the base picture afterwards
        bool redraw;
    };
    struct Sequence {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Sequence> sequences = {
        // q-lark, online, 3 keeps the online picture (new base), Restore shows the app picture.
        {"4,5,3,2", {{4, 4, true}, {5, 5, true}, {3, 5, false}, {2, 3, true}}},
        // 4 during online changes the base only; Restore shows q-lark.
        {"5,4,2", {{5, 5, true}, {4, 5, false}, {2, 4, true}}},
        // Another value while q-lark is shown: the app picture; 3 while it is shown: no redraw.
        {"4,7,3", {{4, 4, true}, {7, 3, true}, {3, 3, false}}},
        {"2 at start", {{2, 3, false}}},
    };
    for (const Sequence& sequence : sequences) {
        gui::TrayIconState state;
        EXPECT_EQ(state.currentType(), 0);
        EXPECT_EQ(state.baseType(), 1);
        EXPECT_TRUE(state.showApp());
        EXPECT_FALSE(state.showApp());
        int index = 0;
        for (const Step& step : sequence.steps) {
            EXPECT_EQ(state.setIconType(step.request), step.redraw)
                << sequence.name << " step " << index;
            EXPECT_EQ(state.currentType(), step.shown) << sequence.name << " step " << index;
            ++index;
        }
    }
}

TEST(TrayIcon, PresenceChoosesThePictureAndTheTooltip) {
    gui::TrayIconState state;
    state.showApp();
    EXPECT_EQ(state.tooltip(), "Tavrin Selvard");
    EXPECT_TRUE(state.setPresence("away"));
    EXPECT_FALSE(state.setPresence("away"));  // drawn once
    EXPECT_EQ(state.picture(), gui::PresencePicture::Away);
    EXPECT_TRUE(state.drawsPresence());
    EXPECT_EQ(state.tooltip(), "Tavrin Selvard - away");
    // Online: the picture is not drawn, the tooltip still names the presence.
    EXPECT_TRUE(state.setIconType(5));
    EXPECT_FALSE(state.drawsPresence());
    EXPECT_EQ(state.tooltip(), "Tavrin Selvard - away");
    EXPECT_TRUE(state.setIconType(2));
    EXPECT_TRUE(state.drawsPresence());
    EXPECT_TRUE(state.setPresence("busy"));
    EXPECT_EQ(state.picture(), gui::PresencePicture::None);
    EXPECT_EQ(state.presence(), "");
    EXPECT_EQ(state.tooltip(), "Tavrin Selvard");
    EXPECT_TRUE(state.setPresence("dnd"));
    EXPECT_EQ(state.picture(), gui::PresencePicture::Dnd);
    EXPECT_TRUE(state.setPresence("available"));
    EXPECT_EQ(state.picture(), gui::PresencePicture::Available);

    // The presence picture covers the lower right quarter of the 128-pixel icon.
    EXPECT_EQ(gui::presenceOffset(128, 64), 64);
    EXPECT_EQ(gui::presenceOffset(32, 64), -1);
}

TEST(TrayIcon, GuardCountsUnfinishedIconSettingsPerVersion) {
    struct Row {
        std::int64_t tries;
        std::string storedVersion;
        bool blocked;
        std::int64_t countAfterGuard;
        std::string versionAfter;
        int crashEvents;
    };
    const std::string version = "3.17.8.1";
    const std::vector<Row> rows = {
        {0, "", false, 1, "", 0},
        {2, "", false, 3, "", 1},
        {3, "", true, 4, version, 1},
        {4, version, true, 5, version, 0},
        {5, "3.17.7.0", false, 1, version, 0},
    };
    cfg::LiveConfig& config = cfg::liveConfig();
    for (const Row& row : rows) {
        config.set("setIconTryCount", row.tries);
        config.set("setIconBlockVersion", row.storedVersion);
        int crashEvents = 0;
        const bool blocked =
            gui::isTrayIconBlocked(config, version, [&crashEvents] { ++crashEvents; });
        EXPECT_EQ(blocked, row.blocked) << row.tries;
        EXPECT_EQ(config.get("setIconTryCount", 0), row.countAfterGuard) << row.tries;
        EXPECT_EQ(config.get("setIconBlockVersion", ""), row.versionAfter) << row.tries;
        EXPECT_EQ(crashEvents, row.crashEvents) << row.tries;
        if (!blocked) {
            gui::markTrayIconSet(config);
            EXPECT_EQ(config.get("setIconTryCount", 0), 0) << row.tries;
        }
    }
}

namespace {

struct WebAppsFixture {
    std::vector<std::string> opened;
    std::vector<std::string> connected;
    std::vector<int> installed;
    kvl::OpenWebAppsMenu menu{[this](const std::string& name) {
                                  for (const std::string& c : connected)
                                      if (c == name)
                                          return true;
                                  return false;
                              },
                              [this](int type) {
                                  for (int i : installed)
                                      if (i == type)
                                          return true;
                                  return false;
                              },
                              [this](const std::string& link) {
                                  opened.push_back(link);
                                  return 0;
                              }};

    std::vector<std::string> labels() {
        gui::MenuItems items;
        menu.fill(items);
        std::vector<std::string> out;
        for (const auto& entry : items.entries)
            out.push_back(entry.second.label);
        return out;
    }
};

json record(std::int64_t lastConnect, const std::string& host, const std::string& link) {
    json r = {{"lastConnect", lastConnect}, {"host", host}, {"version", "1.0"}};
    if (!link.empty())
        r["link"] = link;
    return r;
}

}  // namespace

TEST(WebAppsMenu, OffersRecentOrMoreRecentWebAppsThatAreNeitherInstalledNorConnected) {
    const std::string qlarkHost = "app.q-lark.tavrin.example";
    struct Row {
        const char* name;
        std::int64_t palvaneDaysAgo;  // -1: no record
        std::int64_t qlarkDaysAgo;
        std::vector<std::string> connected;
        std::vector<int> installed;
        std::vector<std::string> labels;
    };
    const std::vector<Row> rows = {
        {"palvane 10 days, q-lark 40", 10, 40, {}, {}, {"Open palvane.example"}},
        {"40 and 50 days", 40, 50, {}, {}, {"Open palvane.example"}},
        {"50 and 40 days", 50, 40, {}, {}, {"Open " + qlarkHost}},
        {"both within 30 days", 3, 5, {}, {}, {"Open palvane.example", "Open " + qlarkHost}},
        {"palvane connected now", 10, 40, {"palvane"}, {}, {}},
        {"palvane installed", 10, 40, {}, {0}, {}},
        {"q-lark only, long ago", -1, 100, {}, {}, {"Open " + qlarkHost}},
        {"no records", -1, -1, {}, {}, {}},
    };
    for (const Row& row : rows) {
        json apps = json::object();
        if (row.palvaneDaysAgo >= 0)
            apps["palvane"] = record(now() - row.palvaneDaysAgo * kDay, "palvane.example",
                                     "https://palvane.example/app");
        if (row.qlarkDaysAgo >= 0)
            apps["q-lark"] = record(now() - row.qlarkDaysAgo * kDay, "q-lark.example",
                                    "https://q-lark.example/web");
        cfg::liveConfig().set("authorizedApps", apps);
        WebAppsFixture f;
        f.connected = row.connected;
        f.installed = row.installed;
        EXPECT_EQ(f.labels(), row.labels) << row.name;
    }

    // The same second: Palvane only.
    const std::int64_t when = now() - 45 * kDay;
    cfg::liveConfig().set("authorizedApps",
                          {{"palvane", record(when, "palvane.example", "https://p.example")},
                           {"q-lark", record(when, "q-lark.example", "https://q.example")}});
    WebAppsFixture tie;
    EXPECT_EQ(tie.labels(), (std::vector<std::string>{"Open palvane.example"}));
}

TEST(WebAppsMenu, ClicksOpenTheLinkOfTheChosenEntry) {
    cfg::liveConfig().set(
        "authorizedApps",
        {{"palvane", record(now() - 2 * kDay, "palvane.example", "https://palvane.example/app")},
         {"q-lark", record(now() - 3 * kDay, "q-lark.example", "https://q-lark.example/web")}});
    WebAppsFixture f;
    gui::MenuItems items;
    items.nextId = 7;
    f.menu.fill(items);
    ASSERT_EQ(items.entries.size(), 2u);
    f.menu.onClick(8);
    f.menu.onClick(7);
    f.menu.onClick(9);  // not an entry of the last fill
    EXPECT_EQ(f.opened, (std::vector<std::string>{"https://q-lark.example/web",
                                                  "https://palvane.example/app"}));

    // A record without "link" is offered; choosing it opens nothing. A link that is not http or
    // https is not opened either.
    cfg::liveConfig().set(
        "authorizedApps",
        {{"palvane", record(now() - 2 * kDay, "palvane.example", "")},
         {"q-lark", record(now() - 3 * kDay, "q-lark.example", "file:///etc/passwd")}});
    WebAppsFixture g;
    EXPECT_EQ(g.labels().size(), 2u);
    g.menu.onClick(1);
    g.menu.onClick(2);
    EXPECT_TRUE(g.opened.empty());
}

TEST(WebAppsMenu, MissingOrMistypedSettings) {
    // No setting at all: no entries, and the setting is stored as {}.
    cfg::liveConfig().set("authorizedApps", nullptr);
    WebAppsFixture f;
    EXPECT_TRUE(f.labels().empty());
    EXPECT_EQ(cfg::liveConfig().get("authorizedApps", json()), json::object());

    // A setting or record that is not an object counts as missing.
    cfg::liveConfig().set("authorizedApps", json::array({1, 2}));
    EXPECT_TRUE(f.labels().empty());
    cfg::liveConfig().set("authorizedApps", {{"palvane", "text"}});
    EXPECT_TRUE(f.labels().empty());

    // A member of the wrong type raises the JSON library's type error (the registry catches it).
    cfg::liveConfig().set("authorizedApps", {{"palvane", {{"lastConnect", "yesterday"}}}});
    EXPECT_THROW(f.labels(), json::type_error);
    cfg::liveConfig().set("authorizedApps", {{"palvane", {{"lastConnect", now()}, {"host", 42}}}});
    EXPECT_THROW(f.labels(), json::type_error);

    gui::MenuRegistry registry;
    registry.setOwner(
        "WebAppsHelper", [&f](std::uint64_t id) { f.menu.onClick(id); },
        [&f](gui::MenuItems& items) { f.menu.fill(items); });
    EXPECT_TRUE(registry.collect().entries.empty());
}
