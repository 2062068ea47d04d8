// The connection request of the per-session instance as a process: the program's dispatcher and
// instance run as a test user on a private Xvfb with openbox; Node `ws` clients of unknown origins
// are refused at "authorize" while the dialog asks. The keys go to the dialog through the X test
// extension: Alt+A is its Allow button, Return its default (Block).

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/tray/DesktopInstance.h"
#include "gui/tray/TrayDesktop.h"
#include "support/Folders.h"

using json = nlohmann::json;
using kvlt::Process;

namespace {

class ConsentInstance : public kvlt::DesktopInstance {
  protected:
    ConsentInstance() : DesktopInstance("kvlt_consent_1", {{"whitelist", json::object()}}) {}

    // Two authorizations: the second once the flag file exists.
    Process& client(const std::string& name, const std::string& origin) {
        const json steps = json::array(
            {{{"send", kvlt::authorizeRequest("a1", kvlt::desktopAppAuthorization()).dump()}},
             {{"waitMessages", 1}},
             {{"waitFile", dir_.file("flags/" + name)}},
             {{"send", kvlt::authorizeRequest("a2", kvlt::desktopAppAuthorization()).dump()}},
             {{"waitMessages", 2}},
             {{"close", 1000}}});
        return startClient(name, origin, steps);
    }
    void release(const std::string& name) { kvlt::writeText(dir_.file("flags/" + name), "go"); }
    // The "whitelist" member of the origin as stored, null when missing.
    json stored(const std::string& origin) const {
        const json settings = storedSettings();
        if (!settings.is_object() || !settings.contains("whitelist") ||
            !settings["whitelist"].contains(origin))
            return nullptr;
        return settings["whitelist"][origin];
    }
    static std::size_t count(const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos;
             at = text.find(part, at + 1))
            ++n;
        return n;
    }
    static bool dialogShown() {
        return kvlt::eventually([] { return kvlt::windowShown("Tavrin"); }, 20000);
    }
    static void key(const std::string& keys) {
        kvlt::commandOutput(kvlt::withDeadline(
            "xdotool search --onlyvisible --name '^Tavrin$' windowactivate --sync"));
        kvlt::run({"xdotool", "key", keys});
    }
};

// How long ago (ms) the instance logged the first line holding text, by the line's local time of
// day; -1 when there is none.
long long msSinceLogged(const std::string& output, const std::string& text) {
    const std::size_t at = output.find(text);
    if (at == std::string::npos)
        return -1;
    const std::size_t lineStart =
        output.rfind('\n', at) == std::string::npos ? 0 : output.rfind('\n', at) + 1;
    int h = 0, m = 0;
    double sec = 0;
    if (std::sscanf(output.c_str() + lineStart, "%*d/%*d/%*d %d:%d:%lf", &h, &m, &sec) != 3)
        return -1;
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&t, &local);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
        1000000;
    const double nowSec =
        local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + micros / 1e6;
    return static_cast<long long>((nowSec - (h * 3600.0 + m * 60.0 + sec)) * 1000);
}

std::string reasonOf(const json& reply) {
    return reply.is_object() ? reply["msgdata"].value("reason", "") : "";
}

}  // namespace

