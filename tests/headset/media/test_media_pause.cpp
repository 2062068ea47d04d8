#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/LiveConfigImpl.h"
#include "integrations/headset/MediaControlHelper.h"
#include "logging/Logger.h"
#include "support/Command.h"
#include "support/Folders.h"
#include "support/LogCapture.h"
#include "support/PeerProcess.h"
#include "support/Poll.h"

namespace {

using kvlt::Peer;
using kvlt::QuietOutput;

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// One second of silence as 8 kHz 16-bit mono WAV.
void writeWav(const std::string& path) {
    const std::uint32_t samples = 8000, bytes = samples * 2;
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out << "RIFF";
    u32(36 + bytes);
    out << "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(8000);
    u32(16000);
    u16(2);
    u16(16);
    out << "data";
    u32(bytes);
    out << std::string(bytes, '\0');
}

// A private session bus for the test process and its children, mpv players on it and the
// settings the helper reads.
struct MediaFixture : ::testing::Test {
    kvlt::PlatformDir dir;
    std::unique_ptr<Peer> bus;
    std::unique_ptr<kvlt::ScopedEnv> address;
    std::vector<std::unique_ptr<Peer>> players;
    std::unique_ptr<cfg::LiveConfigImpl> config;

    void SetUp() override {
        kvl::setLogLevel(kvl::severityLevel::debug);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        bus = std::make_unique<Peer>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"},
            QuietOutput(fds[1]).actions());
        ::close(fds[1]);
        std::string line;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            line.push_back(c);
        ::close(fds[0]);
        ASSERT_FALSE(line.empty()) << "dbus-daemon gave no address";
        address = std::make_unique<kvlt::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", line);
        writeWav(dir / "tone.wav");
        config = std::make_unique<cfg::LiveConfigImpl>(dir / "kvlsettings.json");
    }
    void TearDown() override {
        players.clear();
        kvl::setLogLevel(kvl::severityLevel::info);
    }

    // Starts mpv playing the looping tone under the title; waits until its player is Playing.
    // The playerctl name of the player.
    std::string startPlayer(const std::string& title) {
        const std::string before = kvlt::commandOutput("playerctl -l 2>/dev/null");
        players.push_back(std::make_unique<Peer>(
            std::vector<std::string>{"mpv", "--no-video", "--ao=null", "--loop-file=inf",
                                     "--no-terminal", "--no-config",
                                     "--script=/etc/mpv/scripts/mpris.so",
                                     "--force-media-title=" + title, dir / "tone.wav"},
            QuietOutput().actions()));
        std::string name;
        kvlt::eventually(
            [&] {
                std::istringstream in(kvlt::commandOutput("playerctl -l 2>/dev/null"));
                for (std::string line; std::getline(in, line);)
                    if (before.find(line) == std::string::npos && status(line) == "Playing")
                        name = line;
                return !name.empty();
            },
            20000);
        return name;
    }
    static std::string status(const std::string& player) {
        return trimmed(kvlt::commandOutput("playerctl -p " + player + " status 2>/dev/null"));
    }
};

