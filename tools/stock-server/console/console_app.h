// The office console's pages: login, write-offs (live), balances, charts, import and the
// collectors' set-up codes. Takes a request, gives the answer; the listener (console_server.h)
// carries them. Safe to call from several threads at once.
#pragma once

#include "console/console_auth.h"
#include "console/console_data.h"
#include "console/console_web.h"
#include "console/console_work.h"

#include "store/stock_store.h"

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

namespace stock::console {

struct ConsoleSettings {
    // A session ends after this long without a request, and this long after its login whatever
    // its requests (a page left open, asking every 2 s, must not keep it for ever).
    std::chrono::seconds idle{30 * 60};
    std::chrono::seconds lifetime{12 * 60 * 60};
    // Chart.js as Debian installs it (libjs-chart.js); served to the browser by the console.
    std::string chartJsPath = "/usr/share/javascript/chart.js/chart.min.js";
    // Where the collectors reach the server (the collectors' listener): the set-up page's default
    // URL. An address that is every address ("0.0.0.0", "::") takes the name the browser used.
    std::string apiHost = "127.0.0.1";
    int apiPort = 8080;
    // Write-offs the list shows at most.
    std::size_t listLimit = 500;
    // Rows of an uploaded CSV at most (its bytes are bounded by the listener).
    std::size_t maxUploadRows = 100000;
    // Passwords are checked on threads of their own, this many at once; logins beyond
    // passwordQueue waiting (for a thread or for their turn after wrong passwords, a few hundred
    // bytes each) are answered 503.
    std::size_t passwordThreads = 2;
    std::size_t passwordQueue = 1024;
};

// The bytes of an uploaded file the listener takes at most, the form around it included.
inline constexpr std::size_t kMaxRequestBody = 8 * 1024 * 1024;

// The bytes of a login's body at most: a name, a password of kMaxPasswordLength characters of
// up to 4 bytes each, percent-encoded, and the form's token.
inline constexpr std::size_t kMaxLoginBody = 16 * 1024;

// The session cookie's name.
inline constexpr const char* kSessionCookie = "sessao";

// How an answer is given: the response, or the fault that kept the console from making one
// (the listener answers 503 or 500 for it).
using Reply = std::function<void(Response, std::exception_ptr)>;

class ConsoleApp {
public:
    // Imports go through the store, as the import command's do.
    ConsoleApp(ConsoleData& data, StockStore& store, ConsoleSettings settings);

    // Answers the request through reply: at once for the pages, later and from another thread
    // for a login, whose password is checked away from the caller's thread.
    void handle(const Request& request, Reply reply);
    // The same, waiting for the answer; a fault is thrown.
    Response handle(const Request& request);

    // The same clock for every session and wait; a test moves it on.
    virtual Clock::time_point now() const { return Clock::now(); }
    virtual ~ConsoleApp() = default;

private:
    struct Context;
    struct Route;
    static const Route kRoutes[];

    Response loginPage(const Request& request, const std::string& message, int status = 200);
    Response answer(const Request& request);
    void login(const Request& request, const Reply& reply);
    Response home(Context& c);
    Response logout(Context& c);
    Response writeOffsPage(Context& c);
    Response writeOffsJson(Context& c);
    Response writeOffsCsv(Context& c);
    Response balancesPage(Context& c);
    Response chartsPage(Context& c);
    Response chartsJson(Context& c);
    Response importPage(Context& c, const std::string& message = {}, bool failed = false,
                        const std::string& table = "produtos");
    Response importForm(Context& c) { return importPage(c); }
    Response importUpload(Context& c);
    Response setupPage(Context& c);
    Response staticFile(const std::string& path);

    std::string page(const Context& c, const std::string& title, const std::string& active,
                     const std::string& content, const std::string& scripts = {});
    // The hidden field every form carries.
    static std::string csrfField(const Context& c);
    std::string chartJs();

    ConsoleData& data_;
    StockStore& store_;
    ConsoleSettings settings_;
    Sessions sessions_;
    FormTokens forms_;
    LoginThrottle throttle_;
    // A hash to check a password against when the user does not exist, so that an unknown user
    // takes as long as a wrong password.
    std::string decoyHash_;
    std::mutex chartJsMutex_;
    std::string chartJs_;
    // Last: it goes first, with the logins waiting in it, while the rest is still there.
    WorkQueue passwords_;
};

} // namespace stock::console
