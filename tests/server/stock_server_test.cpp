// The bundled stock server, run as a real process on a fresh demo database and asked over HTTP
// the way the collectors ask it.

#include "support/stock_server_process.h"
#include "support/loopback_client.h"
#include "support/fifo_reader.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <rapidjson/document.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using testsupport::CommandResult;
using testsupport::runStockServerCommand;
using testsupport::StockServerProcess;

namespace {

const std::string kPrefix = "/datasnap/rest/TSMColetorEstoque/";
const std::string kNotFound = "Produto não encontrado";

struct Answer {
    int status = 0;
    std::string body;
    rapidjson::Document json;
};

struct ProductAnswer {
    std::string code, description, barcode, unit, policy;
    double balance = -1;
};

using testsupport::connectFrom;

// Everything the server sends until it closes the connection.
std::string readToEnd(int fd)
{
    std::string answer;
    char buf[4096];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        answer.append(buf, static_cast<size_t>(n));
    }
    return answer;
}

// Sends the bytes on a new connection and returns all the server answers before it closes.
std::string talk(int port, const std::string& bytes, const char* source = "127.0.0.1")
{
    const int fd = connectFrom(port, source);
    if (fd < 0) {
        ADD_FAILURE() << "cannot connect from " << source;
        return {};
    }
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string answer = readToEnd(fd);
    close(fd);
    return answer;
}

std::string request(const std::string& method, const std::string& target, bool close = false)
{
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           + (close ? "Connection: close\r\n" : "") + "\r\n";
}

// An answer exactly as the collectors get it.
std::string answer(const std::string& body, bool close = false)
{
    return "HTTP/1.1 200 OK\r\n" + std::string(close ? "Connection: close\r\n" : "")
           + "Content-Length: " + std::to_string(body.size())
           + "\r\nContent-Type: application/json; charset=utf-8\r\n"
           + (close ? "" : "Keep-Alive: timeout=5, max=5\r\n") + "Idempotency-Key-Suportado: 1\r\n\r\n" + body;
}

