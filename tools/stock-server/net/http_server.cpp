#include "net/http_server.h"

#include "net/connection_limits.h"
#include "net/http_request.h"
#include "base/json_text.h"
#include "log/log.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

namespace stock {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using Executor = net::io_context::executor_type;
// Bound to their event loop's executor type: no type-erased executor on the hot path.
using Socket = tcp::socket::rebind_executor<Executor>::other;
using Timer = net::basic_waitable_timer<Clock, net::wait_traits<Clock>, Executor>;

namespace {

// After the last answer on a connection, how long unread input is drained before closing, so
// the client reads the answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
// On stop, how long requests in progress may take to finish.
constexpr auto kStopGrace = std::chrono::seconds(15);
// File descriptors kept for the database, the log, the listening socket and the connections
// being closed to make room.
constexpr int kReservedFiles = 128;
// Bytes of one request the connection reads ahead (pipelined requests wait there).
constexpr std::size_t kReadAhead = 64 * 1024;
// A buffer grown by a long head is given back when the connection goes idle.
constexpr std::size_t kIdleBuffer = 1024;

std::string errorBody(std::string_view message)
{
    return "{\"error\":" + jsontext::quoted(message) + "}";
}

// The soft limit on open files raised to the hard one; returns the limit in force.
int raiseOpenFileLimit()
{
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return 1024;
    if (lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
        getrlimit(RLIMIT_NOFILE, &lim);
    }
    return lim.rlim_cur > 1 << 20 ? 1 << 20 : static_cast<int>(lim.rlim_cur);
}

} // namespace

class ClientConnection;

// Requests that write (the API's write-offs), on threads of their own: one waiting for the
// database's write lock holds up nothing but the writes behind it. Several threads, so that write-offs arriving together
// go to the store together (it writes them in one commit).
class WriteLane {
public:
    struct Job {
        std::string method;
        std::string target;
        RequestHead head;
        Clock::time_point arrived;
        std::function<void(Reply)> done;
    };

    WriteLane(HttpServer::Handler& handler, const ConnectionLimits& limits)
        : handler_(handler), wait_(limits.writeLockWait), queueLimit_(limits.writeQueue),
          threadCount_(std::max(1, limits.writeThreads))
    {
    }

    ~WriteLane() { close(); }

    // busy: the answer to a write that cannot wait its turn (the lane full, or its time up).
    void start(Reply busy)
    {
        busy_ = std::move(busy);
        for (int i = 0; i < threadCount_; ++i)
            threads_.emplace_back([this] { loop(); });
    }

    void push(Job job)
    {
        {
            std::lock_guard lock(mutex_);
            if (!closed_ && static_cast<int>(jobs_.size()) < queueLimit_) {
                jobs_.push_back(std::move(job));
                ready_.notify_one();
                return;
            }
        }
        job.done(busy_);
    }

    // Finishes the write-off in progress; those still queued are dropped.
    void close()
    {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            jobs_.clear();
        }
        ready_.notify_all();
        for (auto& t : threads_)
            t.join();
        threads_.clear();
    }

private:
    void loop()
    {
        for (;;) {
            Job job;
            bool giveUp = false;
            Reply busy = busy_;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
                if (jobs_.empty())
                    return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
                // Waited its time already, or queued before the database was last found
                // locked: it does not wait for the lock a second time.
                giveUp = Clock::now() - job.arrived >= wait_ || (lastBusy_ && job.arrived < *lastBusy_);
                // Those queued before a 503 get its text (a database out of reach is not busy).
                if (lastBusy_ && job.arrived < *lastBusy_)
                    busy = lastBusyReply_;
            }
            Reply reply;
            if (giveUp) {
                reply = std::move(busy);
            } else {
                try {
                    reply = handler_(job.method, job.target, job.head);
                } catch (const std::exception& e) {
                    reply = {500, errorBody("Erro interno do servidor"), e.what()};
                }
                if (reply.status == 503 && reply.retryAfterSeconds > 0 && !reply.thisRequestOnly) {
                    std::lock_guard lock(mutex_);
                    lastBusy_ = Clock::now();
                    lastBusyReply_ = reply;
                    lastBusyReply_.logNote.clear();
                }
            }
            job.done(std::move(reply));
        }
    }

    HttpServer::Handler& handler_;
    Reply busy_;
    std::chrono::milliseconds wait_;
    int queueLimit_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> jobs_;
    bool closed_ = false;
    // The moment the database was last found locked by another program.
    std::optional<Clock::time_point> lastBusy_;
    Reply lastBusyReply_;
    int threadCount_;
    std::vector<std::thread> threads_;
};

