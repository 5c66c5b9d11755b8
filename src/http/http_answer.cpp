#include "http/http_answer.h"

#include "base/stock_protocol.h"

#include "base/ascii.h"

#include <algorithm>

namespace http {

namespace {

constexpr std::size_t kMaxChunkLineBytes = 64 * 1024;

using plat::equalsNoCase;
using plat::isBlank;
using plat::isDigit;
using plat::startsWithNoCase;
using plat::trimBlanks;

// The next word separated by blanks or tabs; `s` moves past it.
std::string_view nextWord(std::string_view& s)
{
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    std::size_t n = 0;
    while (n < s.size() && !isBlank(s[n]))
        ++n;
    std::string_view word = s.substr(0, n);
    s.remove_prefix(n);
    return word;
}

} // namespace

AnswerState AnswerReader::fail()
{
    phase_ = Phase::Failed;
    std::string().swap(body_);  // gives the room back too
    return AnswerState::Failed;
}

AnswerState AnswerReader::complete()
{
    phase_ = Phase::Done;
    return AnswerState::Complete;
}

void AnswerReader::dropped(std::size_t n)
{
    // In the body every place is counted from pos_ on, so moving them all keeps the reading
    // the same.
    n = std::min(n, consumed());
    pos_ -= n;
    scan_ -= std::min(n, scan_);
}

std::size_t AnswerReader::findLineEnd(std::string_view received, std::size_t from)
{
    const std::size_t start = std::max(from, scan_);
    const std::size_t end = received.find("\r\n", start);
    if (end == std::string_view::npos && !received.empty())
        scan_ = std::max(start, received.size() - 1);  // a CR at the very end may still get its LF
    return end;
}

bool AnswerReader::statusLine(std::string_view line)
{
    const std::string_view version = nextWord(line);
    if (!startsWithNoCase(version, "HTTP/"))
        return false;
    const std::string_view code = nextWord(line);
    if (code.empty())
        return false;
    long value = 0;
    for (char c : code) {
        if (!isDigit(c))
            return false;
        value = std::min(value * 10 + (c - '0'), 1000000L);  // saturates; only 200 counts anyway
    }
    status_ = static_cast<int>(value);
    return true;
}

void AnswerReader::headerLine(std::string_view line)
{
    static constexpr std::string_view te = "transfer-encoding:";
    static constexpr std::string_view cl = "content-length:";
    const std::string_view text = trimBlanks(line);
    if (startsWithNoCase(text, protocol::kIdsHeader) && text.size() > protocol::kIdsHeader.size()
        && text[protocol::kIdsHeader.size()] == ':') {
        idsAnnounced_ = trimBlanks(text.substr(protocol::kIdsHeader.size() + 1)) == "1";
    } else if (!teSeen_ && startsWithNoCase(text, te)) {
        teSeen_ = true;
        chunked_ = equalsNoCase(trimBlanks(text.substr(te.size())), "chunked");
    } else if (!lengthSeen_ && startsWithNoCase(text, cl)) {
        lengthSeen_ = true;
        const std::string_view value = trimBlanks(text.substr(cl.size()));
        std::uint64_t n = 0;
        bool ok = !value.empty();
        for (char c : value) {
            if (!isDigit(c) || n > (UINT64_MAX - 9) / 10) {
                ok = false;
                break;
            }
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        lengthValid_ = ok;
        length_ = ok ? n : 0;
    }
}

AnswerState AnswerReader::read(std::string_view received, bool closed)
{
    if (phase_ == Phase::Done)
        return AnswerState::Complete;
    if (phase_ == Phase::Failed)
        return AnswerState::Failed;

    while (phase_ == Phase::StatusLine || phase_ == Phase::Headers) {
        const std::size_t end = findLineEnd(received, pos_);
        if (end == std::string_view::npos) {
            if (received.size() > kMaxHeaderBytes || closed)
                return fail();
            return AnswerState::NeedMore;
        }
        if (end + 2 > kMaxHeaderBytes)
            return fail();
        const std::string_view line = received.substr(pos_, end - pos_);
        pos_ = end + 2;
        if (phase_ == Phase::StatusLine) {
            // No need to wait for the headers of an answer that cannot succeed.
            if (!statusLine(line) || status_ != 200)
                return fail();
            phase_ = Phase::Headers;
        } else if (line.empty()) {
            phase_ = Phase::Body;
            mode_ = chunked_ ? BodyMode::Chunked : lengthValid_ ? BodyMode::Length : BodyMode::UntilClose;
            scan_ = pos_;
            if (mode_ == BodyMode::Length) {
                // A stated length past the bound fails at once, before any of it is read.
                if (length_ > maxBody_)
                    return fail();
                body_.reserve(static_cast<std::size_t>(length_));
            }
        } else {
            headerLine(line);
        }
    }

    // Body bytes move into the body as they arrive, so the caller can drop them at once.
    switch (mode_) {
    case BodyMode::Chunked:
        return readChunks(received, closed);
    case BodyMode::Length: {
        const std::size_t missing = static_cast<std::size_t>(length_) - body_.size();
        const std::string_view part = received.substr(pos_, missing);
        body_.append(part);
        pos_ += part.size();
        scan_ = pos_;
        if (part.size() == missing)
            return complete();
        break;
    }
    case BodyMode::UntilClose:
        if (!takeIn(received.substr(pos_)))
            return fail();
        pos_ = received.size();
        scan_ = pos_;
        break;
    }
    // The server closing the connection ends the body with what has arrived.
    return closed ? complete() : AnswerState::NeedMore;
}

bool AnswerReader::takeIn(std::string_view bytes)
{
    if (bytes.size() > maxBody_ - body_.size())
        return false;
    const std::size_t needed = body_.size() + bytes.size();
    if (needed > body_.capacity()) {
        // Room doubles up to 16 MiB (a list of 100 000 rows); past that the bound's whole room is
        // taken at once, and the system hands out only the pages written to. Rooms up to that
        // size are ones the allocator got back from earlier answers and serves again, already in
        // memory: a room taken anew from the system costs a fault for every page written, which
        // cost more than the parse on a 1.5 MB list. The old rooms the allocator keeps add up to
        // less than the last one.
        constexpr std::size_t kDoublingLimit = 16 * 1024 * 1024;
        const std::size_t room = needed <= kDoublingLimit / 2 ? std::max(needed, 2 * body_.capacity())
                                 : needed <= kDoublingLimit   ? kDoublingLimit
                                                              : maxBody_;
        std::string larger;
        larger.reserve(std::min(room, maxBody_));  // reserved while empty: exactly that room
        larger.append(body_);
        body_.swap(larger);
    }
    body_.append(bytes);
    return true;
}

AnswerState AnswerReader::readChunks(std::string_view received, bool closed)
{
    for (;;) {
        if (chunkPhase_ == ChunkPhase::SizeLine) {
            const std::size_t lf = received.find('\n', std::max(pos_, scan_));
            if (lf == std::string_view::npos) {
                scan_ = received.size();
                if (received.size() - pos_ > kMaxChunkLineBytes)
                    return fail();
                return closed ? complete() : AnswerState::NeedMore;
            }
            // The same bound as while waiting for the line feed, so the answer does not depend
            // on how the bytes arrived.
            if (lf - pos_ > kMaxChunkLineBytes)
                return fail();
            const std::string_view line = received.substr(pos_, lf - pos_);
            std::size_t digits = 0;
            std::size_t size = 0;
            for (; digits < line.size() && plat::hexDigitValue(line[digits]) >= 0; ++digits) {
                size = size * 16 + static_cast<std::size_t>(plat::hexDigitValue(line[digits]));
                if (size > kMaxChunkSize)
                    return fail();
            }
            // A size line without any digit is a broken answer, not the end of the body.
            if (digits == 0)
                return fail();
            pos_ = lf + 1;
            scan_ = pos_;
            if (size == 0)
                return complete();
            chunkSize_ = size;
            chunkPhase_ = ChunkPhase::Data;
        }

        const std::size_t avail = received.size() - pos_;
        if (avail < chunkSize_ + 2) {
            if (avail > chunkSize_ && received[pos_ + chunkSize_] != '\r')
                return fail();
            if (!closed)
                return AnswerState::NeedMore;
            if (!takeIn(received.substr(pos_, std::min(avail, chunkSize_))))
                return fail();
            return complete();
        }
        if (received[pos_ + chunkSize_] != '\r' || received[pos_ + chunkSize_ + 1] != '\n')
            return fail();
        if (!takeIn(received.substr(pos_, chunkSize_)))
            return fail();
        pos_ += chunkSize_ + 2;
        scan_ = pos_;
        chunkPhase_ = ChunkPhase::SizeLine;
    }
}

Answer readAnswer(std::string_view received, bool closed, std::size_t maxBody)
{
    AnswerReader reader(maxBody);
    Answer answer;
    answer.state = reader.read(received, closed);
    answer.status = reader.status();
    answer.body = reader.takeBody();
    return answer;
}

} // namespace http
