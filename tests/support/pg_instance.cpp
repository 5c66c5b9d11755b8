/*
 * Builds a throwaway PostgreSQL cluster and drives it through its own command-line tools. The
 * constructor makes the folder, runs initdb, picks a port, writes the password file and starts the
 * server, in that order, since each step needs the ones before. Commands go through run(), which
 * changes user where needed and turns a failing exit code into an exception. The port stays the
 * same across stop() and start(), so a URI handed out earlier remains valid.
 */
#include "pg_instance.h"

#include "stock_server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <sstream>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// The cluster's owner when the tests run as root (initdb refuses root).
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr const char* kPassword = "senha-de-teste";

// The newest PostgreSQL's binaries the system has.
std::string binaries()
{
    std::vector<fs::path> found;
    std::error_code ec;
    // With the error code given, a folder that does not exist yields no entries instead of an
    // exception, and the check below reports it.
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec))
        if (fs::exists(entry.path() / "bin" / "initdb"))
            found.push_back(entry.path() / "bin");
    if (found.empty())
        throw std::runtime_error("PostgreSQL não instalado (sem /usr/lib/postgresql/*/bin/initdb): "
                                 "bash scripts/setup.sh test instala o pacote postgresql");
    // Compares the version folders as numbers: as text "9" would sort after "16". For
    // /usr/lib/postgresql/16/bin the parent's name is "16".
    std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
        return std::stoi(a.parent_path().filename().string()) < std::stoi(b.parent_path().filename().string());
    });
    return found.back().string();
}

// Binds port 0 so that the system picks a port, reads which one it was, and closes the socket so
// that the cluster can bind it.
int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

} // namespace

PgInstance::PgInstance() : bin_(binaries())
{
    std::string pattern = (fs::temp_directory_path() / "pg-XXXXXX").string();
    // Replaces the X's inside pattern itself, hence the writable string.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    ::chmod(dir_.c_str(), 0700);
    // The temporary stream closes at the end of the statement, so the password is on disk before
    // initdb reads it.
    std::ofstream(dir_ + "/pwfile") << kPassword << "\n";
    if (::geteuid() == 0) {
        // initdb runs as this user below and must be able to enter the folder, create data in it
        // and read the password.
        if (::chown(dir_.c_str(), kNobody, kNogroup) != 0 || ::chown((dir_ + "/pwfile").c_str(), kNobody, kNogroup) != 0)
            throw std::runtime_error("chown of " + dir_ + " failed");
    }
    fs::create_directory(dir_ + "/sock");
    // Made by root after the folder changed hands, so it needs a chown of its own; the server
    // creates its socket here.
    if (::geteuid() == 0 && ::chown((dir_ + "/sock").c_str(), kNobody, kNogroup) != 0)
        throw std::runtime_error("chown failed");
    // Trust on the local socket lets sql() in without a password, while TCP connections must prove
    // it with SCRAM.
    run(bin_ + "/initdb", {"-D", dir_ + "/data", "-U", "postgres", "--auth-local=trust",
                           "--auth-host=scram-sha-256", "--pwfile=" + dir_ + "/pwfile", "-E", "UTF8",
                           "--locale=C", "--no-sync"},
        true);
    port_ = freePort();
    // The password file the servers find through PGPASSFILE: only the cluster's password is in it,
    // for every role (createRole gives it to the roles a test makes).
    const std::string passFile = dir_ + "/pgpass";
    // The fields are host, port, database, user and password, with * matching any value. libpq
    // ignores the file if group or others have access, hence the mode set next.
    std::ofstream(passFile) << "127.0.0.1:" << port_ << ":*:*:" << kPassword << "\n";
    ::chmod(passFile.c_str(), 0600);
    ::setenv("PGPASSFILE", passFile.c_str(), 1);
    start();
}