// The reads that came in on one event loop while it was busy with others: run together once the
// loop has taken in what arrived (see HttpServer::Impl::runReads).
struct ReadBatch {
    std::vector<std::shared_ptr<ClientConnection>> waiting;
    bool scheduled = false;
};

class HttpServer::Impl {
public:
    Impl(Handler handler, ConnectionLimits limits, Log& log)
        : handler_(std::move(handler)), limits_(limits), log_(log), lane_(handler_, limits_)
    {
        limits_.ioThreads = std::max(1, limits_.ioThreads);
        for (int i = 0; i < limits_.ioThreads; ++i) {
            contexts_.push_back(std::make_unique<net::io_context>(1));
            guards_.emplace_back(contexts_.back()->get_executor());
            batches_.push_back(std::make_unique<ReadBatch>());
        }
        acceptor_.emplace(acceptContext_);
        graceTimer_.emplace(acceptContext_);
        spare_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }

    ~Impl()
    {
        lane_.close();
        acceptor_.reset();
        graceTimer_.reset();
        guards_.clear();
        contexts_.clear();
        if (spare_ >= 0)
            ::close(spare_);
    }

    int listen(const std::string& host, int port);
    void run();
    void stop()
    {
        net::post(acceptContext_, [this] { beginStop(); });
    }

    // Called by a connection: the request goes to the lane or runs here.
    bool writes(const RequestHead& head) const
    {
        return writes_ && writes_(head);
    }

    // The read batch of the event loop that runs on executor.
    ReadBatch& batchOf(const Executor& executor)
    {
        for (std::size_t i = 0; i < contexts_.size(); ++i)
            if (&executor.context() == contexts_[i].get())
                return *batches_[i];
        return *batches_.front();
    }

    // Called by a connection with its request's head read; on its loop.
    void queueRead(ReadBatch& batch, std::shared_ptr<ClientConnection> connection, const Executor& loop);
    void runReads(ReadBatch& batch);

    Handler handler_;
    ConnectionLimits limits_;
    Log& log_;
    Writes writes_;
    ReadTogether readTogether_;
    ReadLater readLater_;
    Reply writeBusy_{503, errorBody("Servidor ocupado"), {}, 1};
    HeadFields keptFields_;
    std::string answerFields_;
    AllowList allow_;
    bool loopback_ = false;
    std::atomic<bool> stopping_{false};
    ConnectionTable table_;
    WriteLane lane_;

private:
    void accept();
    void onAccept(const boost::system::error_code& ec, Socket socket);
    void refuse(Socket& socket, const PeerAddress& peer, std::string_view reason, bool answer);
    void beginStop();
    void connectionGone();

    // Accepting, on a thread of its own: a long lookup never holds up the admission of others.
    net::io_context acceptContext_{1};
    std::vector<std::unique_ptr<net::io_context>> contexts_;
    std::vector<net::executor_work_guard<Executor>> guards_;
    std::vector<std::unique_ptr<ReadBatch>> batches_;
    std::optional<tcp::acceptor> acceptor_;
    std::optional<net::steady_timer> graceTimer_;
    std::size_t nextContext_ = 0;
    int spare_ = -1;

    friend class ClientConnection;
};

// One client connection. Lives on one event loop: every handler of it runs on that thread, so
// it needs no lock of its own. Kept alive by the operation it waits for.
class ClientConnection : public std::enable_shared_from_this<ClientConnection>, public Evictable {
public:
    ClientConnection(HttpServer::Impl& server, Socket socket, const PeerAddress& peer, std::string key)
        : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()),
          buffer_(kReadAhead), slot_(socket_.get_executor()), batch_(server.batchOf(socket_.get_executor())),
          peerText_(peer.text())
    {
        // admit() counted it already.
        slot_.key = std::move(key);
    }

    ~ClientConnection() { server_.table_.leave(slot_); }

    // On the accepting thread: the new connection may be closed to make room from now on, as
    // idle unless its request is already there.
    void admitted(int fd)
    {
        slot_.connection = weak_from_this();
        slot_.accepted(fd);
        server_.table_.enter(slot_);
    }

    // Idle since it was admitted (in the order connections came), or reading since then.
    void start()
    {
        boost::system::error_code ec;
        socket_.non_blocking(true, ec);
        nonBlocking_ = !ec;
        waitForRequest(false);
    }

    // Closed to make room or on stop; on this connection's thread. A request in progress is
    // answered first.
    void evict() override
    {
        if (state_ == State::Idle || state_ == State::Reading || state_ == State::Closing)
            close();
    }

