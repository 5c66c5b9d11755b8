// The office console's logic, without a browser: passwords, sessions, the wait after wrong
// passwords, the same-origin rule for forms, escaping, the web's small print, the CSV download's
// bytes and the collectors' settings code and its QR code. The pages run against a real stock
// database on each engine: SQLite in a temporary folder, and PostgreSQL in a cluster the test
// starts itself (support/pg_instance.h), in a database that orders and lowers text by a locale's
// rules (ICU pt-BR), where the console must still answer as on SQLite.

#include "console/console_app.h"
#include "console/console_auth.h"
#include "console/console_data.h"
#include "console/console_qr.h"
#include "console/console_server.h"
#include "console/console_web.h"

#include "base/CodigoConfiguracao.h"
#include "log/log.h"
#include "db/postgresql/pg_db.h"
#include "db/sqlite/sqlite_db.h"
#include "store/stock_store.h"
#include "store/store_sql.h"
#include "store/transfer.h"

#include "support/loopback_client.h"
#include "support/pg_instance.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

namespace fs = std::filesystem;
using namespace stock;
using namespace stock::console;
using namespace std::chrono_literals;

namespace {

TEST(ConsolePasswords, Argon2idHashesVerifyOnlyTheirPassword)
{
    const std::string hash = hashPassword("correta horse 1");
    EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;
    EXPECT_TRUE(verifyPassword(hash, "correta horse 1"));
    EXPECT_FALSE(verifyPassword(hash, "correta horse 2"));
    EXPECT_FALSE(verifyPassword(hash, ""));
    // A random salt: the same password never gives the same text twice.
    EXPECT_NE(hashPassword("correta horse 1"), hash);
    for (const std::string bad : {"", "correta horse 1", "$argon2i$v=19$m=4096,t=3,p=1$c2FsdA$aGFzaA", "$argon2id$"})
        EXPECT_FALSE(verifyPassword(bad, "correta horse 1")) << bad;
}

TEST(ConsoleTokens, RandomHexAndComparedWhole)
{
    const std::string a = randomToken(), b = randomToken();
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{64}"))) << a;
    EXPECT_NE(a, b);
    EXPECT_TRUE(sameToken(a, a));
    EXPECT_FALSE(sameToken(a, b));
    EXPECT_FALSE(sameToken(a, a.substr(0, 63)));
    EXPECT_FALSE(sameToken("", ""));
}

TEST(ConsoleSessions, EndAfterIdleTimeAtLogoutAndWhenFull)
{
    Sessions sessions(30min, 3);
    const Clock::time_point t0{};
    const std::string id = sessions.start("maria", "h", t0);
    ASSERT_TRUE(sessions.use(id, t0 + 29min));
    // Each request starts the idle time again.
    ASSERT_TRUE(sessions.use(id, t0 + 58min));
    EXPECT_EQ(sessions.use(id, t0 + 58min)->user, "maria");
    EXPECT_FALSE(sessions.use(id, t0 + 88min)) << "30 min without a request";
    EXPECT_FALSE(sessions.use(id, t0 + 58min)) << "an ended session does not come back";

    const std::string a = sessions.start("a", "h", t0);
    EXPECT_FALSE(sessions.use("", t0));
    EXPECT_FALSE(sessions.use(a + "0", t0));
    sessions.end(a);
    EXPECT_FALSE(sessions.use(a, t0));

    // Full: the session unused longest gives way.
    const std::string s1 = sessions.start("1", "h", t0);
    const std::string s2 = sessions.start("2", "h", t0 + 1s);
    const std::string s3 = sessions.start("3", "h", t0 + 2s);
    sessions.use(s1, t0 + 3s);
    sessions.start("4", "h", t0 + 4s);
    EXPECT_TRUE(sessions.use(s1, t0 + 5s));
    EXPECT_FALSE(sessions.use(s2, t0 + 5s));
    EXPECT_TRUE(sessions.use(s3, t0 + 5s));
    // Login forms asked for by anyone never push out a logged-in session.
    for (int i = 0; i < 10; ++i)
        sessions.start("", "", t0 + 6s);
    EXPECT_TRUE(sessions.use(s1, t0 + 7s));
    EXPECT_TRUE(sessions.use(s3, t0 + 7s));
    EXPECT_EQ(sessions.size(), 6u);
    // Each session has a token of its own.
    EXPECT_NE(sessions.use(s1, t0 + 5s)->csrfToken, sessions.use(s3, t0 + 5s)->csrfToken);
}

TEST(ConsoleLoginThrottle, WaitsGrowPerUserAndPerAddress)
{
    LoginThrottle t;
    const Clock::time_point t0{};
    for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) {
        EXPECT_EQ(t.wait("maria", "10.0.0.1", t0), 0s);
        t.failed("maria", "10.0.0.1", t0);
    }
    EXPECT_EQ(t.wait("maria", "10.0.0.1", t0), 0s) << "three wrong passwords are free";
    t.failed("maria", "10.0.0.1", t0);
    EXPECT_EQ(t.wait("maria", "10.0.0.1", t0), 1s);
    // The user from another address, and another user from the address, wait too.
    EXPECT_EQ(t.wait("maria", "10.0.0.2", t0), 1s);
    EXPECT_EQ(t.wait("joao", "10.0.0.1", t0), 1s);
    EXPECT_EQ(t.wait("joao", "10.0.0.2", t0), 0s);
    EXPECT_EQ(t.wait("maria", "10.0.0.1", t0 + 1s), 0s);
    t.failed("maria", "10.0.0.1", t0 + 1s);
    EXPECT_EQ(t.wait("maria", "10.0.0.1", t0 + 1s), 2s);
    for (int i = 0; i < 20; ++i)
        t.failed("maria", "10.0.0.1", t0 + 2s);
    EXPECT_EQ(t.wait("maria", "10.0.0.9", t0 + 2s), LoginThrottle::kMaxWait);
    // Forgotten after a quiet while; a right password clears at once.
    EXPECT_EQ(t.wait("maria", "10.0.0.9", t0 + 2s + LoginThrottle::kForget), 0s);
    t.failed("x", "10.0.0.3", t0);
    t.failed("x", "10.0.0.3", t0);
    t.failed("x", "10.0.0.3", t0);
    t.failed("x", "10.0.0.3", t0);
    t.succeeded("x", "10.0.0.3");
    EXPECT_EQ(t.wait("x", "10.0.0.3", t0), 0s);
}

