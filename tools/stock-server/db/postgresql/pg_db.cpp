#include "db/postgresql/pg_db.h"

#include <libpq-fe.h>

#include <boost/asio/thread_pool.hpp>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <utility>

namespace stock::pg {

namespace {

using Clock = std::chrono::steady_clock;

// "?7" as "$7", outside quoted text.
std::string dollarParameters(const std::string& sql)
{
    std::string out;
    out.reserve(sql.size());
    bool quoted = false;
    for (std::size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        if (c == '\'')
            quoted = !quoted;
        const bool parameter = !quoted && c == '?' && i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9';
        out += parameter ? '$' : c;
    }
    return out;
}

Error::Kind kindOf(const std::string& state)
{
    // 57014: statement_timeout, or cancelled; 55P03: lock_timeout.
    if (state == "57014" || state == "55P03")
        return Error::Kind::TimedOut;
    if (state == "53300")
        return Error::Kind::Refused;
    if (state.rfind("08", 0) == 0 || state == "57P01" || state == "57P02" || state == "57P03")
        return Error::Kind::Unreachable;
    if (state == "25006")
        return Error::Kind::ReadOnly;
    if (state == "40001" || state == "40P01")
        return Error::Kind::Retry;
    if (state.rfind("53", 0) == 0)
        return Error::Kind::Resources;
    return Error::Kind::Other;
}

std::string trimmed(const char* text)
{
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// Where the URI's password would be: "scheme://user:PASSWORD@host..." or "password=..." among
// its query parameters. npos when it has none.
struct PasswordAt {
    std::size_t begin = std::string_view::npos;
    std::size_t end = std::string_view::npos;
};

PasswordAt passwordIn(std::string_view uri)
{
    const std::size_t scheme = uri.find("://");
    if (scheme != std::string_view::npos) {
        const std::size_t authority = scheme + 3;
        const std::size_t authorityEnd = std::min(uri.find_first_of("/?", authority), uri.size());
        const std::size_t at = uri.rfind('@', authorityEnd);
        if (at != std::string_view::npos && at >= authority) {
            const std::size_t colon = uri.find(':', authority);
            if (colon != std::string_view::npos && colon < at)
                return {colon + 1, at};
        }
    }
    const std::size_t query = uri.find('?');
    if (query != std::string_view::npos) {
        for (std::size_t p = query + 1; p < uri.size();) {
            const std::size_t end = std::min(uri.find('&', p), uri.size());
            if (uri.substr(p, 9) == "password=")
                return {p + 9, end};
            p = end + 1;
        }
    }
    return {};
}

} // namespace

bool isUri(std::string_view db)
{
    return db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0;
}

std::string shownUri(std::string_view uri)
{
    const PasswordAt at = passwordIn(uri);
    if (at.begin == std::string_view::npos)
        return std::string(uri);
    return std::string(uri.substr(0, at.begin)) + "***" + std::string(uri.substr(at.end));
}

void checkNoPassword(std::string_view uri)
{
    if (passwordIn(uri).begin != std::string_view::npos)
        throw Error(Error::Kind::Other,
                    "a senha do banco de dados não vai na linha de comando (" + shownUri(uri)
                        + "): ponha-a em ~/.pgpass, num arquivo indicado por PGPASSFILE ou num arquivo de serviço "
                          "do PostgreSQL");
}

Query& Query::bind(int index, std::string_view text)
{
    if (index < 1)
        throw Error(Error::Kind::Other, "parâmetro inválido");
    if (params_.size() < static_cast<std::size_t>(index))
        params_.resize(static_cast<std::size_t>(index));
    params_[static_cast<std::size_t>(index) - 1] = std::string(text);
    return *this;
}

Rows& Rows::operator=(Rows&& other) noexcept
{
    if (this != &other) {
        if (result_)
            PQclear(result_);
        result_ = other.result_;
        row_ = other.row_;
        other.result_ = nullptr;
    }
    return *this;
}

Rows::~Rows()
{
    if (result_)
        PQclear(result_);
}

bool Rows::step()
{
    if (!result_)
        return false;
    ++row_;
    return row_ < PQntuples(result_);
}

std::string Rows::text(int column) const
{
    return std::string(PQgetvalue(result_, row_, column), static_cast<std::size_t>(PQgetlength(result_, row_, column)));
}

std::int64_t Rows::integer(int column) const
{
    return std::strtoll(PQgetvalue(result_, row_, column), nullptr, 10);
}

bool Rows::isNull(int column) const
{
    return PQgetisnull(result_, row_, column) == 1;
}

void Statement::execute()
{
    rows_ = Rows(db_->roundTrip(sql(), params(), true));
    executed_ = true;
}

bool Statement::step()
{
    if (!executed_)
        execute();
    return rows_.step();
}

void Statement::run()
{
    if (!executed_)
        execute();
}

namespace {

// Whether a connection attempt that failed had its startup message answered: the database is
// there and said no (too many connections, starting up, a password it did not take), as against
// one that could not be reached or went away midway.
bool answeredWithRefusal(bool startupSent, const std::string& message)
{
    // libpq's own words for a connection that went away; the process keeps the C locale, so
    // libpq speaks English.
    for (const char* lost : {"server closed the connection unexpectedly", "could not receive data",
                             "could not send data", "SSL SYSCALL error", "EOF detected"})
        if (message.find(lost) != std::string::npos)
            return false;
    return startupSent;
}

} // namespace

Connection::Connection(const std::string& uri, Bounds bounds) : bounds_(std::move(bounds))
{
    checkNoPassword(uri);
    // Values before dbname are defaults the URI may override.
    const char* keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const std::string timeout = std::to_string((kRoundTripWait.count() + 999) / 1000);
    const char* values[] = {timeout.c_str(), "coletor-stock-server", uri.c_str(), nullptr};
    const auto deadline = Clock::now() + kRoundTripWait;
    conn_ = PQconnectStartParams(keywords, values, 1);
    if (!conn_)
        throw Error(Error::Kind::Unreachable, "sem memória para conectar ao PostgreSQL");
    try {
        if (PQstatus(conn_) == CONNECTION_BAD)
            broke(trimmed(PQerrorMessage(conn_)));
        PostgresPollingStatusType status = PGRES_POLLING_WRITING;
        bool startupSent = false;
        while (status != PGRES_POLLING_OK) {
            if (status == PGRES_POLLING_FAILED) {
                const std::string why = trimmed(PQerrorMessage(conn_));
                if (answeredWithRefusal(startupSent, why)) {
                    usable_ = false;
                    throw Error(Error::Kind::Refused, why);
                }
                broke(why);
            }
            waitFor(status == PGRES_POLLING_WRITING, deadline);
            status = PQconnectPoll(conn_);
            const ConnStatusType stage = PQstatus(conn_);
            startupSent = startupSent
                          || (stage != CONNECTION_STARTED && stage != CONNECTION_MADE && stage != CONNECTION_BAD
                              && stage != CONNECTION_SSL_STARTUP && stage != CONNECTION_GSS_STARTUP
                              && stage != CONNECTION_NEEDED);
        }
        // The database's notices ("already exists, skipping") are not for the server's log.
        PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
        if (PQsetnonblocking(conn_, 1) != 0)
            broke(trimmed(PQerrorMessage(conn_)));
        // The database gives up on a lock waited for, and on a statement, before the server
        // would give up on the database; and it closes a session left inside a transaction.
        exec("SET lock_timeout = " + std::to_string(bounds_.lock.count()) + "; SET statement_timeout = "
             + std::to_string(bounds_.statement.count()) + "; SET idle_in_transaction_session_timeout = "
             + std::to_string(bounds_.idleInTransaction.count()));
    } catch (...) {
        PQfinish(conn_);
        conn_ = nullptr;
        throw;
    }
}

Connection::~Connection()
{
    if (conn_)
        PQfinish(conn_);
}

void Connection::broke(const std::string& why, bool waitedOut)
{
    usable_ = false;
    throw Error(Error::Kind::Unreachable, why.empty() ? "conexão com o PostgreSQL perdida" : why, {}, waitedOut);
}

Connection::Deadline Connection::deadline() const
{
    if (bounds_.roundTrip.count() <= 0)
        return std::nullopt;
    return Clock::now() + bounds_.roundTrip;
}

void Connection::waitedOut()
{
    broke("o PostgreSQL não respondeu em "
              + std::to_string((bounds_.roundTrip.count() > 0 ? bounds_.roundTrip : kRoundTripWait).count() / 1000) + " s",
          true);
}

void Connection::waitFor(bool writing, Deadline deadline)
{
    constexpr int kProgressEveryMs = 5000;
    int waitedMs = 0;
    for (;;) {
        int wait = kProgressEveryMs;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0)
                waitedOut();
            wait = static_cast<int>(left);
        }
        pollfd p{PQsocket(conn_), static_cast<short>(writing ? POLLOUT : POLLIN), 0};
        if (p.fd < 0)
            broke(trimmed(PQerrorMessage(conn_)));
        const int n = ::poll(&p, 1, wait);
        if (n > 0)
            return;
        if (n < 0 && errno != EINTR)
            broke("poll falhou");
        if (n == 0 && !deadline) {
            waitedMs += wait;
            if (bounds_.progress)
                bounds_.progress(waitedMs / 1000);
        }
    }
}

