// The product lookup screen driven as an operator with a scanner would, against the fake stock
// server: typed keys, Enter, real message boxes and the write-off screen it opens.

#include "screen_controls.h"
#include "screen_support.h"

#include "common/uFuncoes_config.h"
#include "platform/blocking_call.h"
#include "platform/widgets/application.h"
#include "platform/widgets/heldinput.h"
#include "platform/widgets/messageboxes.h"
#include "screens/uFrmBaixa.h"
#include "screens/uFrmProduto.h"
#include "server/uDMDados.h"
#include "support/fake_stock_server.h"
#include "support/sounds.h"

#include <QPointer>
#include <QTest>
#include <QWindow>

#include <chrono>
#include <memory>
#include <thread>

using namespace testsupport;

namespace {

class FormProduto : public ScreenTest {
protected:
    void SetUp() override
    {
        ScreenTest::SetUp();
        plat::installMessageBoxes();
        server.pointSettingsHere();
        GravarConfig("Filial", "1");
        GravarConfig("CC_ESTOQUE", "10");
        dm = CriarDMDados();
        server.addProduct({"1234", "Parafuso sextavado M8", "7896543010018", "UN", 1234.5, ""});
    }
    void TearDown() override
    {
        if (tela) tela->close();
        tela.reset();
        dm.reset();
        ScreenTest::TearDown();
    }

    // Opens the screen the way the operator sees it: shown and active, the code field focused.
    void abrir()
    {
        tela = plat::createForm<TFormProduto>();
        tela->setWindowModality(Qt::ApplicationModal);  // as the main menu shows it
        tela->show();
        tela->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(tela.get()));
    }

    void digitar(const char* teclas)
    {
        for (const char* c = teclas; *c; ++c) QTest::keyClick(EditProduto(*tela), *c);
    }

    void pesquisar(const char* teclas)
    {
        digitar(teclas);
        QTest::keyClick(EditProduto(*tela), Qt::Key_Return);
    }

    // Runs an action that must not open any modal screen: one that opens anyway is reported and
    // closed, so the test fails instead of waiting.
    void semTelaModal(const std::function<void()>& acao)
    {
        // The look may not have come before the action ends (it waits while a call is under
        // way): it then does nothing, here or in a later test.
        auto abriu = std::make_shared<bool>(false);
        auto vale = std::make_shared<bool>(true);
        FormProduto* teste = this;
        afterCalls([abriu, vale, teste] {
            if (!*vale) return;
            auto* w = qobject_cast<plat::Form*>(QApplication::activeModalWidget());
            if (w && w != teste->tela.get()) {
                *abriu = true;
                w->close();
            }
        });
        acao();
        QApplication::processEvents();
        *vale = false;
        EXPECT_FALSE(*abriu) << "a modal screen was opened";
    }

    FakeStockServer server;
    std::unique_ptr<TDMDados> dm;
    std::unique_ptr<TFormProduto> tela;
};

} // namespace