private:
    enum class State { Idle, Reading, Busy, Writing, Closing, Closed };

    bool doomed() const { return slot_.isDoomed(); }

    void waitForRequest(bool note = true)
    {
        if (doomed()) {
            close();
            return;
        }
        if (buffer_.size() > 0) {
            startRequest();
            return;
        }
        state_ = State::Idle;
        if (note)
            slot_.note(ConnectionTable::Place::Idle);
        if (buffer_.capacity() > kIdleBuffer)
            buffer_.shrink_to_fit();
        arm(server_.limits_.idleTimeout);
        readMore();
    }

    void startRequest()
    {
        state_ = State::Reading;
        slot_.note(ConnectionTable::Place::Reading);
        timedOut_ = false;
        arm(server_.limits_.requestDeadline);
        parser_.emplace();
        prepareParser(*parser_);
        parse();
    }

    void readMore()
    {
        // An idle connection holds a small buffer: a collector's request fits, a longer head
        // grows it.
        const std::size_t room = std::min<std::size_t>(kReadAhead - buffer_.size(), state_ == State::Idle ? 512 : 4096);
        socket_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
            self->onRead(ec, n);
        });
    }

    void onRead(const boost::system::error_code& ec, std::size_t n)
    {
        if (state_ != State::Idle && state_ != State::Reading)
            return;
        if (timedOut_) {
            server_.log_.request(peerText_, "-", "(requisição incompleta)", 408);
            answerNow(408, "Tempo esgotado esperando a requisição");
            return;
        }
        if (ec || n == 0) {
            close(); // the client went away
            return;
        }
        buffer_.commit(n);
        if (state_ == State::Idle) {
            if (doomed()) {
                close();
                return;
            }
            startRequest();
            return;
        }
        parse();
    }

    // Beast's parser reads the head once it is all in the buffer.
    void parse()
    {
        boost::beast::error_code ec;
        const std::size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == http::error::need_more) {
            if (buffer_.size() < kMaxRequestHead) {
                readMore();
                return;
            }
            ec = http::error::header_limit;
        }
        onHead(ec);
    }

    void onHead(const boost::beast::error_code& ec)
    {
        HeadParse parse = judgeHead(*parser_, ec, server_.keptFields_);
        parser_.reset();
        if (parse.status == HeadStatus::TooLarge) {
            server_.log_.request(peerText_, "-", "(" + parse.why + ")", 431);
            answerNow(431, "Requisição grande demais");
            return;
        }
        if (parse.status == HeadStatus::NotImplemented) {
            server_.log_.request(peerText_, "-", "(" + parse.why + ")", 501);
            answerNow(501, "Codificação de transferência não suportada");
            return;
        }
        if (parse.status != HeadStatus::Complete) {
            server_.log_.request(peerText_, "-", "(" + parse.why + ")", 400);
            answerNow(400, "Requisição inválida");
            return;
        }
        method_ = parse.head.method;
        target_ = parse.head.target;
        head_ = std::move(parse.head);
        headOnly_ = method_ == "HEAD";
        const int max = server_.limits_.maxRequestsPerConnection;
        keepAlive_ = head_.keepAlive && !head_.hasBody && !server_.stopping_
                     && (max <= 0 || ++served_ < max);
        state_ = State::Busy;
        slot_.note(ConnectionTable::Place::None);
        disarm();
        if (server_.writes(head_)) {
            // The tracked executor keeps this event loop running until the answer is back.
            auto loop = net::require(socket_.get_executor(), net::execution::outstanding_work.tracked);
            server_.lane_.push({method_, target_, head_, Clock::now(), [self = shared_from_this(), loop](Reply r) {
                                    net::post(loop, [self, r = std::move(r)]() mutable { self->answer(std::move(r)); });
                                }});
            return;
        }
        if (server_.readLater_) {
            startRead();
            return;
        }
        server_.queueRead(batch_, shared_from_this(), socket_.get_executor());
    }

    // The read started here and answered on this loop when done.
    void startRead()
    {
        try {
            server_.readLater_(head_, socket_.get_executor().context(),
                               [self = shared_from_this()](Reply reply) { self->answer(std::move(reply)); });
        } catch (const std::exception& e) {
            answer({500, errorBody("Erro interno do servidor"), e.what()});
        }
    }

