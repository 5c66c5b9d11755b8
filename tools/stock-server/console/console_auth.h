// Who may use the office console: passwords kept as Argon2id hashes (libsodium), sessions with
// random ids that end after a time without use or at logout, a token per session that every
// form sends back (a page of another site cannot know it), and a growing wait after wrong
// passwords, per user and per client address.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace stock::console {

using Clock = std::chrono::steady_clock;

// An Argon2id hash of the password in libsodium's text form ("$argon2id$v=19$..."), with a
// random salt. Throws std::runtime_error when libsodium cannot (out of memory).
std::string hashPassword(std::string_view password);
// True when the password is the one hashed; false for a wrong one or a text that is no hash.
bool verifyPassword(const std::string& hash, std::string_view password);

// 32 random bytes from libsodium's generator, as 64 hex digits.
std::string randomToken();
// Compares two tokens in a time that does not depend on where they differ.
bool sameToken(std::string_view a, std::string_view b);

// A user name as the console takes it: 1 to 64 of letters, digits, ".", "_", "-" and "@".
bool validUserName(std::string_view name);
inline constexpr std::size_t kMinPasswordLength = 8;
inline constexpr std::size_t kMaxPasswordLength = 1024;

struct Session {
    // Empty before login: the login form's own session, for its token.
    std::string user;
    // The password hash the user logged in with: a session ends when it is no longer the
    // stored one (password changed, user removed).
    std::string passwordHash;
    std::string csrfToken;
    Clock::time_point lastUse;
};

class Sessions {
public:
    // idle: how long a session lives without a request; max: sessions kept at most of each kind,
    // logged in and not yet (the ones unused longest go first).
    Sessions(std::chrono::seconds idle, std::size_t max) : idle_(idle), max_(max) {}

    // A new session; returns its id.
    std::string start(const std::string& user, const std::string& passwordHash, Clock::time_point now);
    // The session of the id, used now; none when unknown or ended by time.
    std::optional<Session> use(const std::string& id, Clock::time_point now);
    void end(const std::string& id);
    std::size_t size();

private:
    void dropExpiredLocked(Clock::time_point now);

    std::chrono::seconds idle_;
    std::size_t max_;
    std::mutex mutex_;
    std::unordered_map<std::string, Session> sessions_;
};

// Wrong passwords: after kFreeFailures of them for a user or from an address, each further
// attempt for it must wait twice as long as the last (1 s, 2 s, 4 s, ... up to kMaxWait); a
// right password clears both. Attempts made while waiting are refused without looking at the
// password. Failures are forgotten kForget after the last.
class LoginThrottle {
public:
    static constexpr int kFreeFailures = 3;
    static constexpr std::chrono::seconds kMaxWait{60};
    static constexpr std::chrono::minutes kForget{15};

    // How long this attempt must still wait; zero when it may go on.
    std::chrono::seconds wait(const std::string& user, const std::string& address, Clock::time_point now);
    void failed(const std::string& user, const std::string& address, Clock::time_point now);
    void succeeded(const std::string& user, const std::string& address);

private:
    struct Failures {
        int count = 0;
        Clock::time_point last;
    };
    std::chrono::seconds waitFor(const std::string& key, Clock::time_point now);
    void note(const std::string& key, Clock::time_point now);

    std::mutex mutex_;
    std::map<std::string, Failures> failures_;
};

// Whether a form post comes from the console's own pages: its Origin (or, without one, its
// Referer) must be the console's origin ("http://host:port", as the browser reached it).
bool sameOrigin(std::string_view origin, std::string_view referer, std::string_view ownOrigin);

} // namespace stock::console
