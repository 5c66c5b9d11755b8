/*
 * Runs an epoll loop on one thread, which owns the connections and their counts, and a pool of
 * workers that call the handler. A connection goes from Reading to Busy when its head is queued as
 * a Job, to Writing when the result returns through done_ and the eventfd, then back to Reading or
 * on to Closing. Jobs and results carry connection ids, not pointers, so a result for a closed
 * connection is dropped. The two queues are shared under their own mutexes. listen() and allow()
 * come before run().
 */
#include "http_server.h"

#include "http_request.h"
#include "json_text.h"
#include "log.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

namespace stock {

namespace {

using Clock = std::chrono::steady_clock;

// Tags 0 and 1 mark the listening socket and the eventfd; connection ids start at 2 (nextId_), so
// the three never collide.
constexpr std::uint64_t kListenTag = 0;
constexpr std::uint64_t kWakeTag = 1;
// Also the longest epoll_wait, so a deadline is noticed about 100 ms late at worst while the loop
// is not held up.
constexpr auto kSweepEvery = std::chrono::milliseconds(100);
// After the last answer on a connection, how long unread input is drained before closing, so
// the client reads the answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
// On stop, how long requests in progress may take to finish.
constexpr auto kStopGrace = std::chrono::seconds(15);
// Connections still queued after a batch are reported again on the next turn, since epoll is
// level-triggered here.
constexpr int kAcceptBatch = 64;
// File descriptors kept for the database, the log and the listening socket.
constexpr int kReservedFiles = 64;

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
    // The limit is read again after the attempt, so a failed raise returns the old value rather
    // than the one hoped for.
    if (lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
        getrlimit(RLIMIT_NOFILE, &lim);
    }
    // Capped at 1048576, which also keeps an unlimited value from overflowing int.
    return lim.rlim_cur > 1 << 20 ? 1 << 20 : static_cast<int>(lim.rlim_cur);
}

// Holds its own copy of the head: the worker never touches the Connection, which the loop may
// erase meanwhile.
struct Job {
    std::uint64_t connection;
    RequestHead head;
};

struct Done {
    std::uint64_t connection;
    Reply reply;
};

} // namespace

class HttpServer::Impl {
public:
    Impl(Handler handler, ConnectionLimits limits, Log& log)
        : handler_(std::move(handler)), limits_(limits), log_(log)
    {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        // May fail without stopping the server; acceptAll checks it before use.
        spare_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (epoll_ < 0 || wake_ < 0)
            throw std::runtime_error(std::string("epoll: ") + std::strerror(errno));
        watch(wake_, EPOLLIN, kWakeTag, EPOLL_CTL_ADD);
    }

    // Closes the connections left when the stop grace ran out. Workers write to wake_, so they
    // must have ended; run() joins them before it returns.
    ~Impl()
    {
        for (auto& [id, c] : connections_)
            ::close(c.fd);
        if (listen_ >= 0)
            ::close(listen_);
        ::close(wake_);
        ::close(epoll_);
        if (spare_ >= 0)
            ::close(spare_);
    }

    int listen(const std::string& host, int port);
    void run();
    // The flag is set before the wake, so the loop finds it on the turn the wake causes.
    void stop()
    {
        stopRequested_ = true;
        wake();
    }

    bool loopback_ = false;
    // Read by the loop without a lock, hence set before run().
    AllowList allow_;

private:
    enum class State {
        Reading, // waiting for (the rest of) a request
        Busy,    // a worker runs the request
        Writing, // the answer is going out
        Closing, // answered for the last time; input is drained until the client closes
    };

    struct Connection {
        int fd = -1;
        PeerAddress peer;
        State state = State::Reading;
        std::string in;
        std::string out;
        // Bytes of out already taken by the kernel; flush resumes from here.
        std::size_t sent = 0;
        // Bytes of a request have arrived. Chooses between the request and idle deadlines, and
        // between a 408 and a silent close in sweep.
        bool requestStarted = false;
        bool keepAlive = true;
        bool headOnly = false;
        // False once the socket has been taken out of epoll while Busy; send then closes instead
        // of writing.
        bool watched = true;
        int served = 0;
        // Kept for the log line in collectDone, as the head itself goes to the worker.
        std::string method;
        std::string target;
        // What it limits depends on the state; sweep ignores it while Busy.
        Clock::time_point deadline;
    };

    // With events 0 the socket stays registered and still reports EPOLLERR and EPOLLHUP.
    void watch(int fd, std::uint32_t events, std::uint64_t tag, int op)
    {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = tag;
        epoll_ctl(epoll_, op, fd, &ev);
    }

