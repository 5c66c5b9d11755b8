#include <QApplication>
#include <gtest/gtest.h>

#include "platform/widgets/heldinput.h"
#include "platform/widgets/scaling.h"
#include "platform/widgets/scaninput.h"
#include "dados/uSons.h"
#include "shell/uFrmPadrao.h"

namespace {
QtMessageHandler previousHandler = nullptr;

// The offscreen platform reports every window feature it lacks; those lines are noise here.
void quietHandler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg)
{
    if (msg.contains(QLatin1String("This plugin does not support"))) return;
    if (previousHandler) previousHandler(type, ctx, msg);
}
} // namespace

int main(int argc, char** argv)
{
    // Screens run on Qt's offscreen platform with the collector's 240 x 320 display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + SCREEN_CONFIG_FILE);
    previousHandler = qInstallMessageHandler(quietHandler);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    // The display scale as the program sets it at start: none on the test display. A test that
    // runs this program again on a larger display hands the "Escala" setting over in
    // COLETOR_TEST_ESCALA; the settings folder of a test exists only later.
    plat::applyDisplayScale(qgetenv("COLETOR_TEST_ESCALA").toStdString());
    // Server calls wait as in the program: off the GUI thread, the screens painting meanwhile.
    plat::installServerCallWaiting();
    plat::setBusySign(MostrarAguarde);
    // Warnings and errors sound as in the program; the sounds reach no device here, and the tests
    // that look at them record them.
    LigarSomDasCaixas();
    // Keys and taps from the window system are told apart by their timing, as in the program.
    plat::installScanInput();
    plat::setBurstDroppedSign([] { TocarSom(Som::Aviso); });
    DefinirTocadorSom([](Som) {});
    return RUN_ALL_TESTS();
}
