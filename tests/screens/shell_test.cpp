// The main menu, the base screen frame, the close rule and the error box, driven as an operator
// would on a 240 x 320 display.

#include "screen_controls.h"
#include "screen_support.h"

#include "shell/AjustarTela.h"
#include "base/error.h"
#include "platform/messages.h"
#include "platform/widgets/application.h"
#include "platform/widgets/guard.h"
#include "platform/widgets/messageboxes.h"
#include "screens/uFrmProduto.h"
#include "shell/MainIcon.h"
#include "screens/uFrmConfiguracoes.h"
#include "screens/uFrmInicio.h"
#include "dados/uDMDados.h"
#include "shell/uFrmPadrao.h"

#include <QPointer>
#include <QTest>

using namespace testsupport;

namespace {

// Reads the Window role of the palette, not painted pixels, so it also works on a widget that has
// never been shown.
QColor background(QWidget* w)
{
    return w->palette().color(QPalette::Window);
}

// A working screen whose own creation steps fail after the base fit.
class TelaComErro : public TFormPadrao {
public:
    // Set only by the statement after the throw, so it stays false as long as the error leaves
    // FormCreate at once.
    bool depoisDoErro = false;
    void FormCreate(QObject* Sender) override
    {
        // The base step has to come first: the test expects the screen to have its full 240 x 320
        // geometry although the error follows.
        TFormPadrao::FormCreate(Sender);
        throw plat::Error("Falha ao preparar a tela");
        depoisDoErro = true;
    }
};

// A working screen that opens another one, for the stacking rule.
class TelaAbridora : public TFormPadrao {
public:
    // A QPointer turns null when its widget is destroyed, so after abrir() returns a test can tell
    // that the opened screen is gone without touching freed memory.
    QPointer<QWidget> aberta;
    plat::ModalResult resultado = plat::ModalResult::None;
    // Blocks in showModal until the opened screen closes. The screen is owned by the local f and
    // dies on return, which is why its result is copied into a member first.
    void abrir()
    {
        auto f = plat::createForm<TFormPadrao>();
        aberta = f.get();
        resultado = f->showModal();
    }
};

class Shell : public ScreenTest {
protected:
    void SetUp() override
    {
        ScreenTest::SetUp();
        plat::installMessageBoxes();
        dm = CriarDMDados();  // as the program has it when the menu takes input
    }
    void TearDown() override
    {
        // The data module is released before the base fixture is torn down, the reverse of the
        // order in SetUp.
        dm.reset();
        ScreenTest::TearDown();
    }
    std::unique_ptr<TDMDados> dm;
};

// Suites by unit, on the same fixture.
class FormInicioTest : public Shell {};
class FormPadrao : public Shell {};
class ErrorBox : public Shell {};
class MessageBoxes : public Shell {};

} // namespace