TEST_F(FormProduto, LayoutFontsAndTabOrder)
{
    abrir();
    EXPECT_EQ(tela->objectName(), "FormProduto");
    EXPECT_EQ(tela->windowTitle(), "Localizar Item");
    expectFillsWorkArea(tela.get());

    EXPECT_EQ(Label1(*tela)->geometry(), QRect(0, 26, 240, 15));
    EXPECT_EQ(Label1(*tela)->text(), "Produto:");
    EXPECT_EQ(EditProduto(*tela)->geometry(), QRect(0, 41, 240, 26));
    EXPECT_EQ(lbProduto(*tela)->geometry(), QRect(0, 67, 240, 18));
    EXPECT_EQ(Label3(*tela)->pos(), QPoint(0, 128));
    EXPECT_EQ(Label3(*tela)->text(), "Saldo Estoque:");
    EXPECT_EQ(lbSaldo(*tela)->pos(), QPoint(72, 152));
    EXPECT_EQ(BtnBaixar(*tela)->geometry(), QRect(0, 259, 240, 61));
    EXPECT_EQ(BtnBaixar(*tela)->text(), "Baixar Estoque");

    for (QWidget* w : {static_cast<QWidget*>(EditProduto(*tela)), static_cast<QWidget*>(lbProduto(*tela))}) {
        EXPECT_EQ(w->font().family(), "Arial");
        EXPECT_EQ(w->font().pixelSize(), 16);
    }
    EXPECT_EQ(lbSaldo(*tela)->font().family(), "Arial");
    EXPECT_EQ(lbSaldo(*tela)->font().pixelSize(), 19);
    EXPECT_TRUE(lbSaldo(*tela)->font().bold());
    EXPECT_EQ(lbSaldo(*tela)->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    for (QLabel* l : {Label1(*tela), lbProduto(*tela), Label3(*tela), lbSaldo(*tela)}) {
        EXPECT_FALSE(l->wordWrap());
        EXPECT_EQ(l->focusPolicy(), Qt::NoFocus);
    }
    // The unaligned label is as wide as its text.
    EXPECT_GE(Label3(*tela)->width(), Label3(*tela)->fontMetrics().horizontalAdvance(Label3(*tela)->text()));

    // Emptied at creation; the code field is ready for the scanner.
    EXPECT_EQ(lbProduto(*tela)->text(), "");
    EXPECT_EQ(lbSaldo(*tela)->text(), "");
    EXPECT_EQ(EditProduto(*tela)->text(), "");
    EXPECT_TRUE(EditProduto(*tela)->hasFocus());

    EXPECT_EQ(tabStops(tela.get()), (std::vector<QWidget*>{BtnVoltar(*tela), EditProduto(*tela), BtnBaixar(*tela)}));
}

TEST_F(FormProduto, ScannedCodeIsLookedUpAndShownInTheRegionalFormat)
{
    struct {
        char decimal, grouping;
        const char* saldo;
    } casos[] = {{',', '.', "1.234,50 UN"}, {'.', ',', "1,234.50 UN"}};
    for (const auto& c : casos) {
        SCOPED_TRACE(c.saldo);
        setRegional(c.decimal, c.grouping);
        server.clearRequests();
        SoundRecorder sons;
        abrir();
        digitar("12#B*34");
        EXPECT_EQ(EditProduto(*tela)->text(), "12-B-34") << "# and * type a hyphen";
        QTest::keyClick(EditProduto(*tela), Qt::Key_Return);

        auto r = server.lastRequest(FakeMethod::BuscaProduto);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->args, (std::vector<std::string>{"1", "1234", "10"}));
        EXPECT_EQ(lbProduto(*tela)->text(), "Parafuso sextavado M8");
        EXPECT_EQ(lbSaldo(*tela)->text(), c.saldo);
        EXPECT_GE(lbSaldo(*tela)->width(), lbSaldo(*tela)->fontMetrics().horizontalAdvance(c.saldo));
        ASSERT_TRUE(DMDados->Produto);
        EXPECT_EQ(DMDados->Produto->Codigo, "1234");
        EXPECT_EQ(sons.sounds(), std::vector<Som>{Som::ProdutoEncontrado});
        // Ready for the next scan.
        EXPECT_EQ(EditProduto(*tela)->text(), "");
        EXPECT_TRUE(EditProduto(*tela)->hasFocus());
        tela->close();
    }
}

TEST_F(FormProduto, EnterOfAnyKindLooksUpTheTrimmedCode)
{
    server.addProduct({"789", "Arruela lisa", "7896543000789", "PC", 3, ""});
    struct {
        const char* digitado;
        Qt::Key tecla;
        Qt::KeyboardModifiers mods;
        const char* enviado;
    } casos[] = {
        {"  789  ", Qt::Key_Return, Qt::NoModifier, "789"},
        {"789\t", Qt::Key_Enter, Qt::KeypadModifier, "789"},
        {" 789", Qt::Key_Return, Qt::ShiftModifier | Qt::ControlModifier, "789"},
        {"", Qt::Key_Return, Qt::NoModifier, ""},  // an empty code is sent like any other
    };
    abrir();
    for (const auto& c : casos) {
        SCOPED_TRACE(c.digitado);
        server.clearRequests();
        SoundRecorder sons;
        EditProduto(*tela)->setText(QString::fromLatin1(c.digitado));
        QTest::keyClick(EditProduto(*tela), c.tecla, c.mods);
        // The server does not know the empty code: heard as a product not found.
        EXPECT_EQ(sons.sounds(), std::vector<Som>{*c.enviado ? Som::ProdutoEncontrado : Som::Aviso});
        auto r = server.lastRequest(FakeMethod::BuscaProduto);
        ASSERT_TRUE(r);
        EXPECT_EQ(server.count(FakeMethod::BuscaProduto), 1u);
        EXPECT_EQ(r->args.at(1), c.enviado);
        EXPECT_EQ(EditProduto(*tela)->text(), "");
    }
    // The unknown (empty) code came back as the server's record without a code.
    ASSERT_TRUE(DMDados->Produto);
    EXPECT_EQ(lbProduto(*tela)->text(), "Produto não encontrado");
    EXPECT_EQ(lbSaldo(*tela)->text(), "0,00 ");
    {
        BoxAnswerer boxes;
        semTelaModal([&] { QTest::mouseClick(BtnBaixar(*tela), Qt::LeftButton); });
        EXPECT_TRUE(boxes.seen().empty()) << "no write-off for a product without code";
    }

    // Other keys look nothing up.
    server.clearRequests();
    QTest::keyClick(EditProduto(*tela), Qt::Key_Tab);
    QTest::keyClick(EditProduto(*tela), Qt::Key_Escape);
    EXPECT_EQ(server.count(FakeMethod::BuscaProduto), 0u);
}