public:
    // The read whose head was read, run by its loop's batch.
    Reply serve()
    {
        try {
            return server_.handler_(method_, target_, head_);
        } catch (const std::exception& e) {
            return {500, errorBody("Erro interno do servidor"), e.what()};
        }
    }

    void answer(Reply reply)
    {
        if (state_ != State::Busy)
            return;
        server_.log_.request(peerText_, method_, target_, reply.status);
        if (!reply.logNote.empty())
            server_.log_.error(peerText_, reply.logNote);
        if (server_.stopping_)
            keepAlive_ = false;
        send(answerBytes(reply.status, reply.body, keepAlive_, headOnly_, reply.retryAfterSeconds, server_.answerFields_));
    }

private:
    void answerNow(int status, std::string_view message)
    {
        keepAlive_ = false;
        slot_.note(ConnectionTable::Place::None);
        send(answerBytes(status, errorBody(message), false, false, 0, server_.answerFields_));
    }

    void send(std::string bytes)
    {
        state_ = State::Writing;
        out_ = std::move(bytes);
        // An answer fits the socket's buffer nearly always: written at once, the connection goes
        // on without a round through the event loop. With requests already waiting in the buffer
        // it goes through the loop all the same, so that a long pipeline does not nest calls.
        boost::system::error_code failed;
        std::size_t written = 0;
        if (nonBlocking_)
            written = socket_.write_some(net::buffer(out_), failed);
        if (nonBlocking_ && !failed && written == out_.size()) {
            if (buffer_.size() == 0)
                onWritten(failed);
            else
                net::post(socket_.get_executor(), [self = shared_from_this()] { self->onWritten({}); });
            return;
        }
        if (failed && failed != net::error::would_block && failed != net::error::try_again) {
            onWritten(failed);
            return;
        }
        arm(server_.limits_.writeDeadline);
        net::async_write(socket_, net::buffer(out_.data() + written, out_.size() - written),
                         [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                             self->onWritten(ec);
                         });
    }

    void onWritten(const boost::system::error_code& ec)
    {
        if (state_ != State::Writing)
            return;
        out_.clear();
        if (ec) {
            close();
            return;
        }
        if (keepAlive_) {
            waitForRequest();
            return;
        }
        slot_.note(ConnectionTable::Place::None);
        boost::system::error_code ignored;
        socket_.shutdown(Socket::shutdown_send, ignored);
        if (server_.stopping_) {
            close();
            return;
        }
        // The last answer is out: drain what the client still sends (pipelined requests not
        // answered) so the answer is not lost to a reset. Idle for the table: closed first.
        state_ = State::Closing;
        buffer_.clear();
        buffer_.shrink_to_fit();
        if (doomed()) {
            close();
            return;
        }
        slot_.note(ConnectionTable::Place::Idle);
        arm(kLingerTime);
        drain();
    }

    void drain()
    {
        static thread_local char sink[4096];
        socket_.async_read_some(net::buffer(sink), [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
            if (self->state_ != State::Closing)
                return;
            if (ec)
                self->close();
            else
                self->drain();
        });
    }

    // One deadline at a time: the phase in progress (idle, reading, writing, closing) ends at
    // deadline_. The timer is moved only when the new deadline comes before the moment it is
    // set for; otherwise it rings early and is set again for the rest. Every request moves the
    // deadline, so this spares the timer queue and a cancelled wait per move.
    void arm(std::chrono::milliseconds after)
    {
        deadline_ = Clock::now() + after;
        if (!timerSet_ || timerAt_ > deadline_)
            setTimer(deadline_);
    }

    void disarm() { deadline_ = Clock::time_point::max(); }

    void setTimer(Clock::time_point at)
    {
        timerSet_ = true;
        timerAt_ = at;
        timer_.expires_at(at);
        timer_.async_wait([self = shared_from_this(), generation = ++generation_](const boost::system::error_code& ec) {
            if (generation != self->generation_)
                return; // replaced by a sooner one
            self->timerSet_ = false;
            if (!ec)
                self->onTimer();
        });
    }

    void onTimer()
    {
        if (state_ == State::Closed || deadline_ == Clock::time_point::max())
            return;
        if (Clock::now() < deadline_) {
            setTimer(deadline_);
            return;
        }
        disarm();
        onTimeout();
    }

    void onTimeout()
    {
        switch (state_) {
        case State::Reading: {
            // The read ends with operation_aborted and answers 408.
            timedOut_ = true;
            boost::system::error_code ignored;
            socket_.cancel(ignored);
            break;
        }
        case State::Idle:
        case State::Writing:
        case State::Closing:
            close();
            break;
        case State::Busy:
        case State::Closed:
            break;
        }
    }

    void close()
    {
        if (state_ == State::Closed)
            return;
        state_ = State::Closed;
        disarm();
        boost::system::error_code ignored;
        socket_.close(ignored);
        timer_.cancel();
        server_.table_.leave(slot_);
        server_.connectionGone();
    }

    HttpServer::Impl& server_;
    Socket socket_;
    Timer timer_;
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point timerAt_;
    bool timerSet_ = false;
    // Answers are written straight away when the socket takes them (see send()).
    bool nonBlocking_ = false;
    boost::beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    ConnectionTable::Slot slot_;
    ReadBatch& batch_;
    std::string peerText_;
    State state_ = State::Idle;
    std::uint64_t generation_ = 0;
    bool timedOut_ = false;
    bool keepAlive_ = true;
    RequestHead head_;
    bool headOnly_ = false;
    int served_ = 0;
    std::string method_;
    std::string target_;
    std::string out_;
};