    // Several wakes may merge into one readable event, which is enough because collectDone takes
    // the whole list.
    void wake()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
    }

    void acceptAll();
    void admit(int fd, const PeerAddress& peer);
    void refuse(int fd, const PeerAddress& peer, std::string_view reason, bool answer);
    void onEvent(std::uint64_t id, std::uint32_t events);
    void readFrom(std::uint64_t id, Connection& c);
    void nextRequest(std::uint64_t id, Connection& c);
    void answerNow(std::uint64_t id, Connection& c, int status, std::string_view message);
    void send(std::uint64_t id, Connection& c, std::string bytes);
    void flush(std::uint64_t id, Connection& c);
    void finishWrite(std::uint64_t id, Connection& c);
    void close(std::uint64_t id);
    void collectDone();
    void sweep();
    void beginStop();
    void workerLoop();

    // Called by several workers at once, so it must be thread-safe.
    Handler handler_;
    ConnectionLimits limits_;
    Log& log_;

    int epoll_ = -1;
    int wake_ = -1;
    int listen_ = -1;
    int spare_ = -1;
    std::atomic<bool> stopRequested_{false};
    // The loop's own flag, set in beginStop; stopRequested_ is the one other threads write.
    bool stopping_ = false;
    Clock::time_point stopDeadline_;

    // Ids are not reused, unlike descriptors, so a late event or result cannot reach a newer
    // connection.
    std::uint64_t nextId_ = 2;
    std::unordered_map<std::uint64_t, Connection> connections_;
    // Open connections per address key: raised in admit, lowered in close.
    std::unordered_map<std::string, int> perAddress_;

    // Guards jobs_ and jobsClosed_; doneMutex_ guards done_.
    std::mutex jobsMutex_;
    std::condition_variable jobsReady_;
    std::deque<Job> jobs_;
    bool jobsClosed_ = false;
    std::mutex doneMutex_;
    std::vector<Done> done_;
};

int HttpServer::Impl::listen(const std::string& host, int port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
        throw std::runtime_error("cannot listen on " + host + ": " + gai_strerror(rc));
    std::string why = "no address";
    // The first address that binds is the one used; the error of the last failed bind or listen is
    // kept for the exception.
    for (const addrinfo* a = found; a && listen_ < 0; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        // SO_REUSEADDR for quick restarts, but not SO_REUSEPORT: a second server on a taken port
        // fails instead of sharing the collectors' requests.
        const int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            why = std::strerror(errno);
            ::close(fd);
            continue;
        }
        listen_ = fd;
        loopback_ = PeerAddress::from(a->ai_addr).isLoopback();
    }
    freeaddrinfo(found);
    if (listen_ < 0)
        throw std::runtime_error("cannot listen on " + host + ":" + service + ": " + why);

    // Asks the kernel for the port, since port 0 lets it choose one.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&bound), &len);
    const int actual = bound.ss_family == AF_INET6
                           ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                           : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

    // With 4096 wanted and 1024 files allowed, the total becomes 1024 - 64 = 960; it never falls
    // below 1.
    limits_.total = std::max(1, std::min(limits_.total, raiseOpenFileLimit() - kReservedFiles));
    watch(listen_, EPOLLIN, kListenTag, EPOLL_CTL_ADD);
    return actual;
}

void HttpServer::Impl::run()
{
    std::vector<std::thread> workers;
    for (int i = 0; i < limits_.workers; ++i)
        workers.emplace_back([this] { workerLoop(); });

    epoll_event events[256];
    auto lastSweep = Clock::now();
    for (;;) {
        // An interrupted wait returns -1: the event loop below is skipped, and the stop and sweep
        // checks still run.
        const int n = epoll_wait(epoll_, events, 256, static_cast<int>(kSweepEvery.count()));
        for (int i = 0; i < n; ++i) {
            const std::uint64_t tag = events[i].data.u64;
            if (tag == kListenTag) {
                acceptAll();
            } else if (tag == kWakeTag) {
                // The counter is cleared before the results are taken. The other way round, a
                // result added in between would lose its wake and wait for another one.
                std::uint64_t count = 0;
                [[maybe_unused]] const auto r = ::read(wake_, &count, sizeof count);
                collectDone();
            } else {
                onEvent(tag, events[i].events);
            }
        }
        if (stopRequested_ && !stopping_)
            beginStop();
        // Checked by the clock, because under steady traffic epoll_wait may never time out.
        if (Clock::now() - lastSweep >= kSweepEvery) {
            lastSweep = Clock::now();
            sweep();
        }
        if (stopping_ && (connections_.empty() || Clock::now() > stopDeadline_))
            break;
    }

    {
        // Set under the mutex, so a worker between its check and its wait cannot miss the
        // notification.
        std::lock_guard lock(jobsMutex_);
        jobsClosed_ = true;
    }
    jobsReady_.notify_all();
    // Waits for jobs still queued or running, even past the stop grace: a worker leaves only when
    // the queue is empty.
    for (auto& w : workers)
        w.join();
}

