/*
 * Answers the requests of the stock office's web console: HTML pages, JSON for their scripts, a
 * CSV download and static files. handle() sends a posted login to login(), which may reply later
 * from the password workers, and gives other requests to answer(). That one checks the session
 * and, for a POST, the form's origin and token, and only then looks the page up in kRoutes. Page
 * methods read through data_, while an import writes through store_. Requests share the sessions,
 * the login throttle and the cached chart script, and responses pass through addPageHeaders() on
 * their way out unless the request ended in an exception.
 */
#include "console/console_app.h"

#include "console/console_assets.h"
#include "console/console_qr.h"

#include "base/csv.h"
#include "base/utf8.h"
#include "base/json_text.h"
#include "store/quantity.h"

#include "base/CodigoConfiguracao.h"
#include "base/ascii.h"
#include "base/calendar_date.h"
#include "base/http_url.h"
#include "base/stock_protocol.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>

namespace stock::console {

namespace {

using namespace std::chrono;

constexpr std::size_t kBalanceProducts = 50;
constexpr std::size_t kSetupCards = 48;
// Both end days count: chartPeriod() refuses a difference of 366 or more, so a period starting on
// 2024-01-01 may run to 2024-12-31, 365 days later. It also bounds the loop in chartsJson(), which
// writes one entry per day.
constexpr int kMaxChartDays = 366;
// Rows of the CSV download read at a time (about 200 KiB of CSV).
constexpr std::size_t kCsvPageRows = 2000;

std::string todayUtc()
{
    // system_clock counts from the Unix epoch in UTC, so flooring to days gives the UTC day
    // whatever the server's time zone. The pages label their days as UTC, and the default chart
    // period ends on this one.
    const year_month_day d{floor<days>(system_clock::now())};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                  static_cast<unsigned>(d.day()));
    return buf;
}

// Reads fixed positions of AAAA-MM-DD, so the text must have passed plat::isCalendarDate() first:
// std::stoi throws on text that is no number, and substr on text that is too short. "2024-03-05"
// gives 2024, 3 and 5; the leading zeros are harmless because stoi reads base ten.
sys_days dayOf(const std::string& text)
{
    const int y = std::stoi(text.substr(0, 4));
    const unsigned m = static_cast<unsigned>(std::stoi(text.substr(5, 2)));
    const unsigned d = static_cast<unsigned>(std::stoi(text.substr(8, 2)));
    return sys_days{year{y} / month{m} / day{d}};
}

// The inverse of dayOf(), zero padded. chartsJson() looks its days up by this text, so the form
// has to stay the same as the keys that writeOffsPerDay() returns.
std::string dayText(sys_days day)
{
    const year_month_day d{day};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                  static_cast<unsigned>(d.day()));
    return buf;
}

// A quantity as the office reads it: decimal comma, like the export.
std::string quantityText(std::int64_t milli)
{
    return writeOffQuantityText(milli);
}

// Takes the whole text or nothing: "12" and "-3" pass, while "", "+3", " 12", "12a" and a number
// too big for 64 bits fail. Callers check the range themselves. After a failure value is not to be
// used, since "12a" has already stored 12 in it.
bool wholeNumber(const std::string& text, std::int64_t& value)
{
    if (text.empty())
        return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

Response redirect(const std::string& to)
{
    Response r;
    // 303 makes the browser follow with a GET even after a POST, so reloading the page it lands on
    // does not send the login or logout form again.
    r.status = 303;
    r.headers.emplace_back("Location", to);
    r.body = "<!doctype html><title>Redirecionando</title><a href=\"" + htmlEscape(to) + "\">Continuar</a>";
    return r;
}

Response jsonResponse(int status, std::string body)
{
    Response r;
    r.status = status;
    r.contentType = "application/json; charset=utf-8";
    r.body = std::move(body);
    return r;
}

std::string sessionCookie(const std::string& id, bool secure)
{
    // HttpOnly keeps the id from scripts and SameSite=Strict keeps it off requests started by
    // other sites. Secure is added only for a request that came over https, because a browser does
    // not keep such a cookie from plain http. There is no Max-Age: the time limits are those given
    // to sessions_, on the server.
    return std::string(kSessionCookie) + "=" + id + "; Path=/; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : "");
}

std::string endedCookie(bool secure)
{
    // Name and Path must equal those of sessionCookie(), or the browser would treat this as
    // another cookie and keep the old one. Max-Age=0 makes it drop the cookie at once.
    return std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : "");
}

std::string ownOrigin(const Request& request)
{
    if (request.host.empty())
        return {};
    return std::string(request.secure ? "https" : "http") + "://" + request.host;
}

WriteOffFilter filterFrom(const Fields& f)
{
    // The values are placed by position, so their order must follow the fields of WriteOffFilter.
    // A field missing from the query comes out empty, which filterQuery() takes as no filter.
    WriteOffFilter filter{f.get("dia"), f.get("coletor"), f.get("produto"), f.get("cc"), f.get("op")};
    if (!filter.day.empty() && !plat::isCalendarDate(filter.day))
        filter.day = "0000-00-00"; // no write-off is of that day
    return filter;
}

// Writes the filter back under the names filterFrom() reads, so a link made with it selects the
// same rows. Empty fields are left out: day 2024-03-05 with cost centre 10 gives
// "dia=2024-03-05&cc=10", and no filter gives an empty text, to which the caller adds no "?".
std::string filterQuery(const WriteOffFilter& f)
{
    std::string q;
    auto add = [&q](const char* name, const std::string& value) {
        if (!value.empty())
            q += (q.empty() ? "" : "&") + std::string(name) + "=" + urlEncode(value);
    };
    add("dia", f.day);
    add("coletor", f.collector);
    add("produto", f.product);
    add("cc", f.costCentre);
    add("op", f.op);
    return q;
}