TEST(ConsoleForms, SameOriginByOriginOrReferer)
{
    struct Case {
        const char* origin;
        const char* referer;
        const char* own;
        bool ok;
    } cases[] = {
        {"http://127.0.0.1:8081", "", "http://127.0.0.1:8081", true},
        {"http://127.0.0.1:8081", "http://evil.example/", "http://127.0.0.1:8081", true},
        {"http://evil.example", "http://127.0.0.1:8081/importar", "http://127.0.0.1:8081", false},
        {"null", "", "http://127.0.0.1:8081", false},
        {"https://console.example", "", "http://console.example", false},
        {"http://127.0.0.1:8082", "", "http://127.0.0.1:8081", false},
        {"", "http://127.0.0.1:8081/importar", "http://127.0.0.1:8081", true},
        {"", "http://127.0.0.1:80810/x", "http://127.0.0.1:8081", false},
        {"", "http://127.0.0.1:8081", "http://127.0.0.1:8081", false},
        {"", "", "http://127.0.0.1:8081", false},
        {"http://x", "", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sameOrigin(c.origin, c.referer, c.own), c.ok) << c.origin << " | " << c.referer << " | " << c.own;
}

TEST(ConsoleWeb, EscapingAndReadingRequests)
{
    EXPECT_EQ(htmlEscape("<script>alert('x') & \"y\"</script>"),
              "&lt;script&gt;alert(&#39;x&#39;) &amp; &quot;y&quot;&lt;/script&gt;");
    EXPECT_EQ(htmlEscape("Válvula 2\""), "Válvula 2&quot;");
    EXPECT_EQ(urlEncode("Doca 3/ç&=;"), "Doca%203%2F%C3%A7%26%3D%3B");

    const Fields f("dia=2026-03-05&coletor=Doca+3&cc=%32%30&local=1%2F10&local=2/10&x=%zz&vazio&op=");
    EXPECT_EQ(f.get("dia"), "2026-03-05");
    EXPECT_EQ(f.get("coletor"), "Doca 3");
    EXPECT_EQ(f.get("cc"), "20");
    EXPECT_EQ(f.get("x"), "%zz");
    EXPECT_EQ(f.get("vazio"), "");
    EXPECT_EQ(f.get("nada"), "");
    EXPECT_EQ(f.all("local"), (std::vector<std::string>{"1/10", "2/10"}));
    EXPECT_EQ(splitTarget("/baixas?dia=1").first, "/baixas");
    EXPECT_EQ(splitTarget("/baixas?dia=1").second, "dia=1");
    EXPECT_EQ(cookieValue("a=1; sessao=abc;b=2", "sessao"), "abc");
    EXPECT_EQ(cookieValue("xsessao=abc", "sessao"), "");

    const std::string body = "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"csrf\"\r\n\r\ntok\r\n"
                             "--XyZ\r\nContent-Disposition: form-data; name=\"arquivo\"; filename=\"a;b.csv\"\r\n"
                             "Content-Type: text/csv\r\n\r\ncodigo;descricao\r\n1;--XyZ no meio\r\n\r\n--XyZ--\r\n";
    const auto parts = readMultipart("multipart/form-data; boundary=XyZ", body);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].name, "csrf");
    EXPECT_EQ((*parts)[0].data, "tok");
    EXPECT_EQ((*parts)[1].filename, "a;b.csv");
    EXPECT_EQ((*parts)[1].data, "codigo;descricao\r\n1;--XyZ no meio\r\n");
    EXPECT_TRUE(readMultipart("multipart/form-data; boundary=\"XyZ\"", body));
    for (const auto& [type, text] : std::vector<std::pair<std::string, std::string>>{
             {"multipart/form-data", body},
             {"text/plain; boundary=XyZ", body},
             {"multipart/form-data; boundary=XyZ", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end"},
             {"multipart/form-data; boundary=XyZ", "nothing"}})
        EXPECT_FALSE(readMultipart(type, text)) << type << " " << text;
}

