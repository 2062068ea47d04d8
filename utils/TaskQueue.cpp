#include "utils/TaskQueue.h"

#include <exception>
#include <system_error>
#include <utility>

#include "ext/Clock.h"
#include "logging/Log.h"

namespace kvl {

TaskQueue::TaskQueue(std::uint64_t maxRunning) : maxRunning(maxRunning) {}

TaskQueue::~TaskQueue() {
    stopping = true;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (runningThreads.empty())
                break;
        }
        sleepMs(10);
    }
    pendingTasks.clear();
}

void TaskQueue::push(Task task) {
    std::lock_guard<std::mutex> lock(mutex);
    pendingTasks.push_back(std::move(task));
    startWaitingTasks();
}

void TaskQueue::startWaitingTasks() {
    while (!pendingTasks.empty() && runningThreads.size() < maxRunning && !stopping) {
        auto self = runningThreads.emplace(runningThreads.end());
        self->task = std::move(pendingTasks.front());
        pendingTasks.pop_front();
        try {
            self->thread = std::thread(&TaskQueue::runTask, this, self);
        } catch (...) {
            // Nothing started: the task goes back to the front, and no entry remains for the
            // destructor to wait for.
            pendingTasks.push_front(std::move(self->task));
            runningThreads.erase(self);
            throw;
        }
    }
}

void TaskQueue::runTask(std::list<Running>::iterator self) {
    // The entry's task was stored before this thread started; the starting thread writes only
    // the entry's thread member meanwhile.
    Task task = std::move(self->task);
    try {
        task(stopping);
    } catch (const std::exception& e) {
        KLOG_ERROR("task exception: {}", e.what());
    } catch (...) {
        KLOG_ERROR("task unknown exception");
    }
    // The task and what it holds go before the entry does, so nothing of the owner's is touched
    // once the destructor may have returned.
    task = nullptr;

    std::lock_guard<std::mutex> lock(mutex);
    self->thread.detach();
    runningThreads.erase(self);
    try {
        startWaitingTasks();
    } catch (const std::system_error& e) {
        KLOG_ERROR("task queue could not start a waiting task: {}", e.what());
    }
}

}  // namespace kvl
