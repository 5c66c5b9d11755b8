// The bundled stock server, run as a real process on a fresh demo database and asked over HTTP
// the way the collectors ask it.

#include "support/stock_server_process.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <rapidjson/document.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Ends with a slash because call() appends the method name directly; sent on its own it names no
// method and is one of the 404 cases below.
const std::string kPrefix = "/datasnap/rest/TSMColetorEstoque/";
// Arrives as the description in an ordinary 200 record, so a lookup that misses is not an HTTP
// error.
const std::string kNotFound = "Produto não encontrado";

// A status of 0 means no reply came at all. The rapidjson document cannot be copied, so an Answer
// is returned or moved, and pointers handed out by first() point into its json member.
struct Answer {
    int status = 0;
    std::string body;
    rapidjson::Document json;
};

// Holds copies of the fields, so it stays valid after the Answer it was read from is gone. The -1
// keeps a balance that never arrived apart from a genuine 0.
struct ProductAnswer {
    std::string code, description, barcode, unit, policy;
    double balance = -1;
};

// Google Test builds a new fixture for each test, so each one gets its own directory, database and
// server process. That is why the tests can expect the demo balances at their start and write off
// freely.
class StockServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so it needs a writable string, and pattern
        // holds the real directory name afterwards.
        std::string pattern = (fs::temp_directory_path() / "stocksrv-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        dbPath_ = (dir_ / "stock.db").string();
        startServer();
    }

    void TearDown() override
    {
        // The process is stopped before its database directory is removed. A test may have stopped
        // it already, so stop() is also called here on a server that is no longer running.
        server_.stop();
        std::error_code ec;
        // The error_code overload reports a failed removal through ec instead of throwing out of
        // TearDown.
        fs::remove_all(dir_, ec);
    }

    // Kept apart from SetUp so a test can restart the server on the same dbPath_. The port is read
    // again at each start, so a client built before a restart must not be reused. The ASSERT
    // leaves only this function, not its caller.
    void startServer()
    {
        port_ = server_.start(dbPath_);
        ASSERT_GT(port_, 0);
    }

    // path is sent exactly as given (already percent-encoded), like the collector sends it.
    Answer get(const std::string& path)
    {
        httplib::Client client("127.0.0.1", port_);
        // With httplib's own escaping off, the comma in "2,5" and sequences such as "%2F" or "%zz"
        // reach the server as the test wrote them.
        client.set_url_encode(false);
        Answer a;
        auto res = client.Get(path.c_str());
        // A transport failure is recorded without ending the test; the caller gets status 0 and a
        // null json, which first() then reports as well.
        if (!res) {
            ADD_FAILURE() << "no answer for " << path << ": " << httplib::to_string(res.error());
            return a;
        }
        a.status = res->status;
        a.body = res->body;
        // Error replies are parsed too, so each request made through get() also checks that its
        // body is valid JSON, whatever the status.
        a.json.Parse(a.body.c_str(), a.body.size());
        EXPECT_FALSE(a.json.HasParseError()) << path << " -> " << a.body;
        return a;
    }

    // An empty argument leaves two slashes in a row: GetSaldo for 2001 without an OP becomes
    // "GetSaldo/1/2001//10".
    Answer call(const std::string& methodAndArgs) { return get(kPrefix + methodAndArgs); }

    // result[0] of a 200 answer, or null after a reported failure.
    const rapidjson::Value* first(const Answer& a)
    {
        EXPECT_EQ(a.status, 200) << a.body;
        // The order of these checks matters: rapidjson's operator[] asserts on a missing member or
        // a wrong type, so each test guards the access after it.
        if (!a.json.IsObject() || !a.json.HasMember("result") || !a.json["result"].IsArray()
            || a.json["result"].Empty()) {
            ADD_FAILURE() << "no result[0] in " << a.body;
            return nullptr;
        }
        // Points into the caller's Answer, which must therefore be a named variable that outlives
        // the pointer, as in product() and balance().
        return &a.json["result"][0];
    }

    // The arguments go into the path unchanged, so a caller must percent-encode them first. On a
    // malformed reply the failure is recorded and a default ProductAnswer comes back.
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
        // Records a failure for an absent field, so a test that expects "" cannot pass merely
        // because the server left the field out.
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
        // IsNumber accepts both integers and fractions, so 250 and 180.5 are read the same way.
        if (f.HasMember("AUX_SALDO") && f["AUX_SALDO"].IsNumber())
            p.balance = f["AUX_SALDO"].GetDouble();
        else
            ADD_FAILURE() << "AUX_SALDO missing or not a number in " << a.body;
        return p;
    }

    // Always asks about branch 1. The -1 returned on failure comes with a recorded failure and
    // matches none of the balances expected here.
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

    // Builds the seven arguments in the order the server expects; writeOff("2,5", "2001", "20",
    // "") sends "GravaBaixa/1/2,5/2001/20//0/10". A refusal is also a 200 with a text in
    // result[0], so it is returned for the test to compare rather than reported as a failure.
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
    // Fatal, because the barcode read here becomes the key of the next lookup; going on without
    // one would test a different request.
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
    // The product exists but has no stock in cost centre 11, so its balance is 0; 6001 below shows
    // that the same cost centre does report stock where there is some.
    EXPECT_DOUBLE_EQ(product("1", "1001", "11").balance, 0);
    EXPECT_DOUBLE_EQ(product("1", "6001", "11").balance, 8);

    // Per-project stock: the lookup shows the sum over the production orders.
    const ProductAnswer valve = product("1", "9001", "10");
    EXPECT_EQ(valve.policy, "J");
    // 14 is the 4 held for OP 778 plus the 10 held for OP 1020, the two figures the per-order test
    // checks one by one.
    EXPECT_DOUBLE_EQ(valve.balance, 14);
}