TEST_F(FormInicioTest, FillsTheDisplayWithItsButtonsInPlace)
{
    auto menu = plat::createForm<TFormInicio>();
    EXPECT_EQ(FormInicio, menu.get());
    EXPECT_EQ(menu->geometry(), QRect(0, 0, 240, 320));  // fitted at creation
    menu->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu.get()));
    EXPECT_EQ(menu->windowTitle(), "Controle de Estoques");
    expectFillsWorkArea(menu.get());
    EXPECT_FALSE(menu->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(background(menu.get()), QColor(186, 226, 245));

    EXPECT_EQ(BtnSair(*menu)->text(), "Sair");
    // The bottom buttons are stacked without a gap: this one spans 280 to 320, the lower edge of
    // the display, and BtnConfiguracoes spans 255 to 280 right above it.
    EXPECT_EQ(BtnSair(*menu)->geometry(), QRect(0, 280, 240, 40));
    EXPECT_EQ(BtnConfiguracoes(*menu)->text(), "Configurações");
    EXPECT_EQ(BtnConfiguracoes(*menu)->geometry(), QRect(0, 255, 240, 25));
    EXPECT_EQ(BtnControle(*menu)->text(), "Controle Estoque");
    EXPECT_EQ(BtnControle(*menu)->geometry(), QRect(8, 32, 224, 137));
    // In the free space between the big button and the bottom buttons.
    EXPECT_EQ(BtnHistorico(*menu)->text(), "Histórico");
    // The same 8 pixels separate it from both neighbours: the big button ends at 32 + 137 = 169,
    // and this one runs from 177 to 247, with BtnConfiguracoes starting at 255.
    EXPECT_EQ(BtnHistorico(*menu)->geometry(), QRect(8, 177, 224, 70));

    // On a taller, wider window the bottom buttons follow it and grow with its height (a
    // quarter here), and the big buttons share the room above them as in the design.
    menu->resize(300, 400);
    // 400 / 320 = 1.25, so the height goes from 40 to 50. BtnConfiguracoes goes from 25 to 31.25,
    // rounded to 31, and sits on top of this button at 350 - 31 = 319.
    EXPECT_EQ(BtnSair(*menu)->geometry(), QRect(0, 350, 300, 50));
    EXPECT_EQ(BtnConfiguracoes(*menu)->geometry(), QRect(0, 319, 300, 31));
    // Vertical values scale by 1.25 and are rounded (32 to 40, 137 to 171, and below 177 to 221,
    // 70 to 88), while the side margins stay at 8 pixels: 300 - 16 = 284.
    EXPECT_EQ(BtnControle(*menu)->geometry(), QRect(8, 40, 284, 171));
    EXPECT_EQ(BtnHistorico(*menu)->geometry(), QRect(8, 221, 284, 88));

    // Tab order: Sair, Configurações, Controle Estoque, Histórico.
    BtnSair(*menu)->setFocus();
    // nextInFocusChain walks the raw chain, including widgets that take no focus, so a widget
    // inserted between these buttons breaks the checks even if the Tab key would skip it.
    EXPECT_EQ(BtnSair(*menu)->nextInFocusChain(), BtnConfiguracoes(*menu));
    EXPECT_EQ(BtnConfiguracoes(*menu)->nextInFocusChain(), BtnControle(*menu));
    EXPECT_EQ(BtnControle(*menu)->nextInFocusChain(), BtnHistorico(*menu));

    QTest::mouseClick(BtnSair(*menu), Qt::LeftButton);
    EXPECT_FALSE(menu->isVisible());
}

TEST_F(FormInicioTest, EachButtonOpensItsScreenAboveTheMenuAndVoltarComesBack)
{
    auto menu = plat::createForm<TFormInicio>();
    menu->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu.get()));

    // The first and last entries press the same button, so one screen is opened twice with others
    // in between, and an instance kept from the first opening would show up.
    struct Caso {
        QPushButton* botao;
        const char* objeto;
        const char* titulo;
    } casos[] = {{BtnControle(*menu), "FormProduto", "Localizar Item"},
                 {BtnConfiguracoes(*menu), "FormConfiguracoes", "FormConfiguracoes"},
                 {BtnHistorico(*menu), "FormHistorico", "Histórico de Baixas"},
                 {BtnControle(*menu), "FormProduto", "Localizar Item"}};
    for (const Caso& c : casos) {
        QPointer<QWidget> tela;
        // Has to be registered before the click below, because that click does not return until
        // the opened screen has closed. The locals captured by reference are therefore still alive
        // when it runs.
        whenModal([&](QWidget* w) {
            tela = w;
            EXPECT_EQ(w->objectName(), c.objeto);
            EXPECT_EQ(w->windowTitle(), c.titulo);
            // A new screen at every opening: one kept from an earlier opening carries the mark.
            EXPECT_FALSE(w->property("jaMostrada").toBool()) << "the screen of an earlier opening came back";
            // The property belongs to this one widget object and disappears with it, so a newly
            // created screen cannot carry it.
            w->setProperty("jaMostrada", true);
            EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
            expectFillsWorkArea(w);
            EXPECT_EQ(background(w), QColor(174, 215, 255));
            // The menu takes no input while the screen is showing: a tap on "Sair", through the
            // window system as a finger makes it, does nothing.
            QTest::mouseClick(menu->windowHandle(), Qt::LeftButton, {},
                              BtnSair(*menu)->mapTo(menu.get(), BtnSair(*menu)->rect().center()));
            // A tap on "Sair" closes the menu when nothing covers it, so a menu that is still
            // visible shows that the tap was blocked.
            EXPECT_TRUE(menu->isVisible()) << "the menu took a tap while " << c.objeto << " was showing";
            EXPECT_TRUE(w->isVisible());
            // Closing the screen ends its modal showing, which lets the click that opened it
            // return and the loop go on.
            QTest::mouseClick(find<QPushButton>(w, "BtnVoltar"), Qt::LeftButton);
        });
        QTest::mouseClick(c.botao, Qt::LeftButton);
        EXPECT_TRUE(tela.isNull()) << "the opener destroys the screen after its showing";
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
    menu->close();
}