TEST_F(ConsentInstance, TheUsersAnswerAdmitsOrRefusesAndAClosedRequestAsksAgain) {
    kvlt::XvfbServer server("1024x768x24");
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    kvlt::ScopedEnv display("DISPLAY", server.display());
    auto openbox = kvlt::startOpenbox();
    Process& instance = startInstance();
    ASSERT_TRUE(kvlt::eventually([&] { return instance.outputContains("Tray-Icon init"); }))
        << instance.output();

    // Allow: refused at the first "authorize", admitted at the second; Alt+A at once does nothing.
    Process& allowed = client("allowed", "https://allowed.example");
    ASSERT_TRUE(dialogShown()) << instance.output();
    key("alt+a");
    // Only a key that came within the half second proves anything (a slow machine may see the
    // dialog late).
    const long long keyAfterMs = msSinceLogged(
        instance.output(), "asking the user whether origin 'https://allowed.example' may connect");
    const std::string shot = dir_.file("request.png");
    kvlt::run({"import", "-window", "root", shot});
    ::usleep(1000000);
    if (keyAfterMs >= 0 && keyAfterMs < 400) {
        EXPECT_FALSE(
            instance.outputContains("origin 'https://allowed.example' allowed by the user"))
            << "a key within 0.5 s does nothing (" << keyAfterMs << " ms)";
        EXPECT_TRUE(kvlt::windowShown("Tavrin"));
    } else {
        std::fprintf(stderr, "the dialog was found %lld ms after it was asked for\n", keyAfterMs);
    }
    if (kvlt::windowShown("Tavrin"))
        key("alt+a");
    EXPECT_TRUE(kvlt::eventually(
        [&] {
            return instance.outputContains("origin 'https://allowed.example' allowed by the user");
        },
        10000))
        << instance.output();
    EXPECT_TRUE(
        kvlt::eventually([&] { return stored("https://allowed.example") == json(true); }, 10000))
        << kvlt::readText(settingsFile());
    release("allowed");
    EXPECT_EQ(allowed.wait(), 0) << allowed.output();
    const std::vector<json> replies = kvlt::receivedMessages(allowed);
    ASSERT_EQ(replies.size(), 2u) << allowed.output();
    EXPECT_EQ(reasonOf(replies[0]), "notallowed");
    EXPECT_EQ(reasonOf(replies[1]), "") << replies[1].dump();
    EXPECT_GT(std::filesystem::file_size(shot), 0u) << "the screenshot of the request";
    EXPECT_TRUE(instance.outputContains(
        "asking the user whether origin 'https://allowed.example' may connect"));

    // Return: the default button blocks.
    Process& blocked = client("blocked", "https://blocked.example");
    ASSERT_TRUE(dialogShown()) << instance.output();
    ::usleep(800000);
    key("Return");
    EXPECT_TRUE(
        kvlt::eventually([&] { return stored("https://blocked.example") == json(false); }, 10000))
        << instance.output();
    release("blocked");
    EXPECT_EQ(blocked.wait(), 0) << blocked.output();
    const std::vector<json> refused = kvlt::receivedMessages(blocked);
    ASSERT_EQ(refused.size(), 2u) << blocked.output();
    EXPECT_EQ(reasonOf(refused[0]), "notallowed");
    EXPECT_EQ(reasonOf(refused[1]), "blocked");

    // The close box stores nothing, and the origin is asked again at its next connection.
    Process& closed = client("closed", "https://closed.example");
    ASSERT_TRUE(dialogShown()) << instance.output();
    kvlt::run({"wmctrl", "-c", "Tavrin"});
    EXPECT_TRUE(kvlt::eventually(
        [&] {
            return instance.outputContains(
                "the connection request for origin 'https://closed.example' was dismissed");
        },
        10000))
        << instance.output();
    release("closed");
    EXPECT_EQ(closed.wait(), 0);
    ::usleep(1100000);
    EXPECT_EQ(stored("https://closed.example"), json(nullptr));
    Process& again = client("closed_again", "https://closed.example");
    EXPECT_TRUE(kvlt::eventually(
        [&] {
            return count(instance.output(),
                         "asking the user whether origin 'https://closed.example' may connect") ==
                   2;
        },
        10000))
        << instance.output();
    ASSERT_TRUE(dialogShown());
    kvlt::run({"wmctrl", "-c", "Tavrin"});
    release("closed_again");
    EXPECT_EQ(again.wait(), 0);

    // Two pending origins: only the second is named and stored; the first is asked later.
    Process& first = client("first", "https://first.example");
    ASSERT_TRUE(kvlt::eventually(
        [&] {
            return instance.outputContains(
                "asking the user whether origin 'https://first.example' may connect");
        },
        10000));
    Process& second = client("second", "https://second.example");
    EXPECT_TRUE(kvlt::eventually(
        [&] {
            return instance.outputContains(
                "the connection request for 'https://first.example' was "
                "replaced by one for 'https://second.example'");
        },
        10000))
        << instance.output();
    ::usleep(800000);
    key("alt+a");
    EXPECT_TRUE(
        kvlt::eventually([&] { return stored("https://second.example") == json(true); }, 10000))
        << instance.output();
    EXPECT_EQ(stored("https://first.example"), json(nullptr));
    release("first");
    release("second");
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);
    ::usleep(1100000);
    Process& later = client("first_later", "https://first.example");
    EXPECT_TRUE(kvlt::eventually(
        [&] {
            return count(instance.output(),
                         "asking the user whether origin 'https://first.example' may connect") == 2;
        },
        10000))
        << instance.output();
    release("first_later");
    EXPECT_EQ(later.wait(), 0);
}
