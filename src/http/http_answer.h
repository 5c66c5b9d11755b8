#pragma once
// Reading an HTTP answer from the bytes received so far. The socket code only collects bytes and
// asks again; what the answer is depends on nothing but those bytes and whether the peer closed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace http {

enum class AnswerState {
    NeedMore,  // not decided yet: read more
    Complete,  // the body is all there (or the server closed early)
    Failed     // broken answer, a status other than 200, a bad chunk
};

// The status line and header lines together may not grow past this: a peer that never ends them
// must not make memory grow without bound.
constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;
// A chunk larger than this fails the answer.
constexpr std::size_t kMaxChunkSize = 1000000;
// A body larger than this fails the answer: far above any real answer (100 000 cost centres are
// about 15 MB), far below what would make a handheld run out of memory.
constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;

// Keeps its place between calls so bytes already looked at are not looked at again: pass the
// same received bytes each time, grown by what arrived since. Once it says Complete or Failed it
// keeps saying so.
class AnswerReader {
public:
    explicit AnswerReader(std::size_t maxBody = kMaxBodyBytes) : maxBody_(maxBody) {}

    AnswerState read(std::string_view received, bool closed);

    // Bytes at the start of the received ones that the reader is done with, once the body has
    // begun (their body bytes are in body() by then): the caller may drop them and call
    // dropped(n); from then on it passes the bytes after them. A long body then never has to be
    // held twice.
    std::size_t consumed() const { return phase_ == Phase::Body ? pos_ : 0; }
    void dropped(std::size_t n);

    int status() const { return status_; }
    // Whether the answer's headers said the server honours write-off identities
    // (protocol::kIdsHeader with the value "1"); known once the headers are read.
    bool idsAnnounced() const { return idsAnnounced_; }
    // The body, once read() said Complete.
    const std::string& body() const { return body_; }
    std::string takeBody() { return std::move(body_); }

private:
    enum class Phase { StatusLine, Headers, Body, Done, Failed };
    enum class BodyMode { Chunked, Length, UntilClose };
    enum class ChunkPhase { SizeLine, Data };

    AnswerState fail();
    AnswerState complete();
    // Finds the next CR LF at or after `from`, resuming the search where the last one stopped.
    std::size_t findLineEnd(std::string_view received, std::size_t from);
    bool statusLine(std::string_view line);
    void headerLine(std::string_view line);
    AnswerState readChunks(std::string_view received, bool closed);
    // Takes body bytes in; false when the body would outgrow its bound.
    bool takeIn(std::string_view bytes);

    Phase phase_ = Phase::StatusLine;
    std::size_t pos_ = 0;    // first byte not consumed
    std::size_t scan_ = 0;   // where the search for a line end goes on
    int status_ = 0;

    bool idsAnnounced_ = false;
    bool teSeen_ = false;
    bool chunked_ = false;
    bool lengthSeen_ = false;
    bool lengthValid_ = false;
    std::uint64_t length_ = 0;

    BodyMode mode_ = BodyMode::UntilClose;
    ChunkPhase chunkPhase_ = ChunkPhase::SizeLine;
    std::size_t chunkSize_ = 0;
    std::size_t maxBody_;
    std::string body_;
};

struct Answer {
    AnswerState state = AnswerState::NeedMore;
    int status = 0;
    std::string body;
};

// The same, in one call over all the bytes.
Answer readAnswer(std::string_view received, bool closed, std::size_t maxBody = kMaxBodyBytes);

} // namespace http
