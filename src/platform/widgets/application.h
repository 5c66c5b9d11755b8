#pragma once
// Application-wide services: title, ending the program, the modal-box presenter, and dropping
// pointer input that queued up while the GUI thread was blocked.

#include <string>

class QWidget;

namespace plat {

// The executable's file name without its extension.
std::string applicationTitle();

// Ends the program at once with the given exit code; no further event is handled.
[[noreturn]] void terminateNow(int code);

// Installs the real message boxes as the presenter of the message-box seam.
void installMessageBoxes();

// Drops taps and clicks that arrived while the GUI thread was blocked; keys pass through in order.
void dropQueuedPointerInput();

} // namespace plat
