/*
 * Hashes and checks passwords, keeps the sessions in memory, slows down repeated wrong logins and
 * tells whether a request comes from the console's own pages. Sessions and LoginThrottle each
 * guard their map with their own mutex; helpers such as dropExpiredLocked, waitFor and note take
 * no lock and need the caller to hold it. The caller passes the time in, so both follow whatever
 * clock it uses. For the throttle, wait is asked before a password is checked, and failed or
 * succeeded reports the result.
 */
#include "console/console_auth.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace stock::console {

namespace {

void initSodium()
{
    // The static is set once, even with several threads arriving together; a failed start is
    // remembered and throws on each later call.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw std::runtime_error("libsodium não pôde ser iniciada");
}

} // namespace

// The result carries its own random salt and cost settings, so hashing one password twice gives
// different strings; compare through verifyPassword, not with ==.
std::string hashPassword(std::string_view password)
{
    initSodium();
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13)
        != 0)
        throw std::runtime_error("memória insuficiente para calcular o hash da senha");
    return out;
}

bool verifyPassword(const std::string& hash, std::string_view password)
{
    initSodium();
    // A hash that could not fit in STRBYTES with its closing NUL, or of another algorithm, is
    // refused before any costly work.
    if (hash.size() >= crypto_pwhash_STRBYTES || hash.rfind("$argon2id$", 0) != 0)
        return false;
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

// 32 random bytes become 64 hex digits; the extra char in the buffer is for the closing NUL.
std::string randomToken()
{
    initSodium();
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    char hex[sizeof bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    sodium_memzero(bytes, sizeof bytes);
    return hex;
}

// Compares in constant time, so the time taken does not tell how many characters matched. Two
// empty tokens do not count as equal.
bool sameToken(std::string_view a, std::string_view b)
{
    if (a.size() != b.size() || a.empty())
        return false;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool validUserName(std::string_view name)
{
    if (name.empty() || name.size() > 64)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_'
               || c == '-' || c == '@';
    });
}

std::string Sessions::start(const std::string& user, const std::string& passwordHash, Clock::time_point now)
{
    std::string id = randomToken();
    std::lock_guard lock(mutex_);
    // Expired sessions go first, so that they neither count towards max_ nor cost a live session
    // its place.
    dropExpiredLocked(now);
    // Full: the session of the same kind unused longest gives way. Login forms asked for by
    // anyone never push out a logged-in user's session.
    const bool loggedIn = !user.empty();
    for (;;) {
        std::size_t count = 0;
        auto oldest = sessions_.end();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
            // Skips sessions of the other kind. max_ thus bounds logged-in and anonymous sessions
            // separately, and the map can hold twice max_.
            if (it->second.user.empty() == loggedIn)
                continue;
            ++count;
            if (oldest == sessions_.end() || it->second.lastUse < oldest->second.lastUse)
                oldest = it;
        }
        if (count < max_ || oldest == sessions_.end())
            break;
        sessions_.erase(oldest);
    }
    sessions_[id] = {user, passwordHash, randomToken(), now};
    return id;
}

// Returns a copy, usable after the lock is released; changing it does not change the stored
// session. Each successful call restarts the idle time.
std::optional<Session> Sessions::use(const std::string& id, Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end())
        return std::nullopt;
    if (now - it->second.lastUse >= idle_) {
        sessions_.erase(it);
        return std::nullopt;
    }
    it->second.lastUse = now;
    return it->second;
}

void Sessions::end(const std::string& id)
{
    std::lock_guard lock(mutex_);
    sessions_.erase(id);
}

std::size_t Sessions::size()
{
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

void Sessions::dropExpiredLocked(Clock::time_point now)
{
    for (auto it = sessions_.begin(); it != sessions_.end();)
        it = now - it->second.lastUse >= idle_ ? sessions_.erase(it) : std::next(it);
}

std::chrono::seconds LoginThrottle::waitFor(const std::string& key, Clock::time_point now)
{
    const auto it = failures_.find(key);
    if (it == failures_.end())
        return std::chrono::seconds(0);
    if (now - it->second.last >= kForget) {
        failures_.erase(it);
        return std::chrono::seconds(0);
    }
    const int over = it->second.count - kFreeFailures;
    if (over <= 0)
        return std::chrono::seconds(0);
    // The first failure over the free ones costs 1 s, the second 2 s, the sixth 32 s, capped at
    // kMaxWait. From the seventh kMaxWait applies directly, which also keeps the shift small.
    const std::chrono::seconds delay = over > 6 ? kMaxWait : std::min(kMaxWait, std::chrono::seconds(1 << (over - 1)));
    const auto until = it->second.last + delay;
    if (now >= until)
        return std::chrono::seconds(0);
    // Rounded up: 0.4 s left gives 1, since 0 would mean no wait.
    return std::chrono::ceil<std::chrono::seconds>(until - now);
}

std::chrono::seconds LoginThrottle::wait(const std::string& user, const std::string& address, Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    // The prefixes keep a user name that looks like an address from sharing its count; the longer
    // wait wins.
    return std::max(waitFor("u:" + user, now), waitFor("a:" + address, now));
}

void LoginThrottle::note(const std::string& key, Clock::time_point now)
{
    auto& f = failures_[key];
    // After kForget without a failure the count restarts, so this one counts as the first.
    if (f.count > 0 && now - f.last >= kForget)
        f.count = 0;
    ++f.count;
    f.last = now;
}

void LoginThrottle::failed(const std::string& user, const std::string& address, Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    // What nobody tried for a while is forgotten, so the table holds the last minutes only.
    if (failures_.size() > 10000) {
        for (auto it = failures_.begin(); it != failures_.end();)
            it = now - it->second.last >= kForget ? failures_.erase(it) : std::next(it);
    }
    note("u:" + user, now);
    note("a:" + address, now);
}

void LoginThrottle::succeeded(const std::string& user, const std::string& address)
{
    std::lock_guard lock(mutex_);
    failures_.erase("u:" + user);
    failures_.erase("a:" + address);
}

bool sameOrigin(std::string_view origin, std::string_view referer, std::string_view ownOrigin)
{
    if (ownOrigin.empty())
        return false;
    if (!origin.empty())
        return origin == ownOrigin;
    // Without an Origin: the Referer must be a page of the console itself.
    return referer.size() > ownOrigin.size() && referer.substr(0, ownOrigin.size()) == ownOrigin
           && referer[ownOrigin.size()] == '/';
}

} // namespace stock::console
