#include "platform/widgets/scaninput.h"

#include "platform/widgets/form.h"
#include "platform/widgets/guard.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QStyleHints>
#include <QTimer>
#include <QWindow>

#include <memory>
#include <vector>

namespace plat {

namespace {

bool isEnter(int key)
{
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

// The top-level widget shown in a window.
QWidget* widgetOf(QWindow* window)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->windowHandle() == window) return w;
    return nullptr;
}

class ScanInputFilter : public QObject {
public:
    explicit ScanInputFilter(int gapMs) : gap_(gapMs)
    {
        timer_.setSingleShot(true);
        connect(&timer_, &QTimer::timeout, this, [this] { pauseCame(); });
    }

    int gap() const { return gap_; }
    bool holding() const { return !held_.empty(); }
    std::function<void()> droppedSign;

    void windowOpened()
    {
        tapGuard_ = haveTap_;
        guardFrom_ = lastTapRelease_;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        // Only what the window system hands to a window; what the program sends to a control
        // itself, and the keys handed on again from here, pass.
        auto* window = qobject_cast<QWindow*>(watched);
        if (!window) return false;
        switch (e->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            for (const QEvent* r : replaying_)
                if (r == e) return false;
            return key(window, static_cast<QKeyEvent*>(e));
        case QEvent::MouseButtonPress:
        case QEvent::TouchBegin:
            return tapDown(static_cast<QInputEvent*>(e));
        case QEvent::MouseButtonRelease:
        case QEvent::TouchEnd:
            return tapUp(static_cast<QInputEvent*>(e));
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::TouchUpdate:
            return droppingTap_;
        default:
            return false;
        }
    }

private:
    enum class Burst {
        None,     // no burst going on
        Holding,  // the keys so far are held to see whether a burst follows
        Dropping, // a burst dropped at a box: its remaining keys go too
        Passing,  // a burst handed on as typed: its remaining keys follow it
    };

    bool key(QWindow* window, QKeyEvent* e)
    {
        if (e->type() != QEvent::KeyPress || e->isAutoRepeat()) {
            // Releases and a held key's repeats go with the presses they belong to.
            if (state_ == Burst::Holding) return hold(window, e);
            return state_ == Burst::Dropping;
        }
        const quint64 ts = e->timestamp();
        const bool close = havePress_ && ts >= lastPress_ && ts - lastPress_ <= quint64(gap_);
        havePress_ = true;
        lastPress_ = ts;

        if (!close) {
            if (state_ == Burst::Holding) decide(false);  // the pause came before the timer did
            state_ = Burst::None;
            if (!wantsWhole(window)) return false;
            state_ = Burst::Holding;
            presses_ = 0;
            return hold(window, e);
        }
        switch (state_) {
        case Burst::Dropping:
            return true;
        case Burst::Passing:
            return false;
        case Burst::Holding:
            hold(window, e);
            if (isEnter(e->key())) decide(true);  // the scanner's Enter ends its code
            return true;
        case Burst::None:
            // A burst that began where keys go straight on and reaches a box meanwhile.
            if (qobject_cast<QMessageBox*>(widgetOf(window))) {
                state_ = Burst::Dropping;
                if (droppedSign) droppedSign();
                return true;
            }
            state_ = Burst::Passing;
            return false;
        }
        return false;
    }

    // Whether keys arriving at the window are held until it is known whether they are a burst.
    bool wantsWhole(QWindow* window)
    {
        QWidget* top = widgetOf(window);
        if (qobject_cast<QMessageBox*>(top)) return true;
        auto* form = qobject_cast<Form*>(top);
        return form && form->wantsBurst(QApplication::focusWidget());
    }

    bool hold(QWindow* window, QKeyEvent* e)
    {
        window_ = window;
        held_.emplace_back(e->clone());
        if (e->type() == QEvent::KeyPress && !e->isAutoRepeat()) {
            ++presses_;
            if (!isEnter(e->key())) text_ += e->text();
        }
        lastHeld_.start();
        timer_.start(2 * gap_ + 10);
        return true;
    }

