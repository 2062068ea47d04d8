#pragma once

// Pauses the media players of the user's session when a call becomes active and resumes them
// when it ends. The work runs on a task queue with one running task, so slow players never hold
// up the headset integration. Players whose title names the maker's q-lark client are left alone.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "ext/Clock.h"
#include "utils/TaskQueue.h"

namespace cfg {
class LiveConfig;
}

namespace hi {

// Whether media control works now: the session bus opens. Checked at each call.
bool isGsmtcSupported();

class MediaControlHelper {
  public:
    // The settings whose "resumeMediaPeriodSeconds" (default 300, written when missing) limits
    // how long after a pause a player is resumed; a pause looks again after rePauseDelayMs.
    explicit MediaControlHelper(cfg::LiveConfig& config, std::int64_t rePauseDelayMs = 1000);
    ~MediaControlHelper();
    MediaControlHelper(const MediaControlHelper&) = delete;
    MediaControlHelper& operator=(const MediaControlHelper&) = delete;

    // The process's helper, on the main settings, made on first use.
    static MediaControlHelper& instance();

    // Queues a pause (play false: at once, and again after a second) or a resume.
    void queue(bool play);
    // One queued task, run on the queue's thread.
    void runTask(bool play, const std::atomic<bool>& stopping);
    // One pass over the players. keepEarlier: a pause adds to the players paused before (the
    // second pass of a pause) instead of replacing them.
    void pauseOrResume(bool play, bool keepEarlier = false);
    bool hasActiveMedia();

    // The players a resume would play, in the order they were paused. For the task thread (and
    // for tests while no task runs).
    const std::vector<std::string>& lastPlayingSessionNames() const { return lastPlaying_; }

  private:
    cfg::LiveConfig& config_;
    const std::int64_t rePauseDelayMs_;
    // The players paused last (their bus names); empty when there is nothing to resume.
    std::vector<std::string> lastPlaying_;
    kvl::TimePoint pauseTime_ = 0;
    // Last, so that it is destroyed (its running task finished) first.
    kvl::TaskQueue tasks_{1};
};

// The device layer's entry: does nothing unless pausing media on calls is on and media control
// works; else queues the request on the process's helper. False when nothing was queued.
bool pauseMedia(bool play, bool pauseMediaOnCall);

}  // namespace hi
