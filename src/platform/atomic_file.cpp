#include "platform/atomic_file.h"

#include "base/error.h"
#include "base/special_file.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

namespace {

std::string quoted(const std::string& s)
{
    return "\"" + s + "\"";
}

[[noreturn]] void failOpen(const std::string& path)
{
    throw Error("Unable to open file " + quoted(path));
}

[[noreturn]] void failCreate(const std::string& path)
{
    throw Error("Unable to create file " + quoted(path));
}

// Creates the folder and every missing folder above it; false when one cannot be made
// (a file in the way, no permission, ...).
bool makeFolders(const std::string& dir)
{
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    if (d.empty() || d == "/") return true;

    struct stat st{};
    if (::stat(d.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (errno != ENOENT) return false;

    auto slash = d.rfind('/');
    if (slash != std::string::npos && !makeFolders(d.substr(0, slash + 1))) return false;
    if (::mkdir(d.c_str(), 0777) == 0) return true;
    return errno == EEXIST && ::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool writeAll(int fd, std::string_view data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string folderOf(const std::string& path)
{
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The file a link at the path points to, so that replacing it keeps the link; the path itself
// when it is no link.
std::string linkTarget(const std::string& path)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved)) return resolved;
    }
    return path;
}

std::string temporaryPrefix(const std::string& base)
{
    return "." + base + ".tmp";
}

// The writer's process id from a temporary file's name made for `base`, 0 when the name is not
// one (".<base>.tmp<digits>-<digits>" exactly).
pid_t writerOf(const std::string& name, const std::string& base)
{
    const std::string prefix = temporaryPrefix(base);
    if (name.compare(0, prefix.size(), prefix) != 0) return 0;
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    size_t i = prefix.size();
    const size_t pidStart = i;
    while (i < name.size() && isDigit(name[i])) ++i;
    const size_t pidEnd = i;
    if (pidEnd == pidStart || pidEnd - pidStart > 9 || i >= name.size() || name[i] != '-') return 0;
    const size_t countStart = ++i;
    while (i < name.size() && isDigit(name[i])) ++i;
    if (i == countStart || i != name.size()) return 0;
    return static_cast<pid_t>(std::stol(name.substr(pidStart, pidEnd - pidStart)));
}

// A new file beside `base` in `folder`, open for writing, its name in `tmp`; -1 when none can be
// made.
int createTemporary(const std::string& folder, const std::string& base, std::string& tmp)
{
    static std::atomic<unsigned> counter{0};
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = folder + temporaryPrefix(base) + std::to_string(::getpid()) + "-" +
              std::to_string(counter++);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    return fd;
}

// Makes a rename in the folder durable; a failure here leaves a complete file either way.
void syncFolder(const std::string& folder)
{
    const int dirFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        (void)::fsync(dirFd);
        ::close(dirFd);
    }
}

} // namespace

namespace {

std::int64_t nanoseconds(const timespec& t)
{
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

FileStamp stampFrom(const struct stat& st)
{
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

// The coarsest granularity of file times among the file systems the settings may live on (FAT
// keeps times to 2 s), with room for the system's clock tick.
constexpr std::int64_t kTimeGranularityNs = 2100000000;

} // namespace

bool FileStamp::settled() const
{
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    // A change time in the future (a clock set back) never counts as settled.
    return nanoseconds(now) - changed >= kTimeGranularityNs;
}

std::optional<FileStamp> stampOf(const std::string& path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return stampFrom(st);
}

bool readWholeFile(const std::string& path, std::string& out, FileStamp* stamp)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        failOpen(path);
    }
    if (S_ISDIR(st.st_mode)) return false;

    // O_NONBLOCK keeps a FIFO from hanging the open; anything but a regular file is refused.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) failOpen(path);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &st) != 0) failOpen(path);
    if (S_ISDIR(st.st_mode)) return false;
    if (!S_ISREG(st.st_mode)) failOpen(path);
    if (stamp) *stamp = stampFrom(st);

    out.clear();
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            failOpen(path);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return true;
}

void replaceFile(const std::string& path, std::string_view content)
{
    if (isSpecialFile(path)) {
        if (!writeInto(path, content)) failCreate(path);
        return;
    }
    const std::string folder = folderOf(path);
    if (!folder.empty() && !makeFolders(folder))
        throw Error("Could not create directory " + quoted(folder));

    const std::string target = linkTarget(path);
    struct stat old{};
    const bool hadFile = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);

    removeLeftoverTemporaries(target);

    const std::string targetFolder = folderOf(target);
    std::string tmp;
    const int fd = createTemporary(targetFolder, target.substr(targetFolder.size()), tmp);
    if (fd < 0) failCreate(path);

    if (hadFile) {
        // Keep the old file's permissions (and owner, where we may).
        (void)::fchmod(fd, old.st_mode & 07777);
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) { /* not ours to give away: keep ours */ }
    }
    bool ok = writeAll(fd, content) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(tmp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(tmp.c_str());
        failCreate(path);
    }
    syncFolder(targetFolder);
}

void removeLeftoverTemporaries(const std::string& path)
{
    const std::string target = linkTarget(path);
    const std::string folder = folderOf(target);
    const std::string base = target.substr(folder.size());
    if (base.empty()) return;

    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return;
    std::vector<std::string> gone;
    while (const dirent* e = ::readdir(dir)) {
        const pid_t pid = writerOf(e->d_name, base);
        // Only a process that no longer exists is gone; one that exists but is not ours to signal
        // (EPERM) is still writing as far as we can tell.
        if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) gone.emplace_back(e->d_name);
    }
    ::closedir(dir);

    for (const std::string& name : gone) {
        const std::string file = folder + name;
        struct stat st{};
        // Only regular files: a folder or link that happens to carry such a name is not ours.
        if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(file.c_str());
    }
}

} // namespace plat
