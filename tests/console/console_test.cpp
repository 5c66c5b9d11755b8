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

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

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
    Sessions sessions(30min, 12h, 3);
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
    EXPECT_EQ(sessions.size(), 3u);
    // Each session has a token of its own.
    EXPECT_NE(sessions.use(s1, t0 + 5s)->csrfToken, sessions.use(s3, t0 + 5s)->csrfToken);
}

// The login form's token is kept nowhere: it holds for the cookie it was made for, for a while.
TEST(ConsoleSessions, LoginFormTokensHoldForTheirCookieAndTime)
{
    const FormTokens tokens;
    const Clock::time_point t0 = Clock::time_point{} + 1000h;
    const std::string cookie = randomToken();
    const std::string token = tokens.make(cookie, t0);
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{80}"))) << token;
    EXPECT_TRUE(tokens.check(token, cookie, t0 + 29min, 30min));
    std::string tampered = token;
    tampered[3] = tampered[3] == '0' ? '1' : '0'; // made later, by its own account
    struct Case {
        const char* what;
        std::string token, cookie;
        Clock::time_point now;
    } refused[] = {
        {"too old", token, cookie, t0 + 30min},
        {"made in the future", token, cookie, t0 - 1s},
        {"another cookie", token, randomToken(), t0},
        {"no cookie", token, "", t0},
        {"its time changed", tampered, cookie, t0 + 1h},
        {"another process's key", FormTokens().make(cookie, t0), cookie, t0},
        {"cut short", token.substr(0, 79), cookie, t0},
        {"empty", "", cookie, t0},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(tokens.check(c.token, c.cookie, c.now, 30min)) << c.what;
}

TEST(ConsoleLoginThrottle, TheAddressIsRefusedTheUserWaitsItsTurn)
{
    LoginThrottle t;
    const Clock::time_point t0{};
    auto admitted = [&](const char* user, const char* address, Clock::time_point now) {
        const auto v = t.admit(user, address, now);
        return v.refused.count() > 0 ? -v.refused.count() : std::chrono::ceil<std::chrono::seconds>(v.checkAt - now).count();
    };
    // Three attempts are free; each is counted as it is let through.
    for (int i = 0; i < LoginThrottle::kFreeFailures; ++i)
        EXPECT_EQ(admitted("maria", "10.0.0.1", t0), 0) << i;
    EXPECT_EQ(admitted("maria", "10.0.0.1", t0), -1) << "the address waits 1 s, refused";
    EXPECT_EQ(admitted("joao", "10.0.0.1", t0), -1) << "for any user";
    EXPECT_EQ(admitted("joao", "10.0.0.2", t0), 0);
    // The user from another address is held to its turn, not refused; the next one waits 2 s more.
    EXPECT_EQ(admitted("maria", "10.0.0.2", t0), 1);
    EXPECT_EQ(admitted("maria", "10.0.0.3", t0), 3);
    EXPECT_EQ(admitted("maria", "10.0.0.4", t0), 7);
    // Turns further away than the longest wait are refused.
    for (int i = 5; i < 12; ++i)
        admitted("maria", ("10.0.0." + std::to_string(i)).c_str(), t0);
    const auto far = t.admit("maria", "10.0.1.1", t0);
    EXPECT_GT(far.refused, LoginThrottle::kMaxWait - 1s);
    // A right password clears the user and its address; quiet ones are forgotten.
    t.succeeded("maria", "10.0.0.2");
    EXPECT_EQ(admitted("maria", "10.0.0.2", t0), 0);
    EXPECT_EQ(admitted("joao", "10.0.0.1", t0 + LoginThrottle::kForget), 0);
}

TEST(ConsoleLoginThrottle, OneWrongPasswordAMinuteNeverShutsTheOwnerOut)
{
    LoginThrottle t;
    const Clock::time_point t0{};
    for (int minute = 0; minute < 30; ++minute) {
        const Clock::time_point now = t0 + std::chrono::minutes(minute);
        t.admit("maria", "10.9.9.9", now);
        const auto owner = t.admit("maria", "10.0.0.1", now + 30s);
        EXPECT_EQ(owner.refused, 0s) << minute;
        EXPECT_LE(owner.checkAt - (now + 30s), LoginThrottle::kMaxWait) << minute;
        t.succeeded("maria", "10.0.0.1");
    }
}

// Names and addresses come from outside: the table keeps a bounded number of them.
TEST(ConsoleLoginThrottle, TheTableIsBounded)
{
    LoginThrottle t;
    const Clock::time_point t0{};
    for (std::size_t i = 0; i < 3 * LoginThrottle::kMaxKept; ++i)
        t.admit("u" + std::to_string(i), "a" + std::to_string(i), t0);
    EXPECT_LE(t.size(), 2 * LoginThrottle::kMaxKept);
    // The newest are the ones kept.
    const std::string last = std::to_string(3 * LoginThrottle::kMaxKept - 1);
    for (int i = 0; i < LoginThrottle::kFreeFailures - 1; ++i)
        t.admit("u" + last, "a" + last, t0);
    EXPECT_GT(t.admit("u" + last, "a" + last, t0).refused, 0s);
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

// The files the server makes hold the console's password hashes and the stock: readable by the
// server's own user and group, never by the machine's other users, whatever the umask.
TEST(ConsoleSchema, TheDatabaseFilesAreTheServersUserAndGroupsOnly)
{
    const fs::path dir = fs::temp_directory_path() / ("console-modes-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "stock.db").string();
    const mode_t before = ::umask(022);
    {
        StockStore store(path, NewDatabase::Demo);
        ASSERT_TRUE(consoleDataFor(path)->addUser("maria", hashPassword("senha-da-maria")));
        for (const char* suffix : {"", "-wal", "-shm"}) {
            struct stat st{};
            ASSERT_EQ(::stat((path + suffix).c_str(), &st), 0) << suffix;
            EXPECT_EQ(st.st_mode & 0027, 0u) << suffix << ": " << std::oct << (st.st_mode & 0777);
        }
    }
    ::umask(before);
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
        app_ = std::make_unique<ConsoleApp>(*data_, *store_, ConsoleSettings{});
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

    // The import form posted with the file.
    Response upload(const std::string& cookie, const std::string& table, const std::string& csv,
                    const std::string& filename = "c.csv")
    {
        Request u;
        u.method = "POST";
        u.target = "/importar";
        u.host = "127.0.0.1:8081";
        u.origin = "http://127.0.0.1:8081";
        u.cookie = cookie;
        u.client = "127.0.0.1";
        u.contentType = "multipart/form-data; boundary=b0undary";
        u.body = "--b0undary\r\nContent-Disposition: form-data; name=\"csrf\"\r\n\r\n" + csrfOf(get("/importar", cookie).body)
                 + "\r\n--b0undary\r\nContent-Disposition: form-data; name=\"tabela\"\r\n\r\n" + table
                 + "\r\n--b0undary\r\nContent-Disposition: form-data; name=\"arquivo\"; filename=\"" + filename
                 + "\"\r\n\r\n" + csv + "\r\n--b0undary--\r\n";
        return app_->handle(u);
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
    // It counts as one of the address's free attempts.
    for (int i = 1; i < LoginThrottle::kFreeFailures; ++i) {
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

// Login forms asked for by anyone, as many as they like, take nothing from an office user who has
// one open.
TEST_P(ConsolePages, ALoginFormFloodPushesOutNoOnesForm)
{
    const Response form = get("/entrar");
    const std::string anon = header(form, "Set-Cookie").substr(0, header(form, "Set-Cookie").find(';'));
    for (int i = 0; i < 10050; ++i)
        ASSERT_EQ(get("/entrar").status, 200);
    const Response r = post("/entrar", "csrf=" + csrfOf(form.body) + "&usuario=maria&senha=senha-da-maria", anon);
    EXPECT_EQ(r.status, 303) << r.body.substr(0, 400);
}

// A session kept alive by a page that asks every few minutes still ends, 12 hours after its login.
TEST_P(ConsolePages, ASessionEndsTwelveHoursAfterItsLogin)
{
    struct MovedClock : ConsoleApp {
        using ConsoleApp::ConsoleApp;
        Clock::time_point now() const override { return Clock::now() + moved; }
        Clock::duration moved{};
    };
    auto app = std::make_unique<MovedClock>(*data_, *store_, ConsoleSettings{});
    MovedClock& clock = *app;
    app_ = std::move(app);
    const std::string cookie = logIn();
    for (clock.moved = 20min; clock.moved < 12h; clock.moved += 20min)
        ASSERT_EQ(get("/api/baixas", cookie).status, 200) << std::chrono::duration_cast<std::chrono::minutes>(clock.moved).count();
    clock.moved = 12h;
    EXPECT_EQ(get("/api/baixas", cookie).status, 401);
    EXPECT_EQ(get("/baixas", cookie).status, 303);
}

// User names are one whatever their case: "Maria" is maria, for adding, logging in and waiting.
TEST_P(ConsolePages, UserNamesAreOneWhateverTheirCase)
{
    EXPECT_FALSE(data_->addUser("Maria", hashPassword("outra-senha-1")));
    EXPECT_FALSE(data_->addUser("MARIA", hashPassword("outra-senha-1")));
    EXPECT_TRUE(data_->addUser("Joao", hashPassword("senha-do-joao")));
    EXPECT_EQ(data_->passwordHash("joao"), data_->passwordHash("Joao"));
    const Response form = get("/entrar");
    const std::string anon = header(form, "Set-Cookie").substr(0, header(form, "Set-Cookie").find(';'));
    const Response r = post("/entrar", "csrf=" + csrfOf(form.body) + "&usuario=MARIA&senha=senha-da-maria", anon);
    EXPECT_EQ(r.status, 303) << r.body.substr(0, 300);
    ASSERT_TRUE(data_->setPasswordHash("MARIA", hashPassword("nova-senha-1")));
    EXPECT_TRUE(verifyPassword(*data_->passwordHash("maria"), "nova-senha-1"));
    EXPECT_TRUE(data_->removeUser("JOAO"));
    EXPECT_FALSE(data_->passwordHash("joao"));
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
    app_ = std::make_unique<ConsoleApp>(*data_, *store_, everywhere);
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
        // What the collector's settings code would refuse is not printed: its own words say why.
        {"/coletores?url=http%3A%2F%2Fx%3A8080%2F%01&local=1%2F10", 400, "Código de configuração recusado: a URL deve ser http://"},
        {"/coletores?url=http%3A%2F%2Fx%E2%80%AE8080%3A&local=1%2F10", 400, "Código de configuração recusado: a URL deve ser http://"},
        {"/coletores?url=http%3A%2F%2Fadmin%40x%3A8080&local=1%2F10", 400, "Código de configuração recusado: a URL deve ser http://"},
        {"/coletores?url=http%3A%2F%2Fx%3A8080%2Fbase%3Fq%3D1&local=1%2F10", 400, "Código de configuração recusado: a URL deve ser http://"},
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

// An import takes what the collectors' tables hold (codes up to 30 bytes, descriptions up to 200,
// as the collector's cost centre table; an OP as the write-offs take it, up to 40 characters) and
// text only: a control character, a quoted field running into the next lines, or a field too
// long is shown with its line, and nothing of the file is kept.
TEST_P(ConsolePages, ImportsTakeOnlyWhatTheCollectorsTablesHold)
{
    const std::string cookie = logIn();
    struct Case {
        const char* table;
        std::string csv;
        const char* says;
    };
    const std::string products = "codigo;descricao;unidade\nN-1;Novo;UN\n";
    const Case cases[] = {
        // A doubled quote where a closing one was meant: the next products would be one description.
        {"produtos", "codigo;descricao;unidade\nN-1;\"Tubo 1/2\"\";UN\nN-2;Porca;UN\nN-3;Arruela\";UN\n", "linha 2: aspas abertas"},
        {"produtos", "codigo;descricao;unidade\nN-1;\"Duas\r\nlinhas\";UN\n", "linha 2: aspas abertas"},
        {"produtos", products + "N-2;Com\x1b[31m cor;UN\n", "linha 3: caractere de controle (U+001B)"},
        {"produtos", products + std::string("N-2;Nulo\0;UN\n", 13), "linha 3: caractere de controle (U+0000)"},
        {"produtos", products + "N-2;Apagar\x7f;UN\n", "linha 3: caractere de controle (U+007F)"},
        {"produtos", products + "N-2;Pr\xc2\x85ximo;UN\n", "linha 3: caractere de controle (U+0085)"},
        {"produtos", products + "N-2;\"Com\ttab\";UN\n", "linha 3: caractere de controle (U+0009)"},
        {"produtos", products + "N\x01;Novo;UN\n", "linha 3: caractere de controle (U+0001)"},
        {"produtos", products + "N-2;" + std::string(201, 'd') + ";UN\n", "linha 3: a coluna &quot;descricao&quot; tem 201 bytes (até 200)"},
        {"produtos", products + std::string(31, 'c') + ";Novo;UN\n", "linha 3: a coluna &quot;codigo&quot; tem 31 bytes (até 30)"},
        {"produtos", products + "N-2;Novo;" + std::string(7 << 20, 'u') + "\n", "linha 3: a coluna &quot;unidade&quot; tem 7340032 bytes (até 30)"},
        {"centros", "filial;codigo;descricao\n1;90;" + std::string(100, 'd') + std::string(50, '\xc3') + "\n", "linha 2: o texto não é UTF-8"},
        {"centros", "filial;codigo;descricao\n1;90;" + std::string(201, 'd') + "\n", "linha 2: a coluna &quot;descricao&quot; tem 201 bytes (até 200)"},
        {"saldos", "filial;cc_estoque;produto;op;quantidade\n1;10;9001;" + std::string(41, 'o') + ";1\n",
         "linha 2: a coluna &quot;op&quot; tem 41 caracteres (até 40)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.csv.substr(0, 200));
        const Response r = upload(cookie, c.table, c.csv);
        EXPECT_EQ(r.status, 400);
        EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body.substr(r.body.find("<main>"), 500);
        EXPECT_NE(r.body.find("nada foi importado"), std::string::npos);
        EXPECT_LT(r.body.size(), 20000u) << "nothing of a long field is shown back";
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM products WHERE code LIKE 'N%'"), 0);

    // At the bounds it is taken; the count of lines read is told beside the rows imported.
    const std::string longest = "N-1;" + std::string(200, 'd') + ";UN\nN" + std::string(29, 'c') + ";Segundo;UN\n";
    const Response ok = upload(cookie, "produtos", "codigo;descricao;unidade\n" + longest + "\n");
    EXPECT_EQ(ok.status, 200) << ok.body.substr(ok.body.find("<main>"), 500);
    EXPECT_NE(ok.body.find("c.csv: 2 linha(s) importada(s) em produtos (4 linha(s) lida(s), cabeçalho incluído)"),
              std::string::npos)
        << ok.body.substr(ok.body.find("<main>"), 500);
    const std::string op40 = std::string(39, 'o') + "\xc3\x87";
    const Response project = upload(cookie, "saldos", "filial;cc_estoque;produto;op;quantidade\n1;10;9001;" + op40 + ";1\n");
    EXPECT_EQ(project.status, 200) << project.body.substr(project.body.find("<main>"), 500);

    // A file name is shown with its control characters escaped.
    const Response named = upload(cookie, "centros", "filial;codigo;descricao\n1;90;A\n", "a\x1b[2Jb.csv");
    EXPECT_NE(named.body.find("a\\x1b[2Jb.csv: 1 linha(s) importada(s) em centros"), std::string::npos)
        << named.body.substr(named.body.find("<main>"), 500);
}

// A console import waits for the balances it replaces as the command line's does: a balance
// another server holds for a moment longer than a page's statement may take is no reason to
// give up on the file, which then goes in whole.
TEST_P(ConsolePages, AnImportWaitsForABalanceHeldElsewhereAsTheCommandLineDoes)
{
    if (GetParam() != Engine::Postgres)
        GTEST_SKIP() << "an SQLite import waits for the write lock alike wherever it comes from";
    const std::string cookie = logIn();
    pg::Connection holder(db_);
    holder.exec("BEGIN");
    holder.exec("SELECT quantity_milli FROM balances WHERE branch = 1 AND stock_cc = '10' AND product = '1001' "
                "AND op = '' FOR UPDATE");
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        holder.exec("COMMIT");
    });
    Response r;
    try {
        r = upload(cookie, "saldos", "filial;cc_estoque;produto;quantidade\n1;10;1001;77\n1;10;1002;5\n");
    } catch (const std::exception& e) {
        r.status = 0;
        r.body = e.what();
    }
    release.join();
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 500);
    EXPECT_NE(r.body.find("c.csv: 2 linha(s) importada(s) em saldos"), std::string::npos) << r.body.substr(0, 500);
    EXPECT_EQ(count("SELECT quantity_milli FROM balances WHERE branch = 1 AND stock_cc = '10' AND product = '1001'"),
              77000);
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
        Console listener(store, db, log, options);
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

// The console's own listener on loopback, with a user, for what only the whole server shows:
// requests from several addresses at once (127.0.0.2 and up stand for other machines), bodies
// refused before they are read, answers that come later than others.
class ConsoleOnLoopback : public ::testing::Test {
protected:
    struct Answer {
        int status = 0;
        std::string head;
        std::string body;

        std::string header(const std::string& name) const
        {
            std::smatch m;
            return std::regex_search(head, m, std::regex("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase)) ? m[1].str()
                                                                                                                : "";
        }
    };

    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("console-loopback-" + std::to_string(::getpid()) + "-" + randomToken().substr(0, 8));
        fs::create_directories(dir_);
        db_ = (dir_ / "stock.db").string();
        store_ = std::make_unique<StockStore>(db_, NewDatabase::Demo);
        ASSERT_TRUE(consoleDataFor(db_)->addUser("maria", hashPassword("senha-da-maria")));
        listener_ = std::make_unique<Console>(*store_, db_, log_, ConsoleOptions{});
        port_ = listener_->listen();
        listener_->start();
    }

    void TearDown() override
    {
        listener_.reset();
        store_.reset();
        fs::remove_all(dir_);
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // One request from `source`, its answer read whole (the connection closes after it).
    Answer ask(const char* source, const std::string& method, const std::string& target, const std::string& cookie = {},
               const std::string& body = {}, const std::string& headers = {})
    {
        Answer a;
        const int fd = testsupport::connectFrom(port_, source);
        if (fd < 0)
            return a;
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_)
                              + "\r\nConnection: close\r\n" + headers;
        if (!cookie.empty())
            request += "Cookie: " + cookie + "\r\n";
        if (method == "POST")
            request += "Origin: " + origin() + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
                       + std::to_string(body.size()) + "\r\n";
        request += "\r\n" + body;
        for (std::size_t sent = 0; sent < request.size();) {
            const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break; // refused before the body was all sent: the answer is read below
            sent += static_cast<std::size_t>(n);
        }
        std::string answer;
        char buf[16384];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            answer.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        const auto end = answer.find("\r\n\r\n");
        if (answer.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos)
            return a;
        a.status = std::stoi(answer.substr(9, 3));
        a.head = answer.substr(0, end + 2);
        a.body = answer.substr(end + 4);
        return a;
    }

    // The login form from `source` and the password posted with it.
    Answer logIn(const char* source, const std::string& user, const std::string& password)
    {
        const Answer form = ask(source, "GET", "/entrar");
        const std::string cookie = form.header("Set-Cookie").substr(0, form.header("Set-Cookie").find(';'));
        std::smatch m;
        std::regex_search(form.body, m, std::regex("name=\"csrf\" value=\"([0-9a-f]+)\""));
        return ask(source, "POST", "/entrar", cookie, "csrf=" + m[1].str() + "&usuario=" + user + "&senha=" + password);
    }

    fs::path dir_;
    std::string db_;
    Log log_{true};
    std::unique_ptr<StockStore> store_;
    std::unique_ptr<Console> listener_;
    int port_ = 0;
};

// Wrong passwords slow the address they come from; the user is only slowed, never shut out: the
// right password from another address is taken once the user's wait has passed.
TEST_F(ConsoleOnLoopback, WrongPasswordsShutOutTheirAddressNotTheOwner)
{
    for (int i = 0; i < LoginThrottle::kFreeFailures; ++i)
        EXPECT_EQ(logIn("127.0.0.2", "maria", "errada" + std::to_string(i)).status, 401) << i;
    for (int i = 0; i < 3; ++i) {
        const Answer waiting = logIn("127.0.0.2", "maria", "senha-da-maria");
        EXPECT_EQ(waiting.status, 429) << "three wrong passwords are free, not four";
        EXPECT_NE(waiting.body.find("Muitas tentativas erradas; tente de novo em "), std::string::npos);
    }
    const Answer owner = logIn("127.0.0.3", "maria", "senha-da-maria");
    EXPECT_EQ(owner.status, 303) << owner.body;
    EXPECT_EQ(owner.header("Location"), "/baixas");
}

// An account tried from many addresses, each within its own free attempts: every attempt for
// the user waits its turn, and the right password still gets in after its wait.
TEST_F(ConsoleOnLoopback, AUserTriedFromManyAddressesIsSlowedNotShutOut)
{
    for (int i = 0; i < LoginThrottle::kFreeFailures + 1; ++i) {
        const std::string from = "127.0.1." + std::to_string(i + 1);
        EXPECT_EQ(logIn(from.c_str(), "maria", "errada").status, 401) << from << ": checked after its wait";
    }
    EXPECT_EQ(logIn("127.0.1.100", "maria", "senha-da-maria").status, 303);
}

// The check of the wait and the count of the attempt are one step: of 30 attempts at once from
// one address, only the free ones look at the password.
TEST_F(ConsoleOnLoopback, SimultaneousAttemptsGetOnlyTheFreeChecks)
{
    struct Form {
        std::string cookie, csrf;
    };
    std::vector<Form> forms;
    for (int i = 0; i < 30; ++i) {
        const Answer form = ask("127.0.0.4", "GET", "/entrar");
        std::smatch m;
        std::regex_search(form.body, m, std::regex("name=\"csrf\" value=\"([0-9a-f]+)\""));
        forms.push_back({form.header("Set-Cookie").substr(0, form.header("Set-Cookie").find(';')), m[1].str()});
    }
    std::vector<int> statuses(forms.size());
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < forms.size(); ++i)
        clients.emplace_back([&, i] {
            statuses[i] = ask("127.0.0.4", "POST", "/entrar", forms[i].cookie,
                              "csrf=" + forms[i].csrf + "&usuario=maria&senha=errada" + std::to_string(i))
                              .status;
        });
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), LoginThrottle::kFreeFailures);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 30 - LoginThrottle::kFreeFailures);
}

// A login's body is a name, a password and a token: a larger one is refused before it is read,
// and nothing of it is kept.
TEST_F(ConsoleOnLoopback, ALoginBodyBeyondAFewKibIsRefused)
{
    const Answer form = ask("127.0.0.5", "GET", "/entrar");
    const std::string cookie = form.header("Set-Cookie").substr(0, form.header("Set-Cookie").find(';'));
    const Answer huge = ask("127.0.0.5", "POST", "/entrar", cookie, "usuario=" + std::string(1 << 20, 'a') + "&senha=x");
    EXPECT_EQ(huge.status, 413);
    // A name the rule refuses is answered as a wrong password, and costs the address nothing.
    for (int i = 0; i < 2 * LoginThrottle::kFreeFailures; ++i)
        EXPECT_EQ(logIn("127.0.0.5", std::string(65, 'a'), "qualquer-uma").status, 401) << i;
    EXPECT_EQ(logIn("127.0.0.5", "maria", "senha-da-maria").status, 303);
}

// Passwords are checked away from the pages: with eight logins being checked, the login page is
// answered before most of them (each takes an Argon2id hash; the page takes none).
TEST_F(ConsoleOnLoopback, PagesAreAnsweredWhileLoginsAreChecked)
{
    std::vector<std::string> logins;
    for (int i = 0; i < 8; ++i) {
        const std::string from = "127.0.2." + std::to_string(i + 1);
        const Answer form = ask(from.c_str(), "GET", "/entrar");
        std::smatch m;
        std::regex_search(form.body, m, std::regex("name=\"csrf\" value=\"([0-9a-f]+)\""));
        const std::string body = "csrf=" + m[1].str() + "&usuario=u" + std::to_string(i) + "&senha=errada-errada";
        logins.push_back("POST /entrar HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nConnection: close\r\n"
                         + "Cookie: " + form.header("Set-Cookie").substr(0, form.header("Set-Cookie").find(';'))
                         + "\r\nOrigin: " + origin()
                         + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
                         + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    std::vector<pollfd> fds;
    for (std::size_t i = 0; i < logins.size(); ++i) {
        const std::string from = "127.0.2." + std::to_string(i + 1);
        fds.push_back({testsupport::connectFrom(port_, from.c_str()), POLLIN, 0});
        ASSERT_EQ(::send(fds.back().fd, logins[i].data(), logins[i].size(), MSG_NOSIGNAL), static_cast<ssize_t>(logins[i].size()));
    }
    const std::string page = "GET /entrar HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    fds.push_back({testsupport::connectFrom(port_, "127.0.2.100"), POLLIN, 0});
    ASSERT_EQ(::send(fds.back().fd, page.data(), page.size(), MSG_NOSIGNAL), static_cast<ssize_t>(page.size()));

    // The order the nine answers end in.
    std::vector<std::string> answers(fds.size());
    std::vector<std::size_t> ended;
    while (ended.size() < fds.size()) {
        ASSERT_GT(::poll(fds.data(), fds.size(), 15000), 0);
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
            if (n > 0) {
                answers[i].append(buf, static_cast<std::size_t>(n));
                continue;
            }
            ::close(fds[i].fd);
            fds[i].fd = -1;
            ended.push_back(i);
        }
    }
    const std::size_t pageAt = std::find(ended.begin(), ended.end(), logins.size()) - ended.begin();
    EXPECT_LT(pageAt, 4u) << "logins answered before the login page: " << pageAt;
    EXPECT_EQ(answers.back().rfind("HTTP/1.1 200 ", 0), 0u);
    for (std::size_t i = 0; i < logins.size(); ++i)
        EXPECT_EQ(answers[i].rfind("HTTP/1.1 401 ", 0), 0u) << answers[i].substr(0, 100);
}

// The CSV download is written as it is read, a piece at a time, on threads of its own: two large
// ones whose browsers take nothing for a while hold up no page, and a write-off recorded while
// they are under way is in both (what a file made whole before it was sent could not hold).
TEST_F(ConsoleOnLoopback, CsvDownloadsAreStreamedWhileThePagesGoOn)
{
    Connection(db_).exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150000) "
                         "INSERT INTO write_offs (created_at, branch, product, quantity_milli, destination, op, stock_cc, "
                         "write_off_id, collector) SELECT '2026-03-05T14:07:09Z', 1, '1001', 1000, '20', '', '10', "
                         "'019c2b7e-4d2a-7c31-8f00-' || printf('%012d', i), 'Doca 3' FROM n");
    const Answer in = logIn("127.0.0.1", "maria", "senha-da-maria");
    ASSERT_EQ(in.status, 303);
    const std::string cookie = in.header("Set-Cookie").substr(0, in.header("Set-Cookie").find(';'));

    const std::string request = "GET /baixas.csv HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nCookie: " + cookie + "\r\n\r\n";
    std::vector<int> downloads;
    std::vector<std::string> received(2);
    for (std::size_t i = 0; i < received.size(); ++i) {
        downloads.push_back(testsupport::connectFrom(port_, "127.0.0.1"));
        // A small window, so that the file is far larger than what the two ends can buffer.
        const int window = 32 * 1024;
        ::setsockopt(downloads.back(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        ::send(downloads.back(), request.data(), request.size(), MSG_NOSIGNAL);
        char buf[4096];
        const ssize_t n = ::recv(downloads.back(), buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        received[i].assign(buf, static_cast<std::size_t>(n));
    }
    // Both under way, their browsers taking nothing: the pages are answered.
    EXPECT_EQ(ask("127.0.0.2", "GET", "/entrar").status, 200);
    EXPECT_EQ(ask("127.0.0.2", "GET", "/baixas?coletor=x", cookie).status, 200);
    WriteOff late;
    late.branch = 1;
    late.quantityText = "1";
    late.product = "1001";
    late.destination = "20";
    late.stockCostCentre = "10";
    late.collector = "Doca 9";
    late.key = "depois-do-comeco";
    ASSERT_EQ(store_->recordWriteOff(late).result, WriteOffResult::Recorded);

    for (std::size_t i = 0; i < downloads.size(); ++i) {
        char buf[65536];
        for (ssize_t n; (n = ::recv(downloads[i], buf, sizeof buf, 0)) > 0;)
            received[i].append(buf, static_cast<std::size_t>(n));
        ::close(downloads[i]);
        const auto end = received[i].find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(received[i].rfind("HTTP/1.1 200 ", 0), 0u) << received[i].substr(0, 300);
        // The body, taken out of its chunks where it came in them.
        std::string body = received[i].substr(end + 4);
        if (std::regex_search(received[i].substr(0, end), std::regex("Transfer-Encoding: chunked", std::regex::icase))) {
            std::string whole;
            for (std::size_t at = 0;;) {
                const auto line = body.find("\r\n", at);
                ASSERT_NE(line, std::string::npos);
                const std::size_t size = std::stoul(body.substr(at, line - at), nullptr, 16);
                if (size == 0)
                    break;
                whole += body.substr(line + 2, size);
                at = line + 2 + size + 2;
            }
            body = whole;
        }
        EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 150002) << "the header, 150 000 rows and the late one";
        EXPECT_NE(body.find("\r\ndepois-do-comeco;"), std::string::npos) << body.substr(body.size() - 300);
    }
}

// Behind a trusted proxy the client's address is the one the proxy forwarded, and it must be one.
TEST_F(ConsoleOnLoopback, AForwardedAddressMustBeAnAddress)
{
    ConsoleOptions behind;
    behind.trustedProxies = {*Network::parse("127.0.0.1")};
    listener_ = std::make_unique<Console>(*store_, db_, log_, behind);
    port_ = listener_->listen();
    listener_->start();
    struct Case {
        const char* forwarded;
        int status;
    } cases[] = {
        {"10.1.2.3", 200},
        {"198.51.100.7, 10.1.2.3", 200},
        {"fd00::1", 200},
        {"10.1.2.3<script>", 400},
        {"unknown", 400},
        {"10.1.2.3, ", 400},
        {"999.1.2.3", 400},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ask("127.0.0.1", "GET", "/entrar", "", "", std::string("X-Forwarded-For: ") + c.forwarded + "\r\n").status,
                  c.status)
            << c.forwarded;
    // From another address the header is not believed, whatever it holds.
    EXPECT_EQ(ask("127.0.0.2", "GET", "/entrar", "", "", "X-Forwarded-For: unknown\r\n").status, 200);
}

INSTANTIATE_TEST_SUITE_P(Console, ConsolePages, ::testing::Values(Engine::Sqlite, Engine::Postgres), engineName);
INSTANTIATE_TEST_SUITE_P(Console, ConsoleOnPostgres, ::testing::Values(Engine::Postgres), engineName);

} // namespace
