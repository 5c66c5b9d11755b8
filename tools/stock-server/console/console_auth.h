// Who may use the office console: passwords kept as Argon2id hashes (libsodium), sessions with
// random ids that end after a time without use, a time after login or at logout, a token per
// session (and one per login form, kept nowhere) that every form sends back (a page of another
// site cannot know it), and a growing wait after wrong passwords, per user and per client address.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <list>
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
// A password's length in characters (UTF-8), not in bytes.
inline constexpr std::size_t kMinPasswordLength = 8;
inline constexpr std::size_t kMaxPasswordLength = 1024;

struct Session {
    std::string user;
    // The password hash the user logged in with: a session ends when it is no longer the
    // stored one (password changed, user removed).
    std::string passwordHash;
    std::string csrfToken;
    Clock::time_point lastUse;
    Clock::time_point started;
};

// Logged-in users' sessions, kept in memory. Login forms have none: their token is a FormTokens
// one, so that forms asked for by anyone fill nothing.
class Sessions {
public:
    // idle: how long a session lives without a request; lifetime: how long it lives at most,
    // requests or not; max: sessions kept at most (the one unused longest goes first).
    Sessions(std::chrono::seconds idle, std::chrono::seconds lifetime, std::size_t max)
        : idle_(idle), lifetime_(lifetime), max_(max)
    {
    }

    // A new session; returns its id.
    std::string start(const std::string& user, const std::string& passwordHash, Clock::time_point now);
    // The session of the id, used now; none when unknown or ended by time.
    std::optional<Session> use(const std::string& id, Clock::time_point now);
    void end(const std::string& id);
    std::size_t size();

private:
    struct Kept {
        Session session;
        std::list<std::string>::iterator age;
    };

    std::chrono::seconds idle_;
    std::chrono::seconds lifetime_;
    std::size_t max_;
    std::mutex mutex_;
    std::unordered_map<std::string, Kept> sessions_;
    // Ids, the one used last first: the idle ones are at the back.
    std::list<std::string> ages_;
};

// The login form's token, made of nothing kept: the time the form was made and a keyed hash
// (HMAC-SHA-512-256, libsodium) of that time and the browser's form cookie, the key the
// process's own. It holds for `life` after it was made, for that cookie only.
class FormTokens {
public:
    FormTokens();
    std::string make(std::string_view cookie, Clock::time_point now) const;
    bool check(std::string_view token, std::string_view cookie, Clock::time_point now,
               std::chrono::seconds life) const;

private:
    std::string mac(std::string_view made, std::string_view cookie) const;

    std::array<unsigned char, 32> key_{};
};

// Wrong passwords, counted per user and per client address. An attempt is counted when it is let
// through, before its password is looked at (the check of the wait and the count are one step, so
// attempts made at once get no more than their share); a right password clears both counts.
// After kFreeFailures attempts, each further one must wait twice as long as the one before
// (1 s, 2 s, 4 s, ... up to kMaxWait) after the last:
// - from the address, it is refused until then, without looking at the password;
// - for the user, from any address, it is held until then and checked then: failures from other
//   addresses slow the account down but never make its owner's right password fail. Attempts
//   for a user take their turns one after another; one whose turn is more than kMaxWait away is
//   refused.
// Counts are forgotten kForget after the last attempt. At most kMaxKept users and kMaxKept
// addresses are kept, the one tried longest ago giving way; a user name is counted only when it
// is one (validUserName), which the caller sees to.
class LoginThrottle {
public:
    static constexpr int kFreeFailures = 3;
    static constexpr std::chrono::seconds kMaxWait{60};
    static constexpr std::chrono::minutes kForget{15};
    static constexpr std::size_t kMaxKept = 10000;

    struct Verdict {
        // Refused: the attempt may be made again after this long.
        std::chrono::seconds refused{0};
        // Let through: when its password is to be looked at (now, or later when the user waits).
        Clock::time_point checkAt;
    };

    Verdict admit(const std::string& user, const std::string& address, Clock::time_point now);
    // The password let through was wrong: the waits run from now, when that is known.
    void failed(const std::string& user, const std::string& address, Clock::time_point now);
    void succeeded(const std::string& user, const std::string& address);
    // Users and addresses kept.
    std::size_t size();

private:
    struct Attempts {
        int count = 0;
        // When the last one counted was (or, for a user, is to be) checked.
        Clock::time_point last;
        std::list<std::string>::iterator age;
    };
    // Counts by key, the most recently tried first in `ages`.
    struct Table {
        std::unordered_map<std::string, Attempts> byKey;
        std::list<std::string> ages;

        Attempts* find(const std::string& key, Clock::time_point now);
        Attempts& counted(const std::string& key);
        void erase(const std::string& key);
    };

    std::mutex mutex_;
    Table users_;
    Table addresses_;
};

// Whether a form post comes from the console's own pages: its Origin (or, without one, its
// Referer) must be the console's origin ("http://host:port", as the browser reached it).
bool sameOrigin(std::string_view origin, std::string_view referer, std::string_view ownOrigin);

} // namespace stock::console
