#pragma once
// Helpers for screen tests: answering real message boxes, acting on the modal screen while its
// showing runs, a fresh settings folder and regional settings per test.

#include <QApplication>
#include <QAbstractItemView>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/regional.h"
#include "platform/widgets/form.h"
#include "support/regional_scope.h"
#include "support/temp_config.h"

namespace testsupport {

// What a shown box looked like.
struct SeenBox {
    std::string caption;
    std::string text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    std::vector<std::string> buttons;  // their texts, "&" included
    std::string defaultButton;
};

// Answers real message boxes as they are shown: each box takes the next scripted answer (a
// button text such as "&Yes", or "key:Escape" / "key:Return"); with no answer left, the first
// button is clicked.
class BoxAnswerer {
public:
    BoxAnswerer();
    ~BoxAnswerer();
    BoxAnswerer& then(std::string answer);
    // Runs an action while the box is shown, before answering it.
    BoxAnswerer& thenDo(std::function<void(QMessageBox*)> action, std::string answer);
    const std::vector<SeenBox>& seen() const { return seen_; }
    std::vector<std::string> texts() const;

private:
    void answer(QMessageBox* box);
    struct Step {
        std::string answer;
        std::function<void(QMessageBox*)> action;
    };
    std::deque<Step> script_;
    std::vector<SeenBox> seen_;
};

// Runs `action` after `delayMs`, from the event loop, but never while a server call is waited
// for (timers fire then, in the middle of the handler that made the call).
void afterCalls(std::function<void()> action, int delayMs = 0);

// Runs `action` on the active modal widget once the event loop has started the showing (and no
// server call is being waited for), after `delayMs`.
void whenModal(std::function<void(QWidget*)> action, int delayMs = 0);

// A tap on the control, as a finger makes it.
void tap(QWidget* w);
// A tap on a row of a list, and the texts of its rows in order.
void tapRow(QAbstractItemView* list, int row);
std::vector<std::string> rowTexts(const QAbstractItemView* list);

// Runs `action` once a screen of type T is the modal one and shown. A plain zero timer is not
// enough here: the end of each server call handles pending events, so it could fire while the
// screen is still being created.
template <class T>
void whenModal(std::function<void(T&)> action)
{
    auto* timer = new QTimer;
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    QObject::connect(timer, &QTimer::timeout, [timer, action, limite] {
        auto* w = qobject_cast<T*>(QApplication::activeModalWidget());
        const bool pronto = w && w->isVisible();
        if (!pronto && std::chrono::steady_clock::now() < limite) return;
        timer->stop();
        timer->deleteLater();
        EXPECT_TRUE(pronto) << "the expected screen never became the modal one";
        if (pronto) action(*w);
        else if (auto* m = QApplication::activeModalWidget()) m->close();
    });
    timer->start(0);
}

// One showing of a screen: `open` opens it as its opener does (plat::openModal<T>(), a tap on the
// button that opens it, ...); once it is the modal screen and active, `action` runs on it; a
// screen the action leaves open is closed; and the showing must have happened.
template <class T>
void whileShown(const std::function<void()>& open, const std::function<void(T&)>& action)
{
    bool shown = false;
    whenModal<T>([&](T& f) {
        shown = true;
        EXPECT_TRUE(QTest::qWaitForWindowActive(&f));
        action(f);
        if (f.isVisible()) f.close();
    });
    open();
    EXPECT_TRUE(shown) << "the screen was not shown";
}

// The same, the screen opened as its opener does; returns the showing's modal result.
template <class T>
plat::ModalResult whileShown(const std::function<void(T&)>& action)
{
    plat::ModalResult result = plat::ModalResult::None;
    whileShown<T>([&] { result = plat::openModal<T>(); }, action);
    return result;
}

// The controls the tab key visits from the screen, in order.
std::vector<QWidget*> tabStops(QWidget* tela);

// Finds a widget by its object name under `root`, failing the test when missing.
template <class T = QWidget>
T* find(QWidget* root, const char* name)
{
    T* w = root->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << "no control named " << name;
    return w;
}

// Fixture: a fresh settings folder, Brazilian regional symbols unless the test sets others (both
// put back afterwards), and a check that no top-level window is left visible.
class ScreenTest : public ::testing::Test {
protected:
    void TearDown() override;
    TempConfigHome home_;
    ScopedRegionalSymbols regional_{',', '.'};
};

// Sets the regional number symbols; the fixture puts the old ones back at its end.
void setRegional(char decimal, char grouping);

// A shown screen fills the 240 x 320 work area: its client area at the origin, or (where the
// offscreen platform keeps a new window's frame on the screen) its frame at the origin.
void expectFillsWorkArea(QWidget* w);

} // namespace testsupport
