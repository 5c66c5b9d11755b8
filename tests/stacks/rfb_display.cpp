// A small RFB (VNC) client: the handshake without authentication, key and pointer events, and
// whole framebuffer updates in the raw encoding at 32 bits per pixel (0x00RRGGBB).

#include "display_input.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace stacks {

namespace {

// Speaks the client side of RFB over one connected socket, which the object owns and closes.
// handshake() has to succeed before anything else is called: it leaves the stream at a message
// boundary and stores the display size that picture() requests and checks against. Input events
// are written without waiting for a reply, so whatever the server sends meanwhile stays queued
// until picture() reads it. All reads go through receive(), which takes exactly the bytes asked
// for, since one byte too many or too few would shift every later message.
class RfbDisplay : public DisplayInput {
public:
    explicit RfbDisplay(int fd) : fd_(fd) {}
    ~RfbDisplay() override { ::close(fd_); }

    // Version, security "None", shared session, the display's size, then the pixel format and
    // the raw encoding this client reads.
    bool handshake(std::string& error)
    {
        char version[12];
        if (!receive(version, 12) || std::memcmp(version, "RFB 003.", 8) != 0) return fail(error, "no RFB server");
        // The buffer has no terminating NUL, so the three digits are copied out first: "008" gives
        // 8.
        const int minor = std::atoi(std::string(version + 8, 3).c_str());
        // Answers with the highest version handled here that the server also knows: minor 889 gets
        // 003.008, minor 5 gets 003.003.
        const char* answer = minor >= 8 ? "RFB 003.008\n" : minor == 7 ? "RFB 003.007\n" : "RFB 003.003\n";
        if (!send(answer, 12)) return fail(error, "the server closed the connection");
        // From 3.7 on the server lists its security types and the client picks one; before that
        // the server decides alone and sends a 32-bit type.
        if (minor >= 7) {
            uint8_t count = 0;
            if (!receive(&count, 1) || count == 0) return fail(error, "the server offers no security type");
            std::vector<uint8_t> types(count);
            if (!receive(types.data(), count)) return fail(error, "short security list");
            bool none = false;
            for (uint8_t t : types) none = none || t == 1;
            const uint8_t chosen = 1;
            if (!none || !send(&chosen, 1)) return fail(error, "the server asks for a password");
            // Only 3.8 sends a result after "None". Waiting for it under 3.7 would swallow the
            // start of the server init.
            if (minor >= 8 && readU32() != 0) return fail(error, "the server refused the session");
        } else if (readU32() != 1) {
            return fail(error, "the server asks for a password");
        }
        const uint8_t shared = 1;
        if (!send(&shared, 1)) return fail(error, "the server closed the connection");
        uint8_t init[24];
        if (!receive(init, 24)) return fail(error, "no server init");
        width_ = init[0] << 8 | init[1];
        height_ = init[2] << 8 | init[3];
        // The name is not used, but its bytes must be taken off the stream or picture() would read
        // them as message types.
        std::vector<char> name(readU32(init + 20));
        if (!name.empty() && !receive(name.data(), name.size())) return fail(error, "no desktop name");

        const uint8_t format[20] = {0, 0, 0, 0,                 // SetPixelFormat, padding
                                    32, 24, 0, 1,               // bpp, depth, little-endian, true colour
                                    0, 255, 0, 255, 0, 255,     // red, green, blue maximum
                                    16, 8, 0, 0, 0, 0};         // shifts, padding
        const uint8_t encodings[8] = {2, 0, 0, 1, 0, 0, 0, 0};  // SetEncodings: raw only
        if (!send(format, sizeof format) || !send(encodings, sizeof encodings))
            return fail(error, "the server closed the connection");
        return true;
    }

