// The display scale: none on the 240 x 320 test display; on larger displays the design is
// enlarged through Qt's own scaling and the screens, and the boxes over them, fill or fit the
// display. The factor is set before any window exists, so each larger display is a run of this
// program of its own, on the offscreen platform at that size.

#include "screen_support.h"

#include "platform/messages.h"
#include "platform/widgets/application.h"
#include "platform/widgets/device.h"
#include "platform/widgets/messageboxes.h"
#include "platform/widgets/scaling.h"
#include "screens/uFrmInicio.h"
#include "screens/uFrmProduto.h"

#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <cstdio>

using namespace testsupport;

namespace {

class DisplayScaleTest : public ScreenTest {
protected:
    void SetUp() override
    {
        ScreenTest::SetUp();
        plat::installMessageBoxes();
    }

    // The shown screen covers the whole display, in the display's own pixels too.
    static void expectFillsDisplay(QWidget* tela)
    {
        EXPECT_EQ(tela->size(), plat::displaySize()) << tela->objectName().toStdString();
        EXPECT_TRUE(tela->geometry().topLeft() == QPoint(0, 0) || tela->frameGeometry().topLeft() == QPoint(0, 0));
        // Every pixel of the display, and less than one of the screens' pixels past its edges.
        const QSize foto = tela->grab().size();
        const QSize fisico = plat::displayPixels();
        const double escala = plat::displayScale();
        EXPECT_GE(foto.width(), fisico.width());
        EXPECT_GE(foto.height(), fisico.height());
        EXPECT_LT(foto.width(), fisico.width() + escala);
        EXPECT_LT(foto.height(), fisico.height() + escala);
    }
};

// A display for the offscreen platform: its size in physical pixels and its own pixel ratio (the
// platform takes the size over the ratio).
QString displayConfig(const QTemporaryDir& dir, int width, int height, double dpr)
{
    const QString path = dir.filePath(QStringLiteral("screen.json"));
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral(R"({ "screens": [ { "name": "big", "x": 0, "y": 0, "width": %1, "height": %2,)"
                           R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": %3 } ] })")
                .arg(std::lround(width / dpr)).arg(std::lround(height / dpr)).arg(dpr).toUtf8());
    return path;
}

} // namespace

TEST_F(DisplayScaleTest, NoneOnTheDesignsDisplay)
{
    EXPECT_EQ(plat::displayScale(), 1.0);
    EXPECT_EQ(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 240, 320));
    auto menu = plat::createForm<TFormInicio>();
    menu->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu.get()));
    expectFillsWorkArea(menu.get());
    EXPECT_EQ(menu->grab().size(), QSize(240, 320));
    menu->close();
}

// Run by LargerDisplaysAreFilled in a program of its own, on the display it sets up: prints the
// factor and checks that the main menu and the lookup screen fill the display and that a message
// box over them fits on it.
TEST_F(DisplayScaleTest, DISABLED_ScreensOnThisDisplay)
{
    const QSize fisico = plat::displayPixels();
    // QString::number writes "." whatever the process locale.
    std::printf("ESCALA=%s TELA=%dx%d CURSOR=%s\n", qPrintable(QString::number(plat::displayScale())),
                fisico.width(), fisico.height(), qgetenv("XCURSOR_SIZE").constData());
    std::fflush(stdout);

    auto menu = plat::createForm<TFormInicio>();
    menu->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu.get()));
    expectFillsDisplay(menu.get());

    auto produto = plat::createForm<TFormProduto>();
    produto->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(produto.get()));
    expectFillsDisplay(produto.get());

    BoxAnswerer boxes;
    QRect caixa;
    boxes.thenDo([&](QMessageBox* box) { caixa = box->frameGeometry(); }, "key:Return");
    plat::showMessage("Produto não encontrado");
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_TRUE(QRect(QPoint(0, 0), plat::displaySize()).contains(caixa)) << caixa.x() << "," << caixa.y() << " " << caixa.width() << "x"
                                                   << caixa.height();
    produto->close();
    menu->close();
}

TEST(DisplayScale, LargerDisplaysAreFilled)
{
    struct Case {
        int width, height;
        double dpr;         // the display's own pixel ratio
        const char* escala; // the setting, or nullptr
        const char* qtScaleFactor;  // QT_SCALE_FACTOR, or nullptr
        double expected;
        const char* cursor;  // XCURSOR_SIZE given, and as the program has it
        const char* cursorThen;
    };
    const Case cases[] = {
        {480, 800, 1, nullptr, nullptr, 2, "", "48"},
        {720, 1280, 1, nullptr, nullptr, 3, "", "72"},
        {1080, 1920, 1, nullptr, nullptr, 4.5, "", "108"},
        {1920, 1080, 1, nullptr, nullptr, 3.25, "", "78"},  // landscape: the 320 rows fit
        {720, 1280, 1, "1,5", nullptr, 1.5, "", "36"},
        {720, 1280, 1, nullptr, nullptr, 3, "32", "32"},    // the session's pointer size stays
        {720, 1280, 1, nullptr, "2", 2, "", ""},             // Qt's variable is left alone
        {720, 1280, 2, nullptr, nullptr, 2, "", ""},         // so is the display's own ratio
        {720, 1280, 2, "3", "1.5", 3, "", "72"},             // the setting names the whole factor
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " dpr " << c.dpr << " Escala "
                                        << (c.escala ? c.escala : "-") << " QT_SCALE_FACTOR "
                                        << (c.qtScaleFactor ? c.qtScaleFactor : "-"));
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"),
                   QStringLiteral("offscreen:configfile=") + displayConfig(dir, c.width, c.height, c.dpr));
        for (const char* name : {"QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_ENABLE_HIGHDPI_SCALING",
                                 "QT_SCALE_FACTOR_ROUNDING_POLICY", "QT_USE_PHYSICAL_DPI", "COLETOR_TEST_ESCALA"})
            env.remove(QString::fromLatin1(name));
        if (c.escala) env.insert(QStringLiteral("COLETOR_TEST_ESCALA"), QString::fromUtf8(c.escala));
        env.insert(QStringLiteral("XCURSOR_SIZE"), QString::fromLatin1(c.cursor));
        if (c.qtScaleFactor) env.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::fromUtf8(c.qtScaleFactor));

        QProcess run;
        run.setProcessEnvironment(env);
        run.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("--gtest_also_run_disabled_tests"),
                   QStringLiteral("--gtest_filter=DisplayScaleTest.DISABLED_ScreensOnThisDisplay")});
        ASSERT_TRUE(run.waitForFinished(60000));
        const QString out = QString::fromUtf8(run.readAllStandardOutput());
        EXPECT_EQ(run.exitCode(), 0) << out.toStdString() << run.readAllStandardError().toStdString();
        const auto m = QRegularExpression(QStringLiteral("ESCALA=([0-9.]+) TELA=(\\d+)x(\\d+) CURSOR=(\\d*)\n")).match(out);
        ASSERT_TRUE(m.hasMatch()) << out.toStdString();
        EXPECT_DOUBLE_EQ(m.captured(1).toDouble(), c.expected);
        EXPECT_EQ(m.captured(2).toInt(), c.width);
        EXPECT_EQ(m.captured(3).toInt(), c.height);
        EXPECT_EQ(m.captured(4).toStdString(), c.cursorThen);
        EXPECT_TRUE(out.contains(QStringLiteral("[  PASSED  ] 1 test"))) << out.toStdString();
    }
}
