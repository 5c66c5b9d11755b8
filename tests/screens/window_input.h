#pragma once
// Keys and taps as the window system hands them to the program, each with its own timestamp: a
// scanner's burst and a person's typing differ only in their timing, and a double tap in the time
// between its two taps.

#include <QGuiApplication>
#include <QTest>
#include <QWidget>
#include <QWindow>
#include <qpa/qwindowsysteminterface.h>

#include <gtest/gtest.h>

#include "platform/widgets/scaninput.h"

namespace testsupport {

class WindowInput {
public:
    // The clock goes on from test to test, far past the last key of the one before.
    WindowInput() { clock() += 60000; }

    // A key press and its release, `afterMs` after the key before, to the window with the focus.
    void key(int code, const QString& text, int afterMs)
    {
        clock() += afterMs;
        QWindow* w = QGuiApplication::focusWindow();
        ASSERT_NE(w, nullptr) << "no window has the keyboard";
        QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::SynchronousDelivery>(
            w, clock(), QEvent::KeyPress, code, Qt::NoModifier, text);
        if (QWindow* now = QGuiApplication::focusWindow())
            QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::SynchronousDelivery>(
                now, clock() + 1, QEvent::KeyRelease, code, Qt::NoModifier, text);
    }
    void character(QChar c, int afterMs) { key(c.toUpper().unicode(), QString(c), afterMs); }

    // A scanner: the code's characters and Enter, each `gapMs` after the one before.
    void scan(const QString& code, int gapMs = 4)
    {
        bool first = true;
        for (QChar c : code) {
            character(c, first ? 1000 : gapMs);
            first = false;
        }
        key(Qt::Key_Return, QStringLiteral("\r"), first ? 1000 : gapMs);
    }

    // A person: each key a quarter of a second after the one before, the time really passing, so
    // that a key held to tell it from a burst has reached its control when this returns.
    void type(const QString& text)
    {
        for (QChar c : text) {
            character(c, 250);
            settle();
        }
    }
    void enter()
    {
        key(Qt::Key_Return, QStringLiteral("\r"), 250);
        settle();
    }
    // Until no key is held back any more to tell it from a burst.
    void settle()
    {
        QTest::qWait(2 * plat::burstGapMs() + 20);
        EXPECT_TRUE(QTest::qWaitFor([] { return !plat::keysHeld(); }, 10000)) << "a key is still held";
        QCoreApplication::processEvents();
    }

    // A tap on the middle of a control, `afterMs` after the previous tap's release.
    void tap(QWidget* w, int afterMs = 1000)
    {
        ASSERT_NE(w, nullptr);
        tapAt(w, w->rect().center(), afterMs);
    }
    // The same at a point of the control.
    void tapAt(QWidget* w, QPoint at, int afterMs = 1000)
    {
        ASSERT_NE(w, nullptr);
        QWindow* window = w->window()->windowHandle();
        ASSERT_NE(window, nullptr);
        const QPoint local = w->mapTo(w->window(), at);
        const QPoint global = w->mapToGlobal(at);
        clock() += afterMs;
        QWindowSystemInterface::handleMouseEvent<QWindowSystemInterface::SynchronousDelivery>(
            window, clock(), local, global, Qt::LeftButton, Qt::LeftButton, QEvent::MouseButtonPress);
        clock() += 40;
        QWindowSystemInterface::handleMouseEvent<QWindowSystemInterface::SynchronousDelivery>(
            window, clock(), local, global, Qt::NoButton, Qt::LeftButton, QEvent::MouseButtonRelease);
    }

private:
    static quint64& clock()
    {
        static quint64 c = 1000000;
        return c;
    }
};

} // namespace testsupport
