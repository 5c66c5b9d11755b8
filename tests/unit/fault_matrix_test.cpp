// Every way a server call can go wrong on the wire, against the real ChamarServidor and a
// scripted server: each row ends in the connection warning and the empty value, or in the answer
// it carries, within the bound of the whole call, and never in a crash, a hang or (under the
// sanitizers) a leak.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/uFuncoes_config.h"
#include "common/uFuncoes_json.h"
#include "common/uFuncoes_rest.h"
#include "platform/tcp.h"
#include "support/boxes.h"
#include "support/http_limits.h"
#include "support/scripted_server.h"
#include "support/temp_config.h"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

const std::string kOk = "HTTP/1.1 200 OK\r\n";
const std::string kJson = R"({"result":"OK"})";

enum class Where { Server, Refused, UnknownHost, SilentResolver };
enum class Ends { Warning, Value, Nothing };

struct Row {
    std::string name;
    Where where;
    Script script;
    Ends ends;
    std::string value;  // JsonTexto of "result" when the row ends in a value
};

std::string withLength(const std::string& body)
{
    return kOk + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A JSON text of exactly `size` bytes whose "result" is a run of 'x'.
std::string jsonOfSize(std::size_t size)
{
    return R"({"result":")" + std::string(size - 13, 'x') + R"("})";
}

std::string hex(std::size_t n)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zX", n);
    return buf;
}

// The fixture's bounds: short, so the rows that reach them end quickly.
http::Limits shortLimits()
{
    http::Limits l;
    l.connect = 300ms;
    l.io = 300ms;
    l.lookup = 500ms;
    l.call = 2000ms;
    l.body = 4 * 1024 * 1024;
    return l;
}

// `head`, then `bytes` one at a time, each well within the receive limit, for longer than the
// whole call may last.
Script trickling(const std::string& head, const std::string& bytes)
{
    Script s{Send(head)};
    for (const auto& step : Trickle(bytes, 50))
        s.push_back(step);
    return s;
}

std::string repeated(const std::string& piece, std::size_t atLeast)
{
    std::string s;
    while (s.size() < atLeast)
        s += piece;
    return s;
}

// A chunked answer whose body, `size` blanks, comes in chunks as large as allowed.
std::string chunkedOfSize(std::size_t size)
{
    std::string wire = kOk + "Transfer-Encoding: chunked\r\n\r\n";
    for (std::size_t left = size; left > 0;) {
        const std::size_t n = std::min<std::size_t>(left, 1000000);
        wire += hex(n) + "\r\n" + std::string(n, ' ') + "\r\n";
        left -= n;
    }
    return wire + "0\r\n\r\n";
}

