// The collector on a real screen stack, as an operator uses it: X11 (an X server, no window
// manager), Wayland (weston's kiosk or desktop shell) or no window system at all (Qt's vnc
// platform, the case of linuxfb on a device). Keys and taps go through the window system from
// outside the program, and the pictures are what the display shows: every screen fills the
// display from its origin, stacks over the one beneath and hands the focus back to it when it
// closes, and a message box sits centred on top and is answered with a key.
//
// tests/stacks/run_stack.sh starts the window system and this program with STACK set to x11,
// wayland (kiosk shell), wayland-desktop (desktop shell) or vnc. With STACK_PICTURES set to a
// folder, each picture the test takes is kept there as <stack>-<name>.png (the lookup is
// "consulta", the box over it "caixa").

#include "display_input.h"

#include "platform/widgets/application.h"
#include "platform/widgets/device.h"
#include "platform/widgets/form.h"
#include "platform/widgets/heldinput.h"
#include "platform/widgets/messageboxes.h"
#include "screens/screen_controls.h"
#include "screens/uFrmBaixa.h"
#include "screens/uFrmInicio.h"
#include "screens/uFrmProduto.h"
#include "dados/uDMDados.h"
#include "shell/uFrmPadrao.h"
#include "support/fake_stock_server.h"
#include "support/temp_config.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QMessageBox>
#include <QScreen>
#include <QThread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

std::string stack;  // x11, wayland, wayland-desktop or vnc
int vncPort = 0;

// Runs `f` on the GUI thread and hands back its result.
template <class F>
auto onGui(F f) -> decltype(f())
{
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
        QMetaObject::invokeMethod(qApp, f, Qt::BlockingQueuedConnection);
    } else {
        R r{};
        QMetaObject::invokeMethod(qApp, [&] { r = f(); }, Qt::BlockingQueuedConnection);
        return r;
    }
}

std::string nameOf(const QWidget* w)
{
    return w ? std::string(w->metaObject()->className()) + " " + w->objectName().toStdString() : "none";
}

// Waits until `condition` holds on the GUI thread; else fails the test, saying which windows and
// control had the focus.
bool waitFor(const std::function<bool()>& condition, int ms = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (onGui(condition)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << onGui([] {
        return "active window: " + nameOf(QApplication::activeWindow()) + "; modal: "
            + nameOf(QApplication::activeModalWidget()) + "; focus: " + nameOf(QApplication::focusWidget());
    });
    return false;
}

// The share of pixels of `part` that differ from the picture at `at` (a blinking text cursor or a
// pointer drawn by the window system differ; a window elsewhere differs almost everywhere).
double differenceAt(const QImage& picture, QPoint at, const QImage& part)
{
    const QImage a = picture.convertToFormat(QImage::Format_RGB32);
    const QImage b = part.convertToFormat(QImage::Format_RGB32);
    if (b.isNull() || !a.rect().contains(QRect(at, b.size()))) return 1.0;
    long differ = 0;
    for (int y = 0; y < b.height(); ++y)
        for (int x = 0; x < b.width(); ++x) {
            const QRgb p = a.pixel(at.x() + x, at.y() + y), q = b.pixel(x, y);
            if (std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q)) > 24)
                ++differ;
        }
    return double(differ) / (b.width() * b.height());
}

class Operator {
public:
    explicit Operator(stacks::DisplayInput& display) : display_(display) {}

    // A code and its Enter, as the scanner sends them.
    void type(const std::string& text)
    {
        for (char c : text) display_.key(static_cast<unsigned char>(c));
        display_.key(stacks::kKeyReturn);
    }
    void enter() { display_.key(stacks::kKeyReturn); }

    // A tap on the middle of a control. Wayland tells a program nothing of where its windows
    // are; a screen that fills the display is at its origin.
    void tap(QWidget* w)
    {
        const QPoint at = onGui([w] {
            const QPoint inWindow = w->mapTo(w->window(), w->rect().center());
            return stack.rfind("wayland", 0) == 0 ? inWindow : w->window()->mapToGlobal(inWindow);
        });
        display_.tap(at);
    }

    // The picture of the display, kept as <stack>-<name>.png when asked for.
    QImage picture(const char* name)
    {
        QImage p = display_.picture();
        const QByteArray folder = qgetenv("STACK_PICTURES");
        if (!folder.isEmpty() && !p.isNull())
            p.save(QDir(QString::fromLocal8Bit(folder)).filePath(QString::fromStdString(stack + "-" + name + ".png")));
        return p;
    }