TEST(ConsoleSettingsCode, TheCollectorsOwnTextAndAQrCodeOfIt)
{
    struct Case {
        std::string url, branch, cc;
    } cases[] = {{"http://192.168.0.10:8080", "1", "10"},
                 {"http://estoque.local:8080/base;x=1", "12", "Almox; 2%"},
                 {"http://[fd00::1]:8080", "3", "Manutenção"}};
    for (const auto& c : cases) {
        const std::string code = settingsCode(c.url, c.branch, c.cc);
        EXPECT_EQ(code, FormatarCodigoConfiguracao({c.url, c.branch, c.cc}));
        const auto read = LerCodigoConfiguracao(code);
        ASSERT_TRUE(read) << code;
        EXPECT_EQ(read->url, c.url);
        EXPECT_EQ(read->filial, c.branch);
        EXPECT_EQ(read->cc, c.cc);
        const auto svg = qrSvg(code);
        ASSERT_TRUE(svg);
        EXPECT_EQ(svg->rfind("<svg ", 0), 0u);
        EXPECT_NE(svg->find("<path fill=\"#000\" d=\"M4 4h7v1h-7z"), std::string::npos)
            << "the finder pattern's top row, after the quiet zone";
    }
    EXPECT_EQ(settingsCode("http://a:1", "1", "10"), "COLETOR1;URL=http://a:1;FILIAL=1;CC=10");
    EXPECT_FALSE(qrSvg(std::string(5000, 'x'))) << "too long for any QR code";
}

// Consoles of schema version 2 made console_users themselves where it was missing: a database
// with that table, users and all, goes to version 3 as it is, and one without it gets it.
TEST(ConsoleSchema, OlderDatabasesKeepTheirUsersOrGetTheTable)
{
    const fs::path dir = fs::temp_directory_path() / ("console-schema-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (const bool hadUsers : {true, false}) {
        const std::string path = (dir / (hadUsers ? "com-usuarios.db" : "sem-usuarios.db")).string();
        {
            Connection db(path);
            for (const stock::sql::Migration& m : stock::sql::kMigrations)
                if (m.version <= 2)
                    db.exec(m.sqlite);
            db.exec("PRAGMA user_version = 2");
            if (hadUsers)
                db.exec("CREATE TABLE IF NOT EXISTS console_users (name TEXT PRIMARY KEY, password_hash TEXT NOT NULL, "
                        "created_at TEXT NOT NULL, changed_at TEXT NOT NULL);"
                        "INSERT INTO console_users VALUES ('joao', 'hash-do-joao', '2026-01-01T00:00:00Z', "
                        "'2026-01-01T00:00:00Z')");
        }
        StockStore store(path, NewDatabase::Refused);
        auto data = consoleDataFor(path);
        EXPECT_EQ(data->passwordHash("joao"), hadUsers ? std::optional<std::string>("hash-do-joao") : std::nullopt);
        EXPECT_TRUE(data->addUser("ana", "hash-da-ana"));
        EXPECT_EQ(data->passwordHash("ana"), "hash-da-ana");
        Connection db(path);
        auto q = db.prepare("PRAGMA user_version");
        ASSERT_TRUE(q.step());
        EXPECT_EQ(q.integer(0), stock::sql::kSchemaVersion);
    }
    fs::remove_all(dir);
}

// The database's password never comes on the command line, for the console as for the store:
// a URI with one is refused before connecting, and the password is not in the message.
TEST(ConsoleSchema, APasswordInThePostgresUriIsRefused)
{
    for (const std::string uri : {"postgresql://estoque:segredo-1@127.0.0.1:1/estoque",
                                  "postgresql://estoque@127.0.0.1:1/estoque?password=segredo-1"}) {
        try {
            consoleDataFor(uri);
            ADD_FAILURE() << "taken: " << uri;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()).find("segredo-1"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(".pgpass"), std::string::npos) << e.what();
        }
    }
}

enum class Engine { Sqlite, Postgres };

std::string engineName(const ::testing::TestParamInfo<Engine>& info)
{
    return info.param == Engine::Sqlite ? "SQLite" : "PostgreSQL";
}

