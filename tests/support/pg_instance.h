// A PostgreSQL server of the test's own, from the system's PostgreSQL binaries (initdb, pg_ctl):
// a cluster in a temporary folder, owned and run by an unprivileged user when the tests run as
// root, listening on 127.0.0.1 on a free port and on a socket in that folder. Connections over
// TCP need the password, which only the password file (PGPASSFILE, set for the test process and
// the servers it starts) holds; the test's own SQL goes over the socket.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

class PgInstance {
public:
    // Makes the cluster and starts it. Throws std::runtime_error (naming what is missing) when
    // PostgreSQL is not installed or does not start: the tests that need it fail, never skip.
    PgInstance();
    ~PgInstance();
    PgInstance(const PgInstance&) = delete;
    PgInstance& operator=(const PgInstance&) = delete;

    // pg_ctl start / stop (fast: sessions are ended, as in a restart by an administrator;
    // immediate: as a crash of the database's machine).
    void start();
    void stop(bool immediate = false);
    // SIGSTOP (or SIGCONT) to the server and every process of it: a database that takes
    // connections and queries and never answers, as behind a broken network.
    void freeze(bool frozen);

    // The --db value for a server: "postgresql://<role>@127.0.0.1:<port>/<database>".
    std::string uri(const std::string& database, const std::string& role = "postgres") const;
    int port() const { return port_; }

    void createDatabase(const std::string& name);
    // A role that logs in over TCP with the cluster's password (the password file holds it for
    // every role), with CREATE ROLE's further options (e.g. "CONNECTION LIMIT 15").
    void createRole(const std::string& name, const std::string& options = {});
    // Runs SQL through psql as the administrator; returns its rows ("|" between columns, a line
    // each). Throws std::runtime_error with psql's message when it fails.
    std::string sql(const std::string& database, const std::string& statements) const;

private:
    std::string run(const std::string& program, const std::vector<std::string>& args, bool asOwner) const;

    std::string bin_;
    std::string dir_;
    int port_ = 0;
    bool running_ = false;
};

} // namespace testsupport
