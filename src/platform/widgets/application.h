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

// Called when a blocking server call returns: drops the taps and clicks that queued up meanwhile,
// and holds the keys until the handler that made the call has ended; they then reach the focused
// window in the order typed.
void dropQueuedPointerInput();

// Hands on held keys once the handler depth has fallen to `depth` (the handler guard calls it).
void releaseHeldKeys(int depth);

} // namespace plat