const std::string* Connection::preparedName(const std::string& sql) const
{
    const auto it = prepared_.find(sql);
    return it == prepared_.end() ? nullptr : &it->second;
}

std::string Connection::sendPrepare(const std::string& sql)
{
    std::string name = "e" + std::to_string(prepared_.size());
    if (!PQsendPrepare(conn_, name.c_str(), dollarParameters(sql).c_str(), 0, nullptr))
        broke(trimmed(PQerrorMessage(conn_)));
    return name;
}

void Connection::sendPrepared(const std::string& name, const std::vector<std::optional<std::string>>& params)
{
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params)
        values.push_back(p ? p->c_str() : nullptr);
    if (!PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0))
        broke(trimmed(PQerrorMessage(conn_)));
}

pg_result* Connection::roundTrip(const std::string& sql, const std::vector<std::optional<std::string>>& params,
                                 bool withParams)
{
    if (!usable_)
        broke("conexão com o PostgreSQL perdida");
    const Deadline deadline = this->deadline();
    if (!withParams) {
        if (!PQsendQuery(conn_, sql.c_str()))
            broke(trimmed(PQerrorMessage(conn_)));
        return awaitResult(deadline);
    }
    // Each statement is parsed and planned once per connection, then only run: the store runs
    // the same few statements over and over.
    const std::string* name = preparedName(sql);
    if (!name) {
        std::string made = sendPrepare(sql);
        if (pg_result* r = awaitResult(deadline))
            PQclear(r);
        prepared(sql, std::move(made));
        name = preparedName(sql);
    }
    sendPrepared(*name, params);
    return awaitResult(deadline);
}

