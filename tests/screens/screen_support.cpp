/*
 * Drives modal screens and message boxes from inside the event loop they block. A test queues its
 * answers and actions first, then makes the call that opens the window; a hook or a timer runs
 * them while that call is still waiting. BoxAnswerer handles message boxes through the box-shown
 * hook, and whenModal reaches other screens through afterCalls. The remaining helpers tap
 * controls, read lists and check what is left on the display.
 */
#include "screen_support.h"

#include "platform/widgets/heldinput.h"
#include "platform/widgets/messageboxes.h"

#include <QTest>

namespace testsupport {

BoxAnswerer::BoxAnswerer()
{
    // The hook holds this object's address and the destructor empties it, so the answerer must
    // outlive the boxes it serves, and destroying one of two leaves neither hooked.
    plat::setBoxShownHook([this](QMessageBox* box) { answer(box); });
}

BoxAnswerer::~BoxAnswerer()
{
    plat::setBoxShownHook({});
}

BoxAnswerer& BoxAnswerer::then(std::string a)
{
    script_.push_back({std::move(a), {}});
    return *this;
}

BoxAnswerer& BoxAnswerer::thenDo(std::function<void(QMessageBox*)> action, std::string a)
{
    script_.push_back({std::move(a), std::move(action)});
    return *this;
}

std::vector<std::string> BoxAnswerer::texts() const
{
    std::vector<std::string> t;
    for (const auto& b : seen_) t.push_back(b.text);
    return t;
}

void BoxAnswerer::answer(QMessageBox* box)
{
    SeenBox s;
    s.caption = box->windowTitle().toStdString();
    s.text = box->text().toStdString();
    s.icon = box->icon();
    for (QAbstractButton* b : box->buttons()) s.buttons.push_back(b->text().toStdString());
    if (box->defaultButton()) s.defaultButton = box->defaultButton()->text().toStdString();
    // Recorded before any action or answer, so seen() describes the box as it first appeared.
    seen_.push_back(s);

    // With no script left the step stays empty, and its empty answer matches the first button in
    // the loop below.
    Step step;
    if (!script_.empty()) {
        step = script_.front();
        script_.pop_front();
    }
    if (step.action) step.action(box);
    if (step.answer == "key:Escape") {
        QTest::keyClick(box, Qt::Key_Escape);
        return;
    }
    if (step.answer == "key:Return") {
        QTest::keyClick(box, Qt::Key_Return);
        return;
    }
    for (QAbstractButton* b : box->buttons()) {
        if (step.answer.empty() || b->text().toStdString() == step.answer) {
            b->click();
            return;
        }
    }
    // The test fails, but a button is still clicked so the box closes and the code waiting on it
    // can go on.
    ADD_FAILURE() << "box has no button " << step.answer;
    box->buttons().front()->click();
}

void afterCalls(std::function<void()> action, int delayMs)
{
    // While a call is pending it re-arms itself every 5 ms; with a delay of 0 it looks at about 0,
    // 5, 10 ms until the call ends.
    QTimer::singleShot(delayMs, [action] {
        if (plat::waitingForCall())
            afterCalls(action, 5);
        else
            action();
    });
}

void whenModal(std::function<void(QWidget*)> action, int delayMs)
{
    afterCalls(
        [action] {
            // Looked up when the timer fires, not when whenModal is called, since the screen is
            // normally opened afterwards.
            QWidget* w = QApplication::activeModalWidget();
            EXPECT_NE(w, nullptr) << "no modal screen is showing";
            if (w) action(w);
        },
        delayMs);
}

void setRegional(char decimal, char grouping)
{
    plat::regional::set({decimal, grouping});
}

void ScreenTest::TearDown()
{
    // Handles pending events first, so that a window about to close is not reported as left over.
    QApplication::processEvents();
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_FALSE(w->isVisible()) << "window left over: " << w->objectName().toStdString();
}

void expectFillsWorkArea(QWidget* w)
{
    EXPECT_EQ(w->size(), QSize(240, 320)) << w->objectName().toStdString();
    EXPECT_TRUE(w->geometry().topLeft() == QPoint(0, 0) || w->frameGeometry().topLeft() == QPoint(0, 0))
        << w->objectName().toStdString();
}

void tap(QWidget* w)
{
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton);
}

void tapRow(QAbstractItemView* list, int row)
{
    const QModelIndex i = list->model()->index(row, 0);
    ASSERT_TRUE(i.isValid()) << "no row " << row;
    // Scrolling comes first because visualRect gives the row's place in the viewport at its
    // current scroll position.
    list->scrollTo(i);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(i).center());
}

std::vector<std::string> rowTexts(const QAbstractItemView* list)
{
    std::vector<std::string> texts;
    for (int i = 0; i < list->model()->rowCount(); ++i)
        texts.push_back(list->model()->index(i, 0).data().toString().toStdString());
    return texts;
}

std::vector<QWidget*> tabStops(QWidget* tela)
{
    std::vector<QWidget*> r;
    // The focus chain is a ring, so the walk ends on returning to the screen, which is not listed
    // itself. Only the focus policy counts: hidden or disabled controls are listed too.
    for (QWidget* w = tela->nextInFocusChain(); w != tela; w = w->nextInFocusChain())
        if (w->focusPolicy() & Qt::TabFocus) r.push_back(w);
    return r;
}

} // namespace testsupport