    // The display shows the window's content at one of the points `where` gives (asked again
    // until the window system has drawn it: a Wayland window learns its state, and so its focus
    // and frame, late).
    void expectShown(QWidget* w, const std::function<std::vector<QPoint>()>& where, const char* name)
    {
        double difference = 1;
        QPoint at;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        do {
            difference = 1;
            const QImage grab = onGui([w] { return w->grab().toImage(); });
            const QImage shown = display_.picture();
            for (QPoint p : onGui(where)) {
                const double d = differenceAt(shown, p, grab);
                if (d < difference) difference = d, at = p;
            }
            if (difference < 0.03) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < end);
        EXPECT_LT(difference, 0.03) << name << " is not what the display shows at " << at.x() << "," << at.y();
        picture(name);
    }

    // The window is what the display shows from its origin, over its whole size.
    void expectFillsTheDisplay(QWidget* w, const char* name)
    {
        const QSize display = onGui([] { return QGuiApplication::primaryScreen()->geometry().size(); });
        EXPECT_EQ(onGui([w] { return w->size(); }), display) << name;
        expectShown(w, [] { return std::vector<QPoint>{{0, 0}}; }, name);
    }

private:
    stacks::DisplayInput& display_;
};

template <class T>
T* modal()
{
    return qobject_cast<T*>(QApplication::activeModalWidget());
}

// The screen is the modal one, shown, and the active window: keys from the window system reach it.
template <class T>
bool onTop(T* w)
{
    return w && w->isVisible() && QApplication::activeModalWidget() == w && QApplication::activeWindow() == w;
}

class Stack : public ::testing::Test {
protected:
    void SetUp() override
    {
        server_.pointSettingsHere();
        server_.addProduct({"1001", "Parafuso sextavado", "7896543020017", "UN", 250, ""});
        server_.addProduct({"1002", "Arruela lisa", "7896543020024", "PC", 0, ""});
        server_.setCostCentres({{"20", "Manutenção"}});
        plat::installMessageBoxes();
        dm_ = CriarDMDados();
    }
    void TearDown() override { dm_.reset(); }