TEST_F(FormProduto, FailedLookupKeepsSearchingTextCodeAndOldBalance)
{
    BoxAnswerer boxes;
    abrir();
    pesquisar("1234");
    ASSERT_EQ(lbSaldo(*tela)->text(), "1.234,50 UN");

    GravarConfig("URLServer", "http://127.0.0.1:1");  // nobody listens there
    SoundRecorder sons;
    pesquisar("999");
    EXPECT_EQ(sons.sounds(), (std::vector<Som>{Som::Aviso, Som::Aviso})) << "the warning and the error box";
    ASSERT_EQ(boxes.seen().size(), 2u);
    EXPECT_EQ(boxes.seen()[0].caption, "Warning");
    EXPECT_EQ(boxes.seen()[0].text, "Não foi possivel conectar com servidor\nVerifique o Wireless...");
    EXPECT_EQ(boxes.seen()[1].icon, QMessageBox::Critical);
    EXPECT_NE(boxes.seen()[1].text.find("not found"), std::string::npos) << boxes.seen()[1].text;

    EXPECT_EQ(lbProduto(*tela)->text(), "Pesquisando...");
    EXPECT_EQ(lbSaldo(*tela)->text(), "1.234,50 UN");
    EXPECT_EQ(EditProduto(*tela)->text(), "999");
    EXPECT_TRUE(QTest::qWaitFor([&] { return EditProduto(*tela)->hasFocus(); }));
    EXPECT_FALSE(DMDados->Produto) << "no current product after a failed lookup";

    semTelaModal([&] { QTest::mouseClick(BtnBaixar(*tela), Qt::LeftButton); });
    EXPECT_EQ(boxes.seen().size(), 2u) << "Baixar Estoque does nothing without a product";

    // Enter again once the server is back.
    server.pointSettingsHere();
    sons.clear();
    QTest::keyClick(EditProduto(*tela), Qt::Key_Return);
    EXPECT_EQ(boxes.seen().size(), 2u);
    EXPECT_EQ(lbProduto(*tela)->text(), "Produto não encontrado");
    EXPECT_EQ(EditProduto(*tela)->text(), "");
    EXPECT_EQ(sons.sounds(), std::vector<Som>{Som::Aviso});
}

// "Som=0", added to the settings by hand, silences every sound: a product found, one not found,
// the connection warning and the error box. Any other value leaves them on.
TEST_F(FormProduto, SomZeroInTheSettingsSilencesEverySound)
{
    struct {
        const char* som;
        std::vector<Som> ouvidos;
    } casos[] = {
        {"0", {}},
        {"1", {Som::ProdutoEncontrado, Som::Aviso, Som::Aviso, Som::Aviso}},
    };
    abrir();
    for (const auto& c : casos) {
        SCOPED_TRACE(c.som);
        GravarConfig("Som", c.som);
        SoundRecorder sons;
        BoxAnswerer boxes;
        pesquisar("1234");
        pesquisar("999");
        GravarConfig("URLServer", "http://127.0.0.1:1");
        pesquisar("1234");
        server.pointSettingsHere();
        EXPECT_EQ(boxes.seen().size(), 2u) << "the boxes show all the same";
        EXPECT_EQ(sons.sounds(), c.ouvidos);
        EditProduto(*tela)->clear();
    }
}

TEST_F(FormProduto, RightAfterStartBaixarEstoqueDoesNothing)
{
    BoxAnswerer boxes;
    abrir();
    ASSERT_TRUE(DMDados->Produto);
    EXPECT_EQ(DMDados->Produto->Codigo, "");
    semTelaModal([&] { QTest::mouseClick(BtnBaixar(*tela), Qt::LeftButton); });
    EXPECT_TRUE(boxes.seen().empty());
}

