// The server's connections, on Boost.Asio: a few event-loop threads (one io_context each) hold
// every connection and read request heads with Boost.Beast's parser. Lookups, balances and
// cost-centre lists run on the thread of their connection (those that arrive together, together:
// see readTogether), or are started there and answered when done (readLater); write-offs go to a lane of their own
// (a few threads, their own database connections), so a write-off waiting for the database's
// write lock never holds up a lookup. A connection that sends nothing, or trickles its request, costs
// a few hundred bytes and no thread, and is closed when its time is up:
//   - the allow list is checked when a client connects; others are closed at once;
//   - the per-address and total limits, the idle connections closed to make room and the
//     timeouts of connection_limits.h (a request that misses its deadline is answered 408);
//   - requests on one connection run one at a time, answered in the order they came.
#pragma once

#include "net/allow_list.h"
#include "net/connection_limits.h"
#include "net/http_request.h"
#include "net/reply.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
} // namespace boost::asio

namespace stock {

class Log;

// The connection policy's defaults (ConnectionPolicy) are the API's; then what is the API's own.
struct ConnectionLimits : ConnectionPolicy {
    // Time for a client to take an answer off the wire.
    std::chrono::milliseconds writeDeadline{10000};
    // Requests answered on one connection before it is closed; 0: no such limit. None by
    // default: idle connections are closed first when the table is full, and a client that
    // opens a new connection every few requests only costs both sides more. (The answers still
    // carry "Keep-Alive: timeout=5, max=5", as they always have; a client may follow it.)
    int maxRequestsPerConnection = 0;
    // Threads with an event loop of their own; each runs the lookups of its connections.
    int ioThreads = 2;
    // How long a write-off may wait for the database's write lock, queueing included, before
    // it is answered 503 with nothing recorded.
    std::chrono::milliseconds writeLockWait{2000};
    // Threads of the write-off lane: write-offs arriving together are written in one commit.
    int writeThreads = 8;
    // Write-offs waiting in their lane beyond this are answered 503 at once.
    int writeQueue = 256;
};

class HttpServer {
public:
    using Handler = std::function<Reply(std::string_view method, std::string_view target, const RequestHead& head)>;
    // True for a request that writes (it runs in the write-off lane): read from the head as the
    // handler reads it (its decoded path), never from another spelling of the target.
    using Writes = std::function<bool(const RequestHead& head)>;
    // Runs the given reads together, e.g. in one read transaction of the database: they see its
    // state as it was after they all arrived.
    using ReadTogether = std::function<void(const std::function<void()>& reads)>;

    // Starts a read that answers later: done(reply) is called once, on the thread of loop (the
    // event loop of the request's connection), which serves its other connections meanwhile.
    using Later = std::function<void(Reply)>;
    using ReadLater = std::function<void(const RequestHead& head, boost::asio::io_context& loop, Later done)>;

    // Allows no one until allow() is called.
    HttpServer(Handler handler, ConnectionLimits limits, Log& log);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens; returns the port (the one picked when port is 0). Throws
    // std::runtime_error when it cannot.
    int listen(const std::string& host, int port);
    // True when the address listened on is a loopback address.
    bool listensOnLoopback() const;
    // The clients that may connect; before run().
    void allow(AllowList allowList);
    // Which requests go to the write lane, and the answer to one that cannot wait its turn there;
    // before run(). Without it every request runs on its connection's thread.
    void writeLane(Writes writes, Reply busy);
    // How the reads that arrived together on one event loop are run; before run(). Without it
    // each runs alone.
    void readTogether(ReadTogether together);
    // Reads (the requests that do not go to the write lane) started on their connection's loop
    // and answered when done, instead of run by the handler there (see readTogether); before
    // run(). The connection waits for the answer as for the handler's: its requests one at a
    // time, in order.
    void readLater(ReadLater reads);
    // The fields of a request head the handler reads (each at most once; RequestHead::fields),
    // and whole header lines added to every answer; before run().
    void headFields(HeadFields kept, std::string answerFields);

    // Serves until stop(): then refuses new connections, finishes the requests in progress
    // and returns.
    void run();
    // From any thread.
    void stop();

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace stock
