#include "console/console_auth.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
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
    std::string token = randomToken();
    std::lock_guard lock(mutex_);
    // The idle ones first, then, when full, the one unused longest.
    while (!ages_.empty()
           && (sessions_.size() >= max_ || now - sessions_.at(ages_.back()).session.lastUse >= idle_)) {
        sessions_.erase(ages_.back());
        ages_.pop_back();
    }
    ages_.push_front(id);
    sessions_[id] = {{user, passwordHash, std::move(token), now, now}, ages_.begin()};
    return id;
}

std::optional<Session> Sessions::use(const std::string& id, Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end())
        return std::nullopt;
    Session& s = it->second.session;
    if (now - s.lastUse >= idle_ || now - s.started >= lifetime_) {
        ages_.erase(it->second.age);
        sessions_.erase(it);
        return std::nullopt;
    }
    s.lastUse = now;
    ages_.splice(ages_.begin(), ages_, it->second.age);
    return s;
}

void Sessions::end(const std::string& id)
{
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end())
        return;
    ages_.erase(it->second.age);
    sessions_.erase(it);
}

std::size_t Sessions::size()
{
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

FormTokens::FormTokens()
{
    initSodium();
    crypto_auth_keygen(key_.data());
}

std::string FormTokens::mac(std::string_view made, std::string_view cookie) const
{
    const std::string text = std::string(made) + ":" + std::string(cookie);
    unsigned char out[crypto_auth_BYTES];
    crypto_auth(out, reinterpret_cast<const unsigned char*>(text.data()), text.size(), key_.data());
    char hex[sizeof out * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, out, sizeof out);
    return hex;
}

std::string FormTokens::make(std::string_view cookie, Clock::time_point now) const
{
    char made[17];
    std::snprintf(made, sizeof made, "%016llx",
                  static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()));
    return made + mac(made, cookie);
}

bool FormTokens::check(std::string_view token, std::string_view cookie, Clock::time_point now,
                       std::chrono::seconds life) const
{
    if (token.size() != 16 + 2 * crypto_auth_BYTES || cookie.empty())
        return false;
    const std::string_view made = token.substr(0, 16);
    unsigned long long seconds = 0;
    for (const char c : made) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0)
            return false;
        seconds = seconds * 16 + static_cast<unsigned>(digit);
    }
    const auto nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (nowSeconds < 0 || seconds > static_cast<unsigned long long>(nowSeconds)
        || static_cast<unsigned long long>(nowSeconds) - seconds >= static_cast<unsigned long long>(life.count()))
        return false;
    return sameToken(token.substr(16), mac(made, cookie));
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

void LoginThrottle::failed(const std::string& user, const std::string& address, Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    for (auto [table, key] : {std::pair{&users_, &user}, std::pair{&addresses_, &address}})
        if (Attempts* a = table->find(*key, now))
            a->last = std::max(a->last, now);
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
