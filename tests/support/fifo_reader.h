#pragma once
// A pipe made at a path with its reading end open (without waiting for a writer), as a tool
// reading an export from a FIFO has it: a writer that opens the path writes into the pipe.

#include <string>

namespace testsupport {

class FifoReader {
public:
    // Makes the FIFO; valid() tells whether it and its reading end are there.
    explicit FifoReader(std::string path);
    ~FifoReader();
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;

    bool valid() const { return fd_ >= 0; }
    // What writers have put in the pipe so far.
    std::string readAll();
    // True while a pipe still stands at the path (not a file put there in its place).
    bool stillAPipe() const;

private:
    std::string path_;
    int fd_ = -1;
};

} // namespace testsupport
