// The bundled stock server's storage, run as a real process on loopback: what an "OK" to a
// write-off promises, the database files it will and will not work on, and the files it reads
// and writes for the office.

#include "support/stock_api_answer.h"
#include "support/stock_server_process.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <rapidjson/document.h>

#include <sqlite3.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using testsupport::CommandResult;
using testsupport::runStockServerCommand;
using testsupport::StockServerProcess;

namespace {

const std::string kPrefix = "/datasnap/rest/TSMColetorEstoque/";
// An unprivileged user for the cases that need one when the tests run as root.
constexpr uid_t kNobody = 65534;

using testsupport::readFile;

using Answer = testsupport::ApiAnswer;

// The rows of a query on a database file, one line each (first column), read by the test itself.
std::string sqlText(const std::string& db, const std::string& sql)
{
    sqlite3* c = nullptr;
    std::string out;
    if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW)
                out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + "\n";
        sqlite3_finalize(st);
    }
    sqlite3_close(c);
    return out;
}

// A write-off's identity (and the collector's name) as the collectors send them.
httplib::Headers withKey(const std::string& key, const std::string& collector = "")
{
    httplib::Headers h{{"Idempotency-Key", "\"" + key + "\""}};
    if (!collector.empty()) h.emplace("Coletor", collector);
    return h;
}

class StockStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "stockstore-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        db_ = (dir_ / "stock.db").string();
    }

    void TearDown() override
    {
        server_.stop();
        if (!mounted_.empty())
            ::umount2(mounted_.c_str(), MNT_DETACH);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void start(const std::vector<std::string>& args = {"--demo"})
    {
        port_ = server_.start(db_, args);
        ASSERT_GT(port_, 0);
    }

    Answer call(const std::string& methodAndArgs, const httplib::Headers& headers = {})
    {
        const Answer a = testsupport::askStockServer(port_, kPrefix + methodAndArgs, headers);
        if (a.status == 0)
            ADD_FAILURE() << "no answer for " << methodAndArgs;
        else
            EXPECT_TRUE(a.json) << a.body;
        return a;
    }

    std::string writeOff(const std::string& args) { return call("GravaBaixa/1/" + args).text; }

    // A new demo database with a copy of it beside it (".backup"), the server started on it and
    // one write-off recorded.
    void startWithBackupAndOneWriteOff()
    {
        for (const char* suffix : {"", "-wal", "-shm", ".backup"})
            fs::remove(db_ + suffix);
        for (const fs::path& copy : savedCopies())
            fs::remove(copy);
        start();
        server_.stop();
        fs::copy_file(db_, db_ + ".backup");
        start();
        ASSERT_EQ(writeOff("1/1001/20//0/10"), "OK");
    }

    // The copies of the database the server saved beside it ("stock.db.recuperado-...").
    std::vector<fs::path> savedCopies() const
    {
        std::vector<fs::path> out;
        const std::string prefix = fs::path(db_).filename().string() + ".recuperado-";
        for (const auto& entry : fs::directory_iterator(fs::path(db_).parent_path()))
            if (entry.path().filename().string().rfind(prefix, 0) == 0)
                out.push_back(entry.path());
        return out;
    }

    Answer health() { return testsupport::askStockServer(port_, "/saude"); }

    // Waits (a few seconds at most) until the server's log holds the text.
    bool logSays(const std::string& text)
    {
        for (int i = 0; i < 100; ++i) {
            if (readFile(server_.logPath()).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // The balance of a product with the demo's branch 1 and stock cost centre 10, from the answer's text.
    std::string balance(const std::string& product, const std::string& op = "")
    {
        return call("GetSaldo/1/" + product + "/" + op + "/10").body;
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

    StockServerProcess server_{STOCK_SERVER_BIN};
    fs::path dir_;
    std::string db_;
    int port_ = 0;
    std::string mounted_; // a file system the test mounted, unmounted at the end
};

TEST_F(StockStoreTest, WriteOffTextsTheLogCannotKeepAreRefusedAndNothingIsRecorded)
{
    start();
    const std::string longOp(7000, '7');
    const std::string fortyOneCharacters = std::string(40, 'A') + "%C3%87";
    struct Case {
        std::string args; // quantity, product, destination, OP, "0", stock cost centre
        const char* answer;
    };
    const Case cases[] = {
        {"1/1001/20/77%008/0/10", "Caractere de controle nos dados da baixa"},
        {"1/1001/20/778%0D%0A/0/10", "Caractere de controle nos dados da baixa"},
        {"1/1001/20/%09778/0/10", "Caractere de controle nos dados da baixa"},
        {"1/1001/20/778%7F/0/10", "Caractere de controle nos dados da baixa"},
        {"1/1001/20/778%C2%85/0/10", "Caractere de controle nos dados da baixa"},
        {"1/1001%00/20//0/10", "Caractere de controle nos dados da baixa"},
        {"1/1001/20%0A//0/10", "Caractere de controle nos dados da baixa"},
        {"1/1001/20//0/10%1B", "Caractere de controle nos dados da baixa"},
        {"1/1001/20/O%C3%28P/0/10", "Texto inválido nos dados da baixa (não é UTF-8)"},
        {"1/1001/20/%ED%A0%80/0/10", "Texto inválido nos dados da baixa (não é UTF-8)"},
        {"1/1001/20/%C0%AF/0/10", "Texto inválido nos dados da baixa (não é UTF-8)"},
        {"1/1001/20/%FF/0/10", "Texto inválido nos dados da baixa (não é UTF-8)"},
        {"1/1001/20/" + longOp + "/0/10", "OP longa demais (até 40 caracteres)"},
        {"1/1001/20/" + fortyOneCharacters + "/0/10", "OP longa demais (até 40 caracteres)"},
        // The project product too, where the OP keys the balance.
        {"1/9001/20/" + longOp + "/0/10", "OP longa demais (até 40 caracteres)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.substr(0, 60));
        EXPECT_EQ(writeOff(c.args), c.answer);
    }
    EXPECT_EQ(balance("1001"), "{\"result\":[250]}");
    EXPECT_EQ(balance("9001", "778"), "{\"result\":[4]}");

    // 40 characters, accents among them, blanks around them: kept.
    EXPECT_EQ(writeOff("1/1001/20/%20" + std::string(39, 'A') + "%C3%87%20/0/10"), "OK");
    EXPECT_EQ(balance("1001"), "{\"result\":[249]}");
    server_.stop();
    const std::string file = (dir_ / "baixas.csv").string();
    ASSERT_EQ(run({"export", "baixas", file}).code, 0);
    const std::string csv = readFile(file);
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 2) << csv;
    EXPECT_NE(csv.find(";" + std::string(39, 'A') + "\xC3\x87;10;1\r\n"), std::string::npos) << csv;
}

// The database, deleted or replaced under the running server: the write-off that finds it answers
// 503 and changes nothing that anyone will see; so does every request after it, until a restart.
TEST_F(StockStoreTest, DatabaseDeletedOrReplacedUnderTheServerIsNeverAnsweredOk)
{
    enum class Loss { Deleted, WalDeleted, Replaced };
    for (const Loss loss : {Loss::Deleted, Loss::WalDeleted, Loss::Replaced}) {
        SCOPED_TRACE(static_cast<int>(loss));
        startWithBackupAndOneWriteOff();
        if (HasFatalFailure()) return;
        switch (loss) {
        case Loss::Deleted:
            for (const char* suffix : {"", "-wal", "-shm"})
                fs::remove(db_ + suffix);
            break;
        case Loss::WalDeleted:
            fs::remove(db_ + "-wal");
            break;
        case Loss::Replaced:
            // A backup put in its place by a rename, as a restore does.
            fs::rename(db_ + ".backup", db_);
            break;
        }
        const Answer refused = call("GravaBaixa/1/2/1001/20//0/10");
        EXPECT_EQ(refused.status, 503);
        EXPECT_NE(refused.text.find("Banco de dados indisponível"), std::string::npos) << refused.body;
        EXPECT_EQ(refused.retryAfter, "");
        EXPECT_EQ(call("GravaBaixa/1/1/1001/20//0/10").status, 503);
        EXPECT_EQ(call("GetSaldo/1/1001//10").status, 503);
        EXPECT_EQ(call("BuscaProduto/1/1001/10").status, 503);
        const Answer state = health();
        EXPECT_EQ(state.status, 503);
        EXPECT_EQ(state.body.rfind("{\"banco\":\"perdido\",\"error\":\"Banco de dados indisponível", 0), 0u) << state.body;

        // Loudly, once, with the way back; the write-off answered OK is kept: in the database at
        // the path when only its -wal went, else in a copy of the file the server had open, saved
        // beside the path.
        EXPECT_TRUE(logSays("inicie o servidor de novo")) << readFile(server_.logPath());
        const std::string log = readFile(server_.logPath());
        size_t loud = 0;
        for (size_t at = log.find("BANCO DE DADOS PERDIDO"); at != std::string::npos;
             at = log.find("BANCO DE DADOS PERDIDO", at + 1))
            ++loud;
        EXPECT_EQ(loud, 1u) << log;
        const std::vector<fs::path> saved = savedCopies();
        if (loss == Loss::WalDeleted) {
            EXPECT_NE(log.find("nenhuma se perdeu"), std::string::npos) << log;
            EXPECT_TRUE(saved.empty());
        } else if (saved.size() == 1) {
            EXPECT_NE(log.find(saved[0].string()), std::string::npos) << log;
            EXPECT_EQ(sqlText(saved[0].string(), "SELECT COUNT(*) FROM write_offs"), "1\n");
        } else {
            ADD_FAILURE() << saved.size() << " copies saved";
        }
        EXPECT_EQ(server_.stop(), 0);

        // What is at the path afterwards holds none of the refused write-offs.
        if (loss == Loss::Deleted)
            continue;
        if (loss == Loss::Replaced) {
            // As the log says: no -wal or -shm of the old file is left beside the restored one.
            fs::remove(db_ + "-wal");
            fs::remove(db_ + "-shm");
        }
        start();
        EXPECT_EQ(balance("1001"), loss == Loss::Replaced ? "{\"result\":[250]}" : "{\"result\":[249]}");
        EXPECT_EQ(writeOff("1/1001/20//0/10"), "OK");
        server_.stop();
    }
}

// The -wal deleted under the running server, then the server killed: the write-offs answered OK
// were in the -wal the server still had open. Once the loss is found (by the next write-off, or by
// the server itself with nothing coming in), they are in the database at the path, and the kill
// loses none of them.
TEST_F(StockStoreTest, AWalDeletedUnderTheServerLosesNoWriteOffToAKill)
{
    for (const bool writeOffAfter : {true, false}) {
        SCOPED_TRACE(writeOffAfter ? "found by a write-off" : "found by the server");
        startWithBackupAndOneWriteOff();
        if (HasFatalFailure()) return;
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(writeOff("1/1001/20/w-" + std::to_string(i) + "/0/10"), "OK");
        fs::remove(db_ + "-wal");
        if (writeOffAfter) {
            EXPECT_EQ(call("GravaBaixa/1/1/1001/20/depois/0/10").status, 503);
        }
        EXPECT_TRUE(logSays("BANCO DE DADOS PERDIDO")) << readFile(server_.logPath());
        ::kill(server_.pid(), SIGKILL);
        EXPECT_EQ(server_.stop(), 128 + SIGKILL);

        start({});
        EXPECT_EQ(balance("1001"), "{\"result\":[229]}");
        server_.stop();
    }
}

// The database deleted and the server started again: it does not start over on a new, empty
// database where what is left beside the path shows there was one (the copy the server saved when
// it found the file gone, or the -wal and -shm a crash left), and says so. With the database put
// back, a write-off sent again under its id gets its first answer.
TEST_F(StockStoreTest, ADatabaseDeletedIsNotStartedOverEmpty)
{
    const std::string id = "019c2b7e-4d2a-7c31-8f00-0000000000aa";
    startWithBackupAndOneWriteOff();
    if (HasFatalFailure()) return;
    ASSERT_EQ(call("GravaBaixa/1/2/1001/20//0/10", withKey(id)).text, "OK");
    fs::remove(db_);
    EXPECT_TRUE(logSays("BANCO DE DADOS PERDIDO")) << readFile(server_.logPath());
    EXPECT_EQ(server_.stop(), 0);
    const std::vector<fs::path> saved = savedCopies();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_THROW(server_.start(db_), std::runtime_error);
    const std::string refusal = readFile(server_.logPath());
    EXPECT_NE(refusal.find(db_ + " não existe"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find(saved[0].string()), std::string::npos) << refusal;

    // As the refusal says: the copy at the path, no -wal or -shm of the file deleted beside it.
    fs::rename(saved[0], db_);
    fs::remove(db_ + "-wal");
    fs::remove(db_ + "-shm");
    start({});
    EXPECT_EQ(call("GravaBaixa/1/2/1001/20//0/10", withKey(id)).text, "OK");
    EXPECT_EQ(balance("1001"), "{\"result\":[247]}");

    // Deleted after a crash: its -wal and -shm are left; then the -shm alone; then nothing, which
    // is a first start.
    ::kill(server_.pid(), SIGKILL);
    server_.stop();
    fs::remove(db_);
    for (const std::string left : {"-wal", "-shm"}) {
        SCOPED_TRACE(left);
        ASSERT_TRUE(fs::exists(db_ + left));
        EXPECT_THROW(server_.start(db_), std::runtime_error);
        const std::string text = readFile(server_.logPath());
        EXPECT_NE(text.find(db_ + " não existe"), std::string::npos) << text;
        EXPECT_NE(text.find(db_ + left), std::string::npos) << text;
        fs::remove(db_ + left);
    }
    start({});
    EXPECT_EQ(health().body, "{\"banco\":\"ok\"}");
    EXPECT_NE(call("BuscaProduto/1/1001/10").body.find("Produto não encontrado"), std::string::npos);
}

// The database replaced by a rename just as a write-off's commit reaches the -wal (the moment a
// restore or a copy tool could land): the write-off went into the file the server had open, which
// is no longer the one at the path. Its answer is "OK" (the rename came after the commit was
// done) or says it may have been recorded; never that nothing was.
TEST_F(StockStoreTest, AWriteOffCommittedAsTheFileIsReplacedIsNeverSaidToBeUnwritten)
{
    int caught = 0;
    for (int trial = 0; trial < 10 && caught < 2; ++trial) {
        SCOPED_TRACE(trial);
        startWithBackupAndOneWriteOff();
        if (HasFatalFailure()) return;

        const int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, (db_ + "-wal").c_str(), IN_MODIFY), 0);
        std::thread replacer([&] {
            alignas(inotify_event) char event[sizeof(inotify_event) + 256];
            pollfd p{watch, POLLIN, 0};
            if (poll(&p, 1, 10000) == 1 && read(watch, event, sizeof event) > 0)
                fs::rename(db_ + ".backup", db_);
        });
        const Answer a = call("GravaBaixa/1/2/1001/20//0/10");
        replacer.join();
        close(watch);
        EXPECT_EQ(a.text.find("nada foi gravado"), std::string::npos) << a.body;
        if (a.status == 503) {
            ++caught;
            EXPECT_NE(a.text.find("pode ter sido gravada"), std::string::npos) << a.body;
            // The server refuses everything from now on, as for a file replaced at any other time.
            EXPECT_EQ(call("GetSaldo/1/1001//10").status, 503);
        } else {
            EXPECT_EQ(a.text, "OK") << a.body;
        }
        server_.stop();
    }
    EXPECT_GT(caught, 0) << "the rename never landed between a commit and its answer";
}

// Another process (an import, a backup tool) holding the write lock: the write-off waits about 2 s
// for it, then answers 503 and records nothing; once the lock is gone write-offs go through.
TEST_F(StockStoreTest, WriteLockHeldElsewhereAnswers503AndRecordsNothing)
{
    start();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const Answer busy = call("GravaBaixa/1/1/1001/20//0/10");
    EXPECT_EQ(busy.status, 503) << busy.body;
    EXPECT_NE(busy.text.find("nada foi gravado"), std::string::npos) << busy.body;
    EXPECT_EQ(balance("1001"), "{\"result\":[250]}");
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(writeOff("1/1001/20//0/10"), "OK");
    EXPECT_EQ(balance("1001"), "{\"result\":[249]}");
}

// Runs the server's command line as an unprivileged user when the tests run as root (root may
// write anything), as the test's own user otherwise.
CommandResult runAsOtherUser(std::vector<std::string> args)
{
    if (geteuid() != 0)
        return runStockServerCommand(STOCK_SERVER_BIN, args);
    args.insert(args.begin(), {"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
                               "--clear-groups", "--", STOCK_SERVER_BIN});
    return runStockServerCommand("/usr/bin/setpriv", args);
}

TEST_F(StockStoreTest, RefusesToStartOnADatabaseItCannotWrite)
{
    if (geteuid() == 0 && !fs::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "running as root without setpriv";
    start();
    server_.stop();
    fs::permissions(dir_, fs::perms::all);
    fs::permissions(db_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    const CommandResult r = runAsOtherUser({"--db", db_, "--port", "0"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("sem permissão para gravar em " + db_ + " (dono "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(", modo 0444; este processo roda como "), std::string::npos) << r.err;

    // The folder, where SQLite keeps the -wal and -shm files.
    fs::permissions(db_, fs::perms::all);
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                              | fs::perms::others_read | fs::perms::others_exec);
    if (geteuid() != 0)
        fs::permissions(dir_, fs::perms::owner_write, fs::perm_options::remove);
    const CommandResult folder = runAsOtherUser({"--db", db_, "--port", "0"});
    EXPECT_EQ(folder.code, 1);
    EXPECT_NE(folder.err.find("sem permissão para gravar na pasta " + dir_.string()), std::string::npos)
        << folder.err;
    fs::permissions(dir_, fs::perms::owner_all);
}

TEST_F(StockStoreTest, ImportByRootKeepsTheDatabaseOwnerAndMode)
{
    if (geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "needs root, and setpriv to serve as another user";
    start({});
    server_.stop();
    ASSERT_EQ(chown(db_.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(db_.c_str(), 0640), 0);
    ASSERT_EQ(chown(dir_.c_str(), kNobody, kNobody), 0);
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                              | fs::perms::others_read | fs::perms::others_exec);

    const auto products = write("produtos.csv", "codigo;descricao;unidade\nA-1;Cabo;M\n");
    const CommandResult r = run({"import", "produtos", products.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        struct stat st{};
        if (stat((db_ + suffix).c_str(), &st) != 0)
            continue;
        SCOPED_TRACE(suffix);
        EXPECT_EQ(st.st_uid, kNobody);
        EXPECT_EQ(st.st_gid, kNobody);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    // The service's user serves it afterwards.
    const CommandResult served = runAsOtherUser({"export", "baixas", (dir_ / "b.csv").string(), "--db", db_});
    EXPECT_EQ(served.code, 0) << served.err;
}

} // namespace

namespace {

TEST_F(StockStoreTest, ImportAndExportMakeNoDatabaseBySurprise)
{
    const auto products = write("produtos.csv", "codigo;descricao;unidade\nA-1;Cabo;M\n");
    const std::string csv = (dir_ / "baixas.csv").string();

    // Without --criar a missing database is an error naming it, and nothing is made.
    const CommandResult imported = run({"import", "produtos", products.string()});
    EXPECT_EQ(imported.code, 1);
    EXPECT_NE(imported.err.find("o banco de dados " + db_ + " não existe (para começar um banco novo com esta "
                                "importação, use --criar); nada foi importado"),
              std::string::npos)
        << imported.err;
    const CommandResult exported = run({"export", "baixas", csv});
    EXPECT_EQ(exported.code, 1);
    EXPECT_NE(exported.err.find("o banco de dados " + db_ + " não existe"), std::string::npos) << exported.err;
    // Nor with the default path, in the folder the command runs in.
    const CommandResult bare = runStockServerCommand(STOCK_SERVER_BIN, {"export", "baixas", csv});
    EXPECT_EQ(bare.code, 1);
    EXPECT_NE(bare.err.find("o banco de dados ./stock.db não existe"), std::string::npos) << bare.err;
    EXPECT_FALSE(fs::exists("stock.db"));
    EXPECT_FALSE(fs::exists(db_));
    EXPECT_FALSE(fs::exists(csv));

    // A first import that fails leaves no new database behind either.
    const auto bad = write("ruim.csv", "codigo;descricao;unidade\nA-1;;M\n");
    EXPECT_EQ(run({"import", "produtos", bad.string(), "--criar"}).code, 1);
    EXPECT_EQ(std::vector<fs::directory_entry>(fs::directory_iterator(dir_), {}).size(), 2u);

    // --criar says it made the database.
    const CommandResult first = run({"import", "produtos", products.string(), "--criar"});
    EXPECT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.out, "banco de dados novo: " + db_ + "\n" + products.string()
                             + ": 1 linha(s) importada(s) em produtos (2 linha(s) lida(s), cabeçalho incluído)\n");
    const CommandResult again = run({"import", "produtos", products.string(), "--criar"});
    EXPECT_EQ(again.out,
              products.string() + ": 1 linha(s) importada(s) em produtos (2 linha(s) lida(s), cabeçalho incluído)\n");
    EXPECT_EQ(run({"export", "baixas", csv}).code, 0);
    EXPECT_EQ(readFile(csv), "\xEF\xBB\xBFid_baixa;data_hora_utc;coletor;filial;produto;quantidade;destino;op;cc_estoque;registro\r\n");
    EXPECT_EQ(runStockServerCommand(STOCK_SERVER_BIN, {"export", "baixas", csv, "--criar", "--db", db_}).code, 2);
}

TEST_F(StockStoreTest, ExportReplacesThePathAndNeutralisesFormulas)
{
    start();
    // Text cells a spreadsheet would take as formulas, from the collector's OP and from imported codes.
    EXPECT_EQ(writeOff("1/1001/20/=1+1/0/10"), "OK");
    EXPECT_EQ(writeOff("1/1001/20/+55/0/10"), "OK");
    EXPECT_EQ(writeOff("1/1001/20/-778/0/10"), "OK");
    EXPECT_EQ(writeOff("1/1001/20/@SOMA(A1)/0/10"), "OK");
    server_.stop();
    const auto products = write("p.csv", "codigo;descricao;unidade\n=P;Perigoso;UN\n");
    ASSERT_EQ(run({"import", "produtos", products.string()}).code, 0);
    const auto centres = write("c.csv", "filial;codigo;descricao\n1;@D;Destino\n");
    ASSERT_EQ(run({"import", "centros", centres.string()}).code, 0);
    const auto balances = write("s.csv", "filial;cc_estoque;produto;quantidade\n1;-10;=P;5\n");
    ASSERT_EQ(run({"import", "saldos", balances.string()}).code, 0);
    start({});
    EXPECT_EQ(writeOff("2/=P/@D/x/0/-10"), "OK");
    server_.stop();

    // A link at the path is replaced by the file; where it pointed stays as it was.
    const fs::path elsewhere = dir_ / "outro.txt";
    std::ofstream(elsewhere) << "não mexer";
    const fs::path csv = dir_ / "baixas.csv";
    fs::create_symlink(elsewhere, csv);
    ASSERT_EQ(run({"export", "baixas", csv.string()}).code, 0);
    EXPECT_EQ(readFile(elsewhere), "não mexer");
    EXPECT_FALSE(fs::is_symlink(csv));
    std::string text = readFile(csv);
    for (const char* cell : {";'=1+1;10;1\r\n", ";'+55;10;2\r\n", ";'-778;10;3\r\n", ";'@SOMA(A1);10;4\r\n",
                             ";1;'=P;2;'@D;x;'-10;5\r\n"})
        EXPECT_NE(text.find(cell), std::string::npos) << cell << " in\n" << text;
    // Numbers stay numbers.
    EXPECT_NE(text.find(";1;1001;1;"), std::string::npos) << text;

    // A missing folder is an error, and is not made; no temporary file is left anywhere.
    const fs::path missing = dir_ / "nao-existe" / "baixas.csv";
    const CommandResult r = run({"export", "baixas", missing.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("a pasta " + (dir_ / "nao-existe").string() + " não existe"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(missing.parent_path()));
    for (const auto& entry : fs::directory_iterator(dir_))
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}

} // namespace

// --- Write-off identities ----------------------------------------------------------------------------

// Every answer says the server honours ids; a write-off sent again under its id is recorded once
// and answered as the first was; the id with other arguments is refused; a refusal is repeated as
// it was given; an id that is not an sf-string is a bad request.
TEST_F(StockStoreTest, AWriteOffRepeatedUnderItsIdIsRecordedOnceAndAnsweredAlike)
{
    start();
    for (const char* path : {"GetSaldo/1/1001//10", "Nada/1", "GravaBaixa/x/1/1001/20//0/10"})
        EXPECT_EQ(call(path).idsHeader, "1") << path;

    const std::string id = "019c2b7e-4d2a-7c31-8f00-0123456789ab";
    EXPECT_EQ(call("GravaBaixa/1/2,5/1001/20//0/10", withKey(id, "Doca%203")).text, "OK");
    EXPECT_EQ(call("GravaBaixa/1/2.5/1001/20//0/10", withKey(id, "Doca%203")).text, "OK") << "the same quantity";
    EXPECT_EQ(balance("1001"), "{\"result\":[247.5]}");
    for (const char* other : {"GravaBaixa/1/3/1001/20//0/10", "GravaBaixa/1/2,5/1002/20//0/10",
                              "GravaBaixa/1/2,5/1001/21//0/10", "GravaBaixa/1/2,5/1001/20/778/0/10"})
        EXPECT_EQ(call(other, withKey(id)).text, "Identificador de baixa já usado com outros dados; nada foi gravado")
            << other;
    EXPECT_EQ(balance("1001"), "{\"result\":[247.5]}");

    // Refused for want of stock: its repeat is refused alike, and another id is a new write-off.
    const std::string refused = "019c2b7e-4d2a-7c31-8f00-00000000000f";
    EXPECT_EQ(call("GravaBaixa/1/500/1001/20//0/10", withKey(refused)).text, "Saldo insuficiente");
    EXPECT_EQ(call("GravaBaixa/1/500/1001/20//0/10", withKey(refused)).text, "Saldo insuficiente");
    EXPECT_EQ(call("GravaBaixa/1/1/1001/20//0/10", withKey("outro")).text, "OK");
    EXPECT_EQ(balance("1001"), "{\"result\":[246.5]}");

    // Ids are the collectors' UUIDs and the like: letters, digits and "-_.:", a letter or a digit
    // first. Anything else (a formula for the office's spreadsheet among it) is refused.
    const std::string tooLong = "\"" + std::string(256, 'a') + "\"";
    for (const char* bad : {"semaspas", "\"\"", "\"a\\b\"", "\"\xC3\xA7\"", "\"=HYPERLINK(\\\"http://x\\\")\"",
                            "\"=1+1\"", "\"@SOMA(A1)\"", "\"-k\"", "\"a b\"", "\"a;b\"",
                            tooLong.c_str()}) {
        const Answer a = call("GravaBaixa/1/1/1001/20//0/10", {{"Idempotency-Key", bad}});
        EXPECT_EQ(a.status, 400) << bad;
        EXPECT_EQ(a.idsHeader, "1");
    }
    EXPECT_EQ(balance("1001"), "{\"result\":[246.5]}");

    // The export carries the id and the collector's name; without an id there is neither.
    EXPECT_EQ(writeOff("1/1001/20//0/10"), "OK");
    server_.stop();
    const std::string file = (dir_ / "baixas.csv").string();
    ASSERT_EQ(run({"export", "baixas", file}).code, 0);
    const std::string csv = readFile(file);
    EXPECT_NE(csv.find("\r\n" + id + ";"), std::string::npos) << csv;
    EXPECT_NE(csv.find(";Doca 3;1;1001;2,5;20;;10;1\r\n"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\r\noutro;"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\r\n;"), std::string::npos) << csv;
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 4) << csv;
}

// Repeats sent at the same moment, as a collector whose answer was lost sends again at once:
// each waits for the first and gets its answer; the stock goes down once.
TEST_F(StockStoreTest, RepeatsArrivingTogetherWaitForTheFirst)
{
    start();
    constexpr int kRepeats = 8;
    std::vector<std::string> answers(kRepeats);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRepeats; ++i)
        threads.emplace_back([&, i] { answers[i] = call("GravaBaixa/1/10/1001/20//0/10", withKey("k-1")).text; });
    for (auto& t : threads) t.join();
    for (const std::string& a : answers) EXPECT_EQ(a, "OK");
    EXPECT_EQ(balance("1001"), "{\"result\":[240]}");
}

// A database from before the ids: its write-offs stay, without an id, and new ones get theirs.
TEST_F(StockStoreTest, ADatabaseFromBeforeTheIdsIsMigratedInPlace)
{
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
        const char* v1 = R"sql(
CREATE TABLE products (code TEXT PRIMARY KEY, barcode TEXT NOT NULL DEFAULT '', description TEXT NOT NULL,
    unit TEXT NOT NULL, policy TEXT NOT NULL DEFAULT '');
CREATE INDEX products_by_barcode ON products(barcode) WHERE barcode <> '';
CREATE TABLE cost_centres (branch INTEGER NOT NULL, code TEXT NOT NULL, description TEXT NOT NULL,
    PRIMARY KEY (branch, code));
CREATE TABLE balances (branch INTEGER NOT NULL, stock_cc TEXT NOT NULL, product TEXT NOT NULL REFERENCES products(code),
    op TEXT NOT NULL DEFAULT '', quantity_milli INTEGER NOT NULL CHECK (quantity_milli >= 0),
    PRIMARY KEY (branch, stock_cc, product, op));
CREATE TABLE write_offs (id INTEGER PRIMARY KEY, created_at TEXT NOT NULL, branch INTEGER NOT NULL,
    product TEXT NOT NULL, quantity_milli INTEGER NOT NULL CHECK (quantity_milli > 0), destination TEXT NOT NULL,
    op TEXT NOT NULL, stock_cc TEXT NOT NULL);
INSERT INTO products VALUES ('1001', '', 'Parafuso', 'UN', '');
INSERT INTO cost_centres VALUES (1, '20', 'Manutenção');
INSERT INTO balances VALUES (1, '10', '1001', '', 5000);
INSERT INTO write_offs VALUES (1, '2026-01-02T03:04:05Z', 1, '1001', 1000, '20', '', '10');
PRAGMA user_version = 1;
)sql";
        ASSERT_EQ(sqlite3_exec(db, v1, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    start({});
    EXPECT_EQ(call("GravaBaixa/1/1/1001/20//0/10", withKey("novo")).text, "OK");
    EXPECT_EQ(call("GravaBaixa/1/1/1001/20//0/10", withKey("novo")).text, "OK");
    EXPECT_EQ(balance("1001"), "{\"result\":[4]}");
    server_.stop();
    // The database as it was before the migration, copied beside it first.
    sqlite3* copy = nullptr;
    ASSERT_EQ(sqlite3_open_v2((db_ + ".pre-v3").c_str(), &copy, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(copy, "SELECT (SELECT user_version FROM pragma_user_version), COUNT(*) FROM write_offs",
                                 -1, &q, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(copy);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(q, 0), 1);
    EXPECT_EQ(sqlite3_column_int(q, 1), 1);
    sqlite3_finalize(q);
    sqlite3_close(copy);
    const std::string file = (dir_ / "baixas.csv").string();
    ASSERT_EQ(run({"export", "baixas", file}).code, 0);
    const std::string csv = readFile(file);
    EXPECT_NE(csv.find("\r\n;2026-01-02 03:04:05;;1;1001;1;20;;10;1\r\n"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\r\nnovo;"), std::string::npos) << csv;
}

namespace {


// Each write-off carries its own OP, so the database tells exactly which ones it holds.
struct Accounting {
    std::mutex mutex;
    std::set<std::string> answeredOk;
    int refused = 0;
};

// The server killed with SIGKILL again and again while clients write off: every write-off answered
// OK is in the database afterwards, and the balance is exactly the start less what the log holds.
TEST_F(StockStoreTest, KilledAtRandomEveryOkIsKeptAndTheBalanceMatchesTheLog)
{
    start();
    std::atomic<int> port{port_};
    std::atomic<bool> done{false};
    Accounting books;
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&, t] {
            for (int n = 0; !done; ++n) {
                const std::string op = "k" + std::to_string(t) + "-" + std::to_string(n);
                httplib::Client client("127.0.0.1", port.load());
                client.set_read_timeout(10, 0);
                const auto res = client.Get((kPrefix + "GravaBaixa/1/0,001/1001/20/" + op + "/0/10").c_str());
                if (res && res->status == 200 && res->body == "{\"result\":[\"OK\"]}") {
                    std::lock_guard lock(books.mutex);
                    books.answeredOk.insert(op);
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
        });
    }
    std::mt19937 random(20261215);
    const int kills = 6;
    for (int k = 0; k < kills; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 400)(random)));
        ::kill(server_.pid(), SIGKILL);
        EXPECT_EQ(server_.stop(), 128 + SIGKILL);
        start();
        port = port_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    done = true;
    for (auto& c : clients)
        c.join();
    server_.stop();

    const std::string ops = sqlText(db_, "SELECT op FROM write_offs WHERE product = '1001'");
    std::set<std::string> kept;
    std::istringstream lines(ops);
    for (std::string op; std::getline(lines, op);)
        kept.insert(op);
    EXPECT_GT(books.answeredOk.size(), 0u);
    for (const std::string& op : books.answeredOk)
        EXPECT_EQ(kept.count(op), 1u) << op << " was answered OK and is not in the database";
    // Beyond those, only write-offs in flight when the server was killed.
    EXPECT_LE(kept.size(), books.answeredOk.size() + 4 * kills);
    EXPECT_EQ(sqlText(db_, "SELECT quantity_milli + (SELECT SUM(quantity_milli) FROM write_offs WHERE product = '1001') "
                           "FROM balances WHERE branch = 1 AND stock_cc = '10' AND product = '1001' AND op = ''"),
              "250000\n");
    EXPECT_EQ(sqlText(db_, "PRAGMA integrity_check"), "ok\n");
    std::cout << "[ figures  ] " << kills << " kills, " << books.answeredOk.size() << " write-offs answered OK, "
              << kept.size() << " in the database\n";
}

// A full disk: write-offs are refused whole (503, nothing half-written) while lookups go on, and
// pass again once there is space. The database lives on a small tmpfs of its own, which needs
// root (mount).
TEST_F(StockStoreTest, FullDiskRefusesWriteOffsWholeAndRecovers)
{
    const fs::path disk = dir_ / "disco";
    fs::create_directory(disk);
    if (geteuid() != 0 || ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0)
        GTEST_SKIP() << "needs to mount a small tmpfs (root)";
    mounted_ = disk.string();
    db_ = (disk / "stock.db").string();
    start();
    // Fill what is left.
    {
        std::ofstream filler(disk / "enche", std::ios::binary);
        const std::string block(64 * 1024, 'x');
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
    }
    {
        std::ofstream filler(disk / "enche-resto", std::ios::binary);
        while (filler.put('x') && filler.flush()) {
        }
    }
    int ok = 0;
    int refused = 0;
    for (int n = 0; n < 400 && refused < 20; ++n) {
        const Answer a = call("GravaBaixa/1/0,5/1001/20/cheio-" + std::to_string(n) + "/0/10");
        if (a.status == 200 && a.text == "OK") {
            ++ok;
            continue;
        }
        ++refused;
        EXPECT_EQ(a.status, 503) << a.body;
        EXPECT_NE(a.text.find("Disco do servidor cheio: nada foi gravado"), std::string::npos) << a.body;
    }
    EXPECT_GT(refused, 0) << "the disk never filled";
    EXPECT_EQ(call("BuscaProduto/1/1001/10").status, 200);

    fs::remove(disk / "enche");
    fs::remove(disk / "enche-resto");
    EXPECT_EQ(writeOff("1/1001/20/depois/0/10"), "OK");
    server_.stop();
    EXPECT_EQ(sqlText(db_, "SELECT COUNT(*) FROM write_offs WHERE op LIKE 'cheio-%'"), std::to_string(ok) + "\n");
    EXPECT_EQ(sqlText(db_, "SELECT quantity_milli FROM balances WHERE branch = 1 AND stock_cc = '10' "
                           "AND product = '1001' AND op = ''"),
              std::to_string(250000 - 500 * ok - 1000) + "\n");
    EXPECT_EQ(sqlText(db_, "PRAGMA integrity_check"), "ok\n");
    std::cout << "[ figures  ] full disk: " << ok << " write-offs OK before it filled, " << refused << " refused\n";
}

// A disk of 2 MiB with nothing but the database on it: the write-ahead log is brought into the
// database before it fills the disk, so write-offs go on, across a kill and a restart too. Once the
// disk is full, /saude says what a write-off gets (503, the reason named), and ok again when there
// is room.
TEST_F(StockStoreTest, ASmallDiskTakesWriteOffsAndSaudeSaysWhenItIsFull)
{
    const fs::path disk = dir_ / "disco";
    fs::create_directory(disk);
    if (geteuid() != 0 || ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=2m,mode=0755") != 0)
        GTEST_SKIP() << "needs to mount a small tmpfs (root)";
    mounted_ = disk.string();
    db_ = (disk / "stock.db").string();
    start();
    EXPECT_EQ(health().body, "{\"banco\":\"ok\"}");
    int ok = 0;
    for (int run = 0; run < 2; ++run) {
        for (int n = 0; n < 300; ++n)
            ok += writeOff("0,1/1001/20/p" + std::to_string(run) + "-" + std::to_string(n) + "/0/10") == "OK";
        ::kill(server_.pid(), SIGKILL);
        server_.stop();
        start({});
    }
    EXPECT_EQ(ok, 600);
    EXPECT_EQ(health().body, "{\"banco\":\"ok\"}");

    {
        std::ofstream filler(disk / "enche", std::ios::binary);
        const std::string block(64 * 1024, 'x');
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
    }
    {
        std::ofstream filler(disk / "enche-resto", std::ios::binary);
        while (filler.put('x') && filler.flush()) {
        }
    }
    // Until two in a row are refused: the room the log gave back is used up.
    int refusedInARow = 0;
    for (int n = 0; n < 200 && refusedInARow < 2; ++n) {
        const Answer a = call("GravaBaixa/1/0,1/1001/20/cheio-" + std::to_string(n) + "/0/10");
        refusedInARow = a.status == 503 ? refusedInARow + 1 : 0;
    }
    ASSERT_EQ(refusedInARow, 2) << "the disk never filled";
    const Answer full = health();
    EXPECT_EQ(full.status, 503);
    EXPECT_NE(full.body.find("\"banco\":\"disco cheio\""), std::string::npos) << full.body;
    EXPECT_NE(full.text.find("Disco do servidor cheio"), std::string::npos) << full.body;
    const Answer refused = call("GravaBaixa/1/1/1001/20/ainda/0/10");
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(refused.text.find("Disco do servidor cheio: nada foi gravado"), std::string::npos) << refused.body;
    EXPECT_EQ(call("BuscaProduto/1/1001/10").status, 200);

    fs::remove(disk / "enche");
    fs::remove(disk / "enche-resto");
    EXPECT_EQ(health().body, "{\"banco\":\"ok\"}");
    EXPECT_EQ(writeOff("1/1001/20/depois/0/10"), "OK");
    server_.stop();
    EXPECT_EQ(sqlText(db_, "SELECT quantity_milli + (SELECT SUM(quantity_milli) FROM write_offs WHERE product = '1001') "
                           "FROM balances WHERE branch = 1 AND stock_cc = '10' AND product = '1001' AND op = ''"),
              "250000\n");
    EXPECT_EQ(sqlText(db_, "PRAGMA integrity_check"), "ok\n");
}

} // namespace

namespace {

// Other processes opening and closing the database (an import, an export) are no loss: the
// server goes on writing to the same files.
TEST_F(StockStoreTest, ImportAndExportWhileServingAreNoLoss)
{
    start();
    const auto products = write("p.csv", "codigo;descricao;unidade\nZ-1;Novo;UN\n");
    EXPECT_EQ(run({"import", "produtos", products.string()}).code, 0);
    EXPECT_EQ(run({"export", "baixas", (dir_ / "b.csv").string()}).code, 0);
    EXPECT_EQ(writeOff("1/1001/20//0/10"), "OK");
    EXPECT_NE(call("BuscaProduto/1/Z-1/10").body.find("\"Novo\""), std::string::npos);
    EXPECT_EQ(readFile(server_.logPath()).find("PERDIDO"), std::string::npos);
}

// A lookup answers what is committed now, whoever committed it: a write-off through another
// server on the same file and an import are seen by the very next lookup, and the product is
// found by its code before another product's barcode, and among products sharing a barcode by
// the lowest code.
TEST_F(StockStoreTest, LookupsShowWhatAnyProcessCommittedAtOnce)
{
    start();
    StockServerProcess other{STOCK_SERVER_BIN};
    const int otherPort = other.start(db_);
    ASSERT_GT(otherPort, 0);
    httplib::Client otherClient("127.0.0.1", otherPort);
    otherClient.set_url_encode(false);
    auto saldo = [&](const std::string& codeOrBarcode) {
        const std::string body = call("BuscaProduto/1/" + codeOrBarcode + "/10").body;
        const std::string key = "\"AUX_SALDO\":";
        const auto at = body.find(key);
        return at == std::string::npos ? body : body.substr(at + key.size(), body.find(',', at) - at - key.size());
    };

    EXPECT_EQ(saldo("1001"), "250");
    for (const std::string left : {"248.5", "247", "245.5"}) {
        const auto res = otherClient.Get((kPrefix + "GravaBaixa/1/1,5/1001/20//0/10").c_str());
        ASSERT_TRUE(res);
        ASSERT_NE(res->body.find("\"OK\""), std::string::npos) << res->body;
        EXPECT_EQ(saldo("1001"), left);
        EXPECT_EQ(saldo("7896543010018"), left);
    }
    EXPECT_EQ(run({"import", "saldos", write("s.csv", "filial;cc_estoque;produto;quantidade\n1;10;1001;7\n").string()}).code, 0);
    EXPECT_EQ(saldo("1001"), "7");

    const auto products = write("p.csv", "codigo;barras;descricao;unidade\n"
                                         "Z-2;1001;Barras iguais ao código 1001;UN\n"
                                         "Z-4;789555;Segundo;UN\nZ-3;789555;Primeiro;UN\n");
    EXPECT_EQ(run({"import", "produtos", products.string()}).code, 0);
    EXPECT_NE(call("BuscaProduto/1/1001/10").body.find("\"PRS_COD_MPSCC\":\"1001\""), std::string::npos);
    EXPECT_NE(call("BuscaProduto/1/789555/10").body.find("\"PRS_COD_MPSCC\":\"Z-3\""), std::string::npos);
    EXPECT_NE(call("BuscaProduto/1/Z-4/10").body.find("\"PRS_COD_MPSCC\":\"Z-4\""), std::string::npos);
    other.stop();
}

} // namespace