    // Runs the operator's steps on a thread of their own while the GUI thread serves the window
    // system and the screens' modal showings.
    void operate(const std::function<void(Operator&)>& steps)
    {
        QEventLoop loop;
        std::thread hands([&] {
            // Qt's VNC server starts listening once the event loop runs.
            std::string error;
            std::unique_ptr<stacks::DisplayInput> display;
            for (int i = 0; i < 100 && !display; ++i) {
                display = stack == "vnc" ? stacks::rfbDisplay(vncPort, error) : stacks::xDisplay(error, stack != "x11");
                if (!display) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (display) {
                Operator op(*display);
                steps(op);
            } else {
                ADD_FAILURE() << error;
            }
            // A step that failed leaves its screens showing: each is closed, so that their
            // showings end and the test ends with its failure instead of waiting for ever.
            for (int i = 0; i < 50 && onGui([] { return QApplication::activeModalWidget() != nullptr; }); ++i) {
                onGui([] { if (QWidget* m = QApplication::activeModalWidget()) m->close(); });
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
        });
        loop.exec();
        hands.join();
    }

    TempConfigHome home_;
    FakeStockServer server_;
    std::unique_ptr<TDMDados> dm_;
};

} // namespace

TEST_F(Stack, ScreensFillTheDisplayStackAndHandTheFocusBack)
{
    auto menu = plat::createForm<TFormInicio>();
    menu->show();
    TFormInicio* inicio = menu.get();

    operate([&](Operator& op) {
        ASSERT_TRUE(waitFor([&] { return inicio->isVisible() && QApplication::activeWindow() == inicio; }))
            << "the main menu never became the active window";
        op.expectFillsTheDisplay(inicio, "menu");

        op.tap(onGui([&] { return BtnControle(*inicio); }));
        TFormProduto* produto = nullptr;
        ASSERT_TRUE(waitFor([&] {
            produto = modal<TFormProduto>();
            return onTop(produto) && produto->focusWidget() == EditProduto(*produto);
        })) << "the lookup did not come up over the menu with the code field in focus";

        // A product without stock: its write-off is refused with a box over the lookup.
        op.type("1002");
        ASSERT_TRUE(waitFor([&] { return lbProduto(*produto)->text() == "Arruela lisa"; }));
        op.tap(onGui([&] { return BtnBaixar(*produto); }));
        QMessageBox* box = nullptr;
        ASSERT_TRUE(waitFor([&] {
            box = modal<QMessageBox>();
            return onTop(box) && box->text() == "Produto sem saldo!";
        })) << "no box on top";
        // Centred on the display: the box, or its frame with the title bar a Wayland program draws
        // itself (which the compositor may leave off). A desktop compositor puts it where it likes.
        if (stack != "wayland-desktop") {
            op.expectShown(box, [box] {
                const QRect display = QGuiApplication::primaryScreen()->geometry();
                const QRect frame = box->frameGeometry();
                return std::vector<QPoint>{
                    QPoint((display.width() - box->width()) / 2, (display.height() - box->height()) / 2),
                    QPoint((display.width() - frame.width()) / 2, (display.height() - frame.height()) / 2)
                        + (box->geometry().topLeft() - frame.topLeft())};
            }, "caixa");
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // drawn by then
            op.picture("caixa");
        }
        op.enter();
        EXPECT_TRUE(waitFor([&] { return onTop(produto) && produto->focusWidget() == EditProduto(*produto); }))
            << "the lookup did not get the focus back from the box";

        op.type("1001");
        ASSERT_TRUE(waitFor([&] {
            return lbProduto(*produto)->text() == "Parafuso sextavado" && !lbSaldo(*produto)->text().isEmpty()
                && !lbAguarde(*produto)->isVisible() && QApplication::overrideCursor() == nullptr;
        }));
        op.expectFillsTheDisplay(produto, "consulta");

        // Three screens deep: the write-off over the lookup over the menu.
        op.tap(onGui([&] { return BtnBaixar(*produto); }));
        TFormBaixa* baixa = nullptr;
        ASSERT_TRUE(waitFor([&] {
            baixa = modal<TFormBaixa>();
            return onTop(baixa);
        })) << "the write-off did not come up over the lookup";
        op.expectFillsTheDisplay(baixa, "baixa");
        op.tap(onGui([&] { return BtnVoltar(*baixa); }));
        EXPECT_TRUE(waitFor([&] { return onTop(produto) && produto->focusWidget() == EditProduto(*produto); }))
            << "the lookup did not get the focus back from the write-off";
        op.expectFillsTheDisplay(produto, "consulta-de-volta");

        op.tap(onGui([&] { return BtnVoltar(*produto); }));
        EXPECT_TRUE(waitFor([&] { return QApplication::activeWindow() == inicio && !modal<QWidget>(); }))
            << "the menu did not get the focus back";
        op.expectFillsTheDisplay(inicio, "menu-de-volta");
    });
    menu->close();
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    stack = qEnvironmentVariable("STACK").toStdString();
    const std::map<std::string, QString> platforms = {
        {"x11", "xcb"}, {"wayland", "wayland"}, {"wayland-desktop", "wayland"}, {"vnc", "vnc"}};
    if (!platforms.count(stack)) {
        std::fprintf(stderr, "STACK must be x11, wayland, wayland-desktop or vnc (tests/stacks/run_stack.sh sets it)\n");
        return 1;
    }
    int reservedPort = -1;
    if (stack == "vnc") {
        // A free port for Qt's VNC server, which takes no port 0. It stays bound here until the
        // server listens on it: closed at once, it could go to another program's connection
        // meanwhile. Both sockets allow the address to be reused, which lets the server bind
        // it beside this one, which never listens.
        reservedPort = ::socket(AF_INET, SOCK_STREAM, 0);
        const int reuse = 1;
        ::setsockopt(reservedPort, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        socklen_t len = sizeof a;
        ::bind(reservedPort, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(reservedPort, reinterpret_cast<sockaddr*>(&a), &len);
        vncPort = ntohs(a.sin_port);
        qputenv("QT_QPA_PLATFORM", "vnc:size=240x320:port=" + QByteArray::number(vncPort));
    } else {
        qputenv("QT_QPA_PLATFORM", platforms.at(stack).toLatin1());
    }
    QApplication app(argc, argv);
    if (reservedPort >= 0) ::close(reservedPort);
    if (QGuiApplication::platformName() != platforms.at(stack)) {
        std::fprintf(stderr, "running on the %s platform, not %s\n", qPrintable(QGuiApplication::platformName()),
                     qPrintable(platforms.at(stack)));
        return 1;
    }
    plat::useDesignedLook();
    plat::installServerCallWaiting();
    plat::setBusySign(MostrarAguarde);
    return RUN_ALL_TESTS();
}