// A stock database with the demo data, on the test's engine, and the console over it.
class ConsolePages : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("console-test-" + std::to_string(::getpid()) + "-" + randomToken().substr(0, 8));
        fs::create_directories(dir_);
        if (GetParam() == Engine::Postgres) {
            if (!pg_)
                pg_ = std::make_unique<testsupport::PgInstance>();
            const std::string name = "console_" + randomToken().substr(0, 12);
            pg_->sql("postgres", "CREATE DATABASE " + name
                                     + " TEMPLATE template0 ENCODING 'UTF8' LOCALE_PROVIDER icu ICU_LOCALE 'pt-BR' LOCALE 'C'");
            db_ = pg_->uri(name);
        } else {
            db_ = (dir_ / "stock.db").string();
        }
        store_ = std::make_unique<StockStore>(db_, NewDatabase::Demo);
        data_ = consoleDataFor(db_);
        ASSERT_TRUE(data_->addUser("maria", hashPassword("senha-da-maria")));
        app_ = std::make_unique<ConsoleApp>(*data_, ConsoleSettings{});
    }

    void TearDown() override
    {
        app_.reset();
        data_.reset();
        store_.reset();
        fs::remove_all(dir_);
    }

    static void TearDownTestSuite() { pg_.reset(); }

    // Statements of the test's own, straight on the database.
    void exec(const std::string& sql)
    {
        if (GetParam() == Engine::Postgres)
            pg::Connection(db_).exec(sql);
        else
            Connection(db_).exec(sql.c_str());
    }

    std::int64_t count(const std::string& sql)
    {
        auto first = [&](auto&& db) {
            auto q = db.prepare(sql);
            return q.step() ? q.integer(0) : -1;
        };
        return GetParam() == Engine::Postgres ? first(pg::Connection(db_)) : first(Connection(db_));
    }

    // What export baixas writes for the whole log.
    std::string exported()
    {
        if (GetParam() == Engine::Postgres) {
            pg::Connection db(db_);
            return exportWriteOffs(db, "");
        }
        Connection db(db_);
        return exportWriteOffs(db, "");
    }

    Response get(const std::string& target, const std::string& cookie = {})
    {
        Request r;
        r.method = "GET";
        r.target = target;
        r.host = "127.0.0.1:8081";
        r.cookie = cookie;
        r.client = "127.0.0.1";
        return app_->handle(r);
    }

    Response post(const std::string& target, const std::string& body, const std::string& cookie,
                  const std::string& origin = "http://127.0.0.1:8081")
    {
        Request r;
        r.method = "POST";
        r.target = target;
        r.host = "127.0.0.1:8081";
        r.cookie = cookie;
        r.origin = origin;
        r.contentType = "application/x-www-form-urlencoded";
        r.body = body;
        r.client = "127.0.0.1";
        return app_->handle(r);
    }

    static std::string header(const Response& r, const std::string& name)
    {
        for (const auto& [k, v] : r.headers)
            if (k == name)
                return v;
        return {};
    }

    static std::string csrfOf(const std::string& html)
    {
        std::smatch m;
        return std::regex_search(html, m, std::regex("name=\"csrf\" value=\"([0-9a-f]+)\"")) ? m[1].str() : "";
    }

    // Logs in as maria; returns the session cookie ("sessao=...").
    std::string logIn()
    {
        const Response form = get("/entrar");
        const std::string anon = header(form, "Set-Cookie").substr(0, header(form, "Set-Cookie").find(';'));
        const Response r = post("/entrar", "csrf=" + csrfOf(form.body) + "&usuario=maria&senha=senha-da-maria", anon);
        EXPECT_EQ(r.status, 303);
        EXPECT_EQ(header(r, "Location"), "/baixas");
        const std::string cookie = header(r, "Set-Cookie");
        EXPECT_NE(cookie.find("; HttpOnly; SameSite=Strict"), std::string::npos) << cookie;
        EXPECT_EQ(cookie.find("Secure"), std::string::npos) << "plain HTTP: no Secure";
        EXPECT_NE(cookie.substr(0, cookie.find(';')), anon) << "a new id after login";
        return cookie.substr(0, cookie.find(';'));
    }

    void writeOff(const std::string& product, const std::string& qty, const std::string& dest,
                  const std::string& op, const std::string& collector, const std::string& key)
    {
        WriteOff w;
        w.branch = 1;
        w.quantityText = qty;
        w.product = product;
        w.destination = dest;
        w.op = op;
        w.stockCostCentre = "10";
        w.collector = collector;
        w.key = key;
        ASSERT_EQ(store_->recordWriteOff(w).result, WriteOffResult::Recorded);
    }

    static inline std::unique_ptr<testsupport::PgInstance> pg_;
    fs::path dir_;
    std::string db_;
    std::unique_ptr<StockStore> store_;
    std::unique_ptr<ConsoleData> data_;
    std::unique_ptr<ConsoleApp> app_;
};