int countLines(const kvlt::CoutCapture& capture, const std::string& text) {
    int n = 0;
    for (const std::string& line : capture.lines())
        n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

TEST_F(MediaFixture, PauseRepausesAfterTheDelayAndResumesWithinThePeriod) {
    const std::string mpv = startPlayer("Morning Radio");
    ASSERT_FALSE(mpv.empty());
    EXPECT_TRUE(hi::isGsmtcSupported());
    // A second in the program; longer here, so that a loaded machine still restarts the music
    // before the second look.
    hi::MediaControlHelper helper(*config, 4000);
    std::atomic<bool> stopping{false};
    kvlt::CoutCapture capture;
    std::thread task([&] { helper.runTask(false, stopping); });
    // The user (or a ringtone) restarts the music before the second look: it is paused once more.
    EXPECT_TRUE(kvlt::eventually([&] { return status(mpv) == "Paused"; }, 5000));
    kvlt::commandOutput("playerctl -p " + mpv + " play");
    task.join();
    EXPECT_EQ(status(mpv), "Paused");
    EXPECT_EQ(helper.lastPlayingSessionNames(),
              std::vector<std::string>{"org.mpris.MediaPlayer2." + mpv});
    EXPECT_EQ(countLines(capture, "rePause after delay..."), 1) << capture.text();
    // A missing period was read as 300 and written into the settings.
    EXPECT_EQ(config->get("resumeMediaPeriodSeconds", nullptr), 300);

    helper.runTask(true, stopping);
    EXPECT_TRUE(kvlt::eventually([&] { return status(mpv) == "Playing"; }, 5000));
    EXPECT_TRUE(helper.lastPlayingSessionNames().empty());
    // Counted from the second pause, which renewed the pause time.
    EXPECT_EQ(countLines(capture, "Try to resume playback for org.mpris.MediaPlayer2." + mpv +
                                      " | Morning Radio  after 0 seconds, result: true"),
              1)
        << capture.text();
    // Nothing remembered: the next resume does nothing.
    helper.pauseOrResume(true);
    EXPECT_EQ(countLines(capture, "needToPause: false; needToPlay: false"), 1) << capture.text();
}

TEST_F(MediaFixture, QueuedRequestsRunInOrderAndTheQueueStopsTheWait) {
    const std::string mpv = startPlayer("Evening Radio");
    ASSERT_FALSE(mpv.empty());
    {
        // The paused state lasts the whole delay, long enough to be seen on a loaded machine.
        hi::MediaControlHelper helper(*config, 4000);
        // The resume waits for the pause task, second pass included.
        helper.queue(false);
        helper.queue(true);
        EXPECT_TRUE(kvlt::eventually([&] { return status(mpv) == "Paused"; }, 5000));
        EXPECT_TRUE(kvlt::eventually([&] { return status(mpv) == "Playing"; }, 10000));
        helper.queue(false);
        EXPECT_TRUE(kvlt::eventually([&] { return status(mpv) == "Paused"; }, 5000));
        // Destroyed during the second's wait: the task ends at once, after its second pass.
    }
    EXPECT_EQ(status(mpv), "Paused");
}

TEST_F(MediaFixture, QLarkIsNeverTouched) {
    const std::string qlark = startPlayer("q-lark meeting tone");
    ASSERT_FALSE(qlark.empty());
    hi::MediaControlHelper helper(*config);
    kvlt::CoutCapture capture;
    helper.pauseOrResume(false);
    EXPECT_EQ(status(qlark), "Playing");
    EXPECT_TRUE(helper.lastPlayingSessionNames().empty());
    EXPECT_EQ(countLines(capture, "Skipping play/pause for q-lark in org.mpris.MediaPlayer2." +
                                      qlark + " | q-lark meeting tone"),
              1)
        << capture.text();
}

TEST_F(MediaFixture, ACallLongerThanThePeriodResumesNothingAndForgets) {
    config->set("resumeMediaPeriodSeconds", 1);
    const std::string mpv = startPlayer("Podcast");
    ASSERT_FALSE(mpv.empty());
    hi::MediaControlHelper helper(*config);
    helper.pauseOrResume(false);
    EXPECT_TRUE(kvlt::eventually([&] { return status(mpv) == "Paused"; }, 5000));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    helper.pauseOrResume(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(status(mpv), "Paused");
    EXPECT_TRUE(helper.lastPlayingSessionNames().empty());
}

TEST_F(MediaFixture, EveryPausedPlayerIsResumed) {
    const std::string first = startPlayer("First");
    const std::string second = startPlayer("Second");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    hi::MediaControlHelper helper(*config);
    helper.pauseOrResume(false);
    EXPECT_TRUE(kvlt::eventually([&] { return status(first) == "Paused"; }, 5000));
    EXPECT_TRUE(kvlt::eventually([&] { return status(second) == "Paused"; }, 5000));
    EXPECT_EQ(helper.lastPlayingSessionNames().size(), 2u);
    helper.pauseOrResume(true);
    EXPECT_TRUE(kvlt::eventually([&] { return status(first) == "Playing"; }, 5000));
    EXPECT_TRUE(kvlt::eventually([&] { return status(second) == "Playing"; }, 5000));
}

TEST_F(MediaFixture, TheProxyPlayerIsLeftAlone) {
    const std::string mpv = startPlayer("Jazz");
    ASSERT_FALSE(mpv.empty());
    players.push_back(
        std::make_unique<Peer>(std::vector<std::string>{"playerctld"}, QuietOutput().actions()));
    ASSERT_TRUE(kvlt::eventually(
        [] {
            return kvlt::commandOutput("busctl --user list 2>/dev/null")
                           .find("org.mpris.MediaPlayer2.playerctld ") != std::string::npos &&
                   kvlt::commandOutput("playerctl -p playerctld status 2>/dev/null")
                           .find("Playing") != std::string::npos;
        },
        10000));
    hi::MediaControlHelper helper(*config);
    kvlt::CoutCapture capture;
    helper.pauseOrResume(false);
    EXPECT_TRUE(kvlt::eventually([&] { return status(mpv) == "Paused"; }, 5000));
    EXPECT_EQ(countLines(capture, "Try to pause playback in"), 1) << capture.text();
    EXPECT_EQ(countLines(capture, "playerctld"), 0) << capture.text();
    helper.pauseOrResume(true);
    EXPECT_TRUE(kvlt::eventually([&] { return status(mpv) == "Playing"; }, 5000));
    EXPECT_EQ(countLines(capture, "Try to resume playback for"), 1) << capture.text();
}

TEST_F(MediaFixture, AHungPlayerEndsThePassAfterTheTimeOut) {
    const std::string mpv = startPlayer("Stuck");
    ASSERT_FALSE(mpv.empty());
    const pid_t pid = players.back()->pid;
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    // The signal stops the player's threads one by one, as each is next scheduled: until the
    // last has stopped, its bus thread may still answer. The parent hears of the stop only then.
    int stopped = 0;
    ASSERT_EQ(::waitpid(pid, &stopped, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(stopped));
    hi::MediaControlHelper helper(*config);
    kvlt::CoutCapture capture;
    helper.pauseOrResume(false);  // returns once its call gives up
    ::kill(pid, SIGCONT);
    EXPECT_EQ(countLines(capture, "Unable to control media due to unexpected exception!"), 1)
        << capture.text();
    EXPECT_TRUE(helper.lastPlayingSessionNames().empty());
    // The next pass starts afresh.
    helper.pauseOrResume(false);
    EXPECT_TRUE(kvlt::eventually([&] { return status(mpv) == "Paused"; }, 5000));
}

TEST_F(MediaFixture, WithoutASessionBusNothingIsQueued) {
    kvlt::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus"));
    kvlt::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path);
    kvlt::CoutCapture capture;
    EXPECT_FALSE(hi::isGsmtcSupported());
    EXPECT_FALSE(hi::pauseMedia(false, true));
    EXPECT_NE(capture.text().find("GSMTC api is not supported"), std::string::npos)
        << capture.text();
    // A failing bus in a pass is one error line.
    hi::MediaControlHelper helper(*config);
    helper.pauseOrResume(false);
    EXPECT_EQ(countLines(capture, "Unable to control media due to unexpected exception!"), 1)
        << capture.text();
}

TEST_F(MediaFixture, SwitchedOffQueuesNothing) {
    EXPECT_FALSE(hi::pauseMedia(false, false));
}

}  // namespace
