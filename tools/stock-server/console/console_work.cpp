#include "console/console_work.h"

#include <sys/resource.h>
#include <unistd.h>

namespace stock::console {

WorkQueue::WorkQueue(std::size_t threads, std::size_t maxWaiting, int niceness) : maxWaiting_(maxWaiting)
{
    for (std::size_t i = 0; i < threads; ++i)
        threads_.emplace_back([this, niceness] { run(niceness); });
}

WorkQueue::~WorkQueue()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_)
        t.join();
}

bool WorkQueue::post(std::function<void()> work, Clock::time_point at)
{
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || waiting_.size() >= maxWaiting_)
            return false;
        waiting_.push({at, next_++, std::move(work)});
    }
    // Every thread looks again: the new piece may be due before the one a thread waits for.
    changed_.notify_all();
    return true;
}

void WorkQueue::run(int niceness)
{
    // Linux takes a thread's niceness per thread; where it cannot be raised the work runs as it is.
    if (niceness != 0)
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), ::getpriority(PRIO_PROCESS, 0) + niceness);
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_)
            return;
        if (waiting_.empty()) {
            changed_.wait(lock);
            continue;
        }
        const Clock::time_point at = waiting_.top().at;
        if (Clock::now() < at) {
            changed_.wait_until(lock, at);
            continue;
        }
        std::function<void()> work = std::move(const_cast<Piece&>(waiting_.top()).work);
        waiting_.pop();
        lock.unlock();
        try {
            work();
        } catch (...) {
            // A piece answers for its own faults; one that did not is not the others' end.
        }
        work = nullptr; // what it held goes before the lock is taken again
        lock.lock();
    }
}

} // namespace stock::console