// Nothing may leave a destructor as an exception, so failures in stopping are swallowed and the
// folder is removed regardless.
PgInstance::~PgInstance()
{
    try {
        // Processes under SIGSTOP would not act on the shutdown signal, and pg_ctl would wait for
        // them in vain.
        if (running_)
            freeze(false);
        stop(true);
    } catch (...) {
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string PgInstance::run(const std::string& program, const std::vector<std::string>& args, bool asOwner) const
{
    CommandResult r;
    // Root becomes the cluster's owner through setpriv, which drops the supplementary groups too;
    // any other user already owns the cluster and runs the program directly.
    if (asOwner && ::geteuid() == 0) {
        std::vector<std::string> all = {"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNogroup),
                                        "--clear-groups", program};
        all.insert(all.end(), args.begin(), args.end());
        r = runStockServerCommand("/usr/bin/setpriv", all);
    } else {
        r = runStockServerCommand(program, args);
    }
    if (r.code != 0)
        throw std::runtime_error(fs::path(program).filename().string() + " failed (" + std::to_string(r.code)
                                 + "): " + r.err + r.out);
    return r.out;
}

void PgInstance::start()
{
    // No fsync: the tests crash servers of the stock, not the machine. Sessions the tests leave
    // are ended when the cluster stops.
    const std::string options = "-c listen_addresses=127.0.0.1 -c port=" + std::to_string(port_)
                                + " -c unix_socket_directories=" + dir_ + "/sock"
                                + " -c fsync=off -c full_page_writes=off -c max_connections=200"
                                  " -c shared_buffers=16MB";
    // With -w pg_ctl returns once the server accepts connections, or fails after 60 s; run() then
    // throws and running_ stays false.
    run(bin_ + "/pg_ctl", {"-D", dir_ + "/data", "-l", dir_ + "/log", "-o", options, "-w", "-t", "60", "start"}, true);
    running_ = true;
}

void PgInstance::stop(bool immediate)
{
    // Makes a second stop harmless, such as the destructor's after a test has stopped the cluster
    // itself.
    if (!running_)
        return;
    run(bin_ + "/pg_ctl", {"-D", dir_ + "/data", "-m", immediate ? "immediate" : "fast", "-w", "-t", "60", "stop"}, true);
    running_ = false;
}

void PgInstance::freeze(bool frozen)
{
    pid_t postmaster = 0;
    // The first line of postmaster.pid is the process id of the main server process.
    std::ifstream(dir_ + "/data/postmaster.pid") >> postmaster;
    if (postmaster <= 0)
        throw std::runtime_error("no postmaster.pid");
    std::vector<pid_t> pids = {postmaster};
    std::error_code ec;
    // Sessions and background workers are children of the postmaster, so they are found by their
    // parent's id in /proc.
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // "pid (comm) state ppid ...": the comm may hold spaces, so read after its ")".
        const auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        // For "812 (postgres: a b) S 700 1" this leaves " S 700 1", so the state is S and the
        // parent 700.
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == postmaster)
            pids.push_back(std::stoi(name));
    }
    for (const pid_t pid : pids)
        ::kill(pid, frozen ? SIGSTOP : SIGCONT);
}

std::string PgInstance::uri(const std::string& database, const std::string& role) const
{
    // Carries no password: libpq finds it through PGPASSFILE.
    return "postgresql://" + role + "@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

void PgInstance::createRole(const std::string& name, const std::string& options)
{
    // The name goes in unquoted, so PostgreSQL folds it to lower case: "Ana" makes the role ana,
    // and uri() needs that form.
    sql("postgres", "CREATE ROLE " + name + " LOGIN PASSWORD '" + kPassword + "' " + options);
}

void PgInstance::createDatabase(const std::string& name)
{
    // A call of its own, because CREATE DATABASE cannot run inside a transaction and statements
    // sent together in one -c share one.
    sql("postgres", "CREATE DATABASE " + name);
}

std::string PgInstance::sql(const std::string& database, const std::string& statements) const
{
    // -X skips the user's psqlrc, which could change the output; -At leaves bare rows without
    // headers or padding. A failing statement gives a non-zero exit code, which run() throws on.
    return run(bin_ + "/psql", {"-h", dir_ + "/sock", "-p", std::to_string(port_), "-U", "postgres", "-d", database,
                                "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-c", statements},
               false);
}

} // namespace testsupport
