// Work the console does away from its event loop: password hashes (Argon2id takes tens of
// milliseconds of a core on purpose) and long downloads run on threads of their own, a fixed
// number of them, so that every other page is answered meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace stock::console {

class WorkQueue {
public:
    using Clock = std::chrono::steady_clock;

    // threads: how many pieces run at once; maxWaiting: pieces kept waiting for a thread or for
    // their time at most; niceness: added to the threads' scheduling niceness (work that may take
    // its time gives way to the pages on a busy machine).
    WorkQueue(std::size_t threads, std::size_t maxWaiting, int niceness = 0);
    // Pieces not started are dropped (with what they hold); running ones are waited for.
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // Runs work at `at` or later, on one of the queue's threads; a piece waiting for its time
    // holds no thread. False, and nothing kept, when maxWaiting pieces wait already.
    bool post(std::function<void()> work, Clock::time_point at = Clock::now());

private:
    struct Piece {
        Clock::time_point at;
        std::uint64_t order; // pieces of the same time in the order they came
        std::function<void()> work;
        bool operator>(const Piece& other) const
        {
            return at != other.at ? at > other.at : order > other.order;
        }
    };

    void run(int niceness);

    std::size_t maxWaiting_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::priority_queue<Piece, std::vector<Piece>, std::greater<Piece>> waiting_;
    std::uint64_t next_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace stock::console