TEST_F(FormPadrao, FrameWithTopBarAndBackButton)
{
    auto tela = plat::createForm<TFormPadrao>();
    EXPECT_EQ(tela->objectName(), "FormPadrao");
    EXPECT_EQ(tela->geometry(), QRect(0, 0, 240, 320));
    EXPECT_EQ(pnTopo(*tela)->geometry(), QRect(0, 0, 240, 26));
    // The position is relative to the top bar, the button's parent: 1 + 24 leaves one pixel free
    // at the bottom of the 26-pixel bar.
    EXPECT_EQ(BtnVoltar(*tela)->geometry(), QRect(1, 1, 75, 24));
    EXPECT_EQ(BtnVoltar(*tela)->parentWidget(), pnTopo(*tela));
    EXPECT_EQ(BtnVoltar(*tela)->text(), "Voltar");
    // A child widget paints its own palette background only with this flag on; without it the
    // colour checked next would be set but not filled in.
    EXPECT_TRUE(pnTopo(*tela)->autoFillBackground());
    EXPECT_EQ(background(pnTopo(*tela)), QColor(174, 215, 255));
    EXPECT_TRUE(BtnVoltar(*tela)->focusPolicy() & Qt::TabFocus);
}

TEST(AjustarTela, TakesTheWholeDisplayEveryTime)
{
    QWidget w;
    // Starts away from the origin and with the wrong size, so both position and size have to be
    // corrected.
    w.setGeometry(294, 125, 100, 50);
    AjustarTela(&w);
    EXPECT_EQ(w.geometry(), QRect(0, 0, 240, 320));
    // Undoes the first fit; a fit applied just once per widget would leave it at 10 x 10.
    w.resize(10, 10);
    AjustarTela(&w);
    EXPECT_EQ(w.geometry(), QRect(0, 0, 240, 320));
}

TEST_F(FormPadrao, BackButtonOfAStackedScreenClosesOnlyThatScreen)
{
    auto abridora = plat::createForm<TelaAbridora>();
    // Worked out inside the outer handler, after the upper screen has closed and before the lower
    // one does, since that is the only moment when the difference can be seen.
    bool fechouSoADeCima = false;
    whenModal([&](QWidget* primeira) {
        EXPECT_EQ(primeira, abridora.get());
        // Nested so that it is waiting before abrir() blocks: the outer handler answers the first
        // screen, this one the screen stacked on it.
        whenModal([&](QWidget* segunda) {
            EXPECT_NE(segunda, primeira);
            QTest::mouseClick(find<QPushButton>(segunda, "BtnVoltar"), Qt::LeftButton);
        });
        abridora->abrir();
        // Three things must hold together: the upper screen is destroyed, the lower one is still
        // visible, and the lower one is again the active modal window.
        fechouSoADeCima = abridora->aberta.isNull() && abridora->isVisible()
            && QApplication::activeModalWidget() == abridora.get();
        EXPECT_EQ(abridora->resultado, plat::ModalResult::Cancel);
        QTest::mouseClick(BtnVoltar(*abridora), Qt::LeftButton);
    });
    EXPECT_EQ(abridora->showModal(), plat::ModalResult::Cancel);
    EXPECT_TRUE(fechouSoADeCima);
}