size_t countOf(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class StockServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "stocksrv-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        dbPath_ = (dir_ / "stock.db").string();
        startServer();
    }

    void TearDown() override
    {
        server_.stop();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void startServer(const std::vector<std::string>& args = {"--demo"})
    {
        port_ = server_.start(dbPath_, args);
        ASSERT_GT(port_, 0);
    }

    std::string serverLog() const
    {
        std::ifstream in(server_.logPath(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // path is sent exactly as given (already percent-encoded), like the collector sends it.
    Answer get(const std::string& path)
    {
        httplib::Client client("127.0.0.1", port_);
        client.set_url_encode(false);
        Answer a;
        auto res = client.Get(path.c_str());
        if (!res) {
            ADD_FAILURE() << "no answer for " << path << ": " << httplib::to_string(res.error());
            return a;
        }
        a.status = res->status;
        a.body = res->body;
        a.json.Parse(a.body.c_str(), a.body.size());
        EXPECT_FALSE(a.json.HasParseError()) << path << " -> " << a.body;
        return a;
    }

    Answer call(const std::string& methodAndArgs) { return get(kPrefix + methodAndArgs); }

    // result[0] of a 200 answer, or null after a reported failure.
    const rapidjson::Value* first(const Answer& a)
    {
        EXPECT_EQ(a.status, 200) << a.body;
        if (!a.json.IsObject() || !a.json.HasMember("result") || !a.json["result"].IsArray()
            || a.json["result"].Empty()) {
            ADD_FAILURE() << "no result[0] in " << a.body;
            return nullptr;
        }
        return &a.json["result"][0];
    }

    ProductAnswer product(const std::string& branch, const std::string& code,
                          const std::string& stockCc)
    {
        const Answer a = call("BuscaProduto/" + branch + "/" + code + "/" + stockCc);
        ProductAnswer p;
        const auto* r = first(a);
        if (!r || !r->IsObject() || !r->HasMember("fields") || !(*r)["fields"].IsObject()) {
            ADD_FAILURE() << "no fields in " << a.body;
            return p;
        }
        const auto& f = (*r)["fields"];
        auto text = [&](const char* name) {
            if (!f.HasMember(name) || !f[name].IsString()) {
                ADD_FAILURE() << name << " missing or not a string in " << a.body;
                return std::string();
            }
            return std::string(f[name].GetString(), f[name].GetStringLength());
        };
        p.code = text("PRS_COD_MPSCC");
        p.description = text("PRS_RESUMO");
        p.barcode = text("PRS_BARRA");
        p.unit = text("PRO_UND_CODIGO");
        p.policy = text("PRO_POLITICA");
        if (f.HasMember("AUX_SALDO") && f["AUX_SALDO"].IsNumber())
            p.balance = f["AUX_SALDO"].GetDouble();
        else
            ADD_FAILURE() << "AUX_SALDO missing or not a number in " << a.body;
        return p;
    }

    double balance(const std::string& productCode, const std::string& op,
                   const std::string& stockCc = "10")
    {
        const Answer a = call("GetSaldo/1/" + productCode + "/" + op + "/" + stockCc);
        const auto* r = first(a);
        if (!r || !r->IsNumber()) {
            ADD_FAILURE() << "balance is not a number: " << a.body;
            return -1;
        }
        return r->GetDouble();
    }

    std::string writeOff(const std::string& quantity, const std::string& productCode,
                         const std::string& destination, const std::string& op,
                         const std::string& stockCc = "10")
    {
        const Answer a = call("GravaBaixa/1/" + quantity + "/" + productCode + "/" + destination + "/"
                              + op + "/0/" + stockCc);
        const auto* r = first(a);
        if (!r || !r->IsString()) {
            ADD_FAILURE() << "write-off answer is not a text: " << a.body;
            return {};
        }
        return r->GetString();
    }

    StockServerProcess server_{STOCK_SERVER_BIN};
    fs::path dir_;
    std::string dbPath_;
    int port_ = 0;
};

TEST_F(StockServerTest, FindsProductByCodeOrBarcodeWithBalanceOfBranchAndStockCostCentre)
{
    const ProductAnswer byCode = product("1", "1001", "10");
    EXPECT_EQ(byCode.code, "1001");
    EXPECT_EQ(byCode.description, "Parafuso sextavado M8 x 30");
    EXPECT_EQ(byCode.unit, "UN");
    EXPECT_EQ(byCode.policy, "");
    EXPECT_DOUBLE_EQ(byCode.balance, 250);
    ASSERT_EQ(byCode.barcode.size(), 13u);

    const ProductAnswer byBarcode = product("1", byCode.barcode, "10");
    EXPECT_EQ(byBarcode.code, "1001");
    EXPECT_DOUBLE_EQ(byBarcode.balance, 250);

    // UTF-8 texts, a fractional balance, a quote inside a description.
    const ProductAnswer oil = product("1", "2001", "10");
    EXPECT_EQ(oil.description, "Óleo hidráulico 68");
    EXPECT_EQ(oil.unit, "L");
    EXPECT_DOUBLE_EQ(oil.balance, 180.5);
    EXPECT_EQ(product("1", "5002", "10").description, "Tubo de aço galvanizado 1\"");

    // Balances belong to a branch and a stock cost centre.
    EXPECT_DOUBLE_EQ(product("2", "1001", "10").balance, 100);
    EXPECT_DOUBLE_EQ(product("1", "1001", "11").balance, 0);
    EXPECT_DOUBLE_EQ(product("1", "6001", "11").balance, 8);

    // Per-project stock: the lookup shows the sum over the production orders.
    const ProductAnswer valve = product("1", "9001", "10");
    EXPECT_EQ(valve.policy, "J");
    EXPECT_DOUBLE_EQ(valve.balance, 14);
}

TEST_F(StockServerTest, UnknownProductAnswersReadableRecordWithoutCode)
{
    // An encoded "/" stays inside its argument instead of adding a segment.
    for (const std::string code : {"999999", "10%2F01", "", "%C3%93leo%20hidr%C3%A1ulico"}) {
        SCOPED_TRACE(code);
        const ProductAnswer p = product("1", code, "10");
        EXPECT_EQ(p.code, "");
        EXPECT_EQ(p.description, kNotFound);
        EXPECT_DOUBLE_EQ(p.balance, 0);
    }
}

TEST_F(StockServerTest, CostCentresComeWithCountInStableOrder)
{
    const Answer a = call("BuscarCentroCustos/1");
    const auto* r = first(a);
    ASSERT_TRUE(r && r->IsObject() && r->HasMember("fields")) << a.body;
    const auto& f = (*r)["fields"];
    ASSERT_TRUE(f.HasMember("FCount") && f["FCount"].IsInt()) << a.body;
    ASSERT_TRUE(f.HasMember("FItems") && f["FItems"].IsArray()) << a.body;
    ASSERT_EQ(f["FCount"].GetInt(), 12);
    ASSERT_EQ(f["FItems"].Size(), 12u);
    std::vector<std::string> codes;
    for (const auto& item : f["FItems"].GetArray()) {
        ASSERT_TRUE(item.IsObject() && item.HasMember("fields")) << a.body;
        const auto& cc = item["fields"];
        ASSERT_TRUE(cc.HasMember("CC_CODIGO") && cc["CC_CODIGO"].IsString()) << a.body;
        ASSERT_TRUE(cc.HasMember("CC_DESCRICAO") && cc["CC_DESCRICAO"].IsString()) << a.body;
        EXPECT_STRNE(cc["CC_DESCRICAO"].GetString(), "");
        codes.push_back(cc["CC_CODIGO"].GetString());
    }
    EXPECT_EQ(codes.front(), "20");
    EXPECT_EQ(std::string(f["FItems"][0]["fields"]["CC_DESCRICAO"].GetString()), "Manutenção mecânica");
    EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));
    EXPECT_EQ(call("BuscarCentroCustos/1").body, a.body);

    const Answer other = call("BuscarCentroCustos/2");
    ASSERT_TRUE(first(other));
    EXPECT_EQ(other.json["result"][0]["fields"]["FCount"].GetInt(), 3);

    const Answer none = call("BuscarCentroCustos/99");
    ASSERT_TRUE(first(none));
    EXPECT_EQ(none.json["result"][0]["fields"]["FCount"].GetInt(), 0);
    EXPECT_EQ(none.json["result"][0]["fields"]["FItems"].Size(), 0u);
}

TEST_F(StockServerTest, WriteOffLowersBalanceAndPersists)
{
    // Both decimal separators the collectors may use.
    EXPECT_EQ(writeOff("2,5", "2001", "20", ""), "OK");
    EXPECT_DOUBLE_EQ(balance("2001", ""), 178);
    EXPECT_EQ(writeOff("0.25", "2001", "21", "778"), "OK");
    EXPECT_DOUBLE_EQ(balance("2001", ""), 177.75);
    EXPECT_DOUBLE_EQ(product("1", "2001", "10").balance, 177.75);

    // Refused: the balance stays as it was.
    EXPECT_EQ(writeOff("177,751", "2001", "20", ""), "Saldo insuficiente");
    EXPECT_DOUBLE_EQ(balance("2001", ""), 177.75);

    // The whole rest may go, and then nothing more.
    EXPECT_EQ(writeOff("177,75", "2001", "20", ""), "OK");
    EXPECT_DOUBLE_EQ(balance("2001", ""), 0);
    EXPECT_EQ(writeOff("0,001", "2001", "20", ""), "Saldo insuficiente");

    // Other branches and stock cost centres are untouched.
    EXPECT_DOUBLE_EQ(product("2", "2001", "10").balance, 40);

    // A restart keeps what was written off; the demo data is not loaded again.
    EXPECT_EQ(server_.stop(), 0);
    startServer();
    EXPECT_DOUBLE_EQ(balance("2001", ""), 0);
    EXPECT_DOUBLE_EQ(balance("1001", ""), 250);
}

TEST_F(StockServerTest, RefusedWriteOffsSayWhyAndChangeNothing)
{
    struct Case {
        const char* quantity;
        const char* product;
        const char* destination;
        const char* op;
        const char* stockCc;
        const char* answer;
    };
    const Case cases[] = {
        {"0", "1001", "20", "", "10", "Quantidade inválida"},
        {"-1", "1001", "20", "", "10", "Quantidade inválida"},
        {"abc", "1001", "20", "", "10", "Quantidade inválida"},
        {"", "1001", "20", "", "10", "Quantidade inválida"},
        {"1,5,0", "1001", "20", "", "10", "Quantidade inválida"},
        {"1,2345", "1001", "20", "", "10", "Quantidade inválida"},
        {"1e2", "1001", "20", "", "10", "Quantidade inválida"},
        {"1", "nada", "20", "", "10", "Produto não encontrado"},
        // A barcode finds a product in a lookup, but a write-off names the product's code.
        {"1", "7896543010018", "20", "", "10", "Produto não encontrado"},
        {"1", "1001", "99", "", "10", "Centro de custo destino inválido"},
        {"1", "1001", "", "", "10", "Centro de custo destino inválido"},
        {"1", "1001", "20", "", "", "Centro de custo de estoque não informado"},
        {"251", "1001", "20", "", "10", "Saldo insuficiente"},
        {"1", "1001", "20", "", "11", "Saldo insuficiente"},
        {"1", "1004", "20", "", "10", "Saldo insuficiente"},
        {"1", "9001", "20", "", "10", "OP obrigatória para item com política por projeto"},
        {"1", "9001", "20", "%20%20", "10", "OP obrigatória para item com política por projeto"},
        {"1", "9001", "20", "4242", "10", "Saldo insuficiente"},
        {"5", "9001", "20", "778", "10", "Saldo insuficiente"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.quantity) + " " + c.product + " -> " + c.destination + " OP "
                     + c.op + " CC " + c.stockCc);
        EXPECT_EQ(writeOff(c.quantity, c.product, c.destination, c.op, c.stockCc), c.answer);
    }
    EXPECT_DOUBLE_EQ(balance("1001", ""), 250);
    EXPECT_DOUBLE_EQ(balance("9001", "778"), 4);
    EXPECT_DOUBLE_EQ(balance("9001", "%20778%20"), 4); // blanks around the OP do not count
    EXPECT_DOUBLE_EQ(balance("9001", "1020"), 10);
    EXPECT_DOUBLE_EQ(balance("999999", ""), 0);
}