TEST_F(StockServerTest, UnknownProductAnswersReadableRecordWithoutCode)
{
    // An encoded "/" stays inside its argument instead of adding a segment.
    for (const std::string code : {"999999", "10%2F01", "", "%C3%93leo%20hidr%C3%A1ulico"}) {
        SCOPED_TRACE(code);
        // product() insists on a 200 with all fields present, so the empty code is what tells a
        // miss from a hit. The empty case sends "BuscaProduto/1//10", and the last one is text
        // from a product's description, which must not work as a key.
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
    // The count is sent separately from the array, so both are checked; being fatal, they also
    // make codes.front() and FItems[0] valid below.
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
    // Codes compare as text, not as numbers. The repeated request on the next line must then match
    // byte for byte, which covers the order of the whole list.
    EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));
    EXPECT_EQ(call("BuscarCentroCustos/1").body, a.body);

    const Answer other = call("BuscarCentroCustos/2");
    ASSERT_TRUE(first(other));
    EXPECT_EQ(other.json["result"][0]["fields"]["FCount"].GetInt(), 3);

    // A branch without cost centres gets a 200 with a zero count and an empty array, not an error.
    const Answer none = call("BuscarCentroCustos/99");
    ASSERT_TRUE(first(none));
    EXPECT_EQ(none.json["result"][0]["fields"]["FCount"].GetInt(), 0);
    EXPECT_EQ(none.json["result"][0]["fields"]["FItems"].Size(), 0u);
}

// The steps build on one another, so their order matters: 180.5 - 2.5 = 178, then 178 - 0.25 =
// 177.75, which the refusal and the final write-off depend on.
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
    // Reloaded demo data would show 180.5 here; 1001, which was never written off, still has its
    // starting 250.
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
    // The rows share one server, and since each is refused, all of them see the starting balances.
    // 251 is one more than the 250 of 1001. For 9001, two encoded blanks count as no OP, an OP
    // without stock is a shortage rather than an invalid OP, and 5 exceeds the 4 of OP 778
    // although the product has 14 in all.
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
    // These balances catch a write-off that answered with a refusal but still took stock.
    EXPECT_DOUBLE_EQ(balance("1001", ""), 250);
    EXPECT_DOUBLE_EQ(balance("9001", "778"), 4);
    EXPECT_DOUBLE_EQ(balance("9001", "1020"), 10);
}

