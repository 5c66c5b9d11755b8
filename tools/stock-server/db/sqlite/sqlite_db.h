// The stock database's SQLite: the project's SQLite layer (base/sqlite.h) over the library the
// server is linked with. Every value from outside reaches SQL only as a bound parameter.
#pragma once

#include "base/sqlite.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace stock {

using DbError = plat::sqlite::Error;
using Statement = plat::sqlite::Statement;
using WriteTransaction = plat::sqlite::WriteTransaction;

// A connection to the stock database: read-write, the file created when new unless told not to
// (once the store is open, a file gone from the path is not made again, empty), one thread at a
// time (each connection is leased to one request). A writer's lock is waited for up to 10 s when
// the connection opens; the store then sets its own wait (kWriteLockWaitMs, 2 s) for every
// request.
class Connection : public plat::sqlite::Connection {
public:
    using Transaction = WriteTransaction;
    explicit Connection(const std::string& path, bool create = true);
};

// Connections to one file, one per request in flight (a connection serves one thread at a time),
// kept for the next ones; each new one set up by setUp. The one pool of the SQLite driver: the
// store's engine and the console both take their connections from one of these.
class ConnectionPool {
public:
    using SetUp = std::function<void(Connection&)>;
    ConnectionPool(std::string path, SetUp setUp, bool create = true);

    // A connection taken from the pool (given back when the lease ends), or only borrowed.
    class Lease {
    public:
        Lease(ConnectionPool& pool, std::unique_ptr<Connection> c) : pool_(&pool), conn_(std::move(c)) {}
        explicit Lease(Connection& borrowed) : borrowed_(&borrowed) {}
        ~Lease()
        {
            if (conn_)
                pool_->giveBack(std::move(conn_));
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Connection& operator*() { return conn_ ? *conn_ : *borrowed_; }

    private:
        ConnectionPool* pool_ = nullptr;
        std::unique_ptr<Connection> conn_;
        Connection* borrowed_ = nullptr;
    };

    Lease take();
    void withConnection(const std::function<void(Connection&)>& work)
    {
        Lease lease = take();
        work(*lease);
    }
    // A connection set up as the pool's, outside the pool.
    std::unique_ptr<Connection> open();
    // From now on a new connection does not make a file gone from the path again, empty.
    void openOnlyWhatIsThere() { creates_ = false; }

private:
    void giveBack(std::unique_ptr<Connection> c);

    std::string path_;
    SetUp setUp_;
    std::atomic<bool> creates_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> idle_;
};

} // namespace stock