TEST_P(ConsolePages, WithoutASessionEveryPageGoesToTheLogin)
{
    for (const char* target : {"/", "/baixas", "/saldos?q=1001", "/graficos", "/importar", "/coletores", "/baixas.csv"}) {
        const Response r = get(target, "sessao=" + randomToken());
        EXPECT_EQ(r.status, 303) << target;
        EXPECT_EQ(header(r, "Location"), "/entrar") << target;
    }
    EXPECT_EQ(get("/api/baixas").status, 401);
    EXPECT_EQ(post("/importar", "csrf=x", "").status, 303);
}

TEST_P(ConsolePages, WrongPasswordsAreRefusedAndThenSlowedDown)
{
    const Response form = get("/entrar");
    const std::string anon = header(form, "Set-Cookie").substr(0, header(form, "Set-Cookie").find(';'));
    const std::string token = csrfOf(form.body);
    // An unknown user gets the same answer as a wrong password.
    const Response unknown = post("/entrar", "csrf=" + token + "&usuario=ninguem&senha=qualquer", anon);
    EXPECT_EQ(unknown.status, 401);
    EXPECT_NE(unknown.body.find("Usuário ou senha incorretos."), std::string::npos);
    for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) {
        const Response r = post("/entrar", "csrf=" + token + "&usuario=maria&senha=errada" + std::to_string(i), anon);
        EXPECT_EQ(r.status, 401);
        EXPECT_NE(r.body.find("Usuário ou senha incorretos."), std::string::npos);
    }
    // Now even the right password waits.
    const Response waiting = post("/entrar", "csrf=" + token + "&usuario=maria&senha=senha-da-maria", anon);
    EXPECT_EQ(waiting.status, 429);
    EXPECT_NE(waiting.body.find("Muitas tentativas erradas"), std::string::npos);
    EXPECT_EQ(get("/baixas", anon).status, 303) << "not logged in";
}

TEST_P(ConsolePages, FormsFromAnotherOriginOrWithoutTheTokenChangeNothing)
{
    const std::string cookie = logIn();
    const std::string token = csrfOf(get("/baixas", cookie).body);
    ASSERT_FALSE(token.empty());
    // Logout is a form too: refused from another origin (the session goes on), taken from ours.
    EXPECT_EQ(post("/sair", "csrf=" + token, cookie, "http://evil.example").status, 403);
    EXPECT_EQ(post("/sair", "csrf=wrong", cookie).status, 403);
    EXPECT_EQ(post("/sair", "", cookie).status, 403);
    EXPECT_EQ(get("/baixas", cookie).status, 200);
    const Response out = post("/sair", "csrf=" + token, cookie);
    EXPECT_EQ(out.status, 303);
    EXPECT_NE(header(out, "Set-Cookie").find("Max-Age=0"), std::string::npos);
    EXPECT_EQ(get("/baixas", cookie).status, 303) << "the session ended at logout";
    // A login form posted from another site is refused too.
    const Response form = get("/entrar");
    const std::string anon = header(form, "Set-Cookie").substr(0, header(form, "Set-Cookie").find(';'));
    EXPECT_EQ(post("/entrar", "csrf=" + csrfOf(form.body) + "&usuario=maria&senha=senha-da-maria", anon,
                   "http://evil.example")
                  .status,
              403);
}

TEST_P(ConsolePages, APasswordChangedOrAUserRemovedEndsTheirSessions)
{
    const std::string cookie = logIn();
    ASSERT_TRUE(data_->setPasswordHash("maria", hashPassword("outra-senha")));
    EXPECT_EQ(get("/baixas", cookie).status, 303);
    const std::string again = [&] {
        const Response form = get("/entrar");
        const std::string anon = header(form, "Set-Cookie").substr(0, header(form, "Set-Cookie").find(';'));
        const Response r = post("/entrar", "csrf=" + csrfOf(form.body) + "&usuario=maria&senha=outra-senha", anon);
        return header(r, "Set-Cookie").substr(0, header(r, "Set-Cookie").find(';'));
    }();
    EXPECT_EQ(get("/baixas", again).status, 200);
    ASSERT_TRUE(data_->removeUser("maria"));
    EXPECT_EQ(get("/baixas", again).status, 303);
}

