#include "platform/widgets/messageboxes.h"

#include "platform/messages.h"
#include "platform/widgets/application.h"
#include "platform/widgets/device.h"
#include "platform/widgets/scaninput.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>

#include <vector>

namespace plat {

namespace {
BoxShownHook& shownHook()
{
    static BoxShownHook hook;
    return hook;
}

struct ButtonStyle {
    const char* label;
    QMessageBox::ButtonRole role;
    BoxButton answer;
};

// How each kind of box looks. The first button is the default one, the last one answers Escape.
struct BoxStyle {
    BoxKind kind;
    const char* caption;  // when the request gives none; null: the application's title
    QMessageBox::Icon icon;
    bool iconNeedsRoom;  // the icon takes too much room on a narrow display
    std::vector<ButtonStyle> buttons;
};

const BoxStyle& styleOf(BoxKind kind)
{
    static const BoxStyle styles[] = {
        {BoxKind::Message, nullptr, QMessageBox::NoIcon, false,
         {{"&OK", QMessageBox::AcceptRole, BoxButton::Ok}}},
        {BoxKind::Warning, "Warning", QMessageBox::Warning, false,
         {{"&OK", QMessageBox::AcceptRole, BoxButton::Ok}}},
        {BoxKind::Question, "Information", QMessageBox::Information, true,
         {{"&Yes", QMessageBox::YesRole, BoxButton::Yes}, {"&No", QMessageBox::NoRole, BoxButton::No}}},
        {BoxKind::Error, nullptr, QMessageBox::Critical, false,
         {{"OK", QMessageBox::AcceptRole, BoxButton::Ok}, {"Cancel", QMessageBox::RejectRole, BoxButton::Cancel}}},
    };
    for (const BoxStyle& style : styles)
        if (style.kind == kind) return style;
    return styles[0];
}

// A box centred on the display. Where the program places its windows (X11, a frame buffer) it
// moves the box there once its size is known; the toolkit's own placement assumes a title bar
// and puts the box above the centre. Where the window system places windows (Wayland) the box
// has no parent window: a kiosk compositor centres it either way, and hands the keyboard back to
// the window beneath when it closes, where with a parent it hands it to the program's first window.
class CentredBox : public QMessageBox {
public:
    explicit CentredBox(QWidget* parent) : QMessageBox(windowSystemPlacesWindows() ? nullptr : parent) {}

protected:
    void showEvent(QShowEvent* e) override
    {
        QMessageBox::showEvent(e);  // the box takes its size here
        if (e->spontaneous() || windowSystemPlacesWindows()) return;
        const QRect display = screen() ? screen()->geometry() : QRect(QPoint(0, 0), displaySize());
        move(display.x() + (display.width() - width()) / 2, display.y() + (display.height() - height()) / 2);
    }
};

BoxButton present(const BoxRequest& r)
{
    QWidget* parent = QApplication::activeModalWidget();
    if (!parent) parent = QApplication::activeWindow();
    CentredBox box(parent);
    box.setObjectName("MessageBox");
    box.setTextFormat(Qt::PlainText);  // server texts are shown as they are, never as markup
    box.setText(boxText(r.text));

    const BoxStyle& style = styleOf(r.kind);
    std::string caption = r.caption;
    if (caption.empty()) caption = style.caption ? style.caption : applicationTitle();
    box.setWindowTitle(QString::fromStdString(caption));
    box.setIcon(style.iconNeedsRoom && displaySize().width() <= 300 ? QMessageBox::NoIcon : style.icon);
    std::vector<QPushButton*> buttons;
    for (const ButtonStyle& b : style.buttons) buttons.push_back(box.addButton(b.label, b.role));
    QPushButton* byDefault = buttons.front();
    for (std::size_t i = 0; i < buttons.size(); ++i)
        if (style.buttons[i].answer == r.defaultButton) byDefault = buttons[i];
    box.setDefaultButton(byDefault);
    box.setEscapeButton(buttons.back());

    if (shownHook()) {
        QPointer<QMessageBox> guard(&box);
        BoxShownHook hook = shownHook();
        QTimer::singleShot(0, &box, [guard, hook] {
            if (guard) hook(guard.data());
        });
    }
    noteWindowOpened();
    box.exec();
    // Back to the window beneath, as the device's window manager does when a box closes.
    if (parent && parent->isVisible()
        && (!QApplication::activeWindow() || QApplication::activeWindow() == &box))
        parent->activateWindow();

    for (std::size_t i = 0; i < buttons.size(); ++i)
        if (box.clickedButton() == buttons[i]) return style.buttons[i].answer;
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
