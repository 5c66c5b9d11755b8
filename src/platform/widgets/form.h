#pragma once
// Base of every screen: modal showing with the close rule, the stay-on-top window, placement when
// first shown, and the creation and activation handlers run under the handler guard.

#include <QColor>
#include <QWidget>

#include <memory>

#include "platform/widgets/edgealign.h"
#include "platform/widgets/guard.h"

class QEventLoop;

namespace plat {

enum class ModalResult { None, Ok, Cancel };

class Form : public QWidget {
    Q_OBJECT
public:
    enum class ZOrder { Normal, StayOnTop };
    explicit Form(ZOrder z = ZOrder::Normal);
    ~Form() override;

    // Shows the screen modally; returns when it is closed, with its modal result.
    ModalResult showModal();
    bool isShowingModal() const { return loop_ != nullptr; }

    // Creation handler: runs once, after the layout is built (see createForm).
    virtual void FormCreate(QObject* sender);
    // Activation handler: runs each time the screen becomes the active window.
    virtual void FormActivate(QObject* sender);

    void setBackground(const QColor& colour);
    void setVisible(bool visible) override;

    // A scanner's burst (scaninput.h). Whether keys arriving while `focus` holds the keyboard are
    // held until it is known whether they are a burst; a screen that says yes gets each burst whole
    // in takeBurst: its text (Enter left out) and whether Enter ended it. True: the screen took it
    // and its keys are dropped; false: they are typed as they came, to the control that holds the
    // focus after the call.
    virtual bool wantsBurst(QWidget* focus) const;
    virtual bool takeBurst(const QString& text, bool enterEnded);

protected:
    void closeEvent(QCloseEvent* e) override;
    void changeEvent(QEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    QEventLoop* loop_ = nullptr;
    ModalResult result_ = ModalResult::None;
    bool placed_ = false;
};

// Paints a control's own background in a colour (not taken from its parent).
void setOwnBackground(QWidget* w, const QColor& colour);

// Creates a screen: builds its layout (the constructor), aligns its controls, then runs its
// creation handler under the guard, so an error there is shown at once and the screen is still
// created.
template <class T, class... Args>
std::unique_ptr<T> createForm(Args&&... args)
{
    auto form = std::make_unique<T>(std::forward<Args>(args)...);
    applyEdgeAlignment(form.get());
    T* f = form.get();
    runGuarded([f] { f->FormCreate(f); });
    applyEdgeAlignment(f);  // a hidden window gets no resize event for the fit to the display
    fitDesign(f);
    return form;
}

// Creates, shows modally and destroys a screen: how every screen is opened.
template <class T, class... Args>
ModalResult openModal(Args&&... args)
{
    auto form = createForm<T>(std::forward<Args>(args)...);
    return form->showModal();
}

} // namespace plat