void HttpServer::Impl::queueRead(ReadBatch& batch, std::shared_ptr<ClientConnection> connection, const Executor& loop)
{
    batch.waiting.push_back(std::move(connection));
    if (!batch.scheduled) {
        batch.scheduled = true;
        net::post(loop, [this, &batch] { runReads(batch); });
    }
}

// Runs after the handlers of what the loop took in with the read: every request that arrived
// meanwhile is in the batch. Together they cost the database one read transaction instead of
// one each (a lock and an unlock of the write-ahead log's index, two system calls); each sees
// the database as it was after it arrived, as it would alone.
void HttpServer::Impl::runReads(ReadBatch& batch)
{
    std::vector<std::shared_ptr<ClientConnection>> reads;
    reads.swap(batch.waiting);
    batch.scheduled = false;
    std::vector<Reply> replies(reads.size());
    std::size_t done = 0;
    const auto serveAll = [&] {
        for (; done < reads.size(); ++done)
            replies[done] = reads[done]->serve();
    };
    if (reads.size() > 1 && readTogether_) {
        try {
            readTogether_(serveAll);
        } catch (const std::exception&) {
            // Those not served yet are served alone.
        }
    }
    serveAll();
    for (std::size_t i = 0; i < reads.size(); ++i)
        reads[i]->answer(std::move(replies[i]));
}

int HttpServer::Impl::listen(const std::string& host, int port)
{
    boost::system::error_code ec;
    const auto address = net::ip::make_address(host, ec);
    std::vector<tcp::endpoint> endpoints;
    if (!ec) {
        endpoints.emplace_back(address, static_cast<unsigned short>(port));
    } else {
        tcp::resolver resolver(acceptContext_);
        const auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
        if (ec)
            throw std::runtime_error("cannot listen on " + host + ": " + ec.message());
        for (const auto& e : found)
            endpoints.push_back(e.endpoint());
    }
    std::string why = "no address";
    for (const auto& endpoint : endpoints) {
        tcp::acceptor& a = *acceptor_;
        a.open(endpoint.protocol(), ec);
        if (ec) {
            why = ec.message();
            continue;
        }
        // SO_REUSEADDR for quick restarts, but not SO_REUSEPORT: a second server on a taken port
        // fails instead of sharing the collectors' requests.
        a.set_option(tcp::acceptor::reuse_address(true), ec);
        a.bind(endpoint, ec);
        if (!ec)
            a.listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            why = ec.message();
            a.close();
            continue;
        }
        loopback_ = endpoint.address().is_loopback();
        break;
    }
    if (!acceptor_->is_open())
        throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " + why);
    ::fcntl(acceptor_->native_handle(), F_SETFD, FD_CLOEXEC);

    const int total = std::max(1, std::min(limits_.total, raiseOpenFileLimit() - kReservedFiles));
    table_.configure(total, limits_.perAddress);
    return acceptor_->local_endpoint().port();
}

void HttpServer::Impl::run()
{
    lane_.start(writeBusy_);
    accept();
    std::vector<std::thread> threads;
    for (auto& c : contexts_)
        threads.emplace_back([&c] { c->run(); });
    acceptContext_.run();
    for (auto& t : threads)
        t.join();
    lane_.close();
}

void HttpServer::Impl::accept()
{
    // New connections go to the event loops in turn.
    net::io_context& target = *contexts_[nextContext_++ % contexts_.size()];
    acceptor_->async_accept(target.get_executor(), [this](const boost::system::error_code& ec, Socket socket) {
        onAccept(ec, std::move(socket));
    });
}

