/*
 * Tells devices, pipes and sockets from other files by their mode, and writes content into an
 * existing path in place.
 */
#include "base/special_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

bool isSpecialFile(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

bool writeInto(const std::string& path, std::string_view content)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    bool ok = true;
    int err = 0;
    // A write may take only part of the content, so the loop goes on from done. An interrupted
    // write is retried; one that takes nothing becomes EIO, which ends the loop.
    for (std::size_t done = 0; ok && done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (!(n < 0 && errno == EINTR)) {
            ok = false;
            err = n < 0 ? errno : EIO;
        }
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // Set last, since close may have changed errno after the write failed.
    if (!ok) errno = err;
    return ok;
}

} // namespace plat
