#include "platform/widgets/heldinput.h"

#include <QApplication>
#include <QKeyEvent>
#include <QTimer>
#include <QWindow>

#include <QEventLoop>
#include <QThread>

#include <deque>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/blocking_call.h"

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
        case QEvent::Close:
            return e->spontaneous();  // the window's own close button, pressed meanwhile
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

std::function<void(bool)>& busySign()
{
    static std::function<void(bool)> sign;
    return sign;
}
int waiting = 0;   // calls being waited for
int draining = 0;  // ends of calls whose queued input is being handed over

} // namespace

void dropQueuedPointerInput()
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    // The window system hands over what queued during the call: taps are dropped, keys held.
    // Timers that fire meanwhile still belong to the call's end: the handler that made the call
    // (a screen being created, say) has not gone on yet.
    QueuedInputFilter filter;
    qApp->installEventFilter(&filter);
    ++draining;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    --draining;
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

void setBusySign(std::function<void(bool busy)> sign)
{
    busySign() = std::move(sign);
}

bool waitingForCall()
{
    return waiting > 0 || draining > 0;
}

void runWhilePainting(const std::function<void()>& call)
{
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app || QThread::currentThread() != app->thread()) {
        call();
        return;
    }

    QEventLoop loop;
    std::exception_ptr error;
    std::thread worker;
    try {
        worker = std::thread([&] {
            try {
                call();
            } catch (...) {
                error = std::current_exception();
            }
            QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
        });
    } catch (const std::system_error&) {
        call();  // no thread to be had: the call blocks the screen as it would without this
        return;
    }

    // Input queued by the window system stays queued (ExcludeUserInputEvents) and is dealt with
    // when the call has ended; input posted or sent meanwhile is caught by the filter.
    QueuedInputFilter filter;
    app->installEventFilter(&filter);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    if (waiting++ == 0 && busySign()) busySign()(true);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    worker.join();
    if (--waiting == 0 && busySign()) busySign()(false);
    QApplication::restoreOverrideCursor();
    app->removeEventFilter(&filter);
    if (error) std::rethrow_exception(error);
}

void installServerCallWaiting()
{
    setBlockingCallRunner(runWhilePainting);
    setBlockingCallEndHook(dropQueuedPointerInput);
}

} // namespace plat