TEST_F(StockServerTest, ProjectProductStockIsKeptPerProductionOrder)
{
    EXPECT_DOUBLE_EQ(balance("9001", "778"), 4);
    EXPECT_DOUBLE_EQ(balance("9001", "1020"), 10);
    // Without an OP, a per-project product reports 0 here, not the total of 14 that the product
    // lookup gives.
    EXPECT_DOUBLE_EQ(balance("9001", ""), 0);
    EXPECT_DOUBLE_EQ(balance("9001", "4242"), 0);
    EXPECT_DOUBLE_EQ(balance("9003", "778"), 150.5);

    EXPECT_EQ(writeOff("3", "9001", "22", "778"), "OK");
    EXPECT_DOUBLE_EQ(balance("9001", "778"), 1);
    EXPECT_DOUBLE_EQ(balance("9001", "1020"), 10);
    // The lookup total follows the write-off: 1 left for OP 778 plus 10 for OP 1020.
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
            // Each thread has its own client, so the requests travel on separate connections and
            // can overlap in the server.
            httplib::Client client("127.0.0.1", port_);
            // Spreads the threads over destinations 20 to 31, two on each.
            const std::string destination = std::to_string(20 + i % 12);
            auto res = client.Get(
                (kPrefix + "GravaBaixa/1/1/1005/" + destination + "//0/10").c_str());
            // Compares the whole body, so spacing counts too; a lost connection or any different
            // reply lands in other and fails the test.
            if (res && res->status == 200 && res->body == "{\"result\":[\"OK\"]}")
                ++recorded;
            else if (res && res->status == 200 && res->body == "{\"result\":[\"Saldo insuficiente\"]}")
                ++refused;
            else
                ++other;
        });
    }
    // The threads hold references to the counters and to this fixture, so all must finish before
    // the counts are read.
    for (auto& t : collectors)
        t.join();
    EXPECT_EQ(recorded, 12);
    EXPECT_EQ(refused, kCollectors - 12);
    EXPECT_EQ(other, 0);
    EXPECT_DOUBLE_EQ(balance("1005", ""), 0);
}

TEST_F(StockServerTest, BadRequestsGetJsonErrorsAndServerGoesOn)
{
    struct Case {
        std::string path;
        int status;
    };
    // Unknown paths give 404, and names are case-sensitive; a known method with a wrong argument
    // count or a malformed argument gives 400. A trailing slash adds an empty fourth argument to
    // BuscaProduto. "10%2" and "%zz" sit in requests with the right number of arguments, so only
    // the broken escape can be the reason.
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

    // get() sends only GET requests, so the POST needs its own client. Its path would be a valid
    // write-off of one 1001, which makes the 250 checked afterwards proof that it had no effect.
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
    for (const std::string target : {kPrefix + "GetSaldo/1/1001//10",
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
        // The reply may arrive in pieces, and the server may keep an HTTP/1.1 connection open, so
        // the loop stops by length instead of waiting for a close: header end, 4 bytes of blank
        // line, then the 16 bytes of body.
        while (answer.find("\r\n\r\n") == std::string::npos
               || answer.size() < answer.find("\r\n\r\n") + 4 + body.size()) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            answer.append(buf, static_cast<size_t>(n));
        }
        close(fd);
        // rfind with position 0 can match only at the very start, so this is a prefix test.
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
        // The line breaks on both sides make the header match as a full line, so a longer number
        // beginning with the same digits does not pass.
        EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
                  std::string::npos)
            << answer;
        EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), body);
    }
}

} // namespace