TEST_F(StockServerTest, ProjectProductStockIsKeptPerProductionOrder)
{
    EXPECT_DOUBLE_EQ(balance("9001", "778"), 4);
    EXPECT_DOUBLE_EQ(balance("9001", "1020"), 10);
    EXPECT_DOUBLE_EQ(balance("9001", ""), 0);
    EXPECT_DOUBLE_EQ(balance("9001", "4242"), 0);
    EXPECT_DOUBLE_EQ(balance("9003", "778"), 150.5);

    EXPECT_EQ(writeOff("3", "9001", "22", "778"), "OK");
    EXPECT_DOUBLE_EQ(balance("9001", "778"), 1);
    EXPECT_DOUBLE_EQ(balance("9001", "1020"), 10);
    EXPECT_DOUBLE_EQ(product("1", "9001", "10").balance, 11);

    // The product's total would cover it, but OP 778 has only 1 left.
    EXPECT_EQ(writeOff("2", "9001", "22", "778"), "Saldo insuficiente");
    EXPECT_DOUBLE_EQ(balance("9001", "778"), 1);

    // For other products the OP does not split the stock.
    EXPECT_DOUBLE_EQ(balance("1001", "778"), 250);
    EXPECT_EQ(writeOff("10", "1001", "22", "778"), "OK");
    EXPECT_DOUBLE_EQ(balance("1001", ""), 240);
}

