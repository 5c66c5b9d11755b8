// The pool's work for event loops: connections taken, statements run and blocking work done
// without ever blocking the loop that asked. A statement runs on libpq's non-blocking calls, the
// connection's socket watched by the loop (readable, writable) and its round trip bounded by a
// timer of the loop; what comes back is taken in and judged by the same steps of Connection as a
// blocking round trip, so both fail alike (Error's kinds, the connection dropped or kept).
#include "db/postgresql/pg_db.h"

#include <libpq-fe.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>

namespace stock::pg {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Threads that open connections for the event loops and run their blocking work (a check made
// in a transaction): as many as connections may be opened at once.
std::size_t helperThreads(std::size_t poolSize)
{
    return std::max<std::size_t>(2, poolSize);
}

} // namespace

// Work on an event loop waiting for a connection of the pool. Its loop's thread alone reads and
// changes `over`; the pool keeps only a weak reference to it.
struct ConnectionPool::Waiter {
    Waiter(asio::io_context& on, bool writes, LeaseDone then)
        : loop(on), write(writes), done(std::move(then)), timer(on), deadline(Clock::now() + kPoolWait)
    {
    }

    asio::io_context& loop;
    bool write;
    LeaseDone done;
    asio::steady_timer timer;
    Clock::time_point deadline;
    bool timing = false;
    // Read by changedLocked() on other threads.
    std::atomic<bool> over{false};
};

void ConnectionPool::changedLocked(bool oneFreed)
{
    changed_.notify_all();
    // The waiter tries again on its loop; one that finds nothing waits again. One connection
    // given back wakes one waiter, not all of them for one connection.
    while (!waiters_.empty()) {
        auto waiter = waiters_.front().lock();
        waiters_.pop_front();
        if (!waiter || waiter->over)
            continue;
        asio::post(waiter->loop, [this, waiter] { grantLater(waiter, true); });
        if (oneFreed)
            return;
    }
}

void ConnectionPool::takeLater(asio::io_context& loop, Use use, LeaseDone done)
{
    // Most often a kept connection is there: taken without the waiter's state.
    const bool write = use == Use::Write;
    std::unique_ptr<Connection> kept;
    {
        std::lock_guard lock(mutex_);
        // With one kept, the grant is that one (or none, for a write without room).
        if (!idle_.empty())
            grantLocked(write, kept);
    }
    if (kept) {
        done(leaseOf(std::move(kept), true, write), nullptr);
        return;
    }
    grantLater(std::make_shared<Waiter>(loop, write, std::move(done)));
}

// On the waiter's loop.
void ConnectionPool::grantLater(const std::shared_ptr<Waiter>& waiter, bool woken)
{
    if (waiter->over) {
        // Its time ran out meanwhile: the connection it was woken for goes to the next.
        if (woken) {
            std::lock_guard lock(mutex_);
            changedLocked(true);
        }
        return;
    }
    std::unique_ptr<Connection> kept;
    Grant grant;
    {
        std::lock_guard lock(mutex_);
        grant = grantLocked(waiter->write, kept);
        if (grant == Grant::None) {
            if (Clock::now() < waiter->deadline) {
                waiters_.push_back(waiter);
                if (!waiter->timing) {
                    waiter->timing = true;
                    waiter->timer.expires_at(waiter->deadline);
                    waiter->timer.async_wait([this, waiter](const boost::system::error_code&) {
                        // Woken once more at its deadline: a connection may have come meanwhile.
                        grantLater(waiter);
                    });
                }
                return;
            }
        }
    }
    if (grant == Grant::Connect) {
        connectLater(waiter);
        return;
    }
    waiter->over = true;
    waiter->timer.cancel();
    if (grant == Grant::Kept)
        waiter->done(leaseOf(std::move(kept), true, waiter->write), nullptr);
    else
        waiter->done(nullptr, std::make_exception_ptr([this] {
                         std::lock_guard lock(mutex_);
                         return poolFull();
                     }()));
}

// Connecting takes a round trip or more, up to kRoundTripWait: on a helper thread, the loop
// serving meanwhile. The work guard keeps the loop running until the answer is posted back.
void ConnectionPool::connectLater(const std::shared_ptr<Waiter>& waiter)
{
    {
        std::lock_guard lock(mutex_);
        if (!helpers_)
            helpers_ = std::make_unique<asio::thread_pool>(helperThreads(size_));
    }
    auto guard = asio::make_work_guard(waiter->loop);
    asio::post(*helpers_, [this, waiter, guard] {
        std::unique_ptr<Connection> made;
        std::exception_ptr failed;
        bool waitForOne = false;
        try {
            made = std::make_unique<Connection>(uri_, bounds_);
        } catch (const Error& e) {
            std::lock_guard lock(mutex_);
            waitForOne = connectFailedLocked(e, waiter->write);
            failed = std::current_exception();
        } catch (...) {
            std::lock_guard lock(mutex_);
            connectFailedLocked(Error(Error::Kind::Other, "falha ao conectar"), waiter->write);
            failed = std::current_exception();
        }
        auto lease = made ? leaseOf(std::move(made), false, waiter->write) : nullptr;
        asio::post(waiter->loop, [this, waiter, guard, lease = std::move(lease), failed, waitForOne]() mutable {
            if (waitForOne) {
                grantLater(waiter);
                return;
            }
            // Come too late (the waiter's time ran out meanwhile): the connection is kept for
            // the next.
            if (waiter->over)
                return;
            waiter->over = true;
            waiter->timer.cancel();
            waiter->done(std::move(lease), failed);
        });
    });
}

// One statement on a leased connection, on the loop: sent, then the socket waited for and the
// results taken in until all are in; a statement not prepared on the connection yet is prepared
// first, in the same bound.
class LaterRoundTrip : public std::enable_shared_from_this<LaterRoundTrip> {
public:
    LaterRoundTrip(asio::io_context& loop, std::unique_ptr<ConnectionPool::Lease> lease, std::shared_ptr<Query> query,
                   ConnectionPool::RowsDone done)
        : lease_(std::move(lease)), db_(**lease_), query_(std::move(query)), done_(std::move(done)), socket_(loop),
          timer_(loop)
    {
    }

