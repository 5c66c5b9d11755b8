#include "net/connection_limits.h"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace stock {

namespace {

// With the table full, a request still incomplete after this long is closed to make room, after
// the idle connections: a client's request head arrives in one piece.
constexpr auto kSlowRequest = std::chrono::seconds(1);

} // namespace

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
        // The address's own idle connections make room, those idle longest first (a site
        // behind one NAT opens new connections while its old ones sit idle), a batch at a
        // time; refused only when every one of its connections is busy with a request.
        for (Slot* victim : oldestIdleLocked(std::max(1, perAddress_ / 128), &key))
            doomLocked(*victim, a);
        if (a.close.empty()) {
            a.refusal = "conexões demais deste endereço";
            return a;
        }
    }
    if (count_ >= total_) {
        // The idle that have waited longest make room, a batch at a time, so that a flood of
        // new connections does not search the table once for each.
        for (Slot* victim : oldestIdleLocked(std::max(1, total_ / 128)))
            doomLocked(*victim, a);
        if (a.close.empty()) {
            if (Slot* victim = oldestLocked(Place::Reading, Clock::now() - kSlowRequest))
                doomLocked(*victim, a);
        }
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

// Up to count idle connections (of the address, when one is given), those idle longest.
std::vector<ConnectionTable::Slot*> ConnectionTable::oldestIdleLocked(int count, const std::string* of)
{
    std::vector<std::pair<Clock::rep, Slot*>> idle;
    for (Slot* s = first_; s; s = s->next)
        if (s->place.load(std::memory_order_acquire) == Place::Idle && !s->doomed && (!of || s->key == *of))
            idle.emplace_back(s->since.load(std::memory_order_relaxed), s);
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(count), idle.size());
    std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(n), idle.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Slot*> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(idle[i].second);
    return out;
}

// The connection that has been at place longest, since no later than before.
ConnectionTable::Slot* ConnectionTable::oldestLocked(Place place, Clock::time_point before)
{
    Slot* found = nullptr;
    Clock::rep oldest = before.time_since_epoch().count();
    for (Slot* s = first_; s; s = s->next) {
        if (s->place.load(std::memory_order_acquire) != place || s->doomed)
            continue;
        const Clock::rep since = s->since.load(std::memory_order_relaxed);
        if (since <= oldest) {
            oldest = since;
            found = s;
        }
    }
    return found;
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