TEST_F(StockServerTest, ConcurrentWriteOffsNeverOverdraw)
{
    // Product 1005 has 12 boxes; twice as many collectors take one box each at the same time.
    constexpr int kCollectors = 24;
    std::atomic<int> recorded{0};
    std::atomic<int> refused{0};
    std::atomic<int> other{0};
    std::vector<std::thread> collectors;
    for (int i = 0; i < kCollectors; ++i) {
        collectors.emplace_back([&, i] {
            httplib::Client client("127.0.0.1", port_);
            const std::string destination = std::to_string(20 + i % 12);
            auto res = client.Get(
                (kPrefix + "GravaBaixa/1/1/1005/" + destination + "//0/10").c_str());
            if (res && res->status == 200 && res->body == "{\"result\":[\"OK\"]}")
                ++recorded;
            else if (res && res->status == 200 && res->body == "{\"result\":[\"Saldo insuficiente\"]}")
                ++refused;
            else
                ++other;
        });
    }
    for (auto& t : collectors)
        t.join();
    EXPECT_EQ(recorded, 12);
    EXPECT_EQ(refused, kCollectors - 12);
    EXPECT_EQ(other, 0);
    EXPECT_DOUBLE_EQ(balance("1005", ""), 0);

    // Every "OK" is in the write-off log, and nothing else is.
    server_.stop();
    const std::string file = (dir_ / "baixas.csv").string();
    ASSERT_EQ(runStockServerCommand(STOCK_SERVER_BIN, {"export", "baixas", file, "--db", dbPath_}).code, 0);
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ(countOf(text.str(), ";1;1005;1;"), 12u) << text.str();
    EXPECT_EQ(countOf(text.str(), "\r\n"), 13u) << text.str();
}

// Lookups that arrive together are answered from one read of the database: each must still see
// every write-off acknowledged before it was sent, and none that was not yet made.
TEST_F(StockServerTest, LookupsArrivingTogetherSeeEveryWriteOffAcknowledgedBeforeThem)
{
    constexpr int kWriteOffs = 60;
    constexpr int kReaders = 6;
    constexpr double kStart = 250; // product 1001 in branch 1, stock cost centre 10
    std::atomic<int> acknowledged{0};
    std::atomic<bool> writing{true};
    std::atomic<int> lookups{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back([&] {
            while (writing) {
                const int before = acknowledged.load();
                const double seen = product("1", "7896543010018", "10").balance;
                const int after = acknowledged.load();
                // At most one write-off is between its commit and its acknowledgement.
                EXPECT_LE(seen, kStart - before) << "a lookup missed an acknowledged write-off";
                EXPECT_GE(seen, kStart - after - 1);
                ++lookups;
            }
        });
    }
    for (int i = 0; i < kWriteOffs; ++i) {
        if (writeOff("1", "1001", "20", "") != "OK") {
            ADD_FAILURE() << "write-off " << i << " not recorded";
            break;
        }
        ++acknowledged;
    }
    writing = false;
    for (auto& t : readers)
        t.join();
    EXPECT_GT(lookups, kReaders);
    EXPECT_DOUBLE_EQ(product("1", "1001", "10").balance, kStart - kWriteOffs);
}

TEST_F(StockServerTest, BadRequestsGetJsonErrorsAndServerGoesOn)
{
    struct Case {
        std::string path;
        int status;
    };
    const Case cases[] = {
        {kPrefix + "ApagaTudo/1", 404},
        {kPrefix + "buscaproduto/1/1001/10", 404},
        {kPrefix, 404},
        {"/", 404},
        {"/datasnap/rest/OutraClasse/GetSaldo/1/1001//10", 404},
        {kPrefix + "BuscaProduto/1/1001", 400},
        {kPrefix + "BuscaProduto/1/1001/10/", 400},
        {kPrefix + "BuscarCentroCustos", 400},
        {kPrefix + "GravaBaixa/1/1/1001/20//0", 400},
        {kPrefix + "GetSaldo/um/1001//10", 400},
        {kPrefix + "GetSaldo//1001//10", 400},
        {kPrefix + "GetSaldo/99999999999/1001//10", 400},
        {kPrefix + "GetSaldo/1.5/1001//10", 400},
        {kPrefix + "GetSaldo/1/10%2/01/10", 400},
        {kPrefix + "GetSaldo/1/%zz/01/10", 400},
        {kPrefix + "GravaBaixa/x/1/1001/20//0/10", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Answer a = get(c.path);
        EXPECT_EQ(a.status, c.status) << a.body;
        ASSERT_TRUE(a.json.IsObject() && a.json.HasMember("error") && a.json["error"].IsString())
            << a.body;
        EXPECT_FALSE(a.json.HasMember("result"));
    }

    httplib::Client client("127.0.0.1", port_);
    auto post = client.Post((kPrefix + "GravaBaixa/1/1/1001/20//0/10").c_str(), "", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);

    // Still serving, nothing was written off, and it stops cleanly.
    EXPECT_DOUBLE_EQ(balance("1001", ""), 250);
    EXPECT_EQ(server_.stop(), 0);
}

TEST_F(StockServerTest, AnswersTheCollectorsBareRequest)
{
    // Exactly what a collector sends: a request line and a Host header, nothing else; then
    // it reads the body by its length. A base URL saved with a trailing "/" gives "//datasnap".
    for (const std::string& target : {kPrefix + "GetSaldo/1/1001//10",
                                      "/" + kPrefix + "GetSaldo/1/1001//10"}) {
        SCOPED_TRACE(target);
        std::string raw = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_)
                          + "\r\n\r\n";
        // httplib::Client adds its own headers, so talk over a plain socket.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(send(fd, raw.data(), raw.size(), 0), static_cast<ssize_t>(raw.size()));
        std::string answer;
        char buf[4096];
        const std::string body = "{\"result\":[250]}";
        while (answer.find("\r\n\r\n") == std::string::npos
               || answer.size() < answer.find("\r\n\r\n") + 4 + body.size()) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            answer.append(buf, static_cast<size_t>(n));
        }
        close(fd);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
        EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
                  std::string::npos)
            << answer;
        EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), body);
    }
}

