#include "platform/widgets/heldinput.h"

#include <QApplication>
#include <QKeyEvent>
#include <QTimer>
#include <QWindow>

#include <deque>
#include <memory>

namespace plat {

namespace {
int runningHandlers = 0;
void releaseHeldKeysAt(int depth);
} // namespace

namespace detail {
HandlerScope::HandlerScope()
{
    ++runningHandlers;
}
HandlerScope::~HandlerScope()
{
    --runningHandlers;
    releaseHeldKeysAt(runningHandlers);
}
int handlerDepth()
{
    return runningHandlers;
}
} // namespace detail

namespace {

// Keys typed while a server call blocked the GUI thread, held until the handler that made the
// call has ended: handled at once they would start another lookup or write-off in the middle of
// the first one.
struct HeldKeys {
    std::deque<std::unique_ptr<QKeyEvent>> keys;
    int releaseDepth = -1;  // released when the handler depth falls below this
    bool delivering = false;
};

HeldKeys& held()
{
    static HeldKeys h;
    return h;
}

void deliverHeldKeys()
{
    HeldKeys& h = held();
    if (h.delivering) return;
    h.delivering = true;
    h.releaseDepth = -1;
    // Keys go to the window that has the focus now, as the window system would hand them on;
    // one that starts a server call holds back the keys typed meanwhile behind the rest.
    while (!h.keys.empty()) {
        std::unique_ptr<QKeyEvent> e = std::move(h.keys.front());
        h.keys.pop_front();
        if (QWindow* w = QGuiApplication::focusWindow()) QCoreApplication::sendEvent(w, e.get());
    }
    h.delivering = false;
}

class QueuedInputFilter : public QObject {
protected:
    bool eventFilter(QObject*, QEvent* e) override
    {
        switch (e->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TabletPress:
        case QEvent::TabletRelease:
        case QEvent::Wheel:
        case QEvent::ShortcutOverride:
            return true;
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            held().keys.emplace_back(static_cast<QKeyEvent*>(e)->clone());
            return true;
        default:
            return false;
        }
    }
};

void releaseHeldKeysAt(int depth)
{
    HeldKeys& h = held();
    if (!h.keys.empty() && h.releaseDepth >= 0 && depth < h.releaseDepth) deliverHeldKeys();
}

} // namespace

void dropQueuedPointerInput()
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    // The window system hands over what queued during the call: taps are dropped, keys held.
    QueuedInputFilter filter;
    qApp->installEventFilter(&filter);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    qApp->removeEventFilter(&filter);

    HeldKeys& h = held();
    if (h.keys.empty() || h.delivering) return;
    const int depth = detail::handlerDepth();
    if (depth == 0) {
        QTimer::singleShot(0, qApp, [] { deliverHeldKeys(); });
    } else if (h.releaseDepth < 0 || depth < h.releaseDepth) {
        h.releaseDepth = depth;
    }
}

} // namespace plat