std::vector<Row> rows()
{
    const std::string chunked = kOk + "Transfer-Encoding: chunked\r\n\r\n";
    const std::string headerLine = "X-Filler: " + std::string(100, 'h') + "\r\n";
    std::string manyHeaders = kOk;
    while (manyHeaders.size() < 3 * 1024 * 1024)
        manyHeaders += headerLine;
    const std::string bigChunk = jsonOfSize(1000000);

    return {
        {"refused connection", Where::Refused, {}, Ends::Warning, {}},
        {"unknown host", Where::UnknownHost, {}, Ends::Warning, {}},
        // closed early
        {"closed before the status line", Where::Server, {Close()}, Ends::Warning, {}},
        {"closed inside the status line", Where::Server, {Send("HTTP/1.1 20"), Close()}, Ends::Warning, {}},
        {"closed inside the headers", Where::Server, {Send(kOk + "Content-Le"), Close()}, Ends::Warning, {}},
        {"closed between header lines", Where::Server, {Send(kOk + "Content-Length: 15\r\n"), Close()},
         Ends::Warning, {}},
        {"closed inside a chunk, JSON cut", Where::Server, {Send(chunked + "20\r\n{\"result\""), Close()},
         Ends::Warning, {}},
        {"closed inside a chunk, JSON whole", Where::Server, {Send(chunked + "20\r\n" + kJson), Close()},
         Ends::Value, "OK"},
        {"closed inside a chunk size line", Where::Server, {Send(chunked + "F\r\n" + kJson + "\r\n1"), Close()},
         Ends::Value, "OK"},
        {"closed inside a length body, JSON cut", Where::Server,
         {Send(kOk + "Content-Length: 100\r\n\r\n{\"result\":\"O"), Close()}, Ends::Warning, {}},
        {"closed inside a length body, JSON whole", Where::Server,
         {Send(kOk + "Content-Length: 100\r\n\r\n" + kJson), Close()}, Ends::Value, "OK"},
        {"closed at once after the headers", Where::Server, {Send(kOk + "\r\n"), Close()}, Ends::Nothing, {}},
        // stalls: the receive limit strikes
        {"stalls before the status line", Where::Server, {StaySilent()}, Ends::Warning, {}},
        {"stalls after the headers", Where::Server, {Send(kOk + "Content-Length: 15\r\n\r\n"), StaySilent()},
         Ends::Warning, {}},
        {"stalls after the headers, chunked", Where::Server, {Send(chunked), StaySilent()}, Ends::Warning, {}},
        {"stalls inside a length body", Where::Server,
         {Send(kOk + "Content-Length: 100\r\n\r\n" + kJson), StaySilent()}, Ends::Warning, {}},
        {"slow but within the limit", Where::Server,
         {Send(kOk + "Content-Length: 15\r\n\r\n"), Pause(100), Send(kJson)}, Ends::Value, "OK"},
        // broken status lines
        {"garbage", Where::Server, {Send("garbage\r\n\r\n" + kJson), Close()}, Ends::Warning, {}},
        {"binary garbage", Where::Server, {Send(std::string("\0\xff\r\n\r\n", 6)), Close()}, Ends::Warning, {}},
        {"no status code", Where::Server, {Send("HTTP/1.1\r\n\r\n" + kJson), Close()}, Ends::Warning, {}},
        {"status code not a number", Where::Server, {Send("HTTP/1.1 2OO OK\r\n\r\n" + kJson), Close()},
         Ends::Warning, {}},
        {"status line without line end", Where::Server, {Send("HTTP/1.1 200 OK\n\n" + kJson), Close()},
         Ends::Warning, {}},
        {"status 404 with JSON", Where::Server,
         {Send("HTTP/1.1 404 Not Found\r\nContent-Length: 15\r\n\r\n" + kJson)}, Ends::Warning, {}},
        {"status line of 64 KiB", Where::Server,
         {Send("HTTP/1.1 200 " + std::string(64 * 1024, 'k') + "\r\nContent-Length: 15\r\n\r\n" + kJson)},
         Ends::Value, "OK"},
        {"garbage line of 64 KiB", Where::Server, {Send(std::string(64 * 1024, 'g') + "\r\n\r\n"), Close()},
         Ends::Warning, {}},
        // headers that never end
        {"endless headers, then a stall", Where::Server, {Send(manyHeaders), StaySilent()}, Ends::Warning, {}},
        {"endless headers, then close", Where::Server, {Send(manyHeaders), Close()}, Ends::Warning, {}},
        {"endless header line", Where::Server, {Send(kOk + "X: " + std::string(3 * 1024 * 1024, 'v')), Close()},
         Ends::Warning, {}},
        // chunk sizes
        {"chunk of 1000001 bytes", Where::Server,
         {Send(chunked + hex(1000001) + "\r\n" + std::string(1000001, ' ') + "\r\n0\r\n\r\n"), Close()},
         Ends::Warning, {}},
        {"chunk of 1000000 bytes", Where::Server, {Send(chunked + hex(1000000) + "\r\n" + bigChunk + "\r\n0\r\n\r\n")},
         Ends::Value, bigChunk.substr(11, bigChunk.size() - 13)},
        {"chunk size of many digits", Where::Server,
         {Send(chunked + std::string(40, 'f') + "\r\n"), StaySilent()}, Ends::Warning, {}},
        {"chunk without its line end", Where::Server, {Send(chunked + "F\r\n" + kJson + "XX0\r\n\r\n")},
         Ends::Warning, {}},
        // bodies
        {"body not JSON", Where::Server, {Send(withLength("<html>erro</html>"))}, Ends::Warning, {}},
        {"body of blanks", Where::Server, {Send(withLength(" \r\n\t "))}, Ends::Nothing, {}},
        {"JSON with trailing junk", Where::Server, {Send(withLength(kJson + "}junk{\"x\""))}, Ends::Value, "OK"},
        {"JSON nested a million deep", Where::Server, {Send(withLength(std::string(1000000, '[')))},
         Ends::Warning, {}},
        // the whole call is bounded: a trickle of bytes never lets a receive run out of time
        {"trickles its headers", Where::Server, trickling(kOk, "X-Lento: " + std::string(400, 'l')), Ends::Warning, {}},
        {"trickles a long body", Where::Server,
         trickling(kOk + "Content-Length: 500\r\n\r\n", "{\"result\":\"" + std::string(480, 'x')), Ends::Warning, {}},
        {"trickles chunks", Where::Server, trickling(chunked, repeated("1\r\nx\r\n", 400)), Ends::Warning, {}},
        {"silent name lookup", Where::SilentResolver, {}, Ends::Warning, {}},
        // the answer's size is bounded
        {"endless chunked body", Where::Server, {Send(chunked), SendForever(hex(60000) + "\r\n" + std::string(60000, ' ') + "\r\n")},
         Ends::Warning, {}},
        {"endless body until the close", Where::Server, {Send(kOk + "\r\n"), SendForever(std::string(65536, ' '))},
         Ends::Warning, {}},
        {"huge stated length", Where::Server,
         {Send(kOk + "Content-Length: 2000000000\r\n\r\n"), SendForever(std::string(65536, ' '))}, Ends::Warning, {}},
        {"stated length one past the bound", Where::Server,
         {Send(kOk + "Content-Length: " + std::to_string(shortLimits().body + 1) + "\r\n\r\n"),
          Send(std::string(shortLimits().body + 1, ' '))},
         Ends::Warning, {}},
        {"body at the bound", Where::Server, {Send(withLength(jsonOfSize(shortLimits().body)))}, Ends::Value,
         std::string(shortLimits().body - 13, 'x')},
        {"chunked body one past the bound", Where::Server, {Send(chunkedOfSize(shortLimits().body + 1))},
         Ends::Warning, {}},
        {"chunked body at the bound", Where::Server, {Send(chunkedOfSize(shortLimits().body))}, Ends::Nothing, {}},
    };
}

