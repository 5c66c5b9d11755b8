#include "console_auth.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace stock::console {

namespace {

void initSodium()
{
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw std::runtime_error("libsodium não pôde ser iniciada");
}

} // namespace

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
    if (hash.size() >= crypto_pwhash_STRBYTES || hash.rfind("$argon2id$", 0) != 0)
        return false;
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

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
    dropExpiredLocked(now);
    // Full: the session of the same kind unused longest gives way. Login forms asked for by
    // anyone never push out a logged-in user's session.
    const bool loggedIn = !user.empty();
    for (;;) {
        std::size_t count = 0;
        auto oldest = sessions_.end();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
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

namespace {

// The wait after `count` attempts, before the next one.
Clock::duration waitAfter(int count)
{
    const int over = count - LoginThrottle::kFreeFailures;
    if (over < 0)
        return Clock::duration::zero();
    return over >= 6 ? Clock::duration(LoginThrottle::kMaxWait) : std::min<Clock::duration>(LoginThrottle::kMaxWait, std::chrono::seconds(1LL << over));
}

std::chrono::seconds roundedUp(Clock::duration d)
{
    return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(d));
}

} // namespace

LoginThrottle::Attempts* LoginThrottle::Table::find(const std::string& key, Clock::time_point now)
{
    const auto it = byKey.find(key);
    if (it == byKey.end())
        return nullptr;
    if (now - it->second.last >= kForget) {
        ages.erase(it->second.age);
        byKey.erase(it);
        return nullptr;
    }
    return &it->second;
}

LoginThrottle::Attempts& LoginThrottle::Table::counted(const std::string& key)
{
    auto it = byKey.find(key);
    if (it != byKey.end()) {
        ages.splice(ages.begin(), ages, it->second.age);
        return it->second;
    }
    if (byKey.size() >= kMaxKept) {
        byKey.erase(ages.back());
        ages.pop_back();
    }
    ages.push_front(key);
    it = byKey.emplace(key, Attempts{}).first;
    it->second.age = ages.begin();
    return it->second;
}

void LoginThrottle::Table::erase(const std::string& key)
{
    const auto it = byKey.find(key);
    if (it == byKey.end())
        return;
    ages.erase(it->second.age);
    byKey.erase(it);
}

LoginThrottle::Verdict LoginThrottle::admit(const std::string& user, const std::string& address, Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    if (const Attempts* a = addresses_.find(address, now)) {
        const auto until = a->last + waitAfter(a->count);
        if (now < until)
            return {roundedUp(until - now), {}};
    }
    Clock::time_point checkAt = now;
    if (const Attempts* u = users_.find(user, now))
        checkAt = std::max(now, u->last + waitAfter(u->count));
    if (checkAt - now > kMaxWait)
        return {roundedUp(checkAt - now), {}};
    Attempts& a = addresses_.counted(address);
    ++a.count;
    a.last = now;
    Attempts& u = users_.counted(user);
    ++u.count;
    u.last = checkAt;
    return {std::chrono::seconds(0), checkAt};
}

void LoginThrottle::succeeded(const std::string& user, const std::string& address)
{
    std::lock_guard lock(mutex_);
    users_.erase(user);
    addresses_.erase(address);
}

std::size_t LoginThrottle::size()
{
    std::lock_guard lock(mutex_);
    return users_.byKey.size() + addresses_.byKey.size();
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
