#pragma once

// The queue of GUI actions: any thread appends, the GUI thread takes them out in order and runs
// them. Posting holds the mutex only for the time of one append.

#include <deque>
#include <functional>
#include <mutex>

namespace gui {

class ActionQueue {
  public:
    using Action = std::function<void()>;

    ActionQueue() = default;
    ActionQueue(const ActionQueue&) = delete;
    ActionQueue& operator=(const ActionQueue&) = delete;
    // Actions still queued are destroyed unrun.
    ~ActionQueue() = default;

    // Appends a copy of the action.
    void push(const Action& action);
    // Takes actions from the front until one is not empty (empty ones are dropped on the way) and
    // moves it into out; false when the queue ran empty without one.
    bool tryPop(Action& out);

  private:
    std::mutex mutex;
    std::deque<Action> actions;
};

}  // namespace gui
