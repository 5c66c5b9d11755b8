/*
 * Launches an executable with posix_spawn, learns its port from what it prints on stdout, and
 * later ends it with SIGTERM, falling back to SIGKILL. The process id is the shared state: start
 * sets it, running() tests it, and stop reaps the child and clears it, which lets the same object
 * start again. A separate function runs a command to its end with its two output streams in
 * temporary files, so there is no pipe to drain while it runs.
 */
#include "stock_server_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Bounds for a server that never comes up or never goes away, so a broken build fails the
// test instead of hanging the run. Not a speed requirement.
constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kStopLimit = std::chrono::seconds(15);

constexpr const char* kListeningPrefix = "coletor-stock-server escutando em http://";

// Folds a wait status into one number: a normal exit keeps its code, and death by a signal gives
// 128 plus the signal, so SIGKILL (9) becomes 137.
int exitCodeOf(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Reads the next line the server prints, or less when it closes stdout or time runs out. rest
// keeps what came after the line.
std::string readFirstLine(int fd, std::string& rest)
{
    // Begins with the bytes left over from the previous call, so a second line that came in the
    // same read is found without polling.
    std::string line = std::move(rest);
    rest.clear();
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (line.find('\n') == std::string::npos) {
        // Worked out again on each pass, so interrupted polls or output in small pieces cannot
        // stretch the limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        line.append(buf, static_cast<size_t>(n));
    }
    const auto lf = line.find('\n');
    if (lf != std::string::npos)
        rest = line.substr(lf + 1);
    // Without a newline lf is npos and the whole partial text is returned. For "a\nb" the result
    // is "a" and rest holds "b".
    return line.substr(0, lf);
}

} // namespace

namespace testsupport {

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}


StockServerProcess::StockServerProcess(std::string binary) : binary_(std::move(binary)) {}

StockServerProcess::~StockServerProcess()
{
    stop();
}

std::string StockServerProcess::baseUrl() const
{
    return "http://127.0.0.1:" + std::to_string(port_);
}

int StockServerProcess::start(const std::string& dbPath, const std::vector<std::string>& extraArgs)
{
    if (running())
        throw std::runtime_error("stock server already running");
    logPath_ = logTo_.empty() ? dbPath + ".log" : logTo_;

    int out[2];
    // Both ends close on exec, so the child keeps only the copy that dup2 makes as its stdout.
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    // The test runner may block or ignore signals; the server must start with the defaults.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> args = {binary_, "--db", dbPath, "--port", "0", "--host", "127.0.0.1"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // These pointers refer into args, which must stay unchanged until the spawn returns.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string& binary = binary_;
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, binary.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent has to drop its write end; otherwise a child that exits early would not produce
    // end of file, and the read would wait out the whole limit.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        throw std::runtime_error("cannot start " + binary_ + ": " + std::strerror(rc));
    }
    // Set before the output is read, so that stop() can end the child if the start fails below.
    pid_ = pid;

    std::string rest;
    const std::string line = readFirstLine(out[0], rest);
    // Has a time limit of its own: a server that neither prints a second line nor closes stdout
    // holds start here for up to 30 seconds.
    banner_ = readFirstLine(out[0], rest);
    close(out[0]); // the server prints nothing else on stdout, and ignores SIGPIPE

    int port = 0;
    if (line.rfind(kListeningPrefix, 0) == 0) {
        const auto colon = line.rfind(':');
        try {
            port = std::stoi(line.substr(colon + 1));
        } catch (const std::exception&) {
            port = 0;
        }
    }
    // A missing line, another prefix and an unreadable port all end here with port 0. The child is
    // stopped before its log is read, so the message includes what it logged while shutting down.
    if (port <= 0) {
        stop();
        throw std::runtime_error("stock server did not start (first line \"" + line
                                 + "\"); its log:\n" + readFile(logPath_));
    }
    port_ = port;
    return port_;
}

int StockServerProcess::stop()
{
    if (!running())
        return -1;
    kill(pid_, SIGTERM);
    int code = -1;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
    for (;;) {
        // WNOHANG returns at once while the child still runs, which lets the loop check the
        // deadline between looks.
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            code = exitCodeOf(status);
            break;
        }
        // A wait that fails for good, such as when the child was already reaped elsewhere, leaves
        // the code at -1.
        if (r < 0 && errno != EINTR)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            // SIGKILL cannot be caught, so the blocking wait that follows needs no deadline.
            kill(pid_, SIGKILL);
            if (waitpid(pid_, &status, 0) == pid_)
                code = exitCodeOf(status);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Cleared however the loop ended, so a second stop(), including the destructor's, cannot
    // signal a process id that the system has since reused.
    pid_ = -1;
    port_ = 0;
    return code;
}

// Waits without a time limit, so the command must end by itself. If the spawn fails, the code
// stays -1 and both outputs are empty.
CommandResult runStockServerCommand(const std::string& binary, const std::vector<std::string>& args)
{
    const std::string tmp = std::filesystem::temp_directory_path().string();
    std::string outName = tmp + "/stock-cmd-out-XXXXXX";
    std::string errName = tmp + "/stock-cmd-err-XXXXXX";
    const int outFd = mkstemp(outName.data());
    const int errFd = mkstemp(errName.data());
    if (outFd < 0 || errFd < 0)
        throw std::runtime_error("mkstemp failed");
    // Only the names are needed from here on: the child opens the files itself.
    close(outFd);
    close(errFd);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outName.c_str(), O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errName.c_str(), O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> all = {binary};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    CommandResult result;
    if (rc == 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.code = exitCodeOf(status);
    }
    result.out = readFile(outName);
    result.err = readFile(errName);
    unlink(outName.c_str());
    unlink(errName.c_str());
    return result;
}

} // namespace testsupport