TEST_F(FormProduto, NoBalanceIsRefusedAndAnyPositiveBalanceOpensTheWriteOff)
{
    struct {
        double saldo;
        bool abre;
    } casos[] = {{0, false}, {-1, false}, {0.001, true}};
    abrir();
    for (const auto& c : casos) {
        SCOPED_TRACE(c.saldo);
        BoxAnswerer boxes;
        server.addProduct({"1234", "Parafuso sextavado M8", "", "UN", c.saldo, ""});
        pesquisar("1234");
        ASSERT_TRUE(DMDados->Produto);
        ASSERT_EQ(DMDados->Produto->Saldo, c.saldo);

        QPointer<QWidget> baixa;
        bool abriu = false;
        if (c.abre) {
            whenModal([&](QWidget* w) {
                baixa = w;
                abriu = true;
                EXPECT_EQ(w->objectName(), "FormBaixa");
                QTest::mouseClick(find<QPushButton>(w, "BtnVoltar"), Qt::LeftButton);
            });
            QTest::mouseClick(BtnBaixar(*tela), Qt::LeftButton);
            EXPECT_TRUE(abriu) << "the write-off screen was not opened";
            EXPECT_TRUE(boxes.seen().empty());
            EXPECT_TRUE(baixa.isNull()) << "the write-off screen is destroyed after its showing";
            EXPECT_EQ(lbSaldo(*tela)->text(), "0,00 UN");
        } else {
            semTelaModal([&] { QTest::mouseClick(BtnBaixar(*tela), Qt::LeftButton); });
            ASSERT_EQ(boxes.seen().size(), 1u);
            EXPECT_EQ(boxes.seen()[0].text, "Produto sem saldo!");
            EXPECT_EQ(boxes.seen()[0].caption, plat::applicationTitle());
            EXPECT_EQ(boxes.seen()[0].icon, QMessageBox::NoIcon);
        }
        // Back from the box or the screen, the code field takes the focus again.
        EXPECT_TRUE(QTest::qWaitFor([&] { return EditProduto(*tela)->hasFocus(); }));
    }
}

TEST_F(FormProduto, BalanceIsShownAgainWhenTheWriteOffScreenCloses)
{
    server.setCostCentres({{"20", "Manutenção"}});
    abrir();
    pesquisar("1234");
    bool abriu = false;
    whenModal([&](QWidget* w) {
        abriu = true;
        // What a recorded write-off of 2 does to the current product.
        DMDados->Produto->Saldo -= 2;
        QTest::mouseClick(find<QPushButton>(w, "BtnVoltar"), Qt::LeftButton);
    });
    QTest::mouseClick(BtnBaixar(*tela), Qt::LeftButton);
    EXPECT_TRUE(abriu);
    EXPECT_EQ(lbSaldo(*tela)->text(), "1.232,50 UN");
    EXPECT_EQ(lbProduto(*tela)->text(), "Parafuso sextavado M8");

    // A new opening starts with empty labels, but the product is still the current one.
    tela->close();
    abrir();
    EXPECT_EQ(lbProduto(*tela)->text(), "");
    EXPECT_EQ(lbSaldo(*tela)->text(), "");
    ASSERT_TRUE(DMDados->Produto);
    EXPECT_EQ(DMDados->Produto->Saldo, 1232.5);
}

