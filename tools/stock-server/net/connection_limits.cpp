#include "net/connection_limits.h"

#include <boost/asio/post.hpp>

#include <sys/socket.h>

#include <algorithm>

namespace stock {

namespace {

// A request still incomplete this long after its first byte may be closed to make room, as an
// idle connection is: a client's request head arrives in one piece.
constexpr auto kSlowRequest = std::chrono::seconds(1);

} // namespace

void ConnectionTable::Slot::accepted(int fd)
{
    char first = 0;
    if (::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1)
        note(Place::Reading);
}

void ConnectionTable::configure(int total, int perAddress)
{
    total_ = total;
    perAddress_ = perAddress;
}

void ConnectionTable::doomLocked(Slot& victim, Admission& a)
{
    a.close.emplace_back(victim.connection, victim.executor);
    victim.doomed = true;
    dropLocked(victim);
}

ConnectionTable::Admission ConnectionTable::admit(const std::string& key)
{
    Admission a;
    std::lock_guard lock(mutex_);
    if (stopping_) {
        a.refusal = "servidor parando";
        return a;
    }
    if (const auto it = countOf_.find(key); it != countOf_.end() && it->second >= perAddress_) {
        // The address's own connections that hold their place for nothing make room, those
        // waiting longest first (a site behind one NAT opens new connections while its old ones
        // sit idle), a batch at a time; refused only when every one of its connections is busy
        // with a request.
        for (Slot* victim : longestWaitingLocked(std::max(1, perAddress_ / 128), &key))
            doomLocked(*victim, a);
        if (a.close.empty()) {
            a.refusal = "conexões demais deste endereço";
            return a;
        }
    }
    if (count_ >= total_) {
        // Those that have waited longest make room, a batch at a time, so that a flood of new
        // connections does not search the table once for each.
        for (Slot* victim : longestWaitingLocked(std::max(1, total_ / 128)))
            doomLocked(*victim, a);
        if (a.close.empty()) {
            a.refusal = "conexões demais no servidor";
            return a;
        }
    }
    ++count_;
    ++countOf_[key];
    return a;
}

void ConnectionTable::enter(Slot& slot)
{
    std::lock_guard lock(mutex_);
    slot.previous = nullptr;
    slot.next = first_;
    if (first_)
        first_->previous = &slot;
    first_ = &slot;
    slot.linked = true;
}

void ConnectionTable::leave(Slot& slot)
{
    std::lock_guard lock(mutex_);
    if (slot.counted)
        dropLocked(slot);
}

void ConnectionTable::release(const std::string& key)
{
    std::lock_guard lock(mutex_);
    --count_;
    if (--countOf_[key] <= 0)
        countOf_.erase(key);
}

ConnectionTable::Victims ConnectionTable::stop()
{
    std::lock_guard lock(mutex_);
    stopping_ = true;
    Victims out;
    for (Slot* s = first_; s; s = s->next) {
        s->doomed = true;
        if (s->place.load(std::memory_order_acquire) != Place::None)
            out.emplace_back(s->connection, s->executor);
    }
    return out;
}

int ConnectionTable::count()
{
    std::lock_guard lock(mutex_);
    return count_;
}

void ConnectionTable::evict(const Victims& victims)
{
    // The connection is locked (and let go) on its own thread: never ended on the caller's.
    for (const auto& [victim, executor] : victims)
        boost::asio::post(executor, [victim = victim] {
            if (auto c = victim.lock())
                c->evict();
        });
}

// Up to count connections (of the address, when one is given) that hold their place for nothing,
// those waiting longest first: idle ones (no request yet, between keep-alive requests, draining
// after the last answer) since they became idle, and requests still arriving kSlowRequest after
// their first byte since that byte. A connection just accepted, its request on its way, is idle
// for the shortest time: it goes only after every trickler that began before it.
std::vector<ConnectionTable::Slot*> ConnectionTable::longestWaitingLocked(int count, const std::string* of)
{
    const Clock::rep slow = (Clock::now() - kSlowRequest).time_since_epoch().count();
    // The count that waited longest so far, the one that waited least of them on top: one pass
    // over the table, without a copy of it.
    using Waiting = std::pair<Clock::rep, Slot*>;
    const auto later = [](const Waiting& a, const Waiting& b) { return a.first < b.first; };
    std::vector<Waiting> found;
    found.reserve(static_cast<std::size_t>(count));
    for (Slot* s = first_; s; s = s->next) {
        const Place place = s->place.load(std::memory_order_acquire);
        if (place != Place::Idle && place != Place::Reading)
            continue;
        const Clock::rep since = s->since.load(std::memory_order_relaxed);
        if ((place == Place::Reading && since > slow) || s->isDoomed() || (of && s->key != *of))
            continue;
        if (found.size() < static_cast<std::size_t>(count)) {
            found.emplace_back(since, s);
            std::push_heap(found.begin(), found.end(), later);
        } else if (since < found.front().first) {
            std::pop_heap(found.begin(), found.end(), later);
            found.back() = {since, s};
            std::push_heap(found.begin(), found.end(), later);
        }
    }
    std::sort_heap(found.begin(), found.end(), later);
    std::vector<Slot*> out;
    out.reserve(found.size());
    for (const Waiting& w : found)
        out.push_back(w.second);
    return out;
}

void ConnectionTable::dropLocked(Slot& slot)
{
    if (slot.linked) {
        (slot.previous ? slot.previous->next : first_) = slot.next;
        if (slot.next)
            slot.next->previous = slot.previous;
        slot.previous = slot.next = nullptr;
        slot.linked = false;
    }
    slot.counted = false;
    --count_;
    if (--countOf_[slot.key] <= 0)
        countOf_.erase(slot.key);
}

} // namespace stock