void HttpServer::Impl::acceptAll()
{
    // A burst of new connections is taken in batches, so that the requests of the connections
    // already open are served in between.
    for (int batch = 0; batch < kAcceptBatch; ++batch) {
        sockaddr_storage address{};
        socklen_t len = sizeof address;
        const int fd = accept4(listen_, reinterpret_cast<sockaddr*>(&address), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if ((errno == EMFILE || errno == ENFILE) && spare_ >= 0) {
                // Out of descriptors: take the waiting connection off the queue with the spare
                // one and close it, instead of being woken for it again and again.
                ::close(spare_);
                const int dropped = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (dropped >= 0)
                    ::close(dropped);
                spare_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
                log_.error("sem descritores de arquivo livres: conexão fechada");
                continue;
            }
            // These concern one attempt or one connection; the next may succeed.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // Usually the queue is empty (EAGAIN); other errors are left to the next event.
            return;
        }
        const PeerAddress peer = PeerAddress::from(reinterpret_cast<sockaddr*>(&address));
        if (!allow_.permits(peer)) {
            refuse(fd, peer, "endereço fora da lista de permitidos (--allow)", false);
        } else if (static_cast<int>(connections_.size()) >= limits_.total) {
            refuse(fd, peer, "conexões demais no servidor", true);
        } else if (perAddress_[peer.key()] >= limits_.perAddress) {
            refuse(fd, peer, "conexões demais deste endereço", true);
        } else {
            admit(fd, peer);
        }
    }
}

void HttpServer::Impl::refuse(int fd, const PeerAddress& peer, std::string_view reason, bool answer)
{
    log_.refusal(peer.key(), peer.text(), reason);
    if (answer) {
        // One attempt that does not block, its result ignored. The socket never enters
        // connections_, so no count needs undoing.
        const std::string bytes = answerBytes(503, errorBody("Servidor ocupado: " + std::string(reason)), false);
        [[maybe_unused]] const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ::close(fd);
}

void HttpServer::Impl::admit(int fd, const PeerAddress& peer)
{
    const int yes = 1;
    // Without this a short last segment could wait for the client's acknowledgement of earlier
    // data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    const std::uint64_t id = nextId_++;
    // References into an unordered_map survive rehashing, so c stays valid until close() erases
    // this entry.
    Connection& c = connections_[id];
    c.fd = fd;
    c.peer = peer;
    c.deadline = Clock::now() + limits_.idleTimeout;
    ++perAddress_[peer.key()];
    watch(fd, EPOLLIN, id, EPOLL_CTL_ADD);
}

void HttpServer::Impl::onEvent(std::uint64_t id, std::uint32_t events)
{
    // An earlier event of the same batch may have closed this connection.
    const auto it = connections_.find(id);
    if (it == connections_.end())
        return;
    Connection& c = it->second;
    // If this happens while Busy, the worker still finishes its job and collectDone drops the
    // result.
    if (events & EPOLLERR) {
        close(id);
        return;
    }
    switch (c.state) {
    // A hang-up is also read, so input that came before it is taken first.
    case State::Reading:
    case State::Closing:
        if (events & (EPOLLIN | EPOLLHUP))
            readFrom(id, c);
        break;
    case State::Writing:
        if (events & EPOLLOUT)
            flush(id, c);
        else if (events & EPOLLHUP)
            close(id);
        break;
    // The mask is 0 here, so what arrives is EPOLLHUP, and level-triggered epoll would repeat it
    // on every turn.
    case State::Busy:
        // The client went away while its request runs: stop hearing about it until the
        // answer comes back (and then fails to go out).
        epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
        c.watched = false;
        break;
    }
}

// One recv per event; epoll reports again what is left. The connection may be gone on return, so
// callers must not use c afterwards.
void HttpServer::Impl::readFrom(std::uint64_t id, Connection& c)
{
    char buf[16 * 1024];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        close(id);
        return;
    }
    if (n < 0 || c.state == State::Closing)
        return;
    // Set at the first byte and not extended by later ones: with the default 5 s, a client sending
    // a byte each second still gets a 408.
    if (!c.requestStarted) {
        c.requestStarted = true;
        c.deadline = Clock::now() + limits_.requestDeadline;
    }
    // Stays bounded: a head remains Incomplete only up to 8 KiB, and one read adds at most 16 KiB.
    c.in.append(buf, static_cast<std::size_t>(n));
    nextRequest(id, c);
}