bool Connection::flushed()
{
    const int f = PQflush(conn_);
    if (f < 0)
        broke(trimmed(PQerrorMessage(conn_)));
    return f == 0;
}

void Connection::consume()
{
    if (!PQconsumeInput(conn_))
        broke(trimmed(PQerrorMessage(conn_)));
}

Connection::Collected::~Collected()
{
    if (kept)
        PQclear(kept);
}

bool Connection::resultsIn(Collected& got)
{
    while (!PQisBusy(conn_)) {
        pg_result* r = PQgetResult(conn_);
        if (!r)
            return true;
        const ExecStatusType status = PQresultStatus(r);
        if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR) {
            if (!got.failed) {
                const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
                const std::string code = state ? state : "";
                got.failed.emplace(code.empty() ? Error::Kind::Unreachable : kindOf(code),
                                   trimmed(PQresultErrorMessage(r)), code);
            }
            PQclear(r);
            continue;
        }
        if (got.kept)
            PQclear(got.kept);
        got.kept = r;
    }
    return false;
}

pg_result* Connection::finish(Collected& got)
{
    if (PQstatus(conn_) == CONNECTION_BAD) {
        // The database ended a session that sat inside a transaction too long (this process was
        // frozen or stopped meanwhile): it is there, and only this connection is gone.
        if (got.failed && (got.failed->sqlState() == "25P03" || got.failed->sqlState() == "57P05")) {
            usable_ = false;
            throw Error(Error::Kind::TimedOut, got.failed->what(), got.failed->sqlState());
        }
        broke(got.failed ? got.failed->what() : trimmed(PQerrorMessage(conn_)));
    }
    if (got.failed) {
        if (got.failed->kind() == Error::Kind::Unreachable)
            usable_ = false;
        throw *got.failed;
    }
    pg_result* kept = std::exchange(got.kept, nullptr);
    const char* tuples = kept ? PQcmdTuples(kept) : "";
    changes_ = tuples && *tuples ? std::strtoll(tuples, nullptr, 10) : 0;
    lastTag_ = kept ? PQcmdStatus(kept) : "";
    return kept;
}

pg_result* Connection::awaitResult(Deadline deadline)
{
    while (!flushed()) {
        waitFor(true, deadline);
        consume();
    }
    Collected got;
    while (!resultsIn(got)) {
        waitFor(false, deadline);
        consume();
    }
    return finish(got);
}

void Connection::exec(const std::string& sql)
{
    if (pg_result* r = roundTrip(sql, {}, false))
        PQclear(r);
}

Connection::Transaction::~Transaction()
{
    if (!open_ || !db_.usable())
        return;
    try {
        db_.exec("ROLLBACK");
    } catch (...) {
        // The connection broke: it is thrown away, and the database rolls the transaction back.
    }
}

void Connection::Transaction::commit()
{
    open_ = false;
    db_.exec("COMMIT");
    // A transaction that failed earlier answers COMMIT with ROLLBACK, without an error.
    if (db_.lastTag_ != "COMMIT")
        throw Error(Error::Kind::Other, "a transação foi desfeita pelo PostgreSQL");
}

