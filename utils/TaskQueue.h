#pragma once

// Runs jobs that may take long (web requests, file conversions, database searches) away from the
// thread that receives them. Each task runs on a new thread of its own; at most maxRunning tasks
// run at once and the others wait in the order they came. Every task gets the queue's stop flag,
// which the destructor sets; the destructor then waits for the running tasks to end (as long as
// they take) and drops the tasks that never started.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "ext/Clock.h"

namespace kvl {

class TaskQueue {
  public:
    // A task reads the stop flag to end early when the queue's owner shuts down.
    using Task = std::function<void(const std::atomic<bool>& stopping)>;

    explicit TaskQueue(std::uint64_t maxRunning = 10);
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;
    ~TaskQueue();

    // Queues the task and starts it when a place is free; returns at once. An exception that
    // leaves a task is logged and ends only that task. When no thread can be created the call
    // throws std::system_error; the task then stays queued and starts once a running task ends.
    void push(Task task);

  private:
    // A started task: its thread, and the task until the thread takes it over.
    struct Running {
        std::thread thread;
        Task task;
    };

    void startWaitingTasks();  // under mutex
    void runTask(std::list<Running>::iterator self);

    const std::uint64_t maxRunning;
    std::mutex mutex;
    kvl::StopFlag stopping;  // ends the tasks' sleepUnlessStopped as it is set
    std::list<Running> runningThreads;
    std::deque<Task> pendingTasks;
};

}  // namespace kvl
