#include "platform/widgets/form.h"

#include "platform/widgets/device.h"
#include "platform/widgets/scaninput.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QPointer>

namespace plat {

Form::Form(ZOrder z) : QWidget(nullptr, Qt::Window)
{
    if (z == ZOrder::StayOnTop) setWindowFlag(Qt::WindowStaysOnTopHint, true);
}

Form::~Form()
{
    if (loop_) loop_->exit();
}

void Form::FormCreate(QObject*) {}
void Form::FormActivate(QObject*) {}
bool Form::wantsBurst(QWidget*) const
{
    return false;
}
bool Form::takeBurst(const QString&, bool)
{
    return false;
}

ModalResult Form::showModal()
{
    QPointer<Form> self(this);
    QPointer<QWidget> beneath(QApplication::activeWindow());
    result_ = ModalResult::None;
    noteWindowOpened();  // the second tap of the one that opened the screen lands on nothing
    setWindowModality(Qt::ApplicationModal);
    show();
    raise();
    activateWindow();
    QEventLoop loop;
    loop_ = &loop;
    loop.exec(QEventLoop::DialogExec);
    if (!self) return ModalResult::Cancel;
    loop_ = nullptr;
    hide();
    setWindowModality(Qt::NonModal);
    // The opener becomes the active window again, as on the device.
    if (beneath && beneath != this && beneath->isVisible()
        && (!QApplication::activeWindow() || QApplication::activeWindow() == this))
        beneath->activateWindow();
    return result_;
}

void Form::closeEvent(QCloseEvent* e)
{
    if (loop_) {
        // Closing a modal screen: result cancel, the showing ends after the current event.
        e->ignore();
        result_ = ModalResult::Cancel;
        QPointer<Form> self(this);
        QMetaObject::invokeMethod(
            this, [self] { if (self && self->loop_) self->loop_->exit(); }, Qt::QueuedConnection);
        return;
    }
    QWidget::closeEvent(e);
}

void Form::setVisible(bool visible)
{
    const bool place = visible && !placed_;
    placed_ = placed_ || visible;
    // Screens take the work area when first shown. Where the window system places windows
    // itself, a screen asks for the whole display instead: a position asked for is ignored
    // there, and a size alone would leave the window where the compositor puts it.
    const bool fullScreen = place && windowSystemPlacesWindows();
    if (fullScreen) setWindowState(windowState() | Qt::WindowFullScreen);
    else if (place) setGeometry(workArea());
    QWidget::setVisible(visible);
    // Some window systems place a new window's frame, not its client area, at the position asked.
    if (place && !fullScreen && geometry() != workArea()) setGeometry(workArea());
    // Without a window manager no one hands the keyboard to a new window: a screen shown while
    // no window of the program is active takes it, as the first screen on the device does.
    if (visible && !QApplication::activeWindow()) activateWindow();
}

void Form::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    fitDesign(this);  // the design spread over, or pressed into, the display's height and width
}

void Form::changeEvent(QEvent* e)
{
    QWidget::changeEvent(e);
    if (e->type() == QEvent::ActivationChange && isActiveWindow())
        runGuarded([this] { FormActivate(this); });
}

void Form::setBackground(const QColor& colour)
{
    setOwnBackground(this, colour);
}

void setOwnBackground(QWidget* w, const QColor& colour)
{
    QPalette p = w->palette();
    p.setColor(QPalette::Window, colour);
    w->setPalette(p);
    w->setAutoFillBackground(true);
}

} // namespace plat