void HttpServer::Impl::onAccept(const boost::system::error_code& ec, Socket socket)
{
    if (stopping_ || !acceptor_->is_open())
        return;
    if (ec) {
        if ((ec == net::error::no_descriptors || ec.value() == ENFILE) && spare_ >= 0) {
            // Out of descriptors: take the waiting connection off the queue with the spare one
            // and close it, instead of being woken for it again and again.
            ::close(spare_);
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            const int dropped = ::accept(acceptor_->native_handle(), reinterpret_cast<sockaddr*>(&from), &len);
            if (dropped >= 0)
                ::close(dropped);
            spare_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
            const std::string who = dropped >= 0 ? PeerAddress::from(reinterpret_cast<sockaddr*>(&from)).text() : "";
            log_.error(who, "sem descritores de arquivo livres: conexão fechada");
        }
        accept();
        return;
    }
    boost::system::error_code peerError;
    const tcp::endpoint endpoint = socket.remote_endpoint(peerError);
    if (peerError) {
        accept();
        return;
    }
    const PeerAddress peer = PeerAddress::from(endpoint.data());
    if (!allow_.permits(peer)) {
        refuse(socket, peer, "endereço fora da lista de permitidos (--allow)", false);
        accept();
        return;
    }
    std::string key = peer.key();
    ConnectionTable::Admission admission = table_.admit(key);
    if (admission.refusal) {
        refuse(socket, peer, admission.refusal, true);
        accept();
        return;
    }
    ConnectionTable::evict(admission.close);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const Executor executor = socket.get_executor();
    try {
        const int fd = socket.native_handle();
        auto connection = std::make_shared<ClientConnection>(*this, std::move(socket), peer, std::move(key));
        connection->admitted(fd);
        net::post(executor, [connection] { connection->start(); });
    } catch (const std::exception&) {
        table_.release(peer.key());
    }
    accept();
}

void HttpServer::Impl::refuse(Socket& socket, const PeerAddress& peer, std::string_view reason, bool answer)
{
    log_.refusal(peer.key(), peer.text(), reason);
    if (answer) {
        const std::string bytes = answerBytes(503, errorBody("Servidor ocupado: " + std::string(reason)), false, false, 0, answerFields_);
        [[maybe_unused]] const auto n
            = ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    boost::system::error_code ignored;
    socket.close(ignored);
}

void HttpServer::Impl::beginStop()
{
    if (stopping_)
        return;
    stopping_ = true;
    boost::system::error_code ignored;
    acceptor_->close(ignored);
    ConnectionTable::evict(table_.stop());
    // The event loops end when their last connection is gone; requests in progress finish,
    // up to the grace time.
    guards_.clear();
    if (table_.count() > 0) {
        graceTimer_->expires_after(kStopGrace);
        graceTimer_->async_wait([this](const boost::system::error_code& ec) {
            if (ec)
                return;
            for (auto& c : contexts_)
                c->stop();
            acceptContext_.stop();
        });
    }
}

void HttpServer::Impl::connectionGone()
{
    if (stopping_ && table_.count() == 0)
        net::post(acceptContext_, [this] { graceTimer_->cancel(); });
}

HttpServer::HttpServer(Handler handler, ConnectionLimits limits, Log& log)
    : impl_(std::make_unique<Impl>(std::move(handler), limits, log))
{
}

HttpServer::~HttpServer() = default;

int HttpServer::listen(const std::string& host, int port)
{
    return impl_->listen(host, port);
}

bool HttpServer::listensOnLoopback() const
{
    return impl_->loopback_;
}

void HttpServer::allow(AllowList allowList)
{
    impl_->allow_ = std::move(allowList);
}

void HttpServer::writeLane(Writes writes, Reply busy)
{
    impl_->writes_ = std::move(writes);
    impl_->writeBusy_ = std::move(busy);
}

void HttpServer::readTogether(ReadTogether together)
{
    impl_->readTogether_ = std::move(together);
}

void HttpServer::readLater(ReadLater reads)
{
    impl_->readLater_ = std::move(reads);
}

void HttpServer::headFields(HeadFields kept, std::string answerFields)
{
    impl_->keptFields_ = std::move(kept);
    impl_->answerFields_ = std::move(answerFields);
}

void HttpServer::run()
{
    impl_->run();
}

void HttpServer::stop()
{
    impl_->stop();
}

} // namespace stock
