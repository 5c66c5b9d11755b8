#include "db/postgresql/pg_db.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>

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

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), sql_(std::move(other.sql_)), params_(std::move(other.params_)), result_(other.result_),
      row_(other.row_), executed_(other.executed_)
{
    other.result_ = nullptr;
}

Statement::~Statement()
{
    if (result_)
        PQclear(result_);
}

Statement& Statement::bind(int index, std::string_view text)
{
    if (index < 1)
        throw Error(Error::Kind::Other, "parâmetro inválido");
    if (params_.size() < static_cast<std::size_t>(index))
        params_.resize(static_cast<std::size_t>(index));
    params_[static_cast<std::size_t>(index) - 1] = std::string(text);
    return *this;
}

void Statement::execute()
{
    result_ = db_->roundTrip(dollarParameters(sql_), params_, true);
    executed_ = true;
    row_ = -1;
}

bool Statement::step()
{
    if (!executed_)
        execute();
    if (!result_)
        return false;
    ++row_;
    return row_ < PQntuples(result_);
}

void Statement::run()
{
    if (!executed_)
        execute();
}

std::string Statement::text(int column) const
{
    return std::string(PQgetvalue(result_, row_, column), static_cast<std::size_t>(PQgetlength(result_, row_, column)));
}

std::int64_t Statement::integer(int column) const
{
    return std::strtoll(PQgetvalue(result_, row_, column), nullptr, 10);
}

bool Statement::isNull(int column) const
{
    return PQgetisnull(result_, row_, column) == 1;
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

void Connection::waitFor(bool writing, Deadline deadline)
{
    constexpr int kProgressEveryMs = 5000;
    int waitedMs = 0;
    for (;;) {
        int wait = kProgressEveryMs;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0)
                broke("o PostgreSQL não respondeu em "
                          + std::to_string((bounds_.roundTrip.count() > 0 ? bounds_.roundTrip : kRoundTripWait).count()
                                           / 1000)
                          + " s",
                      true);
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
    auto it = prepared_.find(sql);
    if (it == prepared_.end()) {
        const std::string name = "e" + std::to_string(prepared_.size());
        if (!PQsendPrepare(conn_, name.c_str(), sql.c_str(), 0, nullptr))
            broke(trimmed(PQerrorMessage(conn_)));
        if (pg_result* r = awaitResult(deadline))
            PQclear(r);
        it = prepared_.emplace(sql, name).first;
    }
    std::vector<const char*> values;
    for (const auto& p : params)
        values.push_back(p ? p->c_str() : nullptr);
    if (!PQsendQueryPrepared(conn_, it->second.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                             nullptr, 0))
        broke(trimmed(PQerrorMessage(conn_)));
    return awaitResult(deadline);
}

pg_result* Connection::awaitResult(Deadline deadline)
{
    for (;;) {
        const int f = PQflush(conn_);
        if (f == 0)
            break;
        if (f < 0)
            broke(trimmed(PQerrorMessage(conn_)));
        waitFor(true, deadline);
        if (!PQconsumeInput(conn_))
            broke(trimmed(PQerrorMessage(conn_)));
    }
    pg_result* kept = nullptr;
    std::optional<Error> failed;
    for (;;) {
        while (PQisBusy(conn_)) {
            waitFor(false, deadline);
            if (!PQconsumeInput(conn_)) {
                if (kept)
                    PQclear(kept);
                broke(trimmed(PQerrorMessage(conn_)));
            }
        }
        pg_result* r = PQgetResult(conn_);
        if (!r)
            break;
        const ExecStatusType status = PQresultStatus(r);
        if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR) {
            if (!failed) {
                const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
                const std::string code = state ? state : "";
                failed.emplace(code.empty() ? Error::Kind::Unreachable : kindOf(code),
                               trimmed(PQresultErrorMessage(r)), code);
            }
            PQclear(r);
            continue;
        }
        if (kept)
            PQclear(kept);
        kept = r;
    }
    if (PQstatus(conn_) == CONNECTION_BAD) {
        if (kept)
            PQclear(kept);
        // The database ended a session that sat inside a transaction too long (this process was
        // frozen or stopped meanwhile): it is there, and only this connection is gone.
        if (failed && (failed->sqlState() == "25P03" || failed->sqlState() == "57P05")) {
            usable_ = false;
            throw Error(Error::Kind::TimedOut, failed->what(), failed->sqlState());
        }
        broke(failed ? failed->what() : trimmed(PQerrorMessage(conn_)));
    }
    if (failed) {
        if (kept)
            PQclear(kept);
        if (failed->kind() == Error::Kind::Unreachable)
            usable_ = false;
        throw *failed;
    }
    const char* tuples = kept ? PQcmdTuples(kept) : "";
    changes_ = tuples && *tuples ? std::strtoll(tuples, nullptr, 10) : 0;
    lastTag_ = kept ? PQcmdStatus(kept) : "";
    return kept;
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
}

std::unique_ptr<ConnectionPool::Lease> ConnectionPool::take(Use use)
{
    const bool write = use == Use::Write;
    const auto deadline = Clock::now() + kPoolWait;
    std::unique_lock lock(mutex_);
    for (;;) {
        // After a refusal the pool keeps to the connections it has.
        const bool refused = Clock::now() < refusedUntil_;
        const std::size_t size = refused ? std::max<std::size_t>(1, std::min(open_, size_)) : size_;
        const std::size_t writeLimit = size > readsReserved_ ? size - readsReserved_ : 1;
        const bool room = !write || writing_ < writeLimit;
        if (room && !idle_.empty()) {
            auto lease = std::make_unique<Lease>(*this, std::move(idle_.back().connection), true);
            idle_.pop_back();
            lease->write_ = write;
            writing_ += write;
            return lease;
        }
        if (room && open_ < size) {
            ++open_;
            writing_ += write;
            lock.unlock();
            try {
                auto lease = std::make_unique<Lease>(*this, std::make_unique<Connection>(uri_, bounds_), false);
                lease->write_ = write;
                return lease;
            } catch (const Error& e) {
                lock.lock();
                --open_;
                writing_ -= write;
                changed_.notify_all();
                // Refused with connections open: the work waits for one of them.
                if (e.kind() != Error::Kind::Refused || open_ == 0)
                    throw;
                refusedUntil_ = Clock::now() + kRefusedPause;
                continue;
            }
        }
        if (Clock::now() >= deadline)
            throw Error(Error::Kind::PoolFull, "todas as " + std::to_string(open_)
                                                   + " conexões desta instância com o PostgreSQL estavam em uso por "
                                                   + std::to_string(kPoolWait.count() / 1000) + " s");
        changed_.wait_until(lock, deadline);
    }
}

bool ConnectionPool::diedWhileKept(const Lease* lease, std::chrono::steady_clock::time_point started, const Error& e)
{
    return lease && lease->reused() && e.kind() == Error::Kind::Unreachable
           && std::chrono::steady_clock::now() - started < std::chrono::seconds(1);
}

void ConnectionPool::dropKept()
{
    std::vector<Kept> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(idle_);
        open_ -= dropped.size();
    }
    changed_.notify_all();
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
    }
    changed_.notify_all();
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
        lock.unlock();
        old.clear();
        changed_.notify_all();
        lock.lock();
    }
}

} // namespace stock::pg
