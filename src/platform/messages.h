#pragma once
// The message-box seam. Code without widgets asks for boxes here; the GUI installs a presenter
// that shows a real modal box, unit tests install one that records and answers.

#include <functional>
#include <string>

namespace plat {

enum class BoxKind {
    Message,   // plain message: caption = application title, no icon, "&OK"
    Question,  // "Information", information icon, "&Yes" (default) / "&No" (Escape)
    Warning,   // "Warning", warning icon, "&OK"
    Error      // the error box: application title, error icon, OK / Cancel
};

enum class BoxButton { None, Ok, Cancel, Yes, No };

struct BoxRequest {
    BoxKind kind = BoxKind::Message;
    std::string caption;  // empty: the presenter fills in the kind's caption
    std::string text;     // UTF-8; CR, LF or CR LF break the line
    // The button Enter answers; None: the kind's own (Yes for a question).
    BoxButton defaultButton = BoxButton::None;
};

using BoxPresenter = std::function<BoxButton(const BoxRequest&)>;

// Installs the presenter and returns the one it replaces.
BoxPresenter setBoxPresenter(BoxPresenter presenter);

// Called with every box just before it is shown (the collector sounds its warnings with it).
// Installs the announcer and returns the one it replaces.
using BoxAnnouncer = std::function<void(const BoxRequest&)>;
BoxAnnouncer setBoxAnnouncer(BoxAnnouncer announcer);

// Shows a box modally and returns the button that closed it (None when no presenter is set).
BoxButton showBox(const BoxRequest& request);

inline void showMessage(const std::string& text) { showBox({BoxKind::Message, {}, text, BoxButton::None}); }
inline BoxButton askQuestion(const std::string& text) { return showBox({BoxKind::Question, "Information", text, BoxButton::None}); }
// A question that Enter (and a scanner's Enter) answers No: only a tap on Yes confirms it.
inline BoxButton askQuestionDefaultNo(const std::string& text)
{
    return showBox({BoxKind::Question, "Information", text, BoxButton::No});
}
inline void showWarning(const std::string& text) { showBox({BoxKind::Warning, "Warning", text, BoxButton::None}); }

} // namespace plat
