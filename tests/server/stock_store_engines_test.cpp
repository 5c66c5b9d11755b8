// The bundled stock server on its two engines, SQLite and PostgreSQL, run as real processes on
// loopback: the same answers on both, the schema's versions, and on PostgreSQL several servers on
// one database (exact stock under concurrent write-offs, servers killed, the database stopped,
// restarted or read only, nginx in front). The PostgreSQL server is the test's own
// (support/pg_instance.h); without PostgreSQL installed these tests fail.

#include "support/pg_instance.h"
#include "support/stock_api_answer.h"
#include "support/stock_server_process.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <rapidjson/document.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using testsupport::CommandResult;
using testsupport::PgInstance;
using testsupport::runStockServerCommand;
using testsupport::StockServerProcess;

namespace {

const std::string kPrefix = "/datasnap/rest/TSMColetorEstoque/";

using testsupport::readFile;

using Answer = testsupport::ApiAnswer;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Answer get(int port, const std::string& target, const httplib::Headers& headers = {}, int timeoutSeconds = 30)
{
    return testsupport::askStockServer(port, target, headers, timeoutSeconds);
}

httplib::Headers withKey(const std::string& key)
{
    return {{"Idempotency-Key", "\"" + key + "\""}};
}

std::set<std::string> linesOf(const std::string& text)
{
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.insert(line);
    return out;
}

std::string sqliteText(const std::string& db, const std::string& sql)
{
    sqlite3* c = nullptr;
    std::string out;
    if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW) {
                for (int i = 0; i < sqlite3_column_count(st); ++i) {
                    const auto* t = sqlite3_column_text(st, i);
                    out += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "");
                }
                out += "\n";
            }
        sqlite3_finalize(st);
    }
    sqlite3_close(c);
    return out;
}

enum class Engine { Sqlite, Postgres };

// A database on either engine, the servers on it and the checks of what it holds.
class StoreOnEngine {
public:
    explicit StoreOnEngine(Engine engine) : engine_(engine)
    {
        std::string pattern = (fs::temp_directory_path() / "stockengine-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        if (engine == Engine::Postgres) {
            pg_ = std::make_unique<PgInstance>();
            pg_->createDatabase("estoque");
            db_ = pg_->uri("estoque");
        } else {
            db_ = (dir_ / "stock.db").string();
        }
    }

    ~StoreOnEngine()
    {
        servers_.clear();
        pg_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Starts one more server on the database; returns its index.
    int startServer(const std::vector<std::string>& args = {"--demo"})
    {
        addServer().start(db_, args);
        return static_cast<int>(servers_.size()) - 1;
    }

    StockServerProcess& addServer()
    {
        servers_.push_back(std::make_unique<StockServerProcess>(STOCK_SERVER_BIN));
        servers_.back()->logTo((dir_ / ("server-" + std::to_string(servers_.size()) + ".log")).string());
        return *servers_.back();
    }

    StockServerProcess& server(int i) { return *servers_.at(static_cast<std::size_t>(i)); }
    int port(int i = 0) { return server(i).port(); }

    Answer call(const std::string& methodAndArgs, const httplib::Headers& headers = {}, int server = 0)
    {
        return get(port(server), kPrefix + methodAndArgs, headers);
    }

    // Rows of a query, "|" between columns, one line each.
    std::string sql(const std::string& query)
    {
        return pg_ ? pg_->sql("estoque", query) : sqliteText(db_, query);
    }

    CommandResult run(std::vector<std::string> args)
    {
        args.insert(args.end(), {"--db", db_});
        return runStockServerCommand(STOCK_SERVER_BIN, args);
    }

    fs::path write(const std::string& name, const std::string& text)
    {
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return dir_ / name;
    }

    Engine engine_;
    fs::path dir_;
    std::string db_;
    std::unique_ptr<PgInstance> pg_;
    std::vector<std::unique_ptr<StockServerProcess>> servers_;
};

// Runs the SQL (a transaction that takes a lock, then pg_sleep) on a thread of its own and returns
// the thread once the sleep has begun: the lock is held from then on.
std::thread holdingWhileItSleeps(StoreOnEngine& s, std::string sql)
{
    std::thread holder([&s, sql = std::move(sql)] { s.pg_->sql("estoque", sql); });
    const auto held = Clock::now() + std::chrono::seconds(5);
    while (s.pg_->sql("postgres", "SELECT COUNT(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep%' "
                                  "AND state = 'active' AND pid <> pg_backend_pid()") != "1\n"
           && Clock::now() < held)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return holder;
}

class EngineTest : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override { store_ = std::make_unique<StoreOnEngine>(GetParam()); }
    void TearDown() override { store_.reset(); }

    std::unique_ptr<StoreOnEngine> store_;
};

std::string engineName(const ::testing::TestParamInfo<Engine>& info)
{
    return info.param == Engine::Sqlite ? "SQLite" : "PostgreSQL";
}

} // namespace

// What the collectors see is the same on both engines: lookups, write-offs and their refusals,
// identities and their repeats, the import and the export.
TEST_P(EngineTest, AnswersAlikeOnBothEngines)
{
    store_->startServer();
    auto& s = *store_;
    EXPECT_EQ(s.call("GetSaldo/1/1001//10").body, "{\"result\":[250]}");
    EXPECT_EQ(s.call("BuscaProduto/1/1001/10").status, 200);
    const std::string centres = s.call("BuscarCentroCustos/1").body;
    EXPECT_NE(centres.find("\"20\""), std::string::npos) << centres;

    struct Case {
        std::string args;
        std::string key;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"1/2,5/1001/20//0/10", "", "OK"},
        {"1/500/1001/20//0/10", "", "Saldo insuficiente"},
        {"1/1/nada/20//0/10", "", "Produto não encontrado"},
        {"1/1/1001/999//0/10", "", "Centro de custo destino inválido"},
        {"1/1,5/1001/20//0/10", "id-1", "OK"},
        {"1/1,5/1001/20//0/10", "id-1", "OK"},  // the repeat: answered alike, recorded once
        {"1/3/1001/20//0/10", "id-1", "Identificador de baixa já usado com outros dados; nada foi gravado"},
        {"1/900/1001/20//0/10", "id-2", "Saldo insuficiente"},
        {"1/900/1001/20//0/10", "id-2", "Saldo insuficiente"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(s.call("GravaBaixa/" + c.args, c.key.empty() ? httplib::Headers{} : withKey(c.key)).text, c.answer)
            << c.args << " " << c.key;
    EXPECT_EQ(s.call("GetSaldo/1/1001//10").body, "{\"result\":[246]}");
    EXPECT_EQ(s.sql("SELECT COUNT(*), SUM(quantity_milli) FROM write_offs"), "2|4000\n");

    const fs::path products = s.write("produtos.csv", "codigo;barras;descricao;unidade\r\n5501;789;Luva;PAR\r\n");
    const fs::path balances = s.write("saldos.csv", "filial;cc_estoque;produto;quantidade\r\n1;10;5501;7,5\r\n");
    EXPECT_EQ(s.run({"import", "produtos", products.string()}).code, 0);
    EXPECT_EQ(s.run({"import", "saldos", balances.string()}).code, 0);
    EXPECT_EQ(s.call("GetSaldo/1/5501//10").body, "{\"result\":[7.5]}");
    const std::string byBarcode = s.call("BuscaProduto/1/789/10").body;
    EXPECT_NE(byBarcode.find("5501"), std::string::npos) << byBarcode;
    const fs::path bad = s.write("ruim.csv", "filial;cc_estoque;produto;quantidade\r\n1;10;5501;1\r\n1;10;nada;1\r\n");
    const CommandResult refused = s.run({"import", "saldos", bad.string()});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("linha 3"), std::string::npos) << refused.err;
    EXPECT_EQ(s.call("GetSaldo/1/5501//10").body, "{\"result\":[7.5]}") << "nothing of a bad file stays";

    const std::string file = (s.dir_ / "baixas.csv").string();
    ASSERT_EQ(s.run({"export", "baixas", file}).code, 0);
    const std::string csv = readFile(file);
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3) << csv;
    EXPECT_NE(csv.find("\r\nid-1;"), std::string::npos) << csv;
    EXPECT_NE(csv.find(";1;1001;2,5;20;;10;1\r\n"), std::string::npos) << csv;

    EXPECT_EQ(get(s.port(), "/saude").status, 200);
    EXPECT_EQ(s.server(0).stop(), 0) << "a clean stop; its log:\n" << readFile(s.server(0).logPath());
}

