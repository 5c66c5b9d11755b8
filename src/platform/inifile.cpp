#include "platform/inifile.h"

#include "platform/error.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

namespace {

bool isBlankOrControl(char c)
{
    return static_cast<unsigned char>(c) <= 0x20;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && isBlankOrControl(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlankOrControl(s.back())) s.remove_suffix(1);
    return s;
}

char asciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameText(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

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

// Whole content of the file; false when there is no file (nothing, or a folder, at the path).
bool readWholeFile(const std::string& path, std::string& out)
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

bool writeAll(int fd, const std::string& data)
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

} // namespace

IniFile::IniFile(std::string path) : path_(std::move(path))
{
    std::string text;
    if (readWholeFile(path_, text)) parse(text);
}

IniFile IniFile::fromText(std::string_view text)
{
    IniFile ini;
    ini.parse(text);
    return ini;
}

void IniFile::parse(std::string_view text)
{
    sections_.clear();
    Section* current = nullptr;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        std::string_view raw = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (end == std::string_view::npos) {
            pos = text.size();
        } else {
            pos = end + 1;
            if (text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
        }

        std::string_view line = trim(raw);
        if (line.empty()) continue;

        if (line.front() == ';') {
            if (current) {
                current->entries.push_back({{}, std::string(line), true});
            } else {
                sections_.push_back({std::string(line), true, {}});
                current = &sections_.back();
            }
            continue;
        }
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            sections_.push_back({std::string(line.substr(1, line.size() - 2)), false, {}});
            current = &sections_.back();
            continue;
        }
        if (!current) continue;

        auto eq = line.find('=');
        if (eq == std::string_view::npos)
            current->entries.push_back({{}, std::string(line), false});
        else
            current->entries.push_back({std::string(trim(line.substr(0, eq))),
                                        std::string(trim(line.substr(eq + 1))), false});
    }
}

IniFile::Section* IniFile::findSection(std::string_view name)
{
    for (auto& s : sections_)
        if (!s.comment && sameText(s.name, name)) return &s;
    return nullptr;
}

const IniFile::Section* IniFile::findSection(std::string_view name) const
{
    return const_cast<IniFile*>(this)->findSection(name);
}

std::string IniFile::readString(std::string_view section, std::string_view key,
                                std::string_view fallback) const
{
    if (const Section* s = findSection(section)) {
        for (const auto& e : s->entries) {
            if (e.comment || !sameText(e.key, key)) continue;
            const std::string& v = e.value;
            if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
                return v.substr(1, v.size() - 2);
            return v;
        }
    }
    return std::string(fallback);
}

void IniFile::writeString(std::string_view section, std::string_view key, std::string_view value)
{
    Section* s = findSection(section);
    if (!s) {
        sections_.push_back({std::string(section), false, {}});
        s = &sections_.back();
    }
    for (auto& e : s->entries) {
        if (!e.comment && sameText(e.key, key)) {
            e.value = std::string(value);
            return;
        }
    }
    s->entries.push_back({std::string(key), std::string(value), false});
}

std::string IniFile::toText() const
{
    std::string out;
    for (size_t i = 0; i < sections_.size(); ++i) {
        const Section& s = sections_[i];
        if (s.comment)
            out += s.name;
        else
            out += "[" + s.name + "]";
        out += "\r\n";
        for (const auto& e : s.entries) {
            if (e.comment)
                out += e.value;
            else
                out += e.key + "=" + e.value;
            out += "\r\n";
        }
        if (!s.comment && i + 1 < sections_.size()) out += "\r\n";
    }
    return out;
}

void IniFile::updateFile() const
{
    const std::string folder = folderOf(path_);
    if (!folder.empty() && !makeFolders(folder))
        throw Error("Could not create directory " + quoted(folder));

    // A settings file that is a link is replaced where it points, so the link stays.
    std::string target = path_;
    struct stat st{};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(path_.c_str(), resolved)) target = resolved;
    }
    const bool hadFile = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);

    const std::string targetFolder = folderOf(target);
    const std::string base = target.substr(targetFolder.size());
    static std::atomic<unsigned> counter{0};
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = targetFolder + "." + base + ".tmp" + std::to_string(::getpid()) + "-" +
              std::to_string(counter++);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) failCreate(path_);

    bool ok = true;
    if (hadFile) {
        // Keep the old file's permissions (and owner, where we may).
        (void)::fchmod(fd, st.st_mode & 07777);
        if (::fchown(fd, st.st_uid, st.st_gid) != 0) { /* not ours to give away: keep ours */ }
    }
    ok = writeAll(fd, toText()) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(tmp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(tmp.c_str());
        failCreate(path_);
    }

    // Make the rename itself durable; a failure here leaves a complete file either way.
    int dirFd = ::open(targetFolder.empty() ? "." : targetFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        (void)::fsync(dirFd);
        ::close(dirFd);
    }
}

} // namespace plat