// The scanner does not wait: the next code and its Enter arrive while the first lookup still
// blocks the screen. They are handled once the first lookup has ended, as a second lookup of its
// own, so the screen ends up showing the second product with the field empty for the next scan.
TEST_F(FormProduto, ACodeScannedDuringALookupIsLookedUpAfterIt)
{
    plat::setBlockingCallEndHook(plat::dropQueuedPointerInput);
    server.addProduct({"5678", "Arruela lisa 8 mm", "7896543010025", "PC", 40, ""});
    server.setDelay(FakeMethod::BuscaProduto, 500);
    abrir();
    QWindow* janela = tela->windowHandle();
    ASSERT_NE(janela, nullptr);

    bool duranteAPesquisa = false;  // the keys went in while the first lookup was at the server
    std::thread scanner([&] {
        const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (server.count(FakeMethod::BuscaProduto) == 0 && std::chrono::steady_clock::now() < limite)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        duranteAPesquisa = server.count(FakeMethod::BuscaProduto) > 0;
        for (char c : std::string("5678\r")) {
            const int key = c == '\r' ? int(Qt::Key_Return) : int(c);
            const QString text = QString(QChar(c));
            QCoreApplication::postEvent(janela, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier, text));
            QCoreApplication::postEvent(janela, new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier, text));
        }
    });
    pesquisar("1234");
    scanner.join();
    EXPECT_TRUE(duranteAPesquisa) << "the first lookup never reached the server";
    // Qt Test's QTRY_ macros only return from the test on a miss: GoogleTest would count it passed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.count(FakeMethod::BuscaProduto) == 2; }, 5000))
        << server.count(FakeMethod::BuscaProduto) << " lookups";
    ASSERT_TRUE(QTest::qWaitFor([&] { return lbProduto(*tela)->text() == "Arruela lisa 8 mm"; }, 5000))
        << lbProduto(*tela)->text().toStdString();

    const auto pedidos = server.requests(FakeMethod::BuscaProduto);
    EXPECT_EQ(pedidos[0].args[1], "1234");
    EXPECT_EQ(pedidos[1].args[1], "5678");
    EXPECT_EQ(lbSaldo(*tela)->text(), "40,00 PC");
    EXPECT_EQ(EditProduto(*tela)->text(), "");
    EXPECT_EQ(DMDados->Produto->Codigo, "5678");
    plat::setBlockingCallEndHook(plat::dropQueuedPointerInput);  // as the program has it
    server.setDelay(FakeMethod::BuscaProduto, 0);
}

namespace {
// Counts the paint events a widget gets while `contar` is set.
class Pinturas : public QObject {
public:
    explicit Pinturas(QWidget* w) { w->installEventFilter(this); }
    bool contar = false;
    int vezes = 0;

protected:
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (contar && e->type() == QEvent::Paint) ++vezes;
        return false;
    }
};
} // namespace

// While the server holds the answer, the screen keeps painting and shows it is busy: the busy
// cursor and "Aguarde..." in the top bar, drawn by the event loop during the call, beside
// "Pesquisando...". A tap made meanwhile is dropped (it would open the write-off of the product
// found); keys typed meanwhile arrive once the lookup has ended.
TEST_F(FormProduto, TheScreenPaintsAndShowsItIsBusyDuringALookup)
{
    server.setDelay(FakeMethod::BuscaProduto, 800);
    abrir();
    const QImage topoParado = pnTopo(*tela)->grab().toImage();
    EXPECT_FALSE(lbAguarde(*tela)->isVisible());

    Pinturas pinturas(lbAguarde(*tela));
    bool durante = false;
    bool viu = false;
    Qt::CursorShape cursor = Qt::ArrowCursor;
    QString pesquisando;
    QImage topoOcupado;
    QTimer amostra;
    amostra.setInterval(10);
    QObject::connect(&amostra, &QTimer::timeout, [&] {
        if (!durante || viu || server.count(FakeMethod::BuscaProduto) == 0 || pinturas.vezes == 0) return;
        viu = true;
        cursor = QApplication::overrideCursor() ? QApplication::overrideCursor()->shape() : Qt::ArrowCursor;
        pesquisando = lbProduto(*tela)->text();
        topoOcupado = pnTopo(*tela)->grab().toImage();
        QTest::mouseClick(BtnBaixar(*tela), Qt::LeftButton);
        QTest::keyClicks(EditProduto(*tela), "99");
    });
    amostra.start();

    semTelaModal([&] {
        durante = true;
        pinturas.contar = true;
        pesquisar("1234");
        durante = false;
    });
    amostra.stop();

    ASSERT_TRUE(viu) << "the busy sign was not painted while the server held the answer";
    EXPECT_EQ(cursor, Qt::WaitCursor);
    EXPECT_EQ(pesquisando, "Pesquisando...");
    EXPECT_NE(topoOcupado, topoParado) << "the top bar looked the same while busy";
    // Back to the ordinary screen: product shown, keys typed during the call in the field.
    EXPECT_FALSE(lbAguarde(*tela)->isVisible());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(pnTopo(*tela)->grab().toImage(), topoParado);
    EXPECT_EQ(lbProduto(*tela)->text(), "Parafuso sextavado M8");
    EXPECT_EQ(EditProduto(*tela)->text(), "99");
    server.setDelay(FakeMethod::BuscaProduto, 0);
}
