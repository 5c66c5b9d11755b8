#include "platform/widgets/messageboxes.h"

#include "platform/messages.h"
#include "platform/widgets/application.h"
#include "platform/widgets/device.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

namespace plat {

namespace {
BoxShownHook& shownHook()
{
    static BoxShownHook hook;
    return hook;
}

BoxButton present(const BoxRequest& r)
{
    QWidget* parent = QApplication::activeModalWidget();
    if (!parent) parent = QApplication::activeWindow();
    QMessageBox box(parent);
    box.setObjectName("MessageBox");
    box.setTextFormat(Qt::PlainText);  // server texts are shown as they are, never as markup
    box.setText(boxText(r.text));

    std::string caption = r.caption;
    QPushButton* ok = nullptr;
    QPushButton* cancel = nullptr;
    QPushButton* yes = nullptr;
    QPushButton* no = nullptr;
    switch (r.kind) {
    case BoxKind::Message:
        if (caption.empty()) caption = applicationTitle();
        box.setIcon(QMessageBox::NoIcon);
        ok = box.addButton("&OK", QMessageBox::AcceptRole);
        box.setDefaultButton(ok);
        box.setEscapeButton(ok);
        break;
    case BoxKind::Warning:
        if (caption.empty()) caption = "Warning";
        box.setIcon(QMessageBox::Warning);
        ok = box.addButton("&OK", QMessageBox::AcceptRole);
        box.setDefaultButton(ok);
        box.setEscapeButton(ok);
        break;
    case BoxKind::Question:
        if (caption.empty()) caption = "Information";
        // The icon takes too much room on a narrow display.
        box.setIcon(displaySize().width() > 300 ? QMessageBox::Information : QMessageBox::NoIcon);
        yes = box.addButton("&Yes", QMessageBox::YesRole);
        no = box.addButton("&No", QMessageBox::NoRole);
        box.setDefaultButton(yes);
        box.setEscapeButton(no);
        break;
    case BoxKind::Error:
        if (caption.empty()) caption = applicationTitle();
        box.setIcon(QMessageBox::Critical);
        ok = box.addButton("OK", QMessageBox::AcceptRole);
        cancel = box.addButton("Cancel", QMessageBox::RejectRole);
        box.setDefaultButton(ok);
        box.setEscapeButton(cancel);
        break;
    }
    box.setWindowTitle(QString::fromStdString(caption));

    if (shownHook()) {
        QPointer<QMessageBox> guard(&box);
        BoxShownHook hook = shownHook();
        QTimer::singleShot(0, &box, [guard, hook] {
            if (guard) hook(guard.data());
        });
    }
    box.exec();
    // Back to the window beneath, as the device's window manager does when a box closes.
    if (parent && parent->isVisible()
        && (!QApplication::activeWindow() || QApplication::activeWindow() == &box))
        parent->activateWindow();

    QAbstractButton* clicked = box.clickedButton();
    if (clicked == nullptr) return BoxButton::None;
    if (clicked == ok) return BoxButton::Ok;
    if (clicked == cancel) return BoxButton::Cancel;
    if (clicked == yes) return BoxButton::Yes;
    if (clicked == no) return BoxButton::No;
    return BoxButton::None;
}
} // namespace

void setBoxShownHook(BoxShownHook hook)
{
    shownHook() = std::move(hook);
}

QString boxText(const std::string& text)
{
    QString s = QString::fromUtf8(text.data(), qsizetype(text.size()));
    s.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    s.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return s;
}

void installMessageBoxes()
{
    setBoxPresenter(present);
}

} // namespace plat