// Starts the next request held in the input, if a whole one is there.
void HttpServer::Impl::nextRequest(std::uint64_t id, Connection& c)
{
    const HeadParse parse = parseRequestHead(c.in);
    switch (parse.status) {
    case HeadStatus::Incomplete:
        return;
    case HeadStatus::Malformed:
        // Logs the first line, up to 200 bytes; with no line end, find_first_of gives npos and min
        // picks 200.
        log_.request("-", c.in.substr(0, std::min<std::size_t>(c.in.find_first_of("\r\n"), 200)), 400);
        answerNow(id, c, 400, "Requisição inválida");
        return;
    case HeadStatus::TooLarge:
        log_.request("-", c.in.substr(0, 200), 431);
        answerNow(id, c, 431, "Requisição grande demais");
        return;
    case HeadStatus::Complete:
        break;
    }
    // Removes the head alone; pipelined requests behind it stay for finishWrite to start.
    c.in.erase(0, parse.consumed);
    c.method = parse.head.method;
    c.target = parse.head.target;
    c.headOnly = parse.head.method == "HEAD";
    // A body is not read, so its bytes would pass for the next request if the connection stayed
    // open. With a limit of 5, the fifth request makes served 5, and 5 < 5 ends the connection
    // after its answer.
    c.keepAlive = parse.head.keepAlive && !parse.head.hasBody && !stopping_
                  && ++c.served < limits_.maxRequestsPerConnection;
    c.state = State::Busy;
    // Nothing more is read until this request is answered; pipelined requests wait in order.
    watch(c.fd, 0, id, EPOLL_CTL_MOD);
    {
        std::lock_guard lock(jobsMutex_);
        jobs_.push_back({id, parse.head});
    }
    jobsReady_.notify_one();
}

// Answers from the loop without a worker, then ends the connection, since where the next request
// begins is unknown. headOnly may be left from an earlier request, so it is reset.
void HttpServer::Impl::answerNow(std::uint64_t id, Connection& c, int status, std::string_view message)
{
    c.keepAlive = false;
    c.headOnly = false;
    send(id, c, answerBytes(status, errorBody(message), false));
}

// Sets the write deadline once for the whole answer; progress does not extend it. May close the
// connection, as flush may.
void HttpServer::Impl::send(std::uint64_t id, Connection& c, std::string bytes)
{
    c.out = std::move(bytes);
    c.sent = 0;
    c.state = State::Writing;
    c.deadline = Clock::now() + limits_.writeDeadline;
    if (!c.watched) {
        close(id);
        return;
    }
    flush(id, c);
}

// Writes at once and asks for EPOLLOUT only when the socket buffer is full, so a short answer
// usually needs no further event.
void HttpServer::Impl::flush(std::uint64_t id, Connection& c)
{
    while (c.sent < c.out.size()) {
        const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            watch(c.fd, EPOLLOUT, id, EPOLL_CTL_MOD);
            return;
        }
        if (n <= 0) {
            close(id);
            return;
        }
        c.sent += static_cast<std::size_t>(n);
    }
    finishWrite(id, c);
}

void HttpServer::Impl::finishWrite(std::uint64_t id, Connection& c)
{
    c.out.clear();
    // clear() alone would keep the capacity, leaving idle connections holding room for their
    // largest answer.
    c.out.shrink_to_fit();
    // While stopping there is no draining period, so the loop can end sooner.
    if (!c.keepAlive && stopping_) {
        ::shutdown(c.fd, SHUT_WR);
        close(id);
        return;
    }
    if (!c.keepAlive) {
        // The last answer is out: say so, and drain what the client still sends (pipelined
        // requests not answered) so the answer is not lost to a reset.
        ::shutdown(c.fd, SHUT_WR);
        c.state = State::Closing;
        c.in.clear();
        c.deadline = Clock::now() + kLingerTime;
        watch(c.fd, EPOLLIN, id, EPOLL_CTL_MOD);
        return;
    }
    c.state = State::Reading;
    // Pipelined bytes already received put the next request on the request deadline at once.
    c.requestStarted = !c.in.empty();
    c.deadline = Clock::now() + (c.requestStarted ? limits_.requestDeadline : limits_.idleTimeout);
    watch(c.fd, EPOLLIN, id, EPOLL_CTL_MOD);
    // Epoll says nothing of bytes already in c.in, so they are parsed now. This comes after watch,
    // because a complete head sets the mask back to 0.
    nextRequest(id, c);
}

