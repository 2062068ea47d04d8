#include "gui/ActionQueue.h"

#include <utility>

namespace gui {

void ActionQueue::push(const Action& action) {
    std::lock_guard<std::mutex> lock(mutex);
    actions.push_back(action);
}

bool ActionQueue::tryPop(Action& out) {
    std::lock_guard<std::mutex> lock(mutex);
    while (!actions.empty()) {
        Action front = std::move(actions.front());
        actions.pop_front();
        if (front) {
            out = std::move(front);
            return true;
        }
    }
    return false;
}

}  // namespace gui