    void pauseCame()
    {
        if (state_ != Burst::Holding) return;
        // Later than asked is fine; sooner (a coarse timer) is not.
        if (lastHeld_.isValid() && lastHeld_.elapsed() < gap_) {
            timer_.start(gap_);
            return;
        }
        decide(false);
    }

    // The held keys are a burst (two presses or more, each within the gap) or a person's key.
    void decide(bool enterEnded)
    {
        timer_.stop();
        std::vector<std::unique_ptr<QKeyEvent>> keys = std::move(held_);
        held_.clear();
        const QString text = std::move(text_);
        text_.clear();
        const bool burst = presses_ >= 2;
        presses_ = 0;
        QPointer<QWindow> window = window_;
        if (!burst) {
            state_ = Burst::None;
            handOn(window, keys);
            return;
        }
        QWidget* top = window ? widgetOf(window) : nullptr;
        if (!top || qobject_cast<QMessageBox*>(top)) {
            state_ = Burst::Dropping;
            if (droppedSign) droppedSign();
            return;
        }
        bool taken = false;
        if (auto* form = qobject_cast<Form*>(top))
            runGuarded([&] { taken = form->takeBurst(text, enterEnded); });
        state_ = taken ? Burst::Dropping : Burst::Passing;
        if (!taken) handOn(window, keys);
    }

    // The keys go on to the control that holds the focus now, as they would have come.
    void handOn(QPointer<QWindow> window, std::vector<std::unique_ptr<QKeyEvent>>& keys)
    {
        for (auto& k : keys) {
            QWindow* to = QGuiApplication::focusWindow();
            if (!to) to = window;
            if (!to) return;
            replaying_.push_back(k.get());
            QCoreApplication::sendEvent(to, k.get());
            replaying_.pop_back();
        }
    }

    bool tapDown(QInputEvent* e)
    {
        droppingTap_ = tapGuard_ && e->timestamp() >= guardFrom_
            && e->timestamp() - guardFrom_ <= quint64(QGuiApplication::styleHints()->mouseDoubleClickInterval());
        tapGuard_ = tapGuard_ && droppingTap_;
        return droppingTap_;
    }

    bool tapUp(QInputEvent* e)
    {
        if (std::exchange(droppingTap_, false)) return true;
        haveTap_ = true;
        lastTapRelease_ = e->timestamp();
        tapGuard_ = false;
        return false;
    }

    int gap_;
    QTimer timer_;
    QElapsedTimer lastHeld_;
    Burst state_ = Burst::None;
    bool havePress_ = false;
    quint64 lastPress_ = 0;
    int presses_ = 0;
    QString text_;
    QPointer<QWindow> window_;
    std::vector<std::unique_ptr<QKeyEvent>> held_;
    std::vector<const QEvent*> replaying_;

    bool haveTap_ = false;
    quint64 lastTapRelease_ = 0;
    bool tapGuard_ = false;
    quint64 guardFrom_ = 0;
    bool droppingTap_ = false;
};

ScanInputFilter* filter = nullptr;

} // namespace

void installScanInput(int gapMs)
{
    if (gapMs < 1 || gapMs > 1000) gapMs = kDefaultBurstGapMs;
    if (!filter) {
        filter = new ScanInputFilter(gapMs);
        filter->setParent(qApp);
        qApp->installEventFilter(filter);
        QObject::connect(qApp, &QObject::destroyed, [] { filter = nullptr; });
        return;
    }
    std::function<void()> sign = filter->droppedSign;
    qApp->removeEventFilter(filter);
    delete filter;
    filter = new ScanInputFilter(gapMs);
    filter->setParent(qApp);
    filter->droppedSign = std::move(sign);
    qApp->installEventFilter(filter);
}

int burstGapMs()
{
    return filter ? filter->gap() : kDefaultBurstGapMs;
}

void setBurstDroppedSign(std::function<void()> sign)
{
    if (filter) filter->droppedSign = std::move(sign);
}

bool keysHeld()
{
    return filter && filter->holding();
}

void noteWindowOpened()
{
    if (filter) filter->windowOpened();
}

} // namespace plat