// An unknown id does nothing. Closing the descriptor also takes it out of epoll; erasing the entry
// invalidates references to the connection.
void HttpServer::Impl::close(std::uint64_t id)
{
    const auto it = connections_.find(id);
    if (it == connections_.end())
        return;
    ::close(it->second.fd);
    const std::string key = it->second.peer.key();
    if (--perAddress_[key] <= 0)
        perAddress_.erase(key);
    connections_.erase(it);
}

void HttpServer::Impl::collectDone()
{
    std::vector<Done> done;
    {
        std::lock_guard lock(doneMutex_);
        // The lock covers the swap alone, so workers do not wait while answers are sent.
        done.swap(done_);
    }
    for (auto& d : done) {
        const auto it = connections_.find(d.connection);
        if (it == connections_.end())
            continue;
        Connection& c = it->second;
        log_.request(c.method, c.target, d.reply.status);
        if (!d.reply.logNote.empty())
            log_.error(d.reply.logNote);
        // keepAlive was decided when the request started, perhaps before the stop; it must change
        // before answerBytes writes the headers.
        if (stopping_)
            c.keepAlive = false;
        send(d.connection, c, answerBytes(d.reply.status, d.reply.body, c.keepAlive, c.headOnly));
    }
}

void HttpServer::Impl::sweep()
{
    const auto now = Clock::now();
    // Ids are gathered first, because close() erases from the map being walked.
    std::vector<std::uint64_t> expired;
    for (const auto& [id, c] : connections_)
        if (c.state != State::Busy && c.deadline <= now)
            expired.push_back(id);
    for (const auto id : expired) {
        Connection& c = connections_.at(id);
        // A started request gets a 408; an idle client, a slow reader or a finished drain is
        // closed without a word.
        if (c.state == State::Reading && c.requestStarted) {
            log_.request("-", "(requisição incompleta de " + c.peer.text() + ")", 408);
            answerNow(id, c, 408, "Tempo esgotado esperando a requisição");
        } else {
            close(id);
        }
    }
}

void HttpServer::Impl::beginStop()
{
    stopping_ = true;
    stopDeadline_ = Clock::now() + kStopGrace;
    if (listen_ >= 0) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, listen_, nullptr);
        ::close(listen_);
        listen_ = -1;
    }
    // Requests only partly received are dropped too; Busy and Writing connections are left to
    // finish.
    std::vector<std::uint64_t> idle;
    for (const auto& [id, c] : connections_)
        if (c.state == State::Reading || c.state == State::Closing)
            idle.push_back(id);
    for (const auto id : idle)
        close(id);
}

void HttpServer::Impl::workerLoop()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(jobsMutex_);
            jobsReady_.wait(lock, [this] { return jobsClosed_ || !jobs_.empty(); });
            // Woken with nothing queued means jobsClosed_ is set; jobs queued before that are
            // still run.
            if (jobs_.empty())
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        Done d{job.connection, {}};
        try {
            d.reply = handler_(job.head.method, job.head.target, job.head);
        } catch (const std::exception& e) {
            // The exception's text is for the log; the client gets the general message.
            d.reply = {500, errorBody("Erro interno do servidor"), e.what()};
        }
        {
            std::lock_guard lock(doneMutex_);
            done_.push_back(std::move(d));
        }
        // After the push, so the loop finds the result when it wakes.
        wake();
    }
}

HttpServer::HttpServer(Handler handler, ConnectionLimits limits, Log& log)
    : impl_(std::make_unique<Impl>(std::move(handler), limits, log))
{
}

// Defined here, where Impl is complete, as unique_ptr needs to delete it.
HttpServer::~HttpServer() = default;

int HttpServer::listen(const std::string& host, int port)
{
    return impl_->listen(host, port);
}

// Meaningful after listen(); false before.
bool HttpServer::listensOnLoopback() const
{
    return impl_->loopback_;
}

void HttpServer::allow(AllowList allowList)
{
    impl_->allow_ = std::move(allowList);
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