// While it lives, name lookups never answer (until it goes, so no lookup thread is left behind).
class SilentResolver {
public:
    explicit SilentResolver(bool on)
    {
        if (!on)
            return;
        previous_ = plat::tcp::setNameLookup([gate = gate_](const std::string&) -> std::optional<std::uint32_t> {
            std::unique_lock lock(gate->mutex);
            gate->opened.wait(lock, [&] { return gate->open; });
            return std::nullopt;
        });
        installed_ = true;
    }
    ~SilentResolver()
    {
        if (installed_)
            plat::tcp::setNameLookup(previous_);
        std::lock_guard lock(gate_->mutex);
        gate_->open = true;
        gate_->opened.notify_all();
    }
    SilentResolver(const SilentResolver&) = delete;
    SilentResolver& operator=(const SilentResolver&) = delete;

private:
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
    };
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    plat::tcp::NameLookup previous_;
    bool installed_ = false;
};

class ChamarServidorFaults : public ::testing::Test {
protected:
    TempConfigHome home_;
    ScopedHttpLimits limits_{shortLimits()};
    ScriptedServer server_;
    BoxRecorder boxes_;
};

} // namespace

TEST_F(ChamarServidorFaults, EveryFaultEndsInTheWarningOrTheAnswer)
{
    const std::string refused = "http://127.0.0.1:" + std::to_string(ScriptedServer::unusedPort());
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        switch (row.where) {
        case Where::Server:
            GravarConfig("URLServer", server_.url());
            server_.script(row.script);
            break;
        case Where::Refused:
            GravarConfig("URLServer", refused);
            break;
        case Where::UnknownHost:
            GravarConfig("URLServer", "http://coletor-estoque-no-such-host.invalid:8080");
            break;
        case Where::SilentResolver:
            GravarConfig("URLServer", "http://servidor-mudo:" + std::to_string(server_.port()));
            break;
        }
        boxes_.clear();

        const auto start = std::chrono::steady_clock::now();
        const std::unique_ptr<RespostaJson> r = [&] {
            SilentResolver silent(row.where == Where::SilentResolver);
            return ChamarServidor("TSMColetorEstoque/GetSaldo", {std::string("1")});
        }();
        // Every row ends within the whole call's bound; the margin only absorbs a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, shortLimits().call + 3s);

        switch (row.ends) {
        case Ends::Warning:
            ASSERT_NE(r, nullptr);
            EXPECT_TRUE(r->vazia());
            ASSERT_EQ(boxes_.requests().size(), 1u);
            EXPECT_EQ(boxes_.requests()[0].kind, plat::BoxKind::Warning);
            EXPECT_EQ(boxes_.requests()[0].text, kConnectionWarning);
            break;
        case Ends::Value:
            EXPECT_TRUE(boxes_.empty());
            ASSERT_NE(r, nullptr);
            ASSERT_FALSE(r->vazia());
            EXPECT_EQ(JsonTexto(ProcurarCaminhoEstrito(r.get(), "result")), row.value);
            break;
        case Ends::Nothing:
            EXPECT_TRUE(boxes_.empty());
            EXPECT_EQ(r, nullptr);
            break;
        }
    }
    // Every scripted row reached the server once, and nothing else did.
    std::size_t scripted = 0;
    for (const Row& row : rows())
        scripted += row.where == Where::Server;
    EXPECT_EQ(server_.connections(), scripted);
}

