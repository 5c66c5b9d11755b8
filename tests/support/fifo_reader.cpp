/*
 * Makes a FIFO and drains it without ever waiting for a writer.
 */
#include "fifo_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

FifoReader::FifoReader(std::string path) : path_(std::move(path))
{
    if (::mkfifo(path_.c_str(), 0600) == 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

FifoReader::~FifoReader()
{
    if (fd_ >= 0) ::close(fd_);
}

std::string FifoReader::readAll()
{
    std::string got;
    char piece[4096];
    // Ends at 0 (no writer has the pipe open) or at -1 (one has, but the pipe is empty).
    for (ssize_t n; fd_ >= 0 && (n = ::read(fd_, piece, sizeof piece)) > 0;)
        got.append(piece, static_cast<std::size_t>(n));
    return got;
}

bool FifoReader::stillAPipe() const
{
    struct stat st {};
    return ::lstat(path_.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

} // namespace testsupport
