// How many connections a listener holds, and for how long: one policy for the collectors' API
// and the office console, each with limits of its own (ConnectionPolicy).
//   - at most perAddress connections per client address and total in all. When an address is
//     at its limit, its own connections that sit idle (no request yet, or between keep-alive
//     requests) are closed, the oldest first; when the table is full, any idle ones are, then
//     requests trickling for over a second; refused (503) only when every connection (of the
//     address, or in all) is busy with a real request;
//   - a request must arrive whole within requestDeadline of its first byte (the console, which
//     takes uploads, gives its bodies a time of their own);
//   - an open connection without a request is closed after idleTimeout.
// The listener checks admit() when a client connects and closes the connections it names, each
// on its own thread; the connection notes where it is (ConnectionTable::Slot::note) as it goes.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace stock {

// The defaults are the collectors' API's; the console sets its own.
struct ConnectionPolicy {
    // A whole site behind one NAT is one address: room for every collector and office PC there.
    int perAddress = 1024;
    // About 4 KiB of memory each at most, for the connection and its socket (less while idle).
    int total = 8192;
    std::chrono::milliseconds requestDeadline{5000};
    std::chrono::milliseconds idleTimeout{5000};
};

// A connection the table may close to make room: evict() runs on the connection's own thread
// and closes it unless it is busy with a request.
class Evictable {
public:
    virtual ~Evictable() = default;
    virtual void evict() = 0;
};

// Every open connection of one listener, counted per address and in all. A connection notes on
// its own, without a lock, whether it sits idle or is reading a request and since when; only
// admitting and leaving take the lock, and only a full table makes admit() look for the
// connections to close. Shared by the accepting thread and the connections' threads.
class ConnectionTable {
public:
    using Clock = std::chrono::steady_clock;
    enum class Place : int { None, Idle, Reading };

    struct Slot {
        explicit Slot(boost::asio::any_io_executor e) : executor(std::move(e)) {}
        std::weak_ptr<Evictable> connection;
        // Where evict() runs.
        boost::asio::any_io_executor executor;
        std::string key;
        std::atomic<Place> place{Place::Idle};
        std::atomic<Clock::rep> since{Clock::now().time_since_epoch().count()};
        // Chosen to make room (or the server stops): close at the next chance.
        std::atomic<bool> doomed{false};
        // In the table, and in its list; changed under the lock only.
        bool counted = true;
        bool linked = false;
        Slot* previous = nullptr;
        Slot* next = nullptr;

        // On the connection's own thread.
        void note(Place p)
        {
            since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
            place.store(p, std::memory_order_release);
        }
        bool isDoomed() const { return doomed.load(std::memory_order_relaxed); }
    };

    using Victims = std::vector<std::pair<std::weak_ptr<Evictable>, boost::asio::any_io_executor>>;

    struct Admission {
        const char* refusal = nullptr;
        // Connections to close to make room.
        Victims close;
    };

    void configure(int total, int perAddress);
    // Takes a place for a new connection of the address (PeerAddress::key()), making room when
    // the table is full.
    Admission admit(const std::string& key);
    // The new connection takes the place admit() kept for it; its slot names the connection.
    void enter(Slot& slot);
    void leave(Slot& slot);
    // A place admit() kept for a connection that did not come to be.
    void release(const std::string& key);
    // On stop: no more admissions; returns the connections with no request in progress.
    Victims stop();
    int count();

    // Each connection's evict() posted to its own thread.
    static void evict(const Victims& victims);

private:
    std::vector<Slot*> oldestIdleLocked(int count, const std::string* of = nullptr);
    Slot* oldestLocked(Place place, Clock::time_point before);
    void dropLocked(Slot& slot);
    void doomLocked(Slot& victim, Admission& a);

    std::mutex mutex_;
    int total_ = 4096;
    int perAddress_ = 1024;
    int count_ = 0;
    bool stopping_ = false;
    std::unordered_map<std::string, int> countOf_;
    // Every slot in the table, newest first.
    Slot* first_ = nullptr;
};

} // namespace stock
