#include "http/http.h"

#include "base/ascii.h"
#include "platform/tcp.h"
#include "http/http_answer.h"
#include "base/http_url.h"

#include <algorithm>

namespace http {

namespace {

constexpr std::uint16_t kDefaultPort = 80;
// The answer is read in pieces of at most this size. The reader gives the same answer for any
// split of the bytes; a long cost-centre list then arrives in a few receives instead of thousands.
constexpr std::size_t kPieceSize = 65536;

} // namespace

Limits& limits()
{
    static Limits current;
    return current;
}

bool get(const std::string& url, std::string& body, Stage* reached, Extras* extras)
{
    if (extras) extras->idsAnnounced = false;
    Stage ignored;
    Stage& stage = reached ? *reached : ignored;
    stage = Stage::NotSent;
    body.clear();
    const auto parts = splitUrl(url);
    if (!parts || !plat::equalsNoCase(parts->scheme, "http"))
        return false;

    const Limits bounds = limits();
    const auto deadline = std::chrono::steady_clock::now() + bounds.call;
    const auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };

    const auto address = plat::tcp::resolveIPv4(parts->host, std::min(bounds.lookup, left()));
    if (!address)
        return false;

    plat::tcp::Connection connection;  // closed on every way out
    connection.setDeadline(deadline);
    if (!connection.open(*address, parts->port != 0 ? parts->port : kDefaultPort, bounds.connect))
        return false;
    std::string request = requestBytes(*parts);
    if (extras && !extras->headers.empty()) request.insert(request.size() - 2, extras->headers);
    if (!connection.sendAll(request, bounds.io))
        return false;
    stage = Stage::Sent;

    AnswerReader reader(bounds.body);
    std::string received;
    char piece[kPieceSize];
    for (;;) {
        const long got = connection.receive(piece, sizeof piece, bounds.io);
        if (got < 0)
            return false;
        if (got > 0)
            received.append(piece, static_cast<std::size_t>(got));
        const AnswerState state = reader.read(received, got == 0);
        if (extras) extras->idsAnnounced = reader.idsAnnounced();
        switch (state) {
        case AnswerState::Complete:
            body = reader.takeBody();
            return true;
        case AnswerState::Failed:
            return false;
        case AnswerState::NeedMore:
            if (got == 0)
                return false;  // the reader decides on a closed connection; never spin on it
            break;
        }
        // The body's bytes already taken out need not stay: a long chunked answer is then not
        // held twice, nor copied again each time the received bytes outgrow their buffer.
        if (const std::size_t done = reader.consumed(); done >= kPieceSize) {
            received.erase(0, done);
            reader.dropped(done);
        }
    }
}

} // namespace http