TEST_F(StockServerTest, OnlyGetActs)
{
    const std::string writeOff = kPrefix + "GravaBaixa/1/1/1001/20//0/10";
    for (const std::string method : {"HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
        SCOPED_TRACE(method);
        const std::string a = talk(port_, request(method, writeOff, true));
        EXPECT_EQ(a.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << a;
        EXPECT_NE(a.find("\r\nAllow: GET\r\n"), std::string::npos) << a;
        // An answer to HEAD has no body; the others say why.
        EXPECT_EQ(a.find("{\"error\":") == std::string::npos, method == "HEAD") << a;
    }
    EXPECT_DOUBLE_EQ(balance("1001", ""), 250);
}

TEST_F(StockServerTest, PipelinedRequestsAreAnsweredInOrder)
{
    const std::string saldo = kPrefix + "GetSaldo/1/1001//10";
    // The fourth asks to close: the fifth is never run and the connection ends with the fourth
    // answer instead of waiting.
    const std::string sent = request("GET", saldo) + request("GET", kPrefix + "GravaBaixa/1/1/1001/20//0/10")
                             + request("GET", saldo) + request("GET", saldo, true)
                             + request("GET", kPrefix + "GravaBaixa/1/5/1001/20//0/10");
    EXPECT_EQ(talk(port_, sent), answer("{\"result\":[250]}") + answer("{\"result\":[\"OK\"]}")
                                         + answer("{\"result\":[249]}")
                                         + answer("{\"result\":[249]}", true));
    EXPECT_DOUBLE_EQ(balance("1001", ""), 249);

    // Sent in pieces that split the requests anywhere, the answers are the same.
    const int fd = connectFrom(port_, "127.0.0.1");
    ASSERT_GE(fd, 0);
    const std::string two = request("GET", saldo) + request("GET", saldo, true);
    for (size_t at = 0; at < two.size(); at += 7)
        send(fd, two.data() + at, std::min<size_t>(7, two.size() - at), MSG_NOSIGNAL);
    EXPECT_EQ(readToEnd(fd), answer("{\"result\":[249]}") + answer("{\"result\":[249]}", true));
    close(fd);
}

TEST_F(StockServerTest, AllowListRefusesOutsidersWhenTheyConnect)
{
    // Listening on loopback, the default lets loopback in and says so.
    EXPECT_NE(server_.banner().find("127.0.0.0/8"), std::string::npos) << server_.banner();
    EXPECT_EQ(talk(port_, request("GET", kPrefix + "GetSaldo/1/1001//10", true), "127.0.0.2"),
              answer("{\"result\":[250]}", true));

    server_.stop();
    startServer({"--allow", "127.0.0.1/32", "--allow=10.0.0.0/8", "--quiet"});
    EXPECT_EQ(server_.banner(), "clientes permitidos: 127.0.0.1/32, 10.0.0.0/8");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(talk(port_, request("GET", kPrefix + "GravaBaixa/1/1/1001/20//0/10", true),
                           "127.0.0.2"),
                  "");
    }
    EXPECT_DOUBLE_EQ(balance("1001", ""), 250);
    // Refusals are logged once per address and minute, not once per attempt; --quiet keeps
    // them and leaves out the requests.
    EXPECT_EQ(countOf(serverLog(), "recusado 127.0.0.2:"), 1u) << serverLog();
    EXPECT_EQ(serverLog().find("GET "), std::string::npos) << serverLog();

    for (const char* bad : {"127.0.0.1/33", "meu-pc", "10.0.0.0/", "::1/129"}) {
        SCOPED_TRACE(bad);
        const CommandResult r = runStockServerCommand(STOCK_SERVER_BIN, {"--db", dbPath_, "--allow", bad});
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find("--allow"), std::string::npos) << r.err;
    }
}