    void start()
    {
        try {
            if (!db_.usable_)
                db_.broke("conexão com o PostgreSQL perdida");
            const int fd = PQsocket(db_.conn_);
            if (fd < 0)
                db_.broke(PQerrorMessage(db_.conn_));
            socket_.assign(fd);
            if (db_.bounds_.roundTrip.count() > 0) {
                timer_.expires_after(db_.bounds_.roundTrip);
                timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
                    if (ec || self->over_)
                        return;
                    self->timedOut_ = true;
                    self->socket_.cancel();
                });
            }
            send();
        } catch (...) {
            complete(nullptr, std::current_exception());
            return;
        }
        pump();
    }

private:
    void send()
    {
        if (const std::string* name = db_.preparedName(query_->sql())) {
            db_.sendPrepared(*name, query_->params());
            preparing_.clear();
            return;
        }
        preparing_ = db_.sendPrepare(query_->sql());
    }

    // Goes as far as the socket lets it without waiting.
    void pump()
    {
        try {
            for (;;) {
                if (!sent_) {
                    if (!db_.flushed()) {
                        wait(asio::posix::stream_descriptor::wait_write);
                        return;
                    }
                    sent_ = true;
                }
                if (!db_.resultsIn(got_)) {
                    wait(asio::posix::stream_descriptor::wait_read);
                    return;
                }
                pg_result* r = db_.finish(got_);
                if (preparing_.empty()) {
                    complete(r, nullptr);
                    return;
                }
                if (r)
                    PQclear(r);
                db_.prepared(query_->sql(), std::move(preparing_));
                preparing_.clear();
                got_.failed.reset();
                sent_ = false;
                send();
            }
        } catch (...) {
            complete(nullptr, std::current_exception());
        }
    }

    void wait(asio::posix::stream_descriptor::wait_type what)
    {
        socket_.async_wait(what, [self = shared_from_this()](const boost::system::error_code&) {
            if (self->over_)
                return;
            try {
                if (self->timedOut_)
                    self->db_.waitedOut();
                self->db_.consume();
            } catch (...) {
                self->complete(nullptr, std::current_exception());
                return;
            }
            self->pump();
        });
    }

    void complete(pg_result* result, std::exception_ptr error)
    {
        Rows rows(result);
        over_ = true;
        timer_.cancel();
        // libpq owns the socket: the loop lets go of it without closing it.
        if (socket_.is_open())
            socket_.release();
        // The connection goes back to the pool (or, broken, is closed) before the answer is
        // written, so that the next statement finds it.
        lease_.reset();
        done_(std::move(rows), error);
    }

    std::unique_ptr<ConnectionPool::Lease> lease_;
    Connection& db_;
    std::shared_ptr<Query> query_;
    ConnectionPool::RowsDone done_;
    asio::posix::stream_descriptor socket_;
    asio::steady_timer timer_;
    Connection::Collected got_;
    // The name the statement is being prepared under; empty once it runs.
    std::string preparing_;
    bool sent_ = false;
    bool timedOut_ = false;
    bool over_ = false;
};

void ConnectionPool::queryLater(asio::io_context& loop, Query query, RowsDone done)
{
    queryLater(loop, std::make_shared<Query>(std::move(query)), std::move(done), true);
}

void ConnectionPool::queryLater(asio::io_context& loop, std::shared_ptr<Query> query, RowsDone done, bool again)
{
    const auto started = Clock::now();
    takeLater(loop, Use::Read, [this, &loop, query, done = std::move(done), again, started](
                                   std::unique_ptr<Lease> lease, std::exception_ptr error) mutable {
        if (error) {
            done(Rows(), error);
            return;
        }
        const bool reused = lease->reused();
        auto finished = [this, &loop, query, done = std::move(done), again, started, reused](
                            Rows rows, std::exception_ptr failed) mutable {
            if (failed && again) {
                try {
                    std::rethrow_exception(failed);
                } catch (const Error& e) {
                    // A kept connection that died while it waited (the database restarted):
                    // once more, on a new one.
                    if (diedWhileKept(reused, started, e)) {
                        dropKept();
                        queryLater(loop, query, std::move(done), false);
                        return;
                    }
                } catch (...) {
                }
            }
            done(std::move(rows), failed);
        };
        std::make_shared<LaterRoundTrip>(loop, std::move(lease), query, std::move(finished))->start();
    });
}

void ConnectionPool::blockingLater(asio::io_context& loop, std::function<void()> work,
                                   std::function<void(std::exception_ptr error)> done)
{
    {
        std::lock_guard lock(mutex_);
        if (!helpers_)
            helpers_ = std::make_unique<asio::thread_pool>(helperThreads(size_));
    }
    auto guard = asio::make_work_guard(loop);
    asio::post(*helpers_, [&loop, guard, work = std::move(work), done = std::move(done)]() mutable {
        std::exception_ptr failed;
        try {
            work();
        } catch (...) {
            failed = std::current_exception();
        }
        asio::post(loop, [guard, done = std::move(done), failed] { done(failed); });
    });
}

} // namespace stock::pg
