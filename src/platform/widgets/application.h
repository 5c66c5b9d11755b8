#pragma once
// Application-wide services: title, ending the program, the modal-box presenter.

#include <string>

class QWidget;

namespace plat {

// The executable's file name without its extension.
std::string applicationTitle();

// Ends the program at once with the given exit code; no further event is handled.
[[noreturn]] void terminateNow(int code);

// Installs the real message boxes as the presenter of the message-box seam.
void installMessageBoxes();

} // namespace plat
