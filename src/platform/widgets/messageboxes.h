#pragma once
// Real message boxes for the message-box seam, and the hook through which a test answers a box
// that is really shown.

#include <functional>
#include <string>

#include <QString>

class QMessageBox;

namespace plat {

// Called with each box once its modal showing has started; the hook answers it (clicks a button,
// presses a key). Pass an empty function to remove it.
using BoxShownHook = std::function<void(QMessageBox*)>;
void setBoxShownHook(BoxShownHook hook);

// Turns CR LF and lone CR into line feeds, as the boxes show them.
QString boxText(const std::string& text);

} // namespace plat
