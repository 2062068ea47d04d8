#include "integrations/headset/MediaControlHelper.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "config/Config.h"
#include "config/LiveConfig.h"
#include "integrations/headset/linux/MprisPlayers.h"
#include "logging/Log.h"
#include "logging/Logger.h"

namespace hi {

namespace {

constexpr const char* kPeriodKey = "resumeMediaPeriodSeconds";
constexpr int kDefaultPeriodSeconds = 300;

const char* boolText(bool value) {
    return value ? "true" : "false";
}

}  // namespace

bool isGsmtcSupported() {
    if (MprisPlayers::sessionBusAvailable())
        return true;
    KLOG_DEBUG("GSMTC api is not supported");
    return false;
}

MediaControlHelper::MediaControlHelper(cfg::LiveConfig& config, std::int64_t rePauseDelayMs)
    : config_(config), rePauseDelayMs_(rePauseDelayMs) {
    kvl::stampNow(pauseTime_);
}

MediaControlHelper::~MediaControlHelper() = default;

MediaControlHelper& MediaControlHelper::instance() {
    static MediaControlHelper helper(cfg::liveConfig());
    return helper;
}

void MediaControlHelper::queue(bool play) {
    tasks_.push([this, play](const std::atomic<bool>& stopping) { runTask(play, stopping); });
}

void MediaControlHelper::runTask(bool play, const std::atomic<bool>& stopping) {
    kvl::LogScopeGuard scope("headset_media");
    pauseOrResume(play);
    if (play)
        return;
    kvl::sleepUnlessStopped(rePauseDelayMs_, stopping);
    KLOG_DEBUG("rePause after delay...");
    pauseOrResume(false, true);
}

bool MediaControlHelper::hasActiveMedia() {
    MprisPlayers players;
    for (const MediaPlayer& player : players.list())
        if (player.status == "Playing")
            return true;
    return false;
}

void MediaControlHelper::pauseOrResume(bool play, bool keepEarlier) {
    try {
        MprisPlayers bus;
        std::vector<MediaPlayer> players = bus.list();
        bool active = false;
        for (const MediaPlayer& player : players)
            active = active || player.status == "Playing";
        const std::string names = fmt::format("{}", fmt::join(lastPlaying_, ", "));
        const bool needToPause = !play && active;
        const bool needToPlay = play && !active && !lastPlaying_.empty();
        KLOG_DEBUG("play: {}; hasActiveMedia: {}, lastPlayingSessionName: {}", boolText(play),
                   boolText(active), names);
        KLOG_DEBUG("needToPause: {}; needToPlay: {}", boolText(needToPause), boolText(needToPlay));
        if (!needToPause && !needToPlay)
            return;
        const int periodSeconds = cfg::getFrom<int>(config_, kPeriodKey, kDefaultPeriodSeconds);
        std::vector<std::string> paused;
        for (const MediaPlayer& player : players) {
            if (player.title.find("q-lark") != std::string::npos) {
                KLOG_DEBUG("Skipping play/pause for q-lark in {} | {}", player.appId, player.title);
                continue;
            }
            if (play) {
                const auto remembered =
                    std::find(lastPlaying_.begin(), lastPlaying_.end(), player.appId);
                if (remembered == lastPlaying_.end())
                    continue;
                const std::int64_t sincePause = kvl::elapsedMs(pauseTime_);
                if (sincePause < static_cast<std::int64_t>(periodSeconds) * 1000) {
                    const bool result = bus.play(player.appId);
                    KLOG_DEBUG("Try to resume playback for {} | {}  after {} seconds, result: {}",
                               player.appId, player.title, sincePause / 1000, boolText(result));
                }
                lastPlaying_.erase(remembered);
            } else if (player.status == "Playing") {
                // Remembered before the request, so that a refusing player is resumed too.
                paused.push_back(player.appId);
                if (!keepEarlier)
                    lastPlaying_ = paused;
                else if (std::find(lastPlaying_.begin(), lastPlaying_.end(), player.appId) ==
                         lastPlaying_.end())
                    lastPlaying_.push_back(player.appId);
                const bool result = bus.pause(player.appId);
                if (result)
                    kvl::stampNow(pauseTime_);
                KLOG_DEBUG("Try to pause playback in {} | {}, result: {}", player.appId,
                           player.title, boolText(result));
            }
        }
    } catch (const std::exception& error) {
        KLOG_DEBUG("media control failed: {}", error.what());
        KLOG_ERROR("Unable to control media due to unexpected exception!");
    } catch (...) {
        KLOG_ERROR("Unable to control media due to unexpected exception!");
    }
}

bool pauseMedia(bool play, bool pauseMediaOnCall) {
    if (!pauseMediaOnCall || !isGsmtcSupported())
        return false;
    MediaControlHelper::instance().queue(play);
    return true;
}

}  // namespace hi