namespace {

// Kilobytes of the process's memory: resident now, or the peak ("VmHWM").
long memoryKb(const char* field)
{
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    const std::size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0 && line[n] == ':')
            kb = std::atol(line + n + 1);
    std::fclose(f);
    return kb;
}

// Starts a new peak from what is resident now.
void resetPeakMemory()
{
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPlainMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPlainMemory = false;
#else
constexpr bool kPlainMemory = true;
#endif
#else
constexpr bool kPlainMemory = true;
#endif

} // namespace

// With the real size bound, answers that never end hold no more than the bound at any time: the
// body is held once, and a stated length past the bound is refused before it is read. (Under
// AddressSanitizer freed memory stays resident for a while, so only the outcome is checked there.)
TEST_F(ChamarServidorFaults, EndlessAnswersStayWithinTwiceTheSizeBound)
{
    ScopedHttpLimits realBounds{http::Limits{}};
    const std::size_t bound = http::Limits{}.body;
    const std::string chunk = hex(1000000) + "\r\n" + std::string(1000000, ' ') + "\r\n";
    const std::vector<std::pair<std::string, Script>> answers = {
        {"endless chunks", {Send(kOk + "Transfer-Encoding: chunked\r\n\r\n"), SendForever(chunk)}},
        {"endless until the close", {Send(kOk + "\r\n"), SendForever(std::string(65536, ' '))}},
        {"huge stated length", {Send(kOk + "Content-Length: 2000000000\r\n\r\n"), SendForever(std::string(65536, ' '))}},
    };
    GravarConfig("URLServer", server_.url());
    for (const auto& [name, script] : answers) {
        SCOPED_TRACE(name);
        boxes_.clear();
        server_.script(script);
        resetPeakMemory();
        const long before = memoryKb("VmRSS");
        const std::unique_ptr<RespostaJson> r = ChamarServidor("TSMColetorEstoque/GetSaldo", {std::string("1")});
        const long peak = memoryKb("VmHWM");
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(r->vazia());
        ASSERT_EQ(boxes_.requests().size(), 1u);
        EXPECT_EQ(boxes_.requests()[0].text, kConnectionWarning);
        if (kPlainMemory && before > 0 && peak > 0) {
            EXPECT_LT(static_cast<std::size_t>(peak - before) * 1024, 2 * bound);
        }
    }
}