TEST_P(ConsolePages, ValuesFromOutsideAreEscapedInEveryPage)
{
    exec("INSERT INTO products (code, description, unit) VALUES ('<b>X', '<script>alert(1)</script>', 'UN')");
    writeOff("1001", "1", "20", "", "<img src=x onerror=alert(1)>", "k1");
    const std::string cookie = logIn();
    const std::string list = get("/baixas?coletor=%3Cimg+src%3Dx+onerror%3Dalert(1)%3E", cookie).body;
    EXPECT_EQ(list.find("<img src=x"), std::string::npos);
    EXPECT_NE(list.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
    const std::string balances = get("/saldos?q=%3Cscript", cookie).body;
    EXPECT_EQ(balances.find("<script>alert"), std::string::npos);
    EXPECT_NE(balances.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(balances.find("&lt;b&gt;X"), std::string::npos);
}

TEST_P(ConsolePages, TheCsvDownloadIsTheExportOfWhatIsShown)
{
    writeOff("2001", "2,5", "20", "", "Doca 3", "019c2b7e-4d2a-7c31-8f00-0123456789ab");
    writeOff("1001", "1", "21", "", "=Doca 4", "");
    writeOff("9001", "2", "20", "778", "Doca 3", "k2");
    // An id stored by a client that sent a formula: a text cell like any other.
    writeOff("9001", "1", "22", "1020", "Doca 3", "=HYPERLINK(\"http://x\";\"k3\")");
    const std::string cookie = logIn();

    const Response all = get("/baixas.csv", cookie);
    EXPECT_EQ(all.status, 200);
    EXPECT_EQ(all.contentType, "text/csv; charset=utf-8");
    EXPECT_NE(header(all, "Content-Disposition").find("attachment"), std::string::npos);
    EXPECT_EQ(all.body, exported()) << "no filter: the export's bytes";
    EXPECT_NE(all.body.find(";'=Doca 4;1;1001;1;21;;10;2\r\n"), std::string::npos) << all.body;
    EXPECT_NE(all.body.find("\r\n\"'=HYPERLINK(\"\"http://x\"\";\"\"k3\"\")\";"), std::string::npos) << all.body;

    const Response some = get("/baixas.csv?coletor=Doca+3&cc=20", cookie);
    const std::string header = "\xEF\xBB\xBFid_baixa;data_hora_utc;coletor;filial;produto;quantidade;destino;op;cc_estoque;registro\r\n";
    ASSERT_EQ(some.body.rfind(header, 0), 0u);
    const std::regex line("019c2b7e-4d2a-7c31-8f00-0123456789ab;\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d;Doca 3;1;2001;2,5;20;;10;1\r\n"
                          "k2;[^;]+;Doca 3;1;9001;2;20;778;10;3\r\n");
    EXPECT_TRUE(std::regex_match(some.body.substr(header.size()), line)) << some.body;
    // The list shows the same ones, newest first, with their ids.
    const std::string page = get("/baixas?coletor=Doca+3&cc=20", cookie).body;
    const auto first = page.find("data-registro=\"3\""), second = page.find("data-registro=\"1\"");
    EXPECT_NE(first, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_EQ(page.find("data-registro=\"2\""), std::string::npos);
    EXPECT_EQ(page.find("data-registro=\"4\""), std::string::npos);
    EXPECT_NE(page.find("019c2b7e-4d2a-7c31-8f00-0123456789ab"), std::string::npos);
    EXPECT_NE(page.find("href=\"/baixas.csv?coletor=Doca%203&amp;cc=20\""), std::string::npos);

    // The live list asks for what came after the newest it has.
    const Response json = get("/api/baixas?apos=2&op=1020", cookie);
    EXPECT_EQ(json.status, 200);
    EXPECT_NE(json.body.find("\"ultimo\":4"), std::string::npos) << json.body;
    EXPECT_NE(json.body.find("\"registro\":4"), std::string::npos);
    EXPECT_EQ(json.body.find("\"registro\":3"), std::string::npos);
    EXPECT_EQ(get("/api/baixas?apos=x", cookie).status, 400);
}

TEST_P(ConsolePages, SetupCodesChartPeriodsAndUploadsRefuseWhatCannotBe)
{
    const std::string cookie = logIn();
    // The URL offered is the collectors' listener; for "every address" the name the browser used.
    const Response offered = get("/coletores?local=1%2F10", cookie);
    EXPECT_EQ(offered.status, 200);
    EXPECT_NE(offered.body.find("data-codigo=\"COLETOR1;URL=http://127.0.0.1:8080;FILIAL=1;CC=10\""),
              std::string::npos);
    EXPECT_NE(offered.body.find("<svg "), std::string::npos);
    ConsoleSettings everywhere;
    everywhere.apiHost = "0.0.0.0";
    everywhere.apiPort = 9000;
    everywhere.maxUploadRows = 2;
    app_ = std::make_unique<ConsoleApp>(*data_, everywhere);
    Request r;
    r.method = "GET";
    r.target = "/coletores?local=2%2F10";
    r.host = "estoque.local:8081";
    r.cookie = cookie;
    EXPECT_EQ(app_->handle(r).status, 303) << "sessions live in the server that made them";
    r.cookie = logIn();
    EXPECT_NE(app_->handle(r).body.find("data-codigo=\"COLETOR1;URL=http://estoque.local:9000;FILIAL=2;CC=10\""),
              std::string::npos);

    struct Case {
        const char* target;
        int status;
        const char* text;
    } cases[] = {
        {"/coletores?url=https%3A%2F%2Fx%3A8080&local=1%2F10", 400, "A URL deve começar com http://"},
        {"/coletores?filial=um&cc=10", 400, "Informe a filial (número inteiro)"},
        {"/coletores?filial=2", 400, "Informe a filial (número inteiro)"},
        {"/coletores?url=http%3A%2F%2Fx%3A8080&filial=3&cc=Almox%3B%202%25", 200, "COLETOR1;URL=http://x:8080;FILIAL=3;CC=Almox%3B 2%25"},
        {"/graficos?de=2026-03-10&ate=2026-03-01", 400, "A data inicial é depois da final."},
        {"/graficos?de=2025-01-01&ate=2026-03-01", 400, "Período longo demais"},
        {"/graficos?de=2026-02-30&ate=2026-03-01", 400, "Datas inválidas"},
        {"/api/graficos?de=2026-02-27&ate=2026-03-01", 200, "{\"dias\":[{\"dia\":\"2026-02-27\",\"baixas\":0},{\"dia\":\"2026-02-28\",\"baixas\":0},{\"dia\":\"2026-03-01\",\"baixas\":0}],\"centros\":[]}"},
    };
    for (const auto& c : cases) {
        const Response got = get(c.target, r.cookie);
        EXPECT_EQ(got.status, c.status) << c.target;
        EXPECT_NE(got.body.find(c.text), std::string::npos) << c.target << "\n" << got.body;
    }

    // Uploads: rows beyond the bound, and a file that is not one, import nothing.
    auto upload = [&](const std::string& table, const std::string& csv) {
        Request u;
        u.method = "POST";
        u.target = "/importar";
        u.host = "127.0.0.1:8081";
        u.origin = "http://127.0.0.1:8081";
        u.cookie = r.cookie;
        u.contentType = "multipart/form-data; boundary=b0undary";
        u.body = "--b0undary\r\nContent-Disposition: form-data; name=\"csrf\"\r\n\r\n"
                 + csrfOf(get("/importar", r.cookie).body)
                 + "\r\n--b0undary\r\nContent-Disposition: form-data; name=\"tabela\"\r\n\r\n" + table
                 + "\r\n--b0undary\r\nContent-Disposition: form-data; name=\"arquivo\"; filename=\"c.csv\"\r\n\r\n"
                 + csv + "\r\n--b0undary--\r\n";
        return app_->handle(u);
    };
    const Response many = upload("centros", "filial;codigo;descricao\n1;90;A\n1;91;B\n1;92;C\n");
    EXPECT_EQ(many.status, 400);
    EXPECT_NE(many.body.find("c.csv: linhas demais (até 2 por arquivo); nada foi importado"), std::string::npos);
    EXPECT_NE(many.body.find("<option value=\"centros\" selected>"), std::string::npos) << "the table stays chosen";
    EXPECT_EQ(upload("nada", "x").status, 400);
    const Response two = upload("centros", "filial;codigo;descricao\n1;90;A\n1;91;<B>\n");
    EXPECT_EQ(two.status, 200);
    EXPECT_NE(two.body.find("c.csv: 2 linha(s) importada(s) em centros"), std::string::npos) << two.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM cost_centres WHERE code IN ('90', '91', '92')"), 2);
}

// What the pages read answers alike on both engines, whatever the database's locale: days are
// the UTC days of the log's times, counts are ordered by count and then by code byte by byte,
// products by code byte by byte, and a search lowers ASCII letters only.
TEST_P(ConsolePages, CountsSearchesAndOrdersAlikeOnBothEngines)
{
    exec("INSERT INTO cost_centres (branch, code, description) VALUES (1, 'a1', 'Pintura'), (1, 'B1', 'Caldeiraria')");
    exec("INSERT INTO products (code, description, unit) VALUES ('a-1', 'Óleo A', 'L'), ('B-2', 'ÓLEO B', 'L')");
    exec("INSERT INTO balances (branch, stock_cc, product, op, quantity_milli) VALUES "
         "(1, 'a', '1001', '', 1000), (1, 'B', '1001', '', 1000)");
    writeOff("1001", "1", "20", "", "Doca 1", "d1");
    writeOff("1001", "1", "21", "", "Doca 1", "d2");
    writeOff("2001", "1", "21", "", "Doca 2", "d3");
    writeOff("5002", "1", "20", "", "Doca 2", "d4");
    writeOff("1001", "1", "a1", "", "Doca 2", "d5");
    writeOff("1001", "1", "B1", "", "Doca 2", "d6");
    exec("UPDATE write_offs SET created_at = CASE id WHEN 1 THEN '2026-02-28T23:59:59Z' "
         "WHEN 2 THEN '2026-03-01T00:00:00Z' WHEN 3 THEN '2026-03-01T23:59:59Z' "
         "WHEN 4 THEN '2026-03-02T00:00:00Z' ELSE '2026-03-02T12:00:00Z' END");

    auto counts = [](const std::vector<CountRow>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows)
            out.push_back(r.key + "=" + std::to_string(r.count) + (r.description.empty() ? "" : " " + r.description));
        return out;
    };
    EXPECT_EQ(counts(data_->writeOffsPerDay("2026-03-01", "2026-03-01")), std::vector<std::string>{"2026-03-01=2"});
    EXPECT_EQ(counts(data_->writeOffsPerDay("2026-02-28", "2026-03-02")),
              (std::vector<std::string>{"2026-02-28=1", "2026-03-01=2", "2026-03-02=3"}));
    const auto centres = counts(data_->writeOffsPerCostCentre("2026-02-28", "2026-03-02"));
    ASSERT_EQ(centres.size(), 4u);
    EXPECT_EQ(centres[2], "B1=1 Caldeiraria");
    EXPECT_EQ(centres[3], "a1=1 Pintura");

    WriteOffFilter day;
    day.day = "2026-03-01";
    std::vector<std::int64_t> ids;
    for (const auto& r : data_->writeOffs(day, 0, 500))
        ids.push_back(r.log.record);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 2}));
    ids.clear();
    for (const auto& r : data_->writeOffsInOrder(day))
        ids.push_back(r.record);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 3}));

    std::vector<std::string> found;
    for (const auto& r : data_->balances("Óleo", 50))
        found.push_back(r.product);
    EXPECT_EQ(found, (std::vector<std::string>{"2001", "2001", "2003", "B-2", "a-1"}));
    EXPECT_TRUE(data_->balances("óleo", 50).empty()) << "only ASCII letters are taken in any case";
    const auto upper = data_->balances("LEO B", 50);
    ASSERT_EQ(upper.size(), 1u);
    EXPECT_EQ(upper[0].product, "B-2");

    std::vector<std::string> places;
    for (const auto& p : data_->stockPlaces())
        if (p.branch == 1)
            places.push_back(p.stockCostCentre);
    EXPECT_EQ(places, (std::vector<std::string>{"10", "11", "B", "a"}));
}