// A full stop is added unless the message already ends in one. Other punctuation does not count,
// so "Erro!" becomes "Erro!.", and an empty message gets no full stop and leaves just the tail.
TEST(ErrorBoxText, EndsWithOneFullStopAndTheTwoChoices)
{
    const std::string tail = "\n\nPress OK to ignore and risk data corruption.\nPress Cancel to kill the program.";
    struct {
        const char* message;
        const char* start;
    } casos[] = {
        {"Saldo", "Saldo."},
        {"Saldo.", "Saldo."},
        {"Path \"x\" invalid: element \"x\" not found.", "Path \"x\" invalid: element \"x\" not found."},
        {"Erro!", "Erro!."},
        {"", ""},
    };
    for (const auto& c : casos)
        EXPECT_EQ(plat::errorBoxText(c.message), c.start + tail) << c.message;
}

TEST_F(ErrorBox, AnErrorLeavingAHandlerIsShownAndOkGoesOn)
{
    BoxAnswerer boxes;
    // The answer is queued before the error is raised, because runGuarded returns only after the
    // box has been answered.
    boxes.then("OK");
    plat::runGuarded([] { throw plat::Error("Unable to open file \"x\""); });
    ASSERT_EQ(boxes.seen().size(), 1u);
    const SeenBox& b = boxes.seen()[0];
    EXPECT_EQ(b.caption, plat::applicationTitle());
    EXPECT_EQ(b.icon, QMessageBox::Critical);
    // Labels are compared as raw text: this box has plain "OK" and "Cancel", while the message
    // boxes carry a mnemonic, as in "&OK".
    EXPECT_EQ(b.buttons, (std::vector<std::string>{"OK", "Cancel"}));
    EXPECT_EQ(b.text, "Unable to open file \"x\".\n\nPress OK to ignore and risk data corruption.\n"
                      "Press Cancel to kill the program.");

    // The same recorder is still in place, so a count that stays at 1 shows that no second box
    // appeared.
    plat::runGuarded([] { throw plat::Abort(); });
    EXPECT_EQ(boxes.seen().size(), 1u) << "the silent abort shows nothing";
}

TEST_F(ErrorBox, AnErrorInACreationHandlerIsShownAtOnceAndTheScreenIsStillMade)
{
    BoxAnswerer boxes;
    auto tela = plat::createForm<TelaComErro>();
    ASSERT_EQ(boxes.seen().size(), 1u);
    // The first 25 characters are the message plus the added full stop; the fixed tail is left out
    // of the comparison.
    EXPECT_EQ(boxes.seen()[0].text.substr(0, 25), "Falha ao preparar a tela.");
    EXPECT_FALSE(tela->depoisDoErro);
    EXPECT_EQ(tela->geometry(), QRect(0, 0, 240, 320));  // the base part ran before the error
    // The error did not stop createForm from returning the screen, so it must still open and close
    // with Voltar like a sound one.
    whenModal([](QWidget* w) { QTest::mouseClick(find<QPushButton>(w, "BtnVoltar"), Qt::LeftButton); });
    EXPECT_EQ(tela->showModal(), plat::ModalResult::Cancel);
}

TEST_F(MessageBoxes, EachKindOfTheSeam)
{
    BoxAnswerer boxes;
    // Answers are used up in the order the boxes appear: a button for the message, Escape and
    // Return for the two questions, a button for the warning.
    boxes.then("&OK").then("key:Escape").then("key:Return").then("&OK");
    plat::showMessage("Produto sem saldo!");
    // Escape counts as "No", while Return in the next question presses the default button, "&Yes".
    EXPECT_EQ(plat::askQuestion("Confirma Baixa de Estoque de 2,5\rProduto : Parafuso"), plat::BoxButton::No);
    EXPECT_EQ(plat::askQuestion("Confirma?"), plat::BoxButton::Yes);
    plat::showWarning("Não foi possivel conectar com servidor\r\nVerifique o Wireless...");

    ASSERT_EQ(boxes.seen().size(), 4u);
    EXPECT_EQ(boxes.seen()[0].caption, plat::applicationTitle());
    EXPECT_EQ(boxes.seen()[0].icon, QMessageBox::NoIcon);
    EXPECT_EQ(boxes.seen()[0].buttons, std::vector<std::string>{"&OK"});
    EXPECT_EQ(boxes.seen()[1].caption, "Information");
    // A lone carriage return becomes one line feed; in the warning below, the pair \r\n also
    // becomes a single line feed rather than two.
    EXPECT_EQ(boxes.seen()[1].text, "Confirma Baixa de Estoque de 2,5\nProduto : Parafuso");
    EXPECT_EQ(boxes.seen()[1].icon, QMessageBox::NoIcon) << "no icon on a 240-pixel display";
    EXPECT_EQ(boxes.seen()[1].buttons, (std::vector<std::string>{"&Yes", "&No"}));
    EXPECT_EQ(boxes.seen()[1].defaultButton, "&Yes");
    EXPECT_EQ(boxes.seen()[3].caption, "Warning");
    EXPECT_EQ(boxes.seen()[3].icon, QMessageBox::Warning);
    EXPECT_EQ(boxes.seen()[3].text, "Não foi possivel conectar com servidor\nVerifique o Wireless...");
}