TEST_F(StockServerTest, IdleAndTricklingConnectionsDoNotStarveOthers)
{
    // A whole site behind one NAT is one address: its many open connections do not lock out
    // its next request.
    std::vector<int> idle;
    for (int i = 0; i < 40; ++i) {
        idle.push_back(connectFrom(port_, "127.0.0.3"));
        ASSERT_GE(idle.back(), 0);
    }
    EXPECT_EQ(talk(port_, request("GET", kPrefix + "GetSaldo/1/1001//10", true), "127.0.0.3"),
              answer("{\"result\":[250]}", true));

    // A request trickled a byte at a time is cut when its time is up, with an answer.
    const int trickler = connectFrom(port_, "127.0.0.4");
    ASSERT_GE(trickler, 0);
    std::atomic<bool> trickling{true};
    std::thread slow([&] {
        const std::string partial = "GET " + kPrefix + "GetSaldo/1/1001//10 HTTP/1.1\r\nHost: x";
        for (size_t i = 0; trickling && i < partial.size(); ++i) {
            if (send(trickler, &partial[i], 1, MSG_NOSIGNAL) != 1)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    // Meanwhile everyone else is served.
    for (int i = 0; i < 20; ++i)
        EXPECT_DOUBLE_EQ(balance("1001", ""), 250);
    const std::string cut = readToEnd(trickler);
    trickling = false;
    slow.join();
    close(trickler);
    EXPECT_EQ(cut.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << cut;

    for (const int fd : idle)
        close(fd);
}

// Heads a proxy in front and the server could read in two ways, or with a body the server cannot
// read, on both ports: the collectors' API and the office console refuse them alike, 400, or 501
// for a transfer coding the server does not have before the final chunked, and close the
// connection after the answer. Nothing is written off.
TEST_F(StockServerTest, AmbiguousRequestsAreRefusedAndChangeNothing)
{
    server_.stop();
    const int listening = testsupport::listenOnLoopback(0);
    ASSERT_GE(listening, 0);
    const int consolePort = testsupport::boundPort(listening);
    close(listening);
    startServer({"--demo", "--console-port", std::to_string(consolePort)});

    struct Case {
        std::string afterTarget; // the request's version, headers and body
        int status;
    };
    const Case cases[] = {
        {"#x HTTP/1.1\r\nHost: a\r\n\r\n", 400},           // a fragment
        {" HTTP/1.1\nHost: a\n\n", 400},                       // bare LF line ends
        {" HTTP/1.1\r\nHost: a\rX-Y: b\r\n\r\n", 400},         // a bare CR
        {" HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nContent-Length: 1\r\n\r\n", 400},
        {" HTTP/1.1\r\nHost: a\r\nContent-Length: +0\r\n\r\n", 400},
        {" HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {" HTTP/1.1\r\nHost: a\r\nContent-Length: 6, 6\r\n\r\nabcdef", 400},
        {" HTTP/1.1\r\nHost: a\r\nContent-Length: 6\r\nContent-Length: 6\r\n\r\nabcdef", 400},
        {" HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\nContent-Length: 6\r\n\r\nabcdef", 400},
        {" HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
        {" HTTP/1.1\r\n\r\n", 400},
        {" HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
        {" HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
        {" HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        // The body's length cannot be known unless chunked is the last coding.
        {" HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        {" HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
        {" HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
        {" HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        // Framed, but with a coding the server cannot undo.
        {" HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
        {" HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
        {"", 400}, // the absolute form
    };
    struct Port {
        int port;
        std::string target;
    };
    for (const Port& p : {Port{port_, kPrefix + "GravaBaixa/1/1/1001/20//0/10"}, Port{consolePort, "/entrar"}}) {
        // Only a path: not the absolute form, which is for proxies.
        const std::string absolute = "GET http://127.0.0.1" + p.target + " HTTP/1.1\r\nHost: a\r\n\r\n";
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(p.port) + " " + c.afterTarget);
            const int fd = connectFrom(p.port, "127.0.0.1");
            ASSERT_GE(fd, 0);
            const std::string bytes = c.afterTarget.empty() ? absolute : "GET " + p.target + c.afterTarget;
            send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            std::string a;
            char buf[4096];
            ssize_t n = 0;
            while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
                a.append(buf, static_cast<size_t>(n));
            close(fd);
            EXPECT_EQ(a.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << a;
            EXPECT_NE(a.find("\r\nConnection: close\r\n"), std::string::npos) << a;
            EXPECT_EQ(n, 0) << "the connection is closed after the answer";
        }
    }
    EXPECT_DOUBLE_EQ(balance("1001", ""), 250);
    // Every line of the log names the client, after its date and time ("2026-03-05 14:07:09.123 -0300 ").
    std::istringstream log(serverLog());
    int lines = 0;
    for (std::string l; std::getline(log, l); ++lines)
        EXPECT_EQ(l.find("127.0.0.1 "), 30u) << l;
    EXPECT_GE(lines, 2 * static_cast<int>(std::size(cases)));
}

TEST_F(StockServerTest, WriteOffsWaitingForTheWriteLockHoldUpNoLookup)
{
    // Another program holds the database's write lock.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath_.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    // The method's name as the collectors send it, and percent-encoded: a write-off is one
    // whatever its spelling.
    for (const std::string name : {"GravaBaixa", "%47ravaBaixa", "Grava%42aix%61"}) {
        SCOPED_TRACE(name);
        constexpr int kWriters = 8;
        std::atomic<int> sent{0}, waiting{kWriters};
        std::vector<std::string> answers(kWriters);
        std::vector<std::thread> writers;
        for (int i = 0; i < kWriters; ++i) {
            writers.emplace_back([&, i] {
                const int fd = connectFrom(port_, "127.0.0.1");
                const std::string bytes = request("GET", kPrefix + name + "/1/1/1001/20//0/10", true);
                send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                ++sent;
                answers[i] = readToEnd(fd);
                close(fd);
                --waiting;
            });
        }
        while (sent < kWriters)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

        // Lookups, balances and cost-centre lists are answered while every write-off still waits.
        int answeredMeanwhile = 0;
        while (waiting == kWriters && answeredMeanwhile < 30) {
            EXPECT_EQ(product("1", "1001", "10").balance, 250);
            EXPECT_DOUBLE_EQ(balance("1001", ""), 250);
            EXPECT_EQ(call("BuscarCentroCustos/1").status, 200);
            if (waiting == kWriters)
                ++answeredMeanwhile;
        }
        EXPECT_GE(answeredMeanwhile, 3);
        for (auto& w : writers)
            w.join();

        // The write-offs gave up after a while, said so, and recorded nothing.
        for (const std::string& a : answers) {
            EXPECT_EQ(a.rfind("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nConnection: close\r\n", 0), 0u)
                << a;
            EXPECT_NE(a.find("{\"error\":\"Servidor ocupado: o banco de dados"), std::string::npos) << a;
        }
        EXPECT_DOUBLE_EQ(balance("1001", ""), 250);
    }

    // Once the lock is free, write-offs go through again.
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(writeOff("1", "1001", "20", ""), "OK");
    EXPECT_EQ(call("%47ravaBaixa/1/1/1001/20//0/10").body, "{\"result\":[\"OK\"]}");
    EXPECT_DOUBLE_EQ(balance("1001", ""), 248);
}

TEST_F(StockServerTest, ImportsRealDataInOneTransaction)
{
    // A new database without --demo is empty.
    server_.stop();
    fs::remove(dbPath_);
    fs::remove(dbPath_ + "-wal");
    fs::remove(dbPath_ + "-shm");
    startServer({});
    EXPECT_EQ(product("1", "1001", "10").description, kNotFound);
    server_.stop();

    auto write = [&](const std::string& name, const std::string& text) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    };
    auto import = [&](const std::string& table, const std::string& text) {
        return runStockServerCommand(STOCK_SERVER_BIN, {"import", table, write(table + ".csv", text), "--db", dbPath_});
    };

    // As spreadsheets write it: byte order mark, CRLF, accents in the header, quotes around a
    // field with ";" and '"', columns in any order, decimal comma or point.
    const CommandResult products = import(
        "produtos", "\xEF\xBB\xBF" "Código;Descrição;Unidade;Barras;Política\r\n"
                    "A-1;\"Cabo; 2,5 mm\"\"\";M;789100000001;\r\n"
                    "P-9;Válvula inox;UN;;J\r\n\r\n");
    EXPECT_EQ(products.code, 0) << products.err;
    EXPECT_NE(products.out.find("2 linha(s)"), std::string::npos) << products.out;
    EXPECT_EQ(import("centros", "filial;codigo;descricao\n1;40;Almoxarifado central\n").code, 0);
    const CommandResult balances = import(
        "saldos", "filial;cc_estoque;produto;op;quantidade\n1;10;A-1;;1250,5\n1;10;P-9;778;3.25\n");
    EXPECT_EQ(balances.code, 0) << balances.err;

    startServer({});
    const ProductAnswer cable = product("1", "789100000001", "10");
    EXPECT_EQ(cable.code, "A-1");
    EXPECT_EQ(cable.description, "Cabo; 2,5 mm\"");
    EXPECT_DOUBLE_EQ(cable.balance, 1250.5);
    EXPECT_DOUBLE_EQ(balance("P-9", "778"), 3.25);
    EXPECT_EQ(writeOff("0,25", "P-9", "40", "778"), "OK");
    EXPECT_DOUBLE_EQ(balance("P-9", "778"), 3);
    server_.stop();

    // A bad row stops the import with its line and the reason; the good rows before it are
    // not kept either.
    struct Case {
        const char* table;
        std::string csv;
        const char* says;
    };
    const Case cases[] = {
        {"produtos", "codigo;descricao;unidade\nN-1;Novo;UN\nN-2;;UN\n", "linha 3: a coluna \"descricao\" está vazia"},
        {"produtos", "codigo;descricao;unidade;politica\nN-1;Novo;UN;\nN-3;Outro;UN;X\n", "linha 3: política inválida"},
        {"produtos", "codigo;descricao;unidade\nN-1;Novo;UN\nN-1;De novo;UN\n", "linha 3: código N-1 repetido no arquivo (já na linha 2)"},
        {"produtos", "codigo;descricao\nN-1;Novo\n", "linha 1: falta a coluna \"unidade\""},
        {"produtos", "codigo;descricao;unidade;preco\nN-1;Novo;UN;1\n", "linha 1: coluna desconhecida no cabeçalho: \"preco\""},
        {"produtos", "codigo;descricao;unidade\nN-1;Novo;UN\nN-2;Outro\n", "linha 3: a linha tem 2 campo(s), o cabeçalho tem 3"},
        {"produtos", "codigo;descricao;unidade\nN-1;Novo;UN\nN-2;\"Aberto;UN\n", "linha 3: aspas abertas"},
        {"produtos", "codigo;descricao;unidade\nN-1;Novo;UN\nN-2;Op\xE7\xE3o;UN\n", "linha 3: o texto não é UTF-8"},
        {"produtos", "", "linha 1: arquivo vazio"},
        {"centros", "filial;codigo;descricao\n1;N-1;Novo\num;41;Outro\n", "linha 3: filial inválida: \"um\""},
        {"saldos", "filial;cc_estoque;produto;quantidade\n1;10;A-1;5\n1;10;A-1;abc\n", "linha 3: quantidade inválida: \"abc\""},
        {"saldos", "filial;cc_estoque;produto;quantidade\n1;10;A-1;5\n1;10;A-1;-1\n", "linha 3: quantidade negativa"},
        {"saldos", "filial;cc_estoque;produto;quantidade\n1;10;A-1;5\n1;10;NADA;1\n", "linha 3: produto NADA não cadastrado"},
        {"saldos", "filial;cc_estoque;produto;quantidade\n1;10;A-1;5\n1;10;P-9;1\n", "linha 3: OP obrigatória"},
        {"saldos", "filial;cc_estoque;produto;op;quantidade\n1;10;A-1;;5\n1;10;A-1;778;1\n", "linha 3: o produto A-1 não tem saldo por OP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.csv);
        const CommandResult r = import(c.table, c.csv);
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("nada foi importado"), std::string::npos) << r.err;
    }
    startServer({});
    EXPECT_EQ(product("1", "N-1", "10").description, kNotFound);
    EXPECT_EQ(product("1", "A-1", "10").description, "Cabo; 2,5 mm\"");
    EXPECT_DOUBLE_EQ(balance("A-1", ""), 1250.5);
    const Answer centres = call("BuscarCentroCustos/1");
    ASSERT_TRUE(first(centres));
    EXPECT_EQ(centres.json["result"][0]["fields"]["FCount"].GetInt(), 1);
}

TEST_F(StockServerTest, ExportsWriteOffsForSpreadsheets)
{
    EXPECT_EQ(writeOff("2,5", "2001", "20", ""), "OK");
    EXPECT_EQ(writeOff("1", "9001", "22", "778"), "OK");
    EXPECT_EQ(writeOff("3", "1001", "21", "a;b"), "OK");
    server_.stop();

    const std::string file = (dir_ / "baixas.csv").string();
    auto exported = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {"export", "baixas", file, "--db", dbPath_};
        args.insert(args.end(), extra.begin(), extra.end());
        const CommandResult r = runStockServerCommand(STOCK_SERVER_BIN, args);
        EXPECT_EQ(r.code, 0) << r.err;
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    };
    const std::string header = "\xEF\xBB\xBFid_baixa;data_hora_utc;coletor;filial;produto;quantidade;destino;op;cc_estoque;registro\r\n";
    std::string all = exported({});
    // The time of each write-off is the clock's; check its form and take it out.
    ASSERT_EQ(countOf(all, "\r\n"), 4u) << all;
    for (size_t at = all.find("\r\n") + 2; at < all.size(); at = all.find("\r\n", at) + 2) {
        const std::string when = all.substr(all.find(';', at) + 1, 19);
        EXPECT_EQ(when.size(), 19u);
        EXPECT_TRUE(when[4] == '-' && when[7] == '-' && when[10] == ' ' && when[13] == ':') << when;
        all.replace(all.find(';', at) + 1, 19, "T");
    }
    // Sent without an identity (as to any server before): no id, no collector.
    EXPECT_EQ(all, header + ";T;;1;2001;2,5;20;;10;1\r\n;T;;1;9001;1;22;778;10;2\r\n;T;;1;1001;3;21;\"a;b\";10;3\r\n");

    EXPECT_EQ(exported({"--desde", "2999-01-01"}), header);
    EXPECT_EQ(countOf(exported({"--desde=2000-01-31"}), "\r\n"), 4u);
    EXPECT_EQ(runStockServerCommand(STOCK_SERVER_BIN, {"export", "baixas", file, "--desde", "31/01/2000"}).code, 2);
}

// A pipe at the path (a tool reading from a FIFO, /dev/stdout): the export goes into it and the
// pipe stays a pipe. Saving by renaming a new file over the path put a plain file there instead
// (run as root, even over /dev/null).
TEST_F(StockServerTest, ExportsIntoAPipeAndLeavesItAPipe)
{
    EXPECT_EQ(writeOff("1", "1001", "20", ""), "OK");
    server_.stop();
    const std::string fifo = (dir_ / "baixas.fifo").string();
    testsupport::FifoReader reader(fifo);
    ASSERT_TRUE(reader.valid());
    const CommandResult r = runStockServerCommand(STOCK_SERVER_BIN, {"export", "baixas", fifo, "--db", dbPath_});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string got = reader.readAll();
    EXPECT_TRUE(reader.stillAPipe()) << "the pipe was replaced by a file";
    EXPECT_EQ(got.rfind("\xEF\xBB\xBFid_baixa;", 0), 0u) << got;
    EXPECT_EQ(countOf(got, ";1;1001;1;20;"), 1u) << got;
}

} // namespace