// A PostgreSQL database restarted under the console: while it is down a page fails (the server
// answers it 500), and once it is back the console serves again by itself, its kept connections
// (dead with the restart) replaced without a failed page.
class ConsoleOnPostgres : public ConsolePages {};

TEST_P(ConsoleOnPostgres, ServesAgainOnceTheDatabaseIsBack)
{
    const std::string cookie = logIn();
    ASSERT_EQ(get("/baixas", cookie).status, 200);
    pg_->stop();
    // Told apart from other faults: the listener answers it 503, to be asked again.
    EXPECT_THROW(data_->passwordHash("maria"), DatabaseUnavailable);
    EXPECT_THROW(get("/baixas", cookie), DatabaseUnavailable);
    pg_->start();
    EXPECT_EQ(get("/baixas", cookie).status, 200) << "the session lives in the server, not in the database";
    EXPECT_TRUE(data_->passwordHash("maria").has_value());
}

// The console's own listener on loopback (127.0.0.2 and up stand for other machines): clients
// that connect and send nothing, from one address or from many, must not shut the office out.
TEST(ConsoleListener, IdleConnectionsGiveWayToTheLoginPage)
{
    struct Case {
        const char* what;
        int addresses; // the idle connections come from this many addresses
        const char* fresh;
    };
    for (const Case c : {Case{"all from the office PC's own address", 1, "127.0.0.1"},
                         Case{"from 30 other addresses", 30, "127.0.0.1"}}) {
        SCOPED_TRACE(c.what);
        const fs::path dir = fs::temp_directory_path() / ("console-listener-" + std::to_string(::getpid()) + "-" + randomToken().substr(0, 8));
        fs::create_directories(dir);
        const std::string db = (dir / "stock.db").string();
        StockStore store(db, NewDatabase::Demo);
        Log log(true);
        ConsoleOptions options;
        options.port = 0;
        Console listener(db, log, options);
        const int port = listener.listen();
        listener.start();

        std::vector<int> idle;
        for (int i = 0; i < 300; ++i) {
            const std::string from = c.addresses == 1 ? c.fresh : "127.0.0." + std::to_string(2 + i % c.addresses);
            const int fd = testsupport::connectFrom(port, from.c_str());
            ASSERT_GE(fd, 0) << i;
            idle.push_back(fd);
        }
        // Accepted in the order they connected: the login page's connection comes after them all.
        const int fd = testsupport::connectFrom(port, c.fresh);
        ASSERT_GE(fd, 0);
        const std::string request = "GET /entrar HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string answer;
        char buf[4096];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
            answer.append(buf, static_cast<std::size_t>(n));
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 200);
        EXPECT_NE(answer.find("action=\"/entrar\""), std::string::npos);

        ::close(fd);
        for (const int i : idle)
            ::close(i);
        listener.stop();
        fs::remove_all(dir);
    }
}

INSTANTIATE_TEST_SUITE_P(Console, ConsolePages, ::testing::Values(Engine::Sqlite, Engine::Postgres), engineName);
INSTANTIATE_TEST_SUITE_P(Console, ConsoleOnPostgres, ::testing::Values(Engine::Postgres), engineName);

} // namespace