ConnectionPool::ConnectionPool(std::string uri, std::size_t size, std::size_t readsReserved, Bounds bounds)
    : uri_(std::move(uri)), size_(std::max<std::size_t>(1, size)), readsReserved_(readsReserved),
      bounds_(std::move(bounds))
{
    checkNoPassword(uri_);
    releaser_ = std::thread([this] { releaseIdle(); });
}

ConnectionPool::~ConnectionPool()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopped_.notify_all();
    releaser_.join();
    if (helpers_)
        helpers_->join();
}

ConnectionPool::Grant ConnectionPool::grantLocked(bool write, std::unique_ptr<Connection>& kept)
{
    // After a refusal the pool keeps to the connections it has.
    const bool refused = Clock::now() < refusedUntil_;
    const std::size_t size = refused ? std::max<std::size_t>(1, std::min(open_, size_)) : size_;
    const std::size_t writeLimit = size > readsReserved_ ? size - readsReserved_ : 1;
    if (write && writing_ >= writeLimit)
        return Grant::None;
    if (!idle_.empty()) {
        kept = std::move(idle_.back().connection);
        idle_.pop_back();
        writing_ += write;
        return Grant::Kept;
    }
    if (open_ < size) {
        ++open_;
        writing_ += write;
        return Grant::Connect;
    }
    return Grant::None;
}

bool ConnectionPool::connectFailedLocked(const Error& e, bool write)
{
    --open_;
    writing_ -= write;
    changedLocked();
    // Refused with connections open: the work waits for one of them.
    if (e.kind() != Error::Kind::Refused || open_ == 0)
        return false;
    refusedUntil_ = Clock::now() + kRefusedPause;
    return true;
}

std::unique_ptr<ConnectionPool::Lease> ConnectionPool::leaseOf(std::unique_ptr<Connection> c, bool reused, bool write)
{
    auto lease = std::make_unique<Lease>(*this, std::move(c), reused);
    lease->write_ = write;
    return lease;
}

Error ConnectionPool::poolFull() const
{
    return Error(Error::Kind::PoolFull, "todas as " + std::to_string(open_)
                                            + " conexões desta instância com o PostgreSQL estavam em uso por "
                                            + std::to_string(kPoolWait.count() / 1000) + " s");
}

std::unique_ptr<ConnectionPool::Lease> ConnectionPool::take(Use use)
{
    const bool write = use == Use::Write;
    const auto deadline = Clock::now() + kPoolWait;
    std::unique_lock lock(mutex_);
    for (;;) {
        std::unique_ptr<Connection> kept;
        switch (grantLocked(write, kept)) {
        case Grant::Kept:
            return leaseOf(std::move(kept), true, write);
        case Grant::Connect:
            lock.unlock();
            try {
                return leaseOf(std::make_unique<Connection>(uri_, bounds_), false, write);
            } catch (const Error& e) {
                lock.lock();
                if (!connectFailedLocked(e, write))
                    throw;
                continue;
            }
        case Grant::None:
            break;
        }
        if (Clock::now() >= deadline)
            throw poolFull();
        changed_.wait_until(lock, deadline);
    }
}

bool ConnectionPool::diedWhileKept(bool reused, std::chrono::steady_clock::time_point started, const Error& e)
{
    return reused && e.kind() == Error::Kind::Unreachable
           && std::chrono::steady_clock::now() - started < std::chrono::seconds(1);
}

void ConnectionPool::dropKept()
{
    std::vector<Kept> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(idle_);
        open_ -= dropped.size();
        changedLocked();
    }
}

std::size_t ConnectionPool::open() const
{
    std::lock_guard lock(mutex_);
    return open_;
}

void ConnectionPool::giveBack(std::unique_ptr<Connection> c, bool write)
{
    {
        std::lock_guard lock(mutex_);
        writing_ -= write;
        if (c && c->usable())
            idle_.push_back({std::move(c), Clock::now()});
        else
            --open_;
        changedLocked(true);
    }
    // A connection that broke is closed here, outside the lock.
}

void ConnectionPool::releaseIdle()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        stopped_.wait_for(lock, std::chrono::seconds(1));
        std::vector<Kept> old;
        const auto before = Clock::now() - kIdleRelease;
        // The oldest are first: work takes the newest.
        std::size_t n = 0;
        while (n < idle_.size() && idle_[n].since < before)
            ++n;
        if (n == 0)
            continue;
        std::move(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(n), std::back_inserter(old));
        idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(n));
        open_ -= n;
        changedLocked();
        lock.unlock();
        old.clear();
        lock.lock();
    }
}

} // namespace stock::pg