// migrar brings a database to the current schema version and says so; a second run changes
// nothing. Each version is recorded with its step.
TEST_P(EngineTest, MigrateCommandBringsTheSchemaUpToDate)
{
    auto& s = *store_;
    if (GetParam() == Engine::Sqlite)
        std::ofstream(s.db_);  // an empty file is a database without a schema
    for (int run = 0; run < 2; ++run) {
        const CommandResult r = s.run({"migrar"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("esquema atualizado"), std::string::npos) << r.out;
    }
    EXPECT_EQ(s.sql(GetParam() == Engine::Sqlite ? "PRAGMA user_version" : "SELECT version FROM schema_versions ORDER BY 1"),
              GetParam() == Engine::Sqlite ? "3\n" : "1\n2\n3\n");
    EXPECT_EQ(s.sql("SELECT COUNT(*) FROM write_off_keys"), "0\n");
    EXPECT_EQ(s.sql("SELECT COUNT(*) FROM console_users"), "0\n");
}

// migrar --listar says at which version the database is and what a migration would apply, and
// changes nothing; once it is up to date, that there is nothing to do.
TEST_P(EngineTest, MigrateListSaysWhatItWouldDoAndDoesNothing)
{
    auto& s = *store_;
    if (GetParam() == Engine::Sqlite)
        std::ofstream(s.db_);
    CommandResult r = s.run({"migrar", "--listar"});
    EXPECT_EQ(r.code, 0) << r.err;
    for (const char* line : {"esquema na versão 0", "versão 1: ", "versão 2: ", "versão 3: "})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << " in:\n" << r.out;
    EXPECT_EQ(s.sql(GetParam() == Engine::Sqlite ? "PRAGMA user_version" : "SELECT to_regclass('schema_versions') IS NULL"),
              GetParam() == Engine::Sqlite ? "0\n" : "t\n");
    ASSERT_EQ(s.run({"migrar"}).code, 0);
    r = s.run({"migrar", "--listar"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("esquema na versão 3, a deste servidor: nada a fazer"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("versão 1: "), std::string::npos) << r.out;
}

// Instances upgraded one at a time: a database that a newer server migrated runs an older one
// too, without a migration, when the newer one marked its version as working with the older
// one's; one not so marked is refused, as before.
TEST_P(EngineTest, AnOlderServerRunsOnANewerSchemaMarkedCompatible)
{
    auto& s = *store_;
    if (GetParam() == Engine::Sqlite)
        std::ofstream(s.db_);
    ASSERT_EQ(s.run({"migrar"}).code, 0);
    const auto newerVersion = [&](int version, int oldestServer) {
        const std::string mark = "INSERT INTO schema_compatibility VALUES (" + std::to_string(version) + ", "
                                 + std::to_string(oldestServer) + ")";
        if (GetParam() == Engine::Postgres) {
            s.pg_->sql("estoque", "INSERT INTO schema_versions VALUES (" + std::to_string(version)
                                      + ", '2030-01-01T00:00:00Z'); " + mark);
            return;
        }
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(s.db_.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, (mark + "; PRAGMA user_version = " + std::to_string(version)).c_str(), nullptr,
                               nullptr, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    };
    const std::string versionQuery =
        GetParam() == Engine::Sqlite ? "PRAGMA user_version" : "SELECT MAX(version) FROM schema_versions";
    newerVersion(4, 3);
    s.startServer({});
    EXPECT_EQ(s.call("GetSaldo/1/1001//10").status, 200);
    s.servers_.clear();
    // Both ways of asking say the same: nothing to do here, and that is no fault.
    const std::string nothingToDo = "esquema na versão 4, mais nova que a deste servidor (3), mas este servidor "
                                    "funciona com ela: nada a fazer";
    for (const bool list : {true, false}) {
        const CommandResult r = list ? s.run({"migrar", "--listar"}) : s.run({"migrar"});
        EXPECT_EQ(r.code, 0) << list << ": " << r.err;
        EXPECT_NE(r.out.find(nothingToDo), std::string::npos) << list << ": " << r.out;
        EXPECT_EQ(r.out.find("esquema atualizado"), std::string::npos) << r.out;
    }
    EXPECT_EQ(s.sql(versionQuery), "4\n");

    newerVersion(5, 4);
    for (const bool list : {true, false}) {
        const CommandResult r = list ? s.run({"migrar", "--listar"}) : s.run({"migrar"});
        EXPECT_EQ(r.code, 1) << list << ": " << r.out;
        EXPECT_NE(r.err.find(" 5, que este servidor não conhece"), std::string::npos)
            << list << ": " << r.err;
    }
    EXPECT_EQ(s.sql(versionQuery), "5\n");
}

// The office console's users live in the database, on either engine: every instance on it knows
// the same ones. The password comes on standard input and shows nowhere; the database keeps
// only its Argon2id hash.
TEST_P(EngineTest, ConsoleUsersCommandsKeepOneListInTheDatabase)
{
    auto& s = *store_;
    const std::string password = "senha-do-joao-1";
    auto user = [&](const std::string& action, const std::string& input) {
        return runStockServerCommand("/bin/bash", {"-c", "printf '%s' \"$1\" | \"$2\" usuario " + action + " joao --db \"$3\"",
                                                   "usuario", input, STOCK_SERVER_BIN, s.db_});
    };
    if (GetParam() == Engine::Sqlite)
        std::ofstream(s.db_);  // the database must exist: the service, or an import, makes it
    ASSERT_EQ(s.run({"migrar"}).code, 0);
    CommandResult r = user("adicionar", password + "\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "usuário joao criado\n");
    const std::string hash = s.sql("SELECT password_hash FROM console_users WHERE name = 'joao'");
    EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;
    EXPECT_EQ(hash.find(password), std::string::npos);

    r = user("adicionar", password + "\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("o usuário joao já existe"), std::string::npos) << r.err;
    r = user("senha", "curta\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("de 8 a 1024 caracteres"), std::string::npos) << r.err;
    EXPECT_EQ(s.sql("SELECT password_hash FROM console_users WHERE name = 'joao'"), hash) << "nothing changed";
    r = user("senha", "outra-senha-do-joao\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(s.sql("SELECT password_hash FROM console_users WHERE name = 'joao'"), hash);
    EXPECT_EQ((r.out + r.err).find("outra-senha"), std::string::npos);

    r = user("remover", "");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(s.sql("SELECT COUNT(*) FROM console_users"), "0\n");
    r = user("remover", "");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("o usuário joao não existe"), std::string::npos) << r.err;
}

// A 50 000-row balance import while collectors scan and write off, some of them on the very rows
// the file replaces: first into new rows, then again with every balance changed, as a daily
// refresh does. The import holds the balances only for its short last step: every lookup is
// answered, and write-offs are recorded all through it; one that waited longer than a
// write-off waits for a row gets its own busy answer, never "unavailable". The longest a
// write-off waited is the figure (goal: at most 1 s).
TEST_P(EngineTest, ABigImportWhileCollectorsWorkHoldsNothingUp)
{
    auto& s = *store_;
    s.startServer();
    std::vector<fs::path> files;
    for (int round = 0; round < 2; ++round) {
        std::string balances = "filial;cc_estoque;produto;quantidade\n1;10;1001;" + std::to_string(250000 + round) + "\n";
        for (int i = 1; i < 50000; ++i)
            balances += "1;" + std::to_string(100000 + i) + ";" + (i % 2 ? "1002" : "1003") + ";"
                        + std::to_string(i % 997 + round) + "\n";
        files.push_back(s.write("saldos-" + std::to_string(round) + ".csv", balances));
    }

    std::atomic<bool> done{false};
    std::atomic<bool> importing{false};
    std::mutex mutex;
    std::map<std::string, int> faults;
    double longestWriteOff = 0;
    double longestLookup = 0;
    int writeOffsDuringImport = 0;
    int okDuringImport = 0;
    int busy = 0;
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c)
        clients.emplace_back([&, c] {
            for (int n = 0; !done; ++n) {
                const bool writes = c % 2 == 0;
                const std::string op = "i" + std::to_string(c) + "-" + std::to_string(n);
                const bool during = importing;
                const auto start = Clock::now();
                const Answer a = s.call(writes ? "GravaBaixa/1/0,001/1001/20/" + op + "/0/10" : "BuscaProduto/1/1001/10");
                const double took = secondsSince(start);
                std::lock_guard lock(mutex);
                const bool waitedTooLong = writes && a.status == 503 && a.text.rfind("Servidor ocupado", 0) == 0
                                           && a.retryAfter == "1";
                busy += waitedTooLong;
                if (!waitedTooLong && (a.status != 200 || (writes && a.text != "OK")))
                    ++faults[std::to_string(a.status) + " " + a.text];
                if (during) {
                    (writes ? longestWriteOff : longestLookup) = std::max(writes ? longestWriteOff : longestLookup, took);
                    writeOffsDuringImport += writes;
                    okDuringImport += writes && a.text == "OK";
                }
            }
        });
    std::string importsTook;
    for (const fs::path& file : files) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        importing = true;
        const auto start = Clock::now();
        const CommandResult r = s.run({"import", "saldos", file.string()});
        importsTook += (importsTook.empty() ? "" : " and ") + std::to_string(secondsSince(start));
        importing = false;
        EXPECT_EQ(r.code, 0) << r.err;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    done = true;
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(s.sql("SELECT COUNT(*), SUM(quantity_milli) FROM balances WHERE LENGTH(stock_cc) = 6"),
              "49999|24886474000\n");
    std::string seen;
    for (const auto& [what, count] : faults)
        seen += std::to_string(count) + " x " + what + "; ";
    EXPECT_TRUE(faults.empty()) << seen;
    // Write-offs go on through the imports: the balances are held only for a moment of each.
    EXPECT_GT(okDuringImport, 2 * (writeOffsDuringImport - okDuringImport))
        << okDuringImport << " of " << writeOffsDuringImport << " write-offs recorded during the imports";
    std::cout << "[ figures  ] " << engineName({GetParam(), 0}) << ": 50 000-row imports of balances (new, then changed) in "
              << importsTook << " s under load; " << writeOffsDuringImport << " write-offs meanwhile, " << okDuringImport
              << " OK, the longest waited " << longestWriteOff << " s (lookups: " << longestLookup << " s); "
              << busy << " answered busy; otherwise not answered as usual: " << (seen.empty() ? "none" : seen) << "\n";
}

INSTANTIATE_TEST_SUITE_P(StoreEngines, EngineTest, ::testing::Values(Engine::Sqlite, Engine::Postgres), engineName);

namespace {

class PgStoreTest : public ::testing::Test {
protected:
    void SetUp() override { store_ = std::make_unique<StoreOnEngine>(Engine::Postgres); }
    void TearDown() override { store_.reset(); }

    std::unique_ptr<StoreOnEngine> store_;
};

} // namespace

namespace {

// A database as a server of schema version 1 (before write-off ids) left it, with a write-off.
const std::string kSchemaV1WithData = R"sql(
CREATE TABLE schema_versions (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL);
CREATE TABLE products (code TEXT PRIMARY KEY, barcode TEXT NOT NULL DEFAULT '', description TEXT NOT NULL,
    unit TEXT NOT NULL, policy TEXT NOT NULL DEFAULT '');
CREATE INDEX products_by_barcode ON products(barcode) WHERE barcode <> '';
CREATE TABLE cost_centres (branch INTEGER NOT NULL, code TEXT NOT NULL, description TEXT NOT NULL,
    PRIMARY KEY (branch, code));
CREATE TABLE balances (branch INTEGER NOT NULL, stock_cc TEXT NOT NULL, product TEXT NOT NULL REFERENCES products(code),
    op TEXT NOT NULL DEFAULT '', quantity_milli BIGINT NOT NULL CHECK (quantity_milli >= 0),
    PRIMARY KEY (branch, stock_cc, product, op));
CREATE TABLE write_offs (id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, created_at TEXT NOT NULL,
    branch INTEGER NOT NULL, product TEXT NOT NULL, quantity_milli BIGINT NOT NULL CHECK (quantity_milli > 0),
    destination TEXT NOT NULL, op TEXT NOT NULL, stock_cc TEXT NOT NULL);
INSERT INTO schema_versions VALUES (1, '2026-01-01T00:00:00Z');
INSERT INTO products VALUES ('1001', '', 'Parafuso', 'UN', '');
INSERT INTO cost_centres VALUES (1, '20', 'Manutenção');
INSERT INTO balances VALUES (1, '10', '1001', '', 5000);
INSERT INTO write_offs (created_at, branch, product, quantity_milli, destination, op, stock_cc)
    VALUES ('2026-01-02T03:04:05Z', 1, '1001', 1000, '20', '', '10');
)sql";

} // namespace

// A database made by an older server (version 1, before write-off ids) is migrated in place by
// the first server to start: its write-offs stay, new ones get their ids. Two servers starting
// together take turns; a version this server does not know is refused.
TEST_F(PgStoreTest, AnOlderSchemaIsMigratedOnceByServersStartingTogether)
{
    auto& s = *store_;
    s.pg_->sql("estoque", kSchemaV1WithData);
    std::vector<std::thread> starting;
    for (int i = 0; i < 2; ++i)
        s.addServer();
    for (int i = 0; i < 2; ++i)
        starting.emplace_back([&s, i] { s.server(i).start(s.db_, {}); });
    for (auto& t : starting)
        t.join();
    ASSERT_TRUE(s.server(0).running() && s.server(1).running());
    EXPECT_EQ(s.sql("SELECT version FROM schema_versions ORDER BY 1"), "1\n2\n3\n");
    EXPECT_EQ(s.call("GravaBaixa/1/1/1001/20//0/10", withKey("novo"), 0).text, "OK");
    EXPECT_EQ(s.call("GravaBaixa/1/1/1001/20//0/10", withKey("novo"), 1).text, "OK");
    EXPECT_EQ(s.call("GetSaldo/1/1001//10").body, "{\"result\":[4]}");
    EXPECT_EQ(s.sql("SELECT COALESCE(write_off_id, '-'), quantity_milli FROM write_offs ORDER BY id"), "-|1000\nnovo|1000\n");

    s.servers_.clear();
    s.pg_->sql("estoque", "INSERT INTO schema_versions VALUES (99, '2030-01-01T00:00:00Z')");
    const CommandResult r = s.run({"migrar"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("versão 99"), std::string::npos) << r.err;
}

// A migration step that takes long (here it waits for a table another session holds, as an index
// build on a big table takes its time) is waited for to its end, with a line now and then that
// it is still at work: migrar and a server's start never give up on it half way.
TEST_F(PgStoreTest, ALongMigrationStepIsWaitedForAndSaysItIsAtWork)
{
    auto& s = *store_;
    s.pg_->sql("estoque", kSchemaV1WithData);
    std::thread holder =
        holdingWhileItSleeps(s, "BEGIN; LOCK TABLE write_offs IN ACCESS SHARE MODE; SELECT pg_sleep(7); COMMIT");
    const auto start = Clock::now();
    const CommandResult r = s.run({"migrar"});
    const double took = secondsSince(start);
    holder.join();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("versão 2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("em andamento"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("esquema atualizado"), std::string::npos) << r.out;
    EXPECT_EQ(s.sql("SELECT version FROM schema_versions ORDER BY 1"), "1\n2\n3\n");
    std::cout << "[ figures  ] a migration step held up 7 s: migrar done in " << took << " s, saying:\n" << r.out;
}

// The password comes from the password file (PGPASSFILE here), never from the command line: a
// URI with one is refused without starting, and the password shows nowhere.
TEST_F(PgStoreTest, APasswordOnTheCommandLineIsRefusedAndNeverShown)
{
    auto& s = *store_;
    const std::string withPassword =
        "postgresql://postgres:segredo123@127.0.0.1:" + std::to_string(s.pg_->port()) + "/estoque";
    for (const std::string& db : {withPassword, s.db_ + "?password=segredo123"}) {
        const CommandResult r = runStockServerCommand(STOCK_SERVER_BIN, {"migrar", "--db", db});
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(".pgpass"), std::string::npos) << r.err;
        EXPECT_EQ((r.out + r.err).find("segredo123"), std::string::npos) << r.err;
    }
    // The password file's password lets the server in; a wrong database name is a clear error.
    const CommandResult wrong = runStockServerCommand(STOCK_SERVER_BIN, {"migrar", "--db", s.pg_->uri("outro")});
    EXPECT_EQ(wrong.code, 1);
    EXPECT_NE(wrong.err.find("outro"), std::string::npos) << wrong.err;
    EXPECT_EQ(s.run({"migrar"}).code, 0);
}

namespace {

// What the clients were told, for the row-by-row check against the database.
struct Books {
    std::mutex mutex;
    std::set<std::string> ok;       // OPs answered "OK"
    std::set<std::string> refused;  // answered "Saldo insuficiente"
    std::map<int, int> statuses;    // HTTP status (0: no answer) -> count
    void note(const std::string& op, const Answer& a)
    {
        std::lock_guard lock(mutex);
        ++statuses[a.status];
        if (a.status == 200 && a.text == "OK")
            ok.insert(op);
        else if (a.status == 200 && a.text == "Saldo insuficiente")
            refused.insert(op);
    }
};

// Every write-off of product 1001 in the database, by its OP (the clients make each OP unique).
std::set<std::string> recordedOps(StoreOnEngine& s)
{
    return linesOf(s.sql("SELECT op FROM write_offs WHERE product = '1001'"));
}

// The demo's 250 units of 1001: what is left plus what the write-offs took.
std::string balancePlusWrittenOff(StoreOnEngine& s)
{
    return s.sql("SELECT quantity_milli + (SELECT COALESCE(SUM(quantity_milli), 0) FROM write_offs "
                 "WHERE product = '1001') FROM balances WHERE branch = 1 AND stock_cc = '10' AND product = '1001'");
}

} // namespace

// Write-offs of one product through two servers at the same moment: more are asked than there is
// stock; exactly the stock is written off, never below zero, each "OK" is one row and each row an
// "OK". Repeats of one identity sent to both servers together are recorded once.
TEST_F(PgStoreTest, ConcurrentWriteOffsThroughTwoServersKeepTheStockExact)
{
    auto& s = *store_;
    s.startServer();
    s.startServer();
    constexpr int kClients = 8;
    constexpr int kEach = 40;  // 320 asked for 250 in stock
    Books books;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            for (int n = 0; n < kEach; ++n) {
                const std::string op = "c" + std::to_string(c) + "-" + std::to_string(n);
                books.note(op, s.call("GravaBaixa/1/1/1001/20/" + op + "/0/10", {}, (c + n) % 2));
            }
        });
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(books.statuses[200], kClients * kEach);
    EXPECT_EQ(books.ok.size(), 250u);
    EXPECT_EQ(books.refused.size(), static_cast<std::size_t>(kClients * kEach - 250));
    EXPECT_EQ(recordedOps(s), books.ok);
    EXPECT_EQ(s.sql("SELECT quantity_milli FROM balances WHERE branch = 1 AND stock_cc = '10' AND product = '1001'"),
              "0\n");
    EXPECT_EQ(s.call("GetSaldo/1/1001//10", {}, 1).body, "{\"result\":[0]}");

    // The same identity to both servers at once, several times over.
    std::vector<std::string> answers(8);
    std::vector<std::thread> repeats;
    for (int i = 0; i < 8; ++i)
        repeats.emplace_back([&, i] { answers[i] = s.call("GravaBaixa/1/2/1002/20//0/10", withKey("dupla"), i % 2).text; });
    for (auto& t : repeats)
        t.join();
    for (const std::string& a : answers)
        EXPECT_EQ(a, "OK");
    EXPECT_EQ(s.sql("SELECT COUNT(*) FROM write_offs WHERE write_off_id = 'dupla'"), "1\n");
    std::cout << "[ figures  ] two servers: " << kClients * kEach << " write-offs asked for 250 in stock, "
              << books.ok.size() << " OK, " << books.refused.size() << " refused, " << recordedOps(s).size()
              << " rows recorded, balance 0\n";
}

// One of two servers killed with SIGKILL in the middle of the load: the other goes on serving,
// every "OK" either gave is in the database, and the balance plus the write-offs is exactly the
// stock there was. The killed one, started again, serves too.
TEST_F(PgStoreTest, AServerKilledUnderLoadLosesNoOkAndTheOtherGoesOn)
{
    auto& s = *store_;
    s.startServer();
    s.startServer();
    std::atomic<bool> done{false};
    std::atomic<bool> killed{false};
    std::atomic<int> okFromSurvivorAfterKill{0};
    Books books;
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
        clients.emplace_back([&, c] {
            for (int n = 0; !done; ++n) {
                const std::string op = "k" + std::to_string(c) + "-" + std::to_string(n);
                const int server = (c + n) % 2;
                const bool afterKill = killed;
                const Answer a = get(s.port(server), kPrefix + "GravaBaixa/1/0,001/1001/20/" + op + "/0/10", {}, 10);
                books.note(op, a);
                if (afterKill && server == 1 && a.text == "OK")
                    ++okFromSurvivorAfterKill;
                if (a.status != 200)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ::kill(s.server(0).pid(), SIGKILL);
    killed = true;
    EXPECT_EQ(s.server(0).stop(), 128 + SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const std::size_t okBeforeRestart = books.ok.size();
    s.server(0).start(s.db_, {});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    done = true;
    for (auto& t : clients)
        t.join();
    s.servers_.clear();

    EXPECT_GT(okFromSurvivorAfterKill.load(), 0) << "the other server stopped serving";
    const std::set<std::string> kept = recordedOps(s);
    for (const std::string& op : books.ok)
        EXPECT_EQ(kept.count(op), 1u) << op << " was answered OK and is not in the database";
    // Beyond those, at most the write-offs in flight on the killed server (one per client).
    EXPECT_LE(kept.size(), books.ok.size() + 4);
    EXPECT_EQ(balancePlusWrittenOff(s), "250000\n");
    std::cout << "[ figures  ] kill -9 of one of two servers under load: " << books.ok.size() << " OK ("
              << okFromSurvivorAfterKill.load() << " from the other server after the kill, " << okBeforeRestart
              << " before the restart), " << kept.size() << " rows recorded, balance + write-offs = 250 exactly\n";
}

namespace {


// Asks until the answer has the status, for up to a minute; returns whether it came.
bool waitForStatus(int port, const std::string& target, int status)
{
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        if (get(port, target, {}, 20).status == status)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

} // namespace

// The database stopped (as in a restart by its administrator), and later frozen (it takes the
// connection and never answers): lookups, write-offs and the health check answer 503 with a JSON
// error text within the server's bound, nothing is recorded, and once the database is back the
// server serves again by itself. The clients give the server 20 s: an answer at all is the bound.
TEST_F(PgStoreTest, DatabaseStoppedOrFrozenAnswers503QuicklyAndTheServerRecoversByItself)
{
    auto& s = *store_;
    s.startServer();
    EXPECT_EQ(s.call("GravaBaixa/1/1/1001/20/antes/0/10").text, "OK");

    std::map<std::string, double> slowest;
    const auto faultAnswers = [&](const std::string& fault) {
        for (const std::string& target : {kPrefix + "GravaBaixa/1/1/1001/20/durante/0/10", kPrefix + "GetSaldo/1/1001//10",
                                         kPrefix + "BuscaProduto/1/1001/10", std::string("/saude")}) {
            const auto start = Clock::now();
            const Answer a = get(s.port(), target, {}, 20);
            slowest[fault] = std::max(slowest[fault], secondsSince(start));
            EXPECT_EQ(a.status, 503) << fault << " " << target << " " << a.body;
            EXPECT_EQ(a.text.rfind("Banco de dados indisponível", 0), 0u) << fault << " " << target << " " << a.body;
            if (target == "/saude") {
                EXPECT_NE(a.body.find("\"banco\":\"fora de alcance\""), std::string::npos) << fault << " " << a.body;
            }
        }
    };

    s.pg_->stop();
    faultAnswers("stopped");
    s.pg_->start();
    EXPECT_TRUE(waitForStatus(s.port(), "/saude", 200));
    EXPECT_EQ(s.call("GravaBaixa/1/1/1001/20/depois/0/10").text, "OK");

    s.pg_->freeze(true);
    faultAnswers("frozen");
    // Many at once, as a warehouse's collectors keep scanning: each is answered within the bound
    // too, not after the ones before it on its thread each waited their turn. (After a pause: the
    // server answers at once for a moment after a failure, and these should meet the database.)
    // Those that found every connection of the instance waiting on the frozen database are
    // answered busy, sooner, with nothing recorded either.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::vector<std::thread> together;
    std::atomic<int> answered503{0};
    const auto start = Clock::now();
    for (int i = 0; i < 24; ++i)
        together.emplace_back([&, i] {
            const std::string target = i % 2 == 0 ? kPrefix + "GravaBaixa/1/1/1001/20/junto/0/10"
                                                   : kPrefix + "BuscaProduto/1/1001/10";
            const Answer a = get(s.port(), target, {}, 20);
            if (a.status == 503
                && (a.text.rfind("Banco de dados indisponível", 0) == 0 || a.text.rfind("Servidor ocupado", 0) == 0))
                ++answered503;
        });
    for (auto& t : together)
        t.join();
    slowest["frozen, 24 at once"] = secondsSince(start);
    EXPECT_EQ(answered503.load(), 24);
    s.pg_->freeze(false);
    EXPECT_TRUE(waitForStatus(s.port(), "/saude", 200));
    EXPECT_EQ(s.call("GravaBaixa/1/1/1001/20/de-novo/0/10").text, "OK");

    EXPECT_EQ(recordedOps(s), (std::set<std::string>{"antes", "depois", "de-novo"}));
    EXPECT_EQ(s.call("GetSaldo/1/1001//10").body, "{\"result\":[247]}");
    EXPECT_EQ(s.server(0).stop(), 0) << "a clean stop; its log:\n" << readFile(s.server(0).logPath());
    std::cout << "[ figures  ] slowest 503 with the database stopped: " << slowest["stopped"]
              << " s; frozen: " << slowest["frozen"] << " s; frozen, 24 requests at once: all answered in "
              << slowest["frozen, 24 at once"] << " s\n";
}

// The database restarted while write-offs pour in through two servers: every answer is 200 or
// a 503 with its text (none hangs, none is a 500), every "OK" is in the database, the stock adds
// up exactly, and the servers write off again after the restart without being touched.
TEST_F(PgStoreTest, DatabaseRestartedUnderLoadLosesNoOkAndServingResumes)
{
    auto& s = *store_;
    s.startServer();
    s.startServer();
    std::atomic<bool> done{false};
    std::atomic<bool> restarted{false};
    std::atomic<int> okAfterRestart{0};
    Books books;
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
        clients.emplace_back([&, c] {
            for (int n = 0; !done; ++n) {
                const std::string op = "r" + std::to_string(c) + "-" + std::to_string(n);
                const bool after = restarted;
                const Answer a = get(s.port((c + n) % 2), kPrefix + "GravaBaixa/1/0,001/1001/20/" + op + "/0/10", {}, 20);
                books.note(op, a);
                if (after && a.text == "OK")
                    ++okAfterRestart;
                if (a.status == 503) {
                    EXPECT_FALSE(a.text.empty()) << a.body;
                }
                if (a.status != 200)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto down = Clock::now();
    s.pg_->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    s.pg_->start();
    restarted = true;
    const double outage = secondsSince(down);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    done = true;
    for (auto& t : clients)
        t.join();
    s.servers_.clear();

    for (const auto& [status, count] : books.statuses)
        EXPECT_TRUE(status == 200 || status == 503) << count << " answers with status " << status;
    EXPECT_GT(okAfterRestart.load(), 0);
    const std::set<std::string> kept = recordedOps(s);
    for (const std::string& op : books.ok)
        EXPECT_EQ(kept.count(op), 1u) << op << " was answered OK and is not in the database";
    // Beyond those, only a write-off whose commit's answer the restart cut off (its 503 says so).
    EXPECT_LE(kept.size(), books.ok.size() + 4);
    EXPECT_EQ(balancePlusWrittenOff(s), "250000\n");
    std::cout << "[ figures  ] database restarted under load (" << outage << " s down): " << books.ok.size()
              << " OK (" << okAfterRestart.load() << " after the restart), " << books.statuses[503] << " answered 503, "
              << kept.size() << " rows recorded, balance + write-offs = 250 exactly\n";
}

// A database that takes no writes (here default_transaction_read_only, as a standby would):
// write-offs are refused with 503 and nothing recorded, lookups go on, the health check says so;
// writable again, write-offs pass without a restart.
TEST_F(PgStoreTest, ReadOnlyDatabaseRefusesWriteOffsWith503AndLookupsGoOn)
{
    auto& s = *store_;
    s.startServer();
    EXPECT_EQ(s.call("GravaBaixa/1/1/1001/20/antes/0/10").text, "OK");
    s.pg_->sql("postgres", "ALTER SYSTEM SET default_transaction_read_only = on");
    s.pg_->sql("postgres", "SELECT pg_reload_conf()");
    ASSERT_TRUE(waitForStatus(s.port(), "/saude", 503));
    EXPECT_NE(get(s.port(), "/saude").body.find("\"banco\":\"só leitura\""), std::string::npos);
    for (const auto& key : {httplib::Headers{}, withKey("so-leitura")}) {
        const Answer a = s.call("GravaBaixa/1/1/1001/20/durante/0/10", key);
        EXPECT_EQ(a.status, 503) << a.body;
        EXPECT_EQ(a.text.rfind("Banco de dados só para leitura", 0), 0u) << a.body;
        EXPECT_FALSE(a.retryAfter.empty());
    }
    EXPECT_EQ(s.call("GetSaldo/1/1001//10").body, "{\"result\":[249]}");
    EXPECT_EQ(s.call("BuscaProduto/1/1001/10").status, 200);

    s.pg_->sql("postgres", "ALTER SYSTEM RESET default_transaction_read_only");
    s.pg_->sql("postgres", "SELECT pg_reload_conf()");
    ASSERT_TRUE(waitForStatus(s.port(), "/saude", 200));
    EXPECT_EQ(s.call("GravaBaixa/1/1/1001/20/depois/0/10", withKey("so-leitura")).text, "OK");
    EXPECT_EQ(recordedOps(s), (std::set<std::string>{"antes", "depois"}));
    EXPECT_EQ(s.sql("SELECT COUNT(*) FROM write_off_keys"), "1\n");
}

// A fault met by many requests (the database stopped, 300 write-offs and lookups in a few
// seconds) is logged once, then with how many times more it came, a second at a time: the quiet
// log stays a few lines long, and every failed request is counted in it. Outside the journal each
// line begins with its date and time.
TEST_F(PgStoreTest, ARepeatedFaultIsLoggedOnceWithItsCount)
{
    auto& s = *store_;
    s.startServer({"--demo", "--quiet"});
    s.pg_->stop();
    std::vector<std::thread> clients;
    std::atomic<int> failed{0};
    for (int c = 0; c < 4; ++c)
        clients.emplace_back([&, c] {
            for (int n = 0; n < 75; ++n) {
                const Answer a = s.call(n % 2 ? "BuscaProduto/1/1001/10" : "GravaBaixa/1/1/1001/20/q" + std::to_string(c) + "-" + std::to_string(n) + "/0/10");
                failed += a.status == 503;
            }
        });
    for (auto& t : clients)
        t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    s.pg_->start();
    EXPECT_EQ(s.server(0).stop(), 0);
    const std::string log = readFile(s.server(0).logPath());
    std::istringstream lines(log);
    int count = 0;
    int requests = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        // "2026-03-05 14:07:09.123 -0300 "
        EXPECT_TRUE(line.size() > 30 && line[4] == '-' && line[10] == ' ' && line[13] == ':' && line[19] == '.')
            << line;
        if (line.find(" 503") != std::string::npos && line.find(" GET ") != std::string::npos)
            ++requests;
        const auto more = line.find("requisições respondidas 503 (e mais ");
        if (more != std::string::npos)
            requests += std::stoi(line.substr(more + std::string("requisições respondidas 503 (e mais ").size()));
    }
    EXPECT_EQ(failed.load(), 300);
    EXPECT_EQ(requests, 300) << log;
    EXPECT_LT(count, 30) << log;
    std::cout << "[ figures  ] 300 requests answered 503 with the database stopped: " << count << " lines in the quiet log\n";
}

namespace {

// A small disk of the test's own (a tmpfs, which needs root to mount) for the database's tables:
// the database moved onto it before any server starts. Unmounted once the cluster has stopped.
class SmallDisk {
public:
    explicit SmallDisk(StoreOnEngine& s) : s_(s)
    {
        std::string pattern = (fs::temp_directory_path() / "pgdisk-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        ::chmod(dir_.c_str(), 0755);
        mounted_ = ::geteuid() == 0 && ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=8m,mode=0700") == 0;
        if (!mounted_)
            return;
        // The cluster's owner when the tests run as root (see pg_instance.cpp).
        if (::chown(dir_.c_str(), 65534, 65534) != 0)
            throw std::runtime_error("chown failed");
        s.pg_->sql("postgres", "CREATE TABLESPACE pequeno LOCATION '" + dir_.string() + "'");
        s.pg_->sql("postgres", "ALTER DATABASE estoque SET TABLESPACE pequeno");
    }
    ~SmallDisk()
    {
        s_.servers_.clear();
        s_.pg_.reset();
        if (mounted_)
            ::umount2(dir_.c_str(), MNT_DETACH);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    bool mounted() const { return mounted_; }

    // Fills what is left, with a file of root's the database cannot touch.
    void fill()
    {
        std::ofstream filler(dir_ / "enche", std::ios::binary);
        const std::string block(64 * 1024, 'x');
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
        filler.clear();
        while (filler.put('x') && filler.flush()) {
        }
    }
    void empty() { fs::remove(dir_ / "enche"); }

private:
    StoreOnEngine& s_;
    fs::path dir_;
    bool mounted_ = false;
};

} // namespace

// The database's disk full: the health check says so from then on (503, "disco_cheio" beside the
// text), as write-offs are refused with the full disk's text and nothing recorded; lookups go on.
// With room again, both pass without a restart.
TEST_F(PgStoreTest, AFullDiskIsWhatTheHealthCheckSays)
{
    auto& s = *store_;
    SmallDisk disk(s);
    if (!disk.mounted())
        GTEST_SKIP() << "needs to mount a small tmpfs (root)";
    s.startServer();
    EXPECT_EQ(s.call("GravaBaixa/1/1/1001/20/antes/0/10").text, "OK");
    EXPECT_EQ(get(s.port(), "/saude").body, "{\"banco\":\"ok\"}");
    disk.fill();
    int ok = 0;
    Answer refused;
    for (int n = 0; n < 400 && refused.status == 0; ++n) {
        const Answer a = s.call("GravaBaixa/1/0,001/1001/20/cheio-" + std::to_string(n) + "/0/10", withKey("cheio-" + std::to_string(n)));
        if (a.text == "OK")
            ++ok;
        else
            refused = a;
    }
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(refused.text, "Disco do servidor cheio: nada foi gravado; avise o suporte") << refused.body;
    const Answer health = get(s.port(), "/saude");
    EXPECT_EQ(health.status, 503) << health.body;
    EXPECT_NE(health.body.find("\"banco\":\"disco cheio\""), std::string::npos) << health.body;
    EXPECT_EQ(s.call("BuscaProduto/1/1001/10").status, 200);

    disk.empty();
    EXPECT_TRUE(waitForStatus(s.port(), "/saude", 200));
    EXPECT_EQ(s.call("GravaBaixa/1/1/1001/20/depois/0/10").text, "OK");
    EXPECT_EQ(s.sql("SELECT COUNT(*) FROM write_offs WHERE op LIKE 'cheio-%'"), std::to_string(ok) + "\n");
    EXPECT_EQ(balancePlusWrittenOff(s), "250000\n");
    std::cout << "[ figures  ] disk full: " << ok << " write-offs before it filled; then the write-off and /saude: "
              << refused.status << " and " << health.status << " " << health.body << "\n";
}

// A whole database copied from SQLite to PostgreSQL and back: products, cost centres, balances,
// write-offs with their numbers, identities and answers, and the console's users, row for row. A
// server on the copy answers a repeat as the first was answered, and numbers the next write-off
// after the copied ones. A target that holds data is refused and left as it was. backup copies a
// live SQLite database; for PostgreSQL it points to pg_dump.
TEST_F(PgStoreTest, ACopyBetweenEnginesKeepsEverything)
{
    auto& s = *store_;
    const std::string file = (s.dir_ / "origem.db").string();
    StockServerProcess& sqlite = s.addServer();
    sqlite.start(file, {"--demo"});
    EXPECT_EQ(get(sqlite.port(), kPrefix + "GravaBaixa/1/2,5/1001/20/op-1/0/10", withKey("id-1")).text, "OK");
    EXPECT_EQ(get(sqlite.port(), kPrefix + "GravaBaixa/1/900/1001/20//0/10", withKey("id-2")).text, "Saldo insuficiente");
    EXPECT_EQ(get(sqlite.port(), kPrefix + "GravaBaixa/1/1/1002/20//0/10").text, "OK");
    const CommandResult backup = runStockServerCommand(STOCK_SERVER_BIN, {"backup", (s.dir_ / "copia.db").string(), "--db", file});
    EXPECT_EQ(backup.code, 0) << backup.err;
    s.servers_.clear();
    const CommandResult user = runStockServerCommand(
        "/bin/bash", {"-c", "printf 'senha-da-maria\\n' | \"$1\" usuario adicionar maria --db \"$2\"", "usuario",
                      STOCK_SERVER_BIN, file});
    ASSERT_EQ(user.code, 0) << user.err;

    const std::vector<std::string> tables = {
        "SELECT code, barcode, description, unit, policy FROM products ORDER BY code",
        "SELECT branch, code, description FROM cost_centres ORDER BY branch, code",
        "SELECT branch, stock_cc, product, op, quantity_milli FROM balances ORDER BY branch, stock_cc, product, op",
        "SELECT id, created_at, branch, product, quantity_milli, destination, op, stock_cc, write_off_id, collector "
        "FROM write_offs ORDER BY id",
        "SELECT key, request, answer, created_at FROM write_off_keys ORDER BY key",
        "SELECT name, password_hash, created_at, changed_at FROM console_users ORDER BY name"};
    const auto contents = [&](const std::string& db) {
        std::string out;
        for (const std::string& q : tables)
            out += (db.rfind("postgresql://", 0) == 0 ? s.pg_->sql("estoque", q) : sqliteText(db, q)) + "--\n";
        return out;
    };
    const std::string before = contents(file);
    EXPECT_NE(before.find("maria|$argon2id$"), std::string::npos) << before;
    // The backup, made while the server ran, holds all but the user added after it.
    EXPECT_EQ(contents((s.dir_ / "copia.db").string()), before.substr(0, before.find("maria|")) + "--\n");

    CommandResult r = runStockServerCommand(STOCK_SERVER_BIN, {"copiar", "--de", file, "--para", s.db_});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("write_offs 2"), std::string::npos) << r.out;
    EXPECT_EQ(contents(s.db_), before);

    s.startServer({});
    EXPECT_EQ(s.call("GravaBaixa/1/2,5/1001/20/op-1/0/10", withKey("id-1")).text, "OK");
    EXPECT_EQ(s.call("GravaBaixa/1/900/1001/20//0/10", withKey("id-2")).text, "Saldo insuficiente");
    EXPECT_EQ(s.call("GravaBaixa/1/1/1003/20/depois/0/10").text, "OK");
    EXPECT_EQ(s.sql("SELECT id FROM write_offs WHERE op = 'depois'"), "3\n");
    EXPECT_EQ(s.call("GetSaldo/1/1001//10").body, "{\"result\":[247.5]}");
    s.servers_.clear();

    const std::string back = (s.dir_ / "volta.db").string();
    r = runStockServerCommand(STOCK_SERVER_BIN, {"copiar", "--de", s.db_, "--para", back});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(contents(back), contents(s.db_));

    r = runStockServerCommand(STOCK_SERVER_BIN, {"copiar", "--de", file, "--para", s.db_});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("já tem dados"), std::string::npos) << r.err;
    EXPECT_EQ(s.sql("SELECT COUNT(*) FROM write_offs"), "3\n");

    r = runStockServerCommand(STOCK_SERVER_BIN, {"backup", (s.dir_ / "pg.db").string(), "--db", s.db_});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("pg_dump"), std::string::npos) << r.err;
}

namespace {

// Lookups, the health check and write-offs of another product, asked over and over while
// something else happens on the database: every answer that is not 200 (or not "OK") is kept.
class Bystander {
public:
    Bystander(StoreOnEngine& s, int servers = 1) : s_(s)
    {
        thread_ = std::thread([this, servers] {
            for (int n = 0; !done_; ++n) {
                const int server = n % servers;
                const std::string op = "bystander-" + std::to_string(n);
                note("GetSaldo", get(s_.port(server), kPrefix + "GetSaldo/1/1001//10", {}, 20));
                note("BuscaProduto", get(s_.port(server), kPrefix + "BuscaProduto/1/1001/10", {}, 20));
                note("/saude", get(s_.port(server), "/saude", {}, 20));
                note("GravaBaixa 1003", get(s_.port(server), kPrefix + "GravaBaixa/1/0,001/1003/20/" + op + "/0/10", {}, 20));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~Bystander() { stop(); }

    // Stops asking; returns what was not answered as usual ("<what> <status> <text>", a line each).
    std::vector<std::string> stop()
    {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
        return faults_;
    }
    int asked() const { return asked_; }

private:
    void note(const std::string& what, const Answer& a)
    {
        ++asked_;
        if (a.status != 200 || (what.rfind("GravaBaixa", 0) == 0 && a.text != "OK"))
            faults_.push_back(what + " " + std::to_string(a.status) + " " + a.text);
    }

    StoreOnEngine& s_;
    std::atomic<bool> done_{false};
    std::atomic<int> asked_{0};
    std::vector<std::string> faults_;
    std::thread thread_;
};

// Backends of the database's sessions waiting for a lock right now.
int lockWaiters(StoreOnEngine& s)
{
    return std::stoi(s.pg_->sql("postgres", "SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"));
}

} // namespace

// A balance's row held by another session (an import's transaction, an administrator's psql):
// the write-off that needs it waits for it. Let go in time, the write-off is recorded; held
// longer than the write-off may wait, or the waiting statement cancelled by an administrator,
// that write-off alone is answered 503 busy with Retry-After and nothing is recorded. Lookups,
// the health check and write-offs of other products go on as usual all the while: a wait for a
// row is no outage of the database.
TEST_F(PgStoreTest, AWriteOffWaitingForARowGetsItsOwnAnswerAndNothingElseWaits)
{
    auto& s = *store_;
    s.startServer();
    struct Case {
        std::string name;
        int holdSeconds;
        bool cancelWaiter;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"held 1 s", 1, false, "OK"},
        {"held 8 s", 8, false, "Servidor ocupado"},
        {"waiter cancelled", 8, true, "Servidor ocupado"},
    };
    for (const Case& c : cases) {
        Bystander bystander(s);
        std::thread holder = holdingWhileItSleeps(s, "BEGIN; SELECT 1 FROM balances WHERE product = '1001' FOR UPDATE; "
                                                     "SELECT pg_sleep(" + std::to_string(c.holdSeconds) + "); COMMIT");
        std::thread canceller;
        if (c.cancelWaiter)
            canceller = std::thread([&] {
                const auto until = Clock::now() + std::chrono::seconds(5);
                while (lockWaiters(s) == 0 && Clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                s.pg_->sql("postgres", "SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE wait_event_type = 'Lock'");
            });
        const auto start = Clock::now();
        const Answer a = s.call("GravaBaixa/1/1/1001/20/" + std::to_string(c.holdSeconds) + "/0/10");
        const double waited = secondsSince(start);
        if (canceller.joinable())
            canceller.join();
        holder.join();
        const std::vector<std::string> faults = bystander.stop();
        EXPECT_EQ(a.text.substr(0, c.answer.size()), c.answer) << c.name << ": " << a.status << " " << a.body;
        if (c.answer != "OK") {
            EXPECT_EQ(a.status, 503) << c.name;
            EXPECT_EQ(a.retryAfter, "1") << c.name;
        }
        EXPECT_TRUE(faults.empty()) << c.name << ": " << faults.size() << " of " << bystander.asked()
                                    << " other requests not answered as usual, the first: " << faults.front();
        std::cout << "[ figures  ] row " << c.name << ": the write-off answered \"" << a.text.substr(0, 16) << "\" after "
                  << waited << " s; " << bystander.asked() << " other requests meanwhile, " << faults.size()
                  << " not 200\n";
    }
    EXPECT_EQ(s.sql("SELECT op FROM write_offs WHERE product = '1001'"), "1\n");
}

// Lookups that wait for the database (here for the products table, locked by an administrator's
// session) wait on the instance's connections, as many at once as it has (--pg-conexoes), not
// one per event-loop thread; and the instance answers what needs no database all the while.
TEST_F(PgStoreTest, LookupsWaitOnEveryConnectionOfThePoolAndTheInstanceServesMeanwhile)
{
    auto& s = *store_;
    constexpr int kConnections = 6;
    s.startServer({"--demo", "--pg-conexoes", std::to_string(kConnections)});
    // The instance's connections opened beforehand: the lookups below find them.
    {
        std::vector<std::thread> warm;
        for (int i = 0; i < kConnections; ++i)
            warm.emplace_back([&] { get(s.port(), kPrefix + "BuscaProduto/1/1001/10"); });
        for (auto& t : warm)
            t.join();
    }
    std::thread holder =
        holdingWhileItSleeps(s, "BEGIN; LOCK TABLE products IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(6); COMMIT");

    std::atomic<int> answered{0};
    std::vector<Answer> answers(kConnections);
    std::vector<std::thread> lookups;
    for (int i = 0; i < kConnections; ++i)
        lookups.emplace_back([&, i] {
            answers[static_cast<std::size_t>(i)] = get(s.port(), kPrefix + "BuscaProduto/1/1001/10");
            ++answered;
        });
    // The most of the instance's sessions seen waiting for the lock at once, until all are
    // answered or as many wait as the instance has connections.
    int most = 0;
    while (answered < kConnections && most < kConnections) {
        most = std::max(most, lockWaiters(s));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A request that needs no database, asked while the lookups wait.
    const Answer unknown = get(s.port(), "/nada", {}, 20);
    const int stillWaiting = lockWaiters(s);
    for (auto& t : lookups)
        t.join();
    holder.join();

    EXPECT_EQ(most, kConnections) << "sessions of the instance waiting for the lock at once";
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(stillWaiting, kConnections) << "the request needing no database was answered only once the lookups were";
    for (const Answer& a : answers)
        EXPECT_TRUE(a.status == 200 || (a.status == 503 && a.text.rfind("Servidor ocupado", 0) == 0))
            << a.status << " " << a.body;
    // The lock gone, lookups are answered as before.
    const Answer after = s.call("BuscaProduto/1/1001/10");
    EXPECT_EQ(after.status, 200) << after.body;
}

// The role the instances log in as limited to fewer connections than they would open: a
// connection the database refuses (too many for the role) is no outage either. Each instance
// serves from the connections it has; no request is refused for it.
TEST_F(PgStoreTest, ConnectionsRefusedForTheRoleAreNoOutage)
{
    auto& s = *store_;
    s.pg_->createRole("estoque", "CONNECTION LIMIT 15");
    s.pg_->sql("postgres", "ALTER DATABASE estoque OWNER TO estoque");
    s.db_ = s.pg_->uri("estoque", "estoque");
    for (const int limit : {15, 8}) {
        s.pg_->sql("postgres", "ALTER ROLE estoque CONNECTION LIMIT " + std::to_string(limit));
        s.servers_.clear();
        s.startServer();
        s.startServer();
        std::atomic<bool> done{false};
        std::map<std::string, int> statuses;
        std::mutex mutex;
        std::vector<std::thread> clients;
        for (int c = 0; c < 16; ++c)
            clients.emplace_back([&, c] {
                for (int n = 0; !done; ++n) {
                    const bool writes = n % 2 == 0;
                    const std::string op = "l" + std::to_string(limit) + "-" + std::to_string(c) + "-" + std::to_string(n);
                    const Answer a = get(s.port(c % 2), kPrefix + (writes ? "GravaBaixa/1/0,001/1001/20/" + op + "/0/10"
                                                                          : std::string("BuscaProduto/1/1001/10")),
                                         {}, 20);
                    std::lock_guard lock(mutex);
                    ++statuses[std::string(writes ? "write-off " : "lookup ") + std::to_string(a.status)];
                }
            });
        std::this_thread::sleep_for(std::chrono::seconds(3));
        done = true;
        for (auto& t : clients)
            t.join();
        std::string seen;
        int failed = 0;
        for (const auto& [what, count] : statuses) {
            seen += what + ": " + std::to_string(count) + "; ";
            if (what.find(" 200") == std::string::npos)
                failed += count;
        }
        EXPECT_EQ(failed, 0) << "role limited to " << limit << " connections: " << seen;
        std::cout << "[ figures  ] role limited to " << limit << " connections, two instances, 16 clients: " << seen << "\n";
    }
}

// More instances than the role's connections go round (as 20 instances on PostgreSQL's default
// 100): under load each serves from the connections it got, and at rest each gives its
// connections back after a while, so that an import, an export or one more instance get theirs.
TEST_F(PgStoreTest, ConnectionsAtRestAreGivenBack)
{
    auto& s = *store_;
    s.pg_->createRole("estoque", "CONNECTION LIMIT 13");
    s.pg_->sql("postgres", "ALTER DATABASE estoque OWNER TO estoque");
    s.db_ = s.pg_->uri("estoque", "estoque");
    for (int i = 0; i < 3; ++i)
        s.startServer();
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::atomic<int> notOk{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 15; ++c)
        clients.emplace_back([&, c] {
            for (int n = 0; !done; ++n) {
                const std::string op = "r" + std::to_string(c) + "-" + std::to_string(n);
                const Answer a = get(s.port(c % 3), kPrefix + (n % 2 ? "BuscaProduto/1/1001/10" : "GravaBaixa/1/0,001/1001/20/" + op + "/0/10"), {}, 20);
                ++answered;
                if (a.status != 200)
                    ++notOk;
            }
        });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    done = true;
    for (auto& t : clients)
        t.join();
    const auto connections = [&] {
        return std::stoi(s.pg_->sql("postgres", "SELECT COUNT(*) FROM pg_stat_activity WHERE usename = 'estoque'"));
    };
    const int held = connections();
    const auto rest = Clock::now();
    while (connections() > 0 && secondsSince(rest) < 30)
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const double givenBackAfter = secondsSince(rest);
    EXPECT_EQ(notOk.load(), 0) << "of " << answered.load();
    EXPECT_EQ(connections(), 0) << held << " connections after the load, still held after " << givenBackAfter << " s";
    const fs::path centres = s.write("centros.csv", "filial;codigo;descricao\n1;77;Expedição\n");
    const CommandResult imported = s.run({"import", "centros", centres.string()});
    EXPECT_EQ(imported.code, 0) << imported.err;
    std::cout << "[ figures  ] 3 instances, role limited to 13 connections, 15 clients: " << answered.load()
              << " requests, " << notOk.load() << " not 200; " << held << " connections held after the load, none after "
              << givenBackAfter << " s at rest\n";
}

namespace {

// nginx with the sample configuration the package ships, its addresses pointed at the test's
// servers, run in the foreground in a folder of its own. Its listening socket is the test's own,
// bound before nginx starts and handed to it as nginx hands its sockets to a new binary (the
// NGINX variable): a port found free and bound later could be taken meanwhile by any other
// process on the machine, and the test would talk to that one.
class Nginx {
public:
    Nginx(const fs::path& dir, int backend1, int backend2) : dir_(dir / "nginx")
    {
        fs::create_directories(dir_);
        std::string site = readFile(fs::path(SOURCE_DIR) / "packaging/server/nginx-coletor-stock-server.conf");
        const int listener = listeningSocket(port_);
        replace(site, "127.0.0.1:8081", "127.0.0.1:" + std::to_string(backend1));
        replace(site, "127.0.0.1:8082", "127.0.0.1:" + std::to_string(backend2));
        replace(site, "listen 8080;", "listen 127.0.0.1:" + std::to_string(port_) + ";");
        std::ofstream(dir_ / "site.conf") << site;
        const std::string d = dir_.string();
        std::ofstream(dir_ / "nginx.conf")
            << "worker_processes 1;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
            << "events { worker_connections 512; }\nhttp {\n  access_log off;\n"
            << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
            << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
            << "  scgi_temp_path " << d << "/scgi;\n  include " << d << "/site.conf;\n}\n";
        const std::string binary = "/usr/sbin/nginx";
        if (!fs::exists(binary))
            throw std::runtime_error("nginx não instalado: bash scripts/setup.sh test instala o pacote nginx-light");
        std::vector<std::string> args = {binary, "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf", "-g",
                                         "daemon off;"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string inherited = "NGINX=" + std::to_string(listener) + ";";
        std::vector<char*> env;
        for (char** e = environ; *e; ++e)
            env.push_back(*e);
        env.push_back(inherited.data());
        env.push_back(nullptr);
        // The socket is kept across exec for nginx alone (dup2 onto itself clears close-on-exec).
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, listener, listener);
        const int spawned = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(listener);
        if (spawned != 0)
            throw std::runtime_error("cannot start nginx");
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (get(port_, "/saude", {}, 5).status == 0) {
            if (Clock::now() > deadline)
                throw std::runtime_error("nginx did not start: " + readFile(dir_ / "error.log"));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    ~Nginx()
    {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    int port() const { return port_; }

private:
    static void replace(std::string& text, const std::string& from, const std::string& to)
    {
        if (text.find(from) == std::string::npos)
            throw std::runtime_error("not in the sample configuration: " + from);
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    }

    // A socket listening on a port of loopback the system picked; its port in port.
    static int listeningSocket(int& port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 511) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error(std::string("no socket for nginx: ") + std::strerror(errno));
        port = ntohs(addr.sin_port);
        return fd;
    }

    fs::path dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// Requests a server logged (its log has a line per request).
int requestsIn(const std::string& log, const std::string& what)
{
    const std::string text = readFile(log);
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

// The sample nginx configuration in front of two servers: write-offs spread over both, the stock
// exact row by row. One server killed in the middle: write-offs with an identity all get their
// answer (one cut off on the dead server is repeated on the other, which answers it once), the
// dead one gets no more requests, and the health check through nginx stays 200.
TEST_F(PgStoreTest, NginxSpreadsWriteOffsOverTwoServersAndSkipsAKilledOne)
{
    auto& s = *store_;
    s.startServer();
    s.startServer();
    Nginx nginx(s.dir_, s.port(0), s.port(1));

    std::atomic<bool> done{false};
    std::atomic<bool> killed{false};
    std::atomic<int> okAfterKill{0};
    std::atomic<int> unanswered{0};
    Books books;
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
        clients.emplace_back([&, c] {
            for (int n = 0; !done; ++n) {
                const std::string op = "n" + std::to_string(c) + "-" + std::to_string(n);
                const bool after = killed;
                const Answer a = get(nginx.port(), kPrefix + "GravaBaixa/1/0,001/1001/20/" + op + "/0/10", withKey(op), 20);
                books.note(op, a);
                if (a.text != "OK")
                    ++unanswered;
                else if (after)
                    ++okAfterKill;
            }
        });
    // A while of write-offs on both, then one killed and a while on the other. On a busy machine
    // a while is not always enough for the first ones through (each server connects to the
    // database on its first), so each is longer when needed, up to a bound.
    const auto atLeast = [](std::chrono::milliseconds least, const std::function<bool()>& seen) {
        std::this_thread::sleep_for(least);
        for (const auto bound = Clock::now() + std::chrono::seconds(30); !seen() && Clock::now() < bound;)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    atLeast(std::chrono::milliseconds(800), [&] {
        return requestsIn(s.server(0).logPath(), "GravaBaixa") > 0 && requestsIn(s.server(1).logPath(), "GravaBaixa") > 0;
    });
    const int firstBefore = requestsIn(s.server(0).logPath(), "GravaBaixa");
    const int secondBefore = requestsIn(s.server(1).logPath(), "GravaBaixa");
    ::kill(s.server(0).pid(), SIGKILL);
    killed = true;
    s.server(0).stop();
    atLeast(std::chrono::milliseconds(800), [&] { return okAfterKill > 0; });
    done = true;
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(get(nginx.port(), "/saude").status, 200);
    EXPECT_EQ(get(nginx.port(), kPrefix + "GetSaldo/1/1001//10").status, 200);
    s.servers_.clear();

    EXPECT_GT(firstBefore, 0);
    EXPECT_GT(secondBefore, 0);
    EXPECT_EQ(unanswered.load(), 0) << "write-offs with an identity not answered OK";
    EXPECT_GT(okAfterKill.load(), 0);
    EXPECT_EQ(recordedOps(s), books.ok) << "each OK one row, each row an OK";
    EXPECT_EQ(s.sql("SELECT COUNT(*) FROM write_offs WHERE write_off_id IS NULL OR write_off_id <> op"), "0\n");
    EXPECT_EQ(balancePlusWrittenOff(s), "250000\n");
    std::cout << "[ figures  ] through nginx: " << firstBefore << " + " << secondBefore
              << " write-offs on the two servers before the kill; " << books.ok.size() << " OK in all, "
              << okAfterKill.load() << " after one server was killed, " << unanswered.load()
              << " not answered OK; rows recorded = OKs\n";
}

// One of two instances frozen (SIGSTOP, as a hung process: it takes connections and answers
// nothing) behind the sample nginx for 20 s: lookups and write-offs with an identity sent to it
// are sent on to the other after a few seconds, so every collector gets its answer within the 12
// s it waits; none is told "nada foi gravado" for a write-off that the frozen one records when it
// wakes; each "OK" is one row.
TEST_F(PgStoreTest, NginxSendsRequestsOnFromAFrozenInstanceWithinSeconds)
{
    auto& s = *store_;
    s.startServer();
    s.startServer();
    Nginx nginx(s.dir_, s.port(0), s.port(1));
    std::atomic<bool> done{false};
    std::atomic<int> unanswered{0};
    std::mutex mutex;
    std::map<std::string, std::string> writeOffAnswers;  // op -> text
    double slowest = 0;
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
        clients.emplace_back([&, c] {
            for (int n = 0; !done; ++n) {
                const bool writes = n % 2 == 0;
                const std::string op = "f" + std::to_string(c) + "-" + std::to_string(n);
                const auto start = Clock::now();
                const Answer a = get(nginx.port(), kPrefix + (writes ? "GravaBaixa/1/0,001/1001/20/" + op + "/0/10"
                                                                     : std::string("BuscaProduto/1/1001/10")),
                                     writes ? withKey(op) : httplib::Headers{}, 12);
                std::lock_guard lock(mutex);
                slowest = std::max(slowest, secondsSince(start));
                if (a.status == 0)
                    ++unanswered;
                if (writes)
                    writeOffAnswers[op] = a.text;
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::kill(s.server(0).pid(), SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(20));
    ::kill(s.server(0).pid(), SIGCONT);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    done = true;
    for (auto& t : clients)
        t.join();
    // The frozen one finishes what it had, before the rows are read.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::set<std::string> recorded = recordedOps(s);
    int ok = 0;
    std::map<std::string, int> others;
    for (const auto& [op, text] : writeOffAnswers) {
        if (text != "OK")
            ++others[text.substr(0, 60)];
        if (text == "OK") {
            ++ok;
            EXPECT_EQ(recorded.count(op), 1u) << op << " answered OK and not recorded";
        }
        if (text.find("nada foi gravado") != std::string::npos) {
            EXPECT_EQ(recorded.count(op), 0u) << op << " answered \"" << text << "\" and recorded";
        }
    }
    EXPECT_EQ(unanswered.load(), 0) << "requests not answered within 12 s";

    // A write-off without an identity is not sent on: the one that meets the frozen instance is
    // answered, after the same few seconds, that it may have been recorded, as it is once the
    // instance wakes. (An nginx of its own, which has not yet found either instance failing.)
    {
        Nginx fresh(s.dir_ / "fresh", s.port(0), s.port(1));
        ::kill(s.server(0).pid(), SIGSTOP);
        std::multiset<std::string> answers;
        for (int i = 0; i < 2; ++i)
            answers.insert(get(fresh.port(), kPrefix + "GravaBaixa/1/1/1001/20/sem-id-" + std::to_string(i) + "/0/10", {}, 12).text);
        ::kill(s.server(0).pid(), SIGCONT);
        EXPECT_EQ(answers, (std::multiset<std::string>{"OK", "O servidor não respondeu a tempo: a baixa pode ter sido "
                                                              "gravada; confira o saldo antes de repetir"}));
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (s.sql("SELECT COUNT(*) FROM write_offs WHERE op LIKE 'sem-id-%'") != "2\n" && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(s.sql("SELECT COUNT(*) FROM write_offs WHERE op LIKE 'sem-id-%'"), "2\n");
    }
    EXPECT_EQ(balancePlusWrittenOff(s), "250000\n");
    std::string otherText;
    for (const auto& [text, count] : others)
        otherText += "; " + std::to_string(count) + " x \"" + text + "...\"";
    std::cout << "[ figures  ] one of two instances frozen 20 s behind nginx: " << writeOffAnswers.size()
              << " write-offs (" << ok << " OK" << otherText << "), the slowest request " << slowest << " s, "
              << unanswered.load() << " unanswered in 12 s\n";
}

// A write-off without an identity is never repeated on another server by nginx: the one that
// meets the stopped server fails (502, nothing recorded) instead of being sent on, and from then
// on the stopped server gets no requests. Lookups and write-offs with an identity are sent on.
TEST_F(PgStoreTest, NginxNeverSendsAWriteOffWithoutIdentityOnToAnotherServer)
{
    auto& s = *store_;
    s.startServer();
    s.startServer();
    Nginx nginx(s.dir_, s.port(0), s.port(1));
    s.server(0).stop();

    std::vector<int> statuses;
    for (int i = 0; i < 2; ++i)
        statuses.push_back(get(nginx.port(), kPrefix + "GravaBaixa/1/1/1001/20/sem-id-" + std::to_string(i) + "/0/10").status);
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{200, 502}));
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(get(nginx.port(), kPrefix + "GravaBaixa/1/1/1001/20/depois-" + std::to_string(i) + "/0/10").text, "OK");
        EXPECT_EQ(get(nginx.port(), kPrefix + "GetSaldo/1/1001//10").status, 200);
    }
    EXPECT_EQ(s.sql("SELECT COUNT(*) FROM write_offs"), "7\n");
}