std::string writeOffJson(const WriteOffRow& r)
{
    const LoggedWriteOff& w = r.log;
    std::string o = "{";
    o += "\"registro\":" + std::to_string(w.record);
    o += ",\"id\":" + jsontext::quoted(w.writeOffId);
    o += ",\"quando\":" + jsontext::quoted(writeOffTimeText(w.createdAt));
    o += ",\"coletor\":" + jsontext::quoted(w.collector);
    o += ",\"filial\":" + std::to_string(w.branch);
    o += ",\"produto\":" + jsontext::quoted(w.product);
    o += ",\"descricao\":" + jsontext::quoted(r.description);
    // Sent as a string, not a number: the text has a decimal comma, which JSON does not allow in a
    // number.
    o += ",\"quantidade\":" + jsontext::quoted(quantityText(w.quantityMilli));
    o += ",\"unidade\":" + jsontext::quoted(r.unit);
    o += ",\"destino\":" + jsontext::quoted(w.destination);
    o += ",\"op\":" + jsontext::quoted(w.op);
    o += ",\"cc\":" + jsontext::quoted(w.stockCostCentre);
    return o + "}";
}

std::string writeOffRowHtml(const WriteOffRow& r)
{
    const LoggedWriteOff& w = r.log;
    std::string h = "<tr data-registro=\"" + std::to_string(w.record) + "\">";
    // The order of these twelve cells is that of the headings in writeOffsPage(); a column added,
    // moved or removed here must change there too. Each cell is escaped, since codes and
    // descriptions are data and may hold "<" or "&".
    for (const std::string& cell :
         {std::to_string(w.record), w.writeOffId, writeOffTimeText(w.createdAt), w.collector, std::to_string(w.branch),
          w.product, r.description, quantityText(w.quantityMilli), r.unit, w.destination, w.op, w.stockCostCentre})
        h += "<td>" + htmlEscape(cell) + "</td>";
    return h + "</tr>";
}

std::string inputField(const char* label, const char* name, const std::string& value, const char* type = "text")
{
    // Only the value is escaped. Label, name and type go into the page as they are, so they must
    // be fixed texts of the program, never something from a request.
    return std::string("<label>") + label + " <input type=\"" + type + "\" name=\"" + name + "\" value=\""
           + htmlEscape(value) + "\"></label>";
}

std::string messageBox(const std::string& text, bool failed)
{
    if (text.empty())
        return {};
    return std::string("<p class=\"") + (failed ? "erro" : "aviso") + "\" id=\"mensagem\">" + htmlEscape(text) + "</p>";
}

} // namespace

// What a page method gets about one request. The request is held by reference and lives no longer
// than the call, so work that outlasts the method, such as the CSV's later pieces, must copy what
// it needs. The session is filled in by answer() before a page is built.
struct ConsoleApp::Context {
    const Request& request;
    std::string path;
    Fields query;
    std::string sessionId;
    Session session;
};

// sessions_ and passwords_ are built from the member settings_, because the parameter has been
// moved from by then. Members are initialised in the order the class declares them, so settings_
// has to stay declared ahead of both. The decoy is the hash of a random token nobody knows, for
// login() to verify against when the user does not exist.
ConsoleApp::ConsoleApp(ConsoleData& data, StockStore& store, ConsoleSettings settings)
    : data_(data), store_(store), settings_(std::move(settings)), sessions_(settings_.idle, settings_.lifetime, 10000),
      decoyHash_(hashPassword(randomToken())), passwords_(settings_.passwordThreads, settings_.passwordQueue, 10)
{
}

