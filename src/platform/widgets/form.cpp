#include "platform/widgets/form.h"

#include "platform/widgets/device.h"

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

ModalResult Form::showModal()
{
    QPointer<Form> self(this);
    QPointer<QWidget> beneath(QApplication::activeWindow());
    result_ = ModalResult::None;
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
    // The platform type cannot be read here, so screens take the work area when first shown.
    if (place) setGeometry(workArea());
    QWidget::setVisible(visible);
    // Some window systems place a new window's frame, not its client area, at the position asked.
    if (place && geometry() != workArea()) setGeometry(workArea());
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
