/*
 * Turns an exception that left a handler into an error box. Rethrowing it reveals its type: an
 * Abort returns silently, other errors show their message, and answering Cancel ends the program.
 */
#include "platform/widgets/guard.h"

#include "base/error.h"
#include "platform/messages.h"
#include "platform/widgets/application.h"

namespace plat {

std::string errorBoxText(const std::string& message)
{
    std::string text = message;
    // An empty message gets no full stop, and one that already ends in a full stop gets no second.
    if (!text.empty() && text.back() != '.') text += '.';
    text += "\n\nPress OK to ignore and risk data corruption.\nPress Cancel to kill the program.";
    return text;
}

void reportException(std::exception_ptr error) noexcept
{
    static bool inErrorBox = false;
    std::string message;
    try {
        std::rethrow_exception(error);
    } catch (const Abort&) {
        return;
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "Unknown error";
    }
    // An error while the box of an earlier one is being handled ends the program.
    if (inErrorBox) terminateNow(0);
    inErrorBox = true;
    BoxButton answer = BoxButton::Ok;
    try {
        answer = showBox({BoxKind::Error, applicationTitle(), errorBoxText(message), BoxButton::None});
    } catch (...) {
        // Nothing may leave this noexcept function, so a box that cannot be shown ends the program
        // here.
        terminateNow(0);
    }
    inErrorBox = false;
    if (answer == BoxButton::Cancel) terminateNow(0);
}

} // namespace plat