namespace {

void addPageHeaders(Response& r, const std::string& path)
{
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("X-Frame-Options", "DENY");
    r.headers.emplace_back("Referrer-Policy", "same-origin");
    // Scripts and styles may come only from this server's own files. The browser will not run an
    // inline script or apply a style attribute, so pages hand values to console.js in data-
    // attributes, and a new script needs a path staticFile() answers.
    r.headers.emplace_back("Content-Security-Policy",
                           "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                           "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
    // Pages show stock data and carry form tokens, so no copy of them may be kept. Paths under
    // /static/ are left out because staticFile() sets a Cache-Control of its own.
    if (path.rfind("/static/", 0) != 0)
        r.headers.emplace_back("Cache-Control", "no-store");
}

} // namespace

// Replies through the callback, either before returning or, for a login whose password has to be
// checked, later from a worker. The wrapper adds the page headers in both cases. An exception is
// passed on as the fault, with an empty response, for the caller to turn into an answer.
void ConsoleApp::handle(const Request& request, Reply reply)
{
    std::string path = splitTarget(request.target).first;
    const Reply finish = [reply = std::move(reply), path](Response r, std::exception_ptr fault) {
        if (!fault)
            addPageHeaders(r, path);
        reply(std::move(r), fault);
    };
    Response r;
    try {
        if (path == "/entrar" && request.method == "POST") {
            login(request, finish);
            return;
        }
        r = answer(request);
    } catch (...) {
        finish({}, std::current_exception());
        return;
    }
    finish(std::move(r), nullptr);
}

// The blocking form of the same call: it waits until the reply has come, including any wait the
// login throttle imposes, and rethrows a fault from get(). It then collects the body whole, so a
// long CSV is held in memory here.
Response ConsoleApp::handle(const Request& request)
{
    std::promise<Response> answer;
    auto answered = answer.get_future();
    handle(request, [&answer](Response r, std::exception_ptr fault) {
        if (fault)
            answer.set_exception(fault);
        else
            answer.set_value(std::move(r));
    });
    Response r = answered.get();
    // A call that returns false may still have added text: the last, short page of the CSV comes
    // that way. Nothing may be thrown away when the loop stops.
    while (r.more && r.more(r.body)) {
    }
    r.more = nullptr;
    return r;
}

// The pages of a signed-in user: a method and a path each, and the page that answers them.
struct ConsoleApp::Route {
    std::string_view method;
    std::string_view path;
    Response (ConsoleApp::*page)(Context&);
};

// Method and path must both match exactly, so a known path asked with the wrong method gets the
// 404 page. answer() checks the form's token for POST only; a page that changes anything therefore
// has to be listed as POST.
const ConsoleApp::Route ConsoleApp::kRoutes[] = {
    {"GET", "/", &ConsoleApp::home},
    {"POST", "/sair", &ConsoleApp::logout},
    {"GET", "/baixas", &ConsoleApp::writeOffsPage},
    {"GET", "/api/baixas", &ConsoleApp::writeOffsJson},
    {"GET", "/baixas.csv", &ConsoleApp::writeOffsCsv},
    {"GET", "/saldos", &ConsoleApp::balancesPage},
    {"GET", "/graficos", &ConsoleApp::chartsPage},
    {"GET", "/api/graficos", &ConsoleApp::chartsJson},
    {"GET", "/importar", &ConsoleApp::importForm},
    {"POST", "/importar", &ConsoleApp::importUpload},
    {"GET", "/coletores", &ConsoleApp::setupPage},
};

Response ConsoleApp::home(Context&)
{
    return redirect("/baixas");
}

// Answers all but the posted login. Static files and the login page come before the session check,
// since a browser needs them before anybody is signed in; whatever follows needs a session with a
// user.
Response ConsoleApp::answer(const Request& request)
{
    Response r;
    auto [path, query] = splitTarget(request.target);
    if (request.method != "GET" && request.method != "POST") {
        r.status = 405;
        r.contentType = "text/plain; charset=utf-8";
        r.body = "Método não permitido\n";
        r.headers.emplace_back("Allow", "GET, POST");
    } else if (path.rfind("/static/", 0) == 0 && request.method == "GET") {
        r = staticFile(path);
    } else if (path == "/entrar") {
        r = loginPage(request, {});
    } else {
        Context c{request, path, Fields(query), cookieValue(request.cookie, kSessionCookie), {}};
        std::optional<Session> session;
        if (!c.sessionId.empty())
            session = sessions_.use(c.sessionId, now());
        // A session ends with its user's password: changed or removed on the command line.
        if (session && !session->user.empty() && data_.passwordHash(session->user) != session->passwordHash) {
            // The stored hash is read again on each signed-in request and compared with the one
            // the session was started with. A removed user has no hash, which also counts as
            // different, so an open browser loses its access at its next request.
            sessions_.end(c.sessionId);
            session.reset();
        }
        // A script gets a 401 it can recognise. A redirect would be followed silently and hand it
        // the login page's HTML where it expects JSON.
        const bool api = path.rfind("/api/", 0) == 0;
        if (!session || session->user.empty()) {
            r = api ? jsonResponse(401, "{\"erro\":\"Sessão encerrada; entre de novo\"}") : redirect("/entrar");
        } else {
            // Must be set before page() is called, even for the refusal: page() prints the
            // session's user and puts its token in the logout form.
            c.session = *session;
            bool refused = false;
            if (request.method == "POST") {
                // Forms are taken only from the console's own pages: the browser's Origin names
                // the site the form was on, and only those pages know the session's token.
                std::string token;
                // The token sits where the form's encoding puts it: a part of the multipart body
                // for the file upload, a plain field for other forms. A body that cannot be read
                // leaves the token empty.
                if (request.contentType.rfind("multipart/form-data", 0) == 0) {
                    if (auto parts = readMultipart(request.contentType, request.body))
                        for (const auto& p : *parts)
                            if (p.name == "csrf")
                                token = p.data;
                } else {
                    token = Fields(request.body).get("csrf");
                }
                // Both checks must pass, and they run before the route is looked up, so a refused
                // form never reaches the method that would act on it.
                if (!sameOrigin(request.origin, request.referer, ownOrigin(request))
                    || !sameToken(token, c.session.csrfToken)) {
                    refused = true;
                    r.status = 403;
                    r.body = page(c, "Formulário recusado", "",
                                  "<p class=\"erro\" id=\"mensagem\">Formulário recusado: ele não veio das páginas "
                                  "deste console. Nada foi alterado.</p>");
                }
            }
            if (!refused) {
                const auto route = std::find_if(std::begin(kRoutes), std::end(kRoutes), [&](const Route& candidate) {
                    return candidate.method == request.method && candidate.path == path;
                });
                if (route != std::end(kRoutes)) {
                    r = (this->*route->page)(c);
                } else {
                    r.status = 404;
                    r.body = page(c, "Página não encontrada", "", "<p class=\"erro\">Página não encontrada.</p>");
                }
            }
        }
    }
    return r;
}

// Each form posted by a signed-in user needs this field, or answer() refuses it with 403. page()
// puts it in the logout form and importPage() in the upload form.
std::string ConsoleApp::csrfField(const Context& c)
{
    return "<input type=\"hidden\" name=\"csrf\" value=\"" + htmlEscape(c.session.csrfToken) + "\">";
}

// Wraps a page's content in the common header, menu and footer. The title and user name are
// escaped here, but content and scripts go in as HTML, so callers must have escaped the data in
// them. The page's own scripts come before console.js, so the chart library is loaded by the time
// console.js runs.
std::string ConsoleApp::page(const Context& c, const std::string& title, const std::string& active,
                             const std::string& content, const std::string& scripts)
{
    static const std::pair<const char*, const char*> kNav[] = {{"/baixas", "Baixas"},
                                                               {"/saldos", "Saldos"},
                                                               {"/graficos", "Gráficos"},
                                                               {"/importar", "Importar"},
                                                               {"/coletores", "Coletores"}};
    std::string nav;
    for (const auto& [href, label] : kNav)
        nav += std::string("<a href=\"") + href + "\"" + (active == href ? " class=\"ativo\"" : "") + ">" + label
               + "</a>";
    return "<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>"
           + htmlEscape(title)
           + " - Console do estoque</title><link rel=\"stylesheet\" href=\"/static/console.css\"></head><body>"
             "<header><span class=\"marca\">Console do estoque</span><nav>"
           + nav + "</nav><form method=\"post\" action=\"/sair\" class=\"sair\">" + csrfField(c)
           + "<span class=\"usuario\">" + htmlEscape(c.session.user)
           + "</span> <button type=\"submit\" id=\"sair\">Sair</button></form></header><main><h1>" + htmlEscape(title)
           + "</h1>" + content + "</main>" + scripts + "<script src=\"/static/console.js\"></script></body></html>";
}

namespace {

// A cookie the console could have given: 64 hex digits.
bool tokenShaped(const std::string& text)
{
    // An empty cookie and upper-case digits fail as well; loginPage() then issues a new id instead
    // of making a form token for text it did not choose.
    return text.size() == 64
           && std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace

// Builds the login form, and is also the answer to a failed login, with the message and status
// given. Only a GET with a live session is sent on to the write-offs; a failed POST must show its
// message even if the browser is still signed in.
Response ConsoleApp::loginPage(const Request& request, const std::string& message, int status)
{
    Response r;
    r.status = status;
    std::string id = cookieValue(request.cookie, kSessionCookie);
    if (!id.empty() && request.method == "GET") {
        const std::optional<Session> session = sessions_.use(id, now());
        if (session)
            return redirect("/baixas");
    }
    // The form's token is made for the browser's cookie, which the form keeps (a new one when it
    // has none): nothing of it is kept here.
    if (!tokenShaped(id)) {
        id = randomToken();
        r.headers.emplace_back("Set-Cookie", sessionCookie(id, request.secure));
    }
    // Tied to the same id the browser will send back as its cookie: login() checks the token
    // against that cookie and allows it the sessions' idle time.
    const std::string token = forms_.make(id, now());
    r.body = "<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\">"
             "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
             "<title>Entrar - Console do estoque</title><link rel=\"stylesheet\" href=\"/static/console.css\">"
             "</head><body class=\"entrada\"><main><h1>Console do estoque</h1>"
             + messageBox(message, true)
             + "<form method=\"post\" action=\"/entrar\" id=\"entrar\"><input type=\"hidden\" name=\"csrf\" value=\""
             + htmlEscape(token)
             + "\"><label>Usuário <input type=\"text\" name=\"usuario\" autocomplete=\"username\" required "
               "autofocus></label><label>Senha <input type=\"password\" name=\"senha\" "
               "autocomplete=\"current-password\" required></label><button type=\"submit\">Entrar</button></form>"
               "</main></body></html>";
    return r;
}

// Goes from the cheapest check to the dearest: body size, origin and form token, shape of the name
// and password, the throttle, and last the password hash, which is left to a worker. Each refusal
// shows the login form again with its own status, so the user can try once more.
void ConsoleApp::login(const Request& request, const Reply& reply)
{
    if (request.body.size() > kMaxLoginBody) {
        reply(loginPage(request, "Usuário ou senha longos demais.", 413), nullptr);
        return;
    }
    const std::string id = cookieValue(request.cookie, kSessionCookie);
    const Fields form(request.body);
    if (!sameOrigin(request.origin, request.referer, ownOrigin(request))
        || !forms_.check(form.get("csrf"), id, now(), settings_.idle)) {
        // With the cookie taken out of the copy, loginPage() has to make a new id and a matching
        // token, so the next attempt does not depend on whatever made this one fail.
        Request fresh = request;
        fresh.cookie.clear();
        reply(loginPage(fresh, "A página de entrada expirou ou não veio deste console; entre de novo.", 403), nullptr);
        return;
    }
    const std::string user = form.get("usuario");
    std::string password = form.get("senha");
    // What can be no user's name or password is answered at once, and nothing of it is kept.
    if (!validUserName(user) || plat::utf8CharacterCount(password) > kMaxPasswordLength) {
        reply(loginPage(request, "Usuário ou senha incorretos.", 401), nullptr);
        return;
    }
    // "Maria" is maria, for the waits too.
    std::string counted = user;
    for (char& ch : counted)
        ch = plat::asciiLower(ch);
    // Keyed by the lower-cased name and the client's address. The verdict either refuses, with the
    // seconds to wait, or admits the attempt and says when its password may be checked.
    const LoginThrottle::Verdict verdict = throttle_.admit(counted, request.client, now());
    if (verdict.refused.count() > 0) {
        reply(loginPage(request,
                        "Muitas tentativas erradas; tente de novo em " + std::to_string(verdict.refused.count()) + " s.",
                        429),
              nullptr);
        return;
    }
    // What waits keeps no more than it needs: the body (name and password) is read already.
    Request waiting = request;
    waiting.body.clear();
    // Runs on a worker after this function has returned, so it holds copies of the request, name,
    // password and reply. No caller is left to catch an exception there; it is handed to reply as
    // the fault, or the browser would get no answer.
    auto check = [this, request = std::move(waiting), user, counted, password, id, reply]() {
        try {
            const std::optional<std::string> hash = data_.passwordHash(user);
            // An unknown user's password is verified too, against the decoy, so the time taken
            // does not tell which names exist. The "&& hash" keeps such a login from succeeding
            // whatever the verification says, and makes *hash valid further down.
            const bool right = verifyPassword(hash ? *hash : decoyHash_, password) && hash;
            if (!right) {
                throttle_.failed(counted, request.client, now());
                reply(loginPage(request, "Usuário ou senha incorretos.", 401), nullptr);
                return;
            }
            throttle_.succeeded(counted, request.client);
            // A new id after login: one known before it (the login form's) is worth nothing now.
            sessions_.end(id);
            // The session keeps the hash just verified; answer() compares it with the stored one
            // on later requests to notice a changed password.
            const std::string newId = sessions_.start(user, *hash, now());
            Response r = redirect("/baixas");
            r.headers.emplace_back("Set-Cookie", sessionCookie(newId, request.secure));
            reply(std::move(r), nullptr);
        } catch (...) {
            reply({}, std::current_exception());
        }
    };
    // checkAt is a time on the console's own now(), while the pool works with Clock, so the
    // remaining wait is carried over as a difference: 3 s ahead on one is 3 s ahead on the other.
    // A post that is not accepted returns false, and the browser is told at once; reply is still
    // usable because the task took a copy.
    if (!passwords_.post(std::move(check), Clock::now() + (verdict.checkAt - now()))) {
        Response busy = loginPage(request, "Muitas entradas ao mesmo tempo; tente de novo em instantes.", 503);
        busy.headers.emplace_back("Retry-After", "5");
        reply(std::move(busy), nullptr);
    }
}

Response ConsoleApp::logout(Context& c)
{
    // The session is ended on the server first, so the id is worthless even if the browser keeps
    // its cookie.
    sessions_.end(c.sessionId);
    Response r = redirect("/entrar");
    r.headers.emplace_back("Set-Cookie", endedCookie(c.request.secure));
    return r;
}

Response ConsoleApp::writeOffsPage(Context& c)
{
    const WriteOffFilter f = filterFrom(c.query);
    const auto rows = data_.writeOffs(f, 0, settings_.listLimit);
    const std::string query = filterQuery(f);
    // The day field shows what the user typed, not f.day, which filterFrom() may have replaced by
    // 0000-00-00. The other fields are shown as filtered.
    std::string h = "<form method=\"get\" action=\"/baixas\" class=\"filtros\" id=\"filtros\">"
                    + inputField("Dia (UTC)", "dia", c.query.get("dia"), "date") + inputField("Coletor", "coletor", f.collector)
                    + inputField("Produto", "produto", f.product) + inputField("Centro de custo", "cc", f.costCentre)
                    + inputField("OP", "op", f.op)
                    + "<button type=\"submit\">Filtrar</button> <a href=\"/baixas\">Limpar</a></form>"
                      "<p class=\"acoes\"><a id=\"baixar-csv\" href=\"/baixas.csv"
                    + htmlEscape(query.empty() ? "" : "?" + query)
                    + "\" download>Baixar CSV</a> <span class=\"nota\">As baixas novas aparecem sozinhas; mostra as "
                    + std::to_string(settings_.listLimit) + " mais recentes. Horários em UTC.</span></p>";
    // Leaves the script what it needs to ask for newer rows: the filter, the limit and the record
    // of the first row. The rows come newest first, so that record is the latest shown; 0 for an
    // empty table means from the start.
    h += "<div class=\"rolagem\"><table id=\"baixas\" data-filtro=\"" + htmlEscape(query) + "\" data-apos=\""
         + std::to_string(rows.empty() ? 0 : rows.front().log.record) + "\" data-limite=\""
         + std::to_string(settings_.listLimit)
         + "\"><thead><tr><th>Registro</th><th>Identificador</th><th>Data e hora (UTC)</th><th>Coletor</th>"
           "<th>Filial</th><th>Produto</th><th>Descrição</th><th>Quantidade</th><th>Unidade</th><th>Destino</th>"
           "<th>OP</th><th>CC estoque</th></tr></thead><tbody>";
    for (const auto& row : rows)
        h += writeOffRowHtml(row);
    h += "</tbody></table></div>";
    if (rows.empty())
        h += "<p id=\"sem-baixas\" class=\"nota\">Nenhuma baixa com estes filtros.</p>";
    return {200, "text/html; charset=utf-8", page(c, "Baixas", "/baixas", h), {}};
}

// The write-offs recorded after "apos", under the page's own filter and limit. A missing "apos"
// counts as 0; text that is no whole number, or a negative one, gets 400.
Response ConsoleApp::writeOffsJson(Context& c)
{
    std::int64_t after = 0;
    const std::string afterText = c.query.get("apos");
    if (!afterText.empty() && (!wholeNumber(afterText, after) || after < 0))
        return jsonResponse(400, "{\"erro\":\"apos inválido\"}");
    const auto rows = data_.writeOffs(filterFrom(c.query), after, settings_.listLimit);
    // With no new rows "ultimo" repeats the number asked with. Answering 0 would send the caller
    // back to the start of the log, and it would receive rows it already has.
    std::string body = "{\"ultimo\":" + std::to_string(rows.empty() ? after : rows.front().log.record) + ",\"baixas\":[";
    for (std::size_t i = 0; i < rows.size(); ++i)
        body += (i ? "," : "") + writeOffJson(rows[i]);
    return jsonResponse(200, body + "]}");
}

Response ConsoleApp::writeOffsCsv(Context& c)
{
    Response r;
    r.contentType = "text/csv; charset=utf-8";
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"baixas.csv\"");
    r.body = writeOffCsvHeader();
    // A page of rows at a time, each after the last one written: the file is never whole in
    // memory, however long the log.
    struct Place {
        WriteOffFilter filter;
        std::int64_t after = 0;
    };
    // Called again and again after this method has returned, when the context is gone, so it owns
    // a copy of the filter. The place is held by a shared_ptr because the position must change
    // inside a const lambda and stay common to copies of the function.
    r.more = [this, place = std::make_shared<Place>(Place{filterFrom(c.query), 0})](std::string& out) {
        const auto rows = data_.writeOffsInOrder(place->filter, place->after, kCsvPageRows);
        for (const auto& w : rows)
            out += writeOffCsvLine(w);
        if (!rows.empty())
            place->after = rows.back().record;
        // A full page means there may be more. With 4500 rows the calls bring 2000, 2000 and 500,
        // and the last returns false; with exactly 4000 a third call finds nothing and ends the
        // file.
        return rows.size() == kCsvPageRows;
    };
    return r;
}

// Searches only when there is something to search for: an empty "q" shows the form alone, without
// a table or a message.
Response ConsoleApp::balancesPage(Context& c)
{
    const std::string search = c.query.get("q");
    std::string h = "<form method=\"get\" action=\"/saldos\" class=\"filtros\" id=\"busca\">"
                     + inputField("Código, código de barras ou descrição", "q", search, "search")
                     + "<button type=\"submit\">Buscar</button></form>";
    if (!search.empty()) {
        const auto rows = data_.balances(search, kBalanceProducts);
        if (rows.empty()) {
            h += "<p class=\"nota\" id=\"sem-saldos\">Nenhum produto encontrado.</p>";
        } else {
            h += "<table id=\"saldos\"><thead><tr><th>Produto</th><th>Descrição</th><th>Unidade</th><th>Filial</th>"
                 "<th>CC estoque</th><th>OP</th><th>Saldo</th></tr></thead><tbody>";
            auto cells = [](const BalanceRow& b, const std::string& op, const std::string& balance, const char* cls) {
                std::string t = std::string("<tr") + (*cls ? std::string(" class=\"") + cls + "\"" : "") + ">";
                for (const std::string& cell : {b.product, b.description, b.unit, std::to_string(b.branch),
                                                b.stockCostCentre, op, balance})
                    t += "<td>" + htmlEscape(cell) + "</td>";
                return t + "</tr>";
            };
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const BalanceRow& b = rows[i];
                // A product found by the search but without a balance comes with branch 0 and no
                // stock cost centre. It gets one line saying so, and must skip the code below,
                // which would print it as a place.
                if (b.stockCostCentre.empty() && b.branch == 0) {
                    h += "<tr class=\"sem-saldo\"><td>" + htmlEscape(b.product) + "</td><td>"
                         + htmlEscape(b.description) + "</td><td>" + htmlEscape(b.unit)
                         + "</td><td colspan=\"4\">sem saldo em nenhuma filial</td></tr>";
                    continue;
                }
                const bool project = protocol::isProjectPolicy(b.policy);
                h += cells(b, project ? b.op : "", quantityText(b.quantityMilli), project ? "por-op" : "");
                // A project product's OPs, then their sum for the branch and stock cost centre.
                const bool lastOfPlace = i + 1 == rows.size() || rows[i + 1].product != b.product
                                         || rows[i + 1].branch != b.branch
                                         || rows[i + 1].stockCostCentre != b.stockCostCentre;
                if (project && lastOfPlace) {
                    std::int64_t total = 0;
                    // Walks back from row i to the first row of another place. With OPs of 1500
                    // and 2000 thousandths the total is 3500. The test lowers j before the body
                    // uses it, so the unsigned index reaches 0 and stops there without wrapping
                    // round.
                    for (std::size_t j = i + 1; j-- > 0;) {
                        if (rows[j].product != b.product || rows[j].branch != b.branch
                            || rows[j].stockCostCentre != b.stockCostCentre)
                            break;
                        total += rows[j].quantityMilli;
                    }
                    h += cells(b, "total", quantityText(total), "total");
                }
            }
            h += "</tbody></table><p class=\"nota\">Itens com política J (por projeto) têm o saldo por OP e o total "
                 "de cada filial e CC de estoque.</p>";
        }
    }
    return {200, "text/html; charset=utf-8", page(c, "Saldos", "/saldos", h), {}};
}

namespace {

// The period of the charts: the days given, or the last 30 days; an error text when wrong.
std::string chartPeriod(const Fields& q, std::string& from, std::string& to)
{
    // "to" is settled first because the default start is counted from it. Both are filled even
    // when an error is returned, so chartsPage() can show the user the dates that were refused.
    to = q.get("ate").empty() ? todayUtc() : q.get("ate");
    // Going back 29 days gives 30 with both ends included: an end of 2024-03-30 starts on
    // 2024-03-01. If the end is no valid date it cannot be counted from, so "from" keeps what was
    // given and the check below reports the error.
    from = q.get("de").empty() && plat::isCalendarDate(to) ? dayText(dayOf(to) - days(29)) : q.get("de");
    if (!plat::isCalendarDate(from) || !plat::isCalendarDate(to))
        return "Datas inválidas: use AAAA-MM-DD.";
    if (dayOf(from) > dayOf(to))
        return "A data inicial é depois da final.";
    if ((dayOf(to) - dayOf(from)).count() >= kMaxChartDays)
        return "Período longo demais (até " + std::to_string(kMaxChartDays) + " dias).";
    return {};
}

} // namespace

// Sends only the frame: the period goes into data- attributes and the counts come separately from
// chartsJson(). Both methods use chartPeriod(), so they accept and refuse the same dates. On an
// error the chart areas and the chart library are left out.
Response ConsoleApp::chartsPage(Context& c)
{
    std::string from, to;
    const std::string error = chartPeriod(c.query, from, to);
    std::string h = "<form method=\"get\" action=\"/graficos\" class=\"filtros\" id=\"periodo\">"
                    + inputField("De", "de", from, "date") + inputField("Até", "ate", to, "date")
                    + "<button type=\"submit\">Mostrar</button></form>";
    if (!error.empty()) {
        h += messageBox(error, true);
        return {400, "text/html; charset=utf-8", page(c, "Gráficos", "/graficos", h), {}};
    }
    h += "<div id=\"graficos\" data-de=\"" + htmlEscape(from) + "\" data-ate=\"" + htmlEscape(to)
         + "\"><section><h2>Baixas por dia</h2><div class=\"quadro\"><canvas id=\"grafico-dias\"></canvas></div>"
           "</section><section><h2>Baixas por centro de custo</h2><div class=\"quadro\"><canvas "
           "id=\"grafico-centros\"></canvas></div></section></div><p class=\"nota\">Número de baixas registradas "
           "no período (dias em UTC).</p>";
    return {200, "text/html; charset=utf-8",
            page(c, "Gráficos", "/graficos", h, "<script src=\"/static/chart.min.js\"></script>"),
            {}};
}

Response ConsoleApp::chartsJson(Context& c)
{
    std::string from, to;
    if (const std::string error = chartPeriod(c.query, from, to); !error.empty())
        return jsonResponse(400, "{\"erro\":" + jsontext::quoted(error) + "}");
    // Only days found in the result are in the map; the loop below walks the whole period and
    // writes 0 for the rest, so the chart gets one point for each day in order, with no gaps.
    std::map<std::string, std::int64_t> perDay;
    for (const auto& row : data_.writeOffsPerDay(from, to))
        perDay[row.key] = row.count;
    std::string body = "{\"dias\":[";
    bool first = true;
    for (sys_days d = dayOf(from); d <= dayOf(to); d += days(1)) {
        const std::string day = dayText(d);
        const auto it = perDay.find(day);
        body += (first ? "" : ",") + std::string("{\"dia\":\"") + day
                + "\",\"baixas\":" + std::to_string(it == perDay.end() ? 0 : it->second) + "}";
        first = false;
    }
    body += "],\"centros\":[";
    first = true;
    for (const auto& row : data_.writeOffsPerCostCentre(from, to)) {
        body += (first ? "" : ",") + std::string("{\"cc\":") + jsontext::quoted(row.key)
                + ",\"descricao\":" + jsontext::quoted(row.description) + ",\"baixas\":" + std::to_string(row.count)
                + "}";
        first = false;
    }
    return jsonResponse(200, body + "]}");
}

// The upload form, shown empty at first and again after each attempt with its result. The table
// chosen stays selected, so the user has only to pick the file again. A failed import answers 400,
// a successful one 200.
Response ConsoleApp::importPage(Context& c, const std::string& message, bool failed, const std::string& table)
{
    std::string options;
    for (const char* name : {"produtos", "centros", "saldos"})
        options += std::string("<option value=\"") + name + "\"" + (table == name ? " selected" : "") + ">" + name
                   + "</option>";
    std::string h = messageBox(message, failed)
                    + "<form method=\"post\" action=\"/importar\" enctype=\"multipart/form-data\" id=\"importar\">"
                    + csrfField(c) + "<label>Tabela <select name=\"tabela\">" + options
                    + "</select></label><label>Arquivo CSV <input type=\"file\" name=\"arquivo\" "
                      "accept=\".csv,text/csv\" required></label><button type=\"submit\">Importar</button></form>"
                      "<div class=\"nota\"><p>CSV em UTF-8, \";\" entre os campos, com a linha de cabeçalho. Cada "
                      "arquivo entra inteiro ou nada entra: uma linha errada é mostrada com o seu número e nada do "
                      "arquivo é gravado. Uma linha com chave já existente substitui a do banco (um saldo passa a "
                      "ser a quantidade dada).</p><table><thead><tr><th>Tabela</th><th>Colunas (obrigatórias em "
                      "negrito)</th></tr></thead><tbody>"
                      "<tr><td>produtos</td><td><b>codigo</b>, barras, <b>descricao</b>, <b>unidade</b>, politica "
                      "(vazia, ou J)</td></tr><tr><td>centros</td><td><b>filial</b>, <b>codigo</b>, "
                      "<b>descricao</b></td></tr><tr><td>saldos</td><td><b>filial</b>, <b>cc_estoque</b>, "
                      "<b>produto</b>, op (só itens J), <b>quantidade</b></td></tr></tbody></table>"
                      "<p>Até "
                    + std::to_string(kMaxRequestBody / (1024 * 1024)) + " MiB e "
                    + std::to_string(settings_.maxUploadRows)
                    + " linhas por arquivo. Cada registro numa linha só, sem caracteres de controle; códigos e demais "
                      "colunas até "
                    + std::to_string(kMaxImportedCodeBytes) + " bytes, descrições até "
                    + std::to_string(kMaxImportedDescriptionBytes) + " bytes e OP até "
                    + std::to_string(kMaxOpCharacters) + " caracteres, o que os coletores guardam.</p></div>";
    return {failed ? 400 : 200, "text/html; charset=utf-8", page(c, "Importar", "/importar", h), {}};
}

Response ConsoleApp::importUpload(Context& c)
{
    // answer() has already read the same body for the token; it is taken apart again here for the
    // table and the file.
    const auto parts = readMultipart(c.request.contentType, c.request.body);
    if (!parts)
        return importPage(c, "Envio inválido: escolha a tabela e o arquivo e envie de novo.", true);
    std::string table, file, text;
    bool hasFile = false;
    for (const auto& p : *parts) {
        if (p.name == "tabela")
            table = p.data;
        else if (p.name == "arquivo") {
            file = p.filename;
            text = p.data;
            hasFile = true;
        }
    }
    // The name must be one of the three before importTableNamed() gets it, further down.
    if (table != "produtos" && table != "centros" && table != "saldos")
        return importPage(c, "Escolha a tabela: produtos, centros ou saldos.", true);
    // A browser sends the file part even when no file was picked, with an empty file name, so the
    // part being there is not enough.
    if (!hasFile || file.empty())
        return importPage(c, "Escolha o arquivo CSV.", true, table);
    // Some browsers send a whole path, with either kind of slash. With no slash find_last_of()
    // returns npos, and npos + 1 wraps to 0, which keeps the full name.
    const std::string name = shownText(file.substr(file.find_last_of("/\\") + 1), 255);
    // A quick bound before the file is parsed. The one extra line is the heading: with a limit of
    // 1000, a heading and 1000 rows, each ended by a newline, have 1001 newlines and pass.
    if (std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        lines > settings_.maxUploadRows + 1)
        return importPage(c, name + ": linhas demais (até " + std::to_string(settings_.maxUploadRows)
                                 + " por arquivo); nada foi importado",
                          true, table);
    const auto refused = [&](const std::exception& e) {
        return importPage(c, name + ": o banco de dados não aceitou a importação (" + std::string(e.what())
                                 + "); nada foi importado",
                          true, table);
    };
    // The import command's own: checked first, staged without the serving bounds (a big file takes
    // what it takes), then written in one short transaction, all or nothing.
    try {
        // The specific errors are caught ahead of runtime_error, which takes what is left. A fault
        // in the file is shown with the reader's own message, a refusal by the database with the
        // text of refused().
        const ImportCount count = store_.importCsv(importTableNamed(table), text);
        return importPage(c, name + ": " + importedText(count, table), false, table);
    } catch (const CsvError& e) {
        return importPage(c, name + ": " + e.what() + "; nada foi importado", true, table);
    } catch (const StoreUnavailable& e) {
        // Read only or its disk full: the database said no to the file. Otherwise it is out of
        // reach for now, or held the rows too long: the page is asked again in a moment.
        if (e.reason() != StoreUnavailable::Reason::ReadOnly && e.reason() != StoreUnavailable::Reason::DiskFull)
            throw DatabaseUnavailable(e.what());
        return refused(e);
    } catch (const std::runtime_error& e) {
        return refused(e);
    }
}

Response ConsoleApp::setupPage(Context& c)
{
    // Prints QR codes that set up the collectors, one card for each branch and stock cost centre
    // chosen. Without a "url" in the query it proposes one from the server's settings; the user
    // can correct it in the form and ask again.
    std::string url = c.query.get("url");
    if (url.empty()) {
        std::string host = settings_.apiHost;
        // A wildcard address means listening on all interfaces and is nothing a collector could
        // call, so the name that already worked for this browser is used.
        if (host == "0.0.0.0" || host == "::" || host.empty()) {
            // The name the browser reached the console by, without its port.
            host = c.request.host;
            // An IPv6 address has colons of its own, so it is cut after its bracket: "[::1]:8080"
            // gives "[::1]", and "estoque:8080" gives "estoque". The port is dropped because the
            // collectors use apiPort, not the console's.
            if (!host.empty() && host.front() == '[')
                host = host.substr(0, host.find(']') + 1);
            else
                host = host.substr(0, host.find(':'));
        } else if (host.find(':') != std::string::npos) {
            // A colon in the configured host marks an IPv6 address, which needs brackets in a URL
            // to keep it apart from the port.
            host = "[" + host + "]";
        }
        url = "http://" + host + ":" + std::to_string(settings_.apiPort);
    }
    const auto places = data_.stockPlaces();
    std::vector<std::string> chosen = c.query.all("local");
    const std::string branch = c.query.get("filial");
    const std::string cc = c.query.get("cc");
    // The typed place joins the ticked ones in the same "filial/cc" form. Filling just one of the
    // two fields is enough to add it, so the loop below can report the missing half instead of
    // ignoring it.
    if (!branch.empty() || !cc.empty())
        chosen.push_back(branch + "/" + cc);

    std::string h = "<form method=\"get\" action=\"/coletores\" class=\"configuracao\" id=\"configuracao\">"
                    + inputField("URL do servidor para os coletores", "url", url)
                    + "<fieldset><legend>Filial e centro de custo de estoque</legend>";
    for (const auto& p : places) {
        const std::string value = std::to_string(p.branch) + "/" + p.stockCostCentre;
        const bool on = std::find(chosen.begin(), chosen.end(), value) != chosen.end();
        h += "<label class=\"local\"><input type=\"checkbox\" name=\"local\" value=\"" + htmlEscape(value) + "\""
             + (on ? " checked" : "") + "> Filial " + std::to_string(p.branch) + ", CC "
             + htmlEscape(p.stockCostCentre) + "</label>";
    }
    h += "<p>Outro: " + inputField("Filial", "filial", branch) + " " + inputField("CC estoque", "cc", cc)
         + "</p></fieldset><button type=\"submit\">Gerar códigos</button> <button type=\"button\" id=\"imprimir\">"
           "Imprimir</button></form>";

    std::string error;
    std::string cards;
    std::size_t count = 0;
    // The URL is judged only once a place is chosen, so merely opening the page never shows an
    // error.
    if (!chosen.empty() && url.rfind("http://", 0) != 0)
        error = "A URL deve começar com http:// (os coletores não usam https).";
    else if (!chosen.empty() && !http::isCallableBaseUrl(url))
        // The collector's own check of the settings code, in its own words.
        error = TextoRecusaCodigo(RecusaCodigo::Url);
    for (const auto& value : chosen) {
        if (!error.empty())
            break;
        // Cuts at the first slash, so a cost centre may hold slashes itself: "1/10/A" is branch 1
        // and cost centre "10/A".
        const std::size_t slash = value.find('/');
        const std::string b = value.substr(0, slash);
        const std::string s = slash == std::string::npos ? std::string() : value.substr(slash + 1);
        std::int64_t n = 0;
        if (!wholeNumber(b, n) || s.empty()) {
            error = "Informe a filial (número inteiro) e o centro de custo de estoque.";
            break;
        }
        if (++count > kSetupCards) {
            error = "No máximo " + std::to_string(kSetupCards) + " códigos por folha.";
            break;
        }
        // The branch is written back from the number, so "007" goes into the code as 7. The card's
        // caption uses the same number.
        const std::string code = settingsCode(url, std::to_string(n), s);
        const auto svg = qrSvg(code, 4);
        if (!svg) {
            error = "O código não cabe num QR code: encurte a URL.";
            break;
        }
        cards += "<figure class=\"cartao\" data-codigo=\"" + htmlEscape(code) + "\">" + *svg
                 + "<figcaption><strong>Filial " + std::to_string(n) + " · CC " + htmlEscape(s)
                 + "</strong><br>" + htmlEscape(url) + "<br><code>" + htmlEscape(code) + "</code></figcaption></figure>";
    }
    // An error in any one place withholds all the cards, including those already made, so a sheet
    // is printed complete or not at all.
    if (!error.empty())
        h += messageBox(error, true);
    else if (!cards.empty())
        h += "<p class=\"nota\">Na tela Configurações do coletor, leia o código com o leitor: a URL, a filial e o "
             "CC de estoque são preenchidos.</p><div class=\"folha\" id=\"folha\">" + cards + "</div>";
    return {error.empty() ? 200 : 400, "text/html; charset=utf-8", page(c, "Coletores", "/coletores", h), {}};
}

// Reads the chart library on first use and keeps it. The lock is held while reading, so requests
// arriving together load the file once; the text is returned as a copy made under that lock.
std::string ConsoleApp::chartJs()
{
    std::lock_guard lock(chartJsMutex_);
    // Empty stands for not loaded. A file that could not be read is therefore tried again at the
    // next request, and one put in place later is served without a restart; one already loaded
    // stays as it was until the program ends.
    if (chartJs_.empty()) {
        std::ifstream in(settings_.chartJsPath, std::ios::binary);
        std::ostringstream text;
        if (in)
            text << in.rdbuf();
        chartJs_ = text.str();
    }
    return chartJs_;
}

Response ConsoleApp::staticFile(const std::string& path)
{
    Response r;
    r.headers.emplace_back("Cache-Control", "private, max-age=300");
    if (path == "/static/console.css") {
        r.contentType = "text/css; charset=utf-8";
        r.body = kConsoleCss;
    } else if (path == "/static/console.js") {
        r.contentType = "text/javascript; charset=utf-8";
        // The next condition also loads the body, and only when the path is the chart library's.
        // If that comes back empty, the request falls through to the 404 below, which sets a body
        // of its own.
        r.body = kConsoleJs;
    } else if (path == "/static/chart.min.js" && !(r.body = chartJs()).empty()) {
        r.contentType = "text/javascript; charset=utf-8";
    } else {
        r.status = 404;
        r.contentType = "text/plain; charset=utf-8";
        r.body = "Não encontrado\n";
    }
    return r;
}

} // namespace stock::console