TEST(ErrorBoxDeathTest, CancelInTheErrorBoxEndsTheProgramWithCodeZero)
{
    // The threadsafe style runs the test again in a fresh process instead of continuing in a
    // forked copy, which matters once the GUI library has started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement ends in _Exit(3), reached only if runGuarded returns, so exit code 0 can come
    // only from the Cancel path. There is no fixture here, so the child installs the message boxes
    // itself.
    EXPECT_EXIT(
        {
            plat::installMessageBoxes();
            BoxAnswerer boxes;
            boxes.then("Cancel");
            plat::runGuarded([] { throw plat::Error("x"); });
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ErrorBoxDeathTest, AnErrorWhileTheErrorBoxIsHandledEndsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The second error is raised while the first box is still open. The queued "OK" would let the
    // program go on and reach _Exit(3), so code 0 shows that the nested error ended it.
    EXPECT_EXIT(
        {
            plat::installMessageBoxes();
            BoxAnswerer boxes;
            boxes.thenDo([](QMessageBox*) { plat::runGuarded([] { throw plat::Error("second"); }); }, "OK");
            plat::runGuarded([] { throw plat::Error("first"); });
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MainIcon, DrawnAtTenSizes)
{
    const QIcon icone = iconePrincipal();
    EXPECT_EQ(icone.availableSizes().size(), 10);
    const QImage img = desenharIcone(16);
    EXPECT_EQ(img.size(), QSize(16, 16));
    // Checks only that something is drawn in the lower middle of the icon, not its colour.
    EXPECT_NE(img.pixelColor(8, 12).alpha(), 0);
}

// Sizes drawn when asked for give the drawing at that size, also the large ones that are not
// kept; a size between two is the larger one scaled down, one beyond the largest the largest.
TEST(MainIcon, EverySizeAskedForIsTheDrawingAtThatSize)
{
    // The 512 entry is asked for twice in a row, so a repeated request for a large size must give
    // the same drawing as the first.
    const QIcon icone = iconePrincipal();
    const struct {
        int pedido, real;
        bool desenhado;  // one of the ten sizes: the drawing itself
    } casos[] = {{16, 16, true},   {128, 128, true}, {192, 192, true}, {512, 512, true},
                 {512, 512, true}, {20, 20, false},  {300, 300, false}, {1000, 512, false}};
    for (const auto& c : casos) {
        SCOPED_TRACE(c.pedido);
        const QPixmap pm = icone.pixmap(QSize(c.pedido, c.pedido));
        EXPECT_EQ(pm.size(), QSize(c.real, c.real));
        // The size announced must match the pixmap delivered, also when the request is capped, as
        // with 1000 giving 512.
        EXPECT_EQ(icone.actualSize(QSize(c.pedido, c.pedido)), QSize(c.real, c.real));
        if (c.desenhado) {
            // QImage equality also compares the pixel format, so the pixmap's image is converted
            // first; otherwise equal pixels could still compare as different.
            EXPECT_EQ(pm.toImage().convertToFormat(QImage::Format_ARGB32), desenharIcone(c.real));
        }
    }
}