    void key(std::uint32_t keysym) override
    {
        for (uint8_t down : {1, 0}) {
            const uint8_t m[8] = {4, down, 0, 0, uint8_t(keysym >> 24), uint8_t(keysym >> 16),
                                  uint8_t(keysym >> 8), uint8_t(keysym)};
            send(m, sizeof m);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    void tap(QPoint at) override
    {
        // Move, press and release at the same point, so the pointer is already there when the
        // button goes down. Coordinates go high byte first: x = 300 is sent as 1, 44.
        for (uint8_t buttons : {0, 1, 0}) {
            const uint8_t m[6] = {5, buttons, uint8_t(at.x() >> 8), uint8_t(at.x()), uint8_t(at.y() >> 8),
                                  uint8_t(at.y())};
            send(m, sizeof m);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    QImage picture() override
    {
        // The second byte, incremental, is 0: the server sends the whole area even if nothing has
        // changed since the last picture.
        const uint8_t request[10] = {3, 0, 0, 0, 0, 0, uint8_t(width_ >> 8), uint8_t(width_),
                                     uint8_t(height_ >> 8), uint8_t(height_)};
        if (!send(request, sizeof request)) return {};
        QImage image(width_, height_, QImage::Format_RGB32);
        image.fill(Qt::black);
        // Messages other than the update (bell, cut text) are read past.
        for (;;) {
            uint8_t type = 0;
            if (!receive(&type, 1)) return {};
            if (type == 2) continue;
            if (type == 3) {
                uint8_t head[7];
                if (!receive(head, 7)) return {};
                std::vector<char> text(readU32(head + 3));
                if (!text.empty() && !receive(text.data(), text.size())) return {};
                continue;
            }
            // The length of an unknown message can't be told, so there is no way to skip it and
            // find the next one.
            if (type != 0) return {};
            break;
        }
        uint8_t head[3];
        if (!receive(head, 3)) return {};
        const int rects = head[1] << 8 | head[2];
        for (int i = 0; i < rects; ++i) {
            uint8_t r[12];
            if (!receive(r, 12)) return {};
            const int x = r[0] << 8 | r[1], y = r[2] << 8 | r[3], w = r[4] << 8 | r[5], h = r[6] << 8 | r[7];
            // Checked before any pixel is copied, as the rows go straight into the image: on a
            // display 240 wide, x = 200 with w = 50 reaches 250 and is refused.
            if (readU32(r + 8) != 0 || x + w > width_ || y + h > height_) return {};
            std::vector<uint32_t> row(static_cast<std::size_t>(w));
            for (int j = 0; j < h; ++j) {
                if (!receive(row.data(), row.size() * 4)) return {};
                std::memcpy(image.scanLine(y + j) + x * 4, row.data(), row.size() * 4);
            }
        }
        return image;
    }

private:
    static bool fail(std::string& error, const char* why)
    {
        error = why;
        return false;
    }
    static uint32_t readU32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
    // A failed read gives 0xffffffff, which is neither the 0 nor the 1 that handshake() accepts,
    // so it ends there as a refusal.
    uint32_t readU32()
    {
        uint8_t b[4] = {};
        return receive(b, 4) ? readU32(b) : 0xffffffffu;
    }
    bool receive(void* data, std::size_t n)
    {
        auto* p = static_cast<char*>(data);
        while (n > 0) {
            // TCP may deliver a message in pieces, hence the loop. Zero means the server closed
            // the connection; a negative result is an error or the receive timeout set in
            // rfbDisplay().
            const ssize_t got = ::recv(fd_, p, n, 0);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a SIGPIPE
    // that would kill the process.
    bool send(const void* data, std::size_t n) { return ::send(fd_, data, n, MSG_NOSIGNAL) == ssize_t(n); }

    int fd_;
    int width_ = 0, height_ = 0;
};

} // namespace

std::unique_ptr<DisplayInput> rfbDisplay(int port, std::string& error)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A read that hangs ends the test instead of holding it.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Without this, a small message such as a key release could be held back until the press
    // before it is acknowledged.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        error = "no RFB server on port " + std::to_string(port);
        return nullptr;
    }
    // From here the object owns the socket, so a failed handshake closes it through the
    // destructor; the failed connect above has to close it by hand.
    auto display = std::make_unique<RfbDisplay>(fd);
    if (!display->handshake(error)) return nullptr;
    return display;
}

} // namespace stacks
