#pragma once
// An operator's hands and eyes on a real display, from outside the program: keys and taps sent
// through the window system, and a picture of the whole display as it is shown. Every call
// blocks, so it is made from a thread other than the GUI thread, which keeps serving the window
// system meanwhile.

#include <QImage>
#include <QPoint>

#include <cstdint>
#include <memory>
#include <string>

namespace stacks {

class DisplayInput {
public:
    virtual ~DisplayInput() = default;
    // Presses and releases the key that gives the X keysym (ASCII characters are their own).
    virtual void key(std::uint32_t keysym) = 0;
    // A tap with the first button at a point of the display.
    virtual void tap(QPoint at) = 0;
    // The whole display as it is shown now.
    virtual QImage picture() = 0;
};

constexpr std::uint32_t kKeyReturn = 0xff0d;

// The X server named by $DISPLAY: keys and taps through XTEST, the picture from the root window.
// Empty, with the reason in `error`, when there is no such server.
// With `compositorInside`, the display is a Wayland compositor running as a window of that
// server (weston's x11 backend), which follows the X pointer by its moves, not by its position:
// each tap first brings the compositor's pointer to the display's corner, where both agree.
std::unique_ptr<DisplayInput> xDisplay(std::string& error, bool compositorInside = false);

// An RFB (VNC) server on the loopback port: keys and pointer events, the picture from a whole
// framebuffer update.
std::unique_ptr<DisplayInput> rfbDisplay(int port, std::string& error);

} // namespace stacks
