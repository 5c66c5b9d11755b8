// The office console's pages: login, write-offs (live), balances, charts, import and the
// collectors' set-up codes. Takes a request, gives the answer; the listener (console_server.h)
// carries them. Safe to call from several threads at once.
#pragma once

#include "console/console_auth.h"
#include "console/console_data.h"
#include "console/console_web.h"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

namespace stock::console {

struct ConsoleSettings {
    // A session ends after this long without a request.
    std::chrono::seconds idle{30 * 60};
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
};

// The bytes of an uploaded file the listener takes at most, the form around it included.
inline constexpr std::size_t kMaxRequestBody = 8 * 1024 * 1024;

// The session cookie's name.
inline constexpr const char* kSessionCookie = "sessao";

class ConsoleApp {
public:
    ConsoleApp(ConsoleData& data, ConsoleSettings settings);

    Response handle(const Request& request);

    // The same clock for every session and wait; a test moves it on.
    virtual Clock::time_point now() const { return Clock::now(); }
    virtual ~ConsoleApp() = default;

private:
    struct Context;

    Response loginPage(const Request& request, const std::string& message, int status = 200);
    Response login(const Request& request);
    Response logout(Context& c);
    Response writeOffsPage(Context& c);
    Response writeOffsJson(Context& c);
    Response writeOffsCsv(Context& c);
    Response balancesPage(Context& c);
    Response chartsPage(Context& c);
    Response chartsJson(Context& c);
    Response importPage(Context& c, const std::string& message = {}, bool failed = false,
                        const std::string& table = "produtos");
    Response importUpload(Context& c);
    Response setupPage(Context& c);
    Response staticFile(const std::string& path);

    std::string page(const Context& c, const std::string& title, const std::string& active,
                     const std::string& content, const std::string& scripts = {});
    // The hidden field every form carries.
    static std::string csrfField(const Context& c);
    std::string chartJs();

    ConsoleData& data_;
    ConsoleSettings settings_;
    Sessions sessions_;
    LoginThrottle throttle_;
    // A hash to check a password against when the user does not exist, so that an unknown user
    // takes as long as a wrong password.
    std::string decoyHash_;
    std::mutex chartJsMutex_;
    std::string chartJs_;
};

} // namespace stock::console
