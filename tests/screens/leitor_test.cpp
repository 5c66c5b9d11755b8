// The scanner and the finger on the screens, through the window system: a scanner's burst never
// answers a box, a scan reaches the code field whatever holds the focus, and the second tap of a
// double tap never lands on the screen its first tap opened. A burst and a person's typing are the
// same keys at different speeds.

#include "screen_controls.h"
#include "screen_support.h"
#include "window_input.h"
#include "support/write_off_setup.h"

#include "platform/widgets/application.h"
#include "platform/widgets/messageboxes.h"
#include "screens/uFrmBaixa.h"
#include "screens/uFrmConfiguracoes.h"
#include "screens/uFrmProduto.h"
#include "server/uDMDados.h"
#include "support/fake_stock_server.h"
#include "support/sounds.h"
#include "common/uFuncoes_config.h"

#include <QMessageBox>
#include <QPointer>
#include <QTest>

#include <algorithm>

using namespace testsupport;

namespace {

int avisos(const SoundRecorder& sons)
{
    return int(std::count(sons.sounds().begin(), sons.sounds().end(), Som::Aviso));
}

class Leitor : public ScreenTest {
protected:
    void SetUp() override
    {
        ScreenTest::SetUp();
        plat::installMessageBoxes();
        dm = writeOffDataModule(server);
        server.addProduct({"1001", "Arruela lisa", "7896543020024", "PC", 40, ""});
        server.setCostCentres({{"20", "Manutenção"}, {"21", "Elétrica"}});
    }
    void TearDown() override
    {
        plat::setBoxShownHook({});
        dm.reset();
        ScreenTest::TearDown();
    }

    // The lookup screen as the main menu shows it, active, with the code field focused.
    std::unique_ptr<TFormProduto> abrirConsulta()
    {
        auto tela = plat::createForm<TFormProduto>();
        tela->setWindowModality(Qt::ApplicationModal);
        tela->show();
        tela->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(tela.get()));
        return tela;
    }

    FakeStockServer server;
    std::unique_ptr<TDMDados> dm;
    WindowInput maos;
};

// The write-off question up and scans arriving: each burst is dropped with the warning, whatever
// its first character (N and Y are the box's own letters); the box stays; the person's Enter then
// answers Yes and the write-off goes out once.
TEST_F(Leitor, ScanNeverAnswersTheWriteOffQuestionAPersonsEnterDoes)
{
    SoundRecorder sons;
    QStringList perguntas;
    plat::setBoxShownHook([&](QMessageBox* caixa) {
        perguntas << caixa->text();
        QPointer<QMessageBox> c(caixa);
        ASSERT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == caixa->windowHandle(); }))
            << "the question never got the keyboard";
        for (const QString& leitura : {QStringLiteral("7896543020024"), QStringLiteral("N55"), QStringLiteral("Y12")}) {
            const int antes = avisos(sons);
            maos.scan(leitura);
            maos.settle();
            ASSERT_TRUE(c && c->isVisible()) << "the scan " << leitura.toStdString() << " answered the box";
            EXPECT_EQ(avisos(sons), antes + 1) << leitura.toStdString();
        }
        EXPECT_EQ(server.count(FakeMethod::GravaBaixa), 0u);
        maos.enter();
        EXPECT_FALSE(c && c->isVisible()) << "a person's Enter did not answer the question";
    });
    whileShown<TFormBaixa>([&](TFormBaixa& f) {
        DMDados->cdsBaixa->setValue("CC_CODIGO", "20");
        tap(btnBaixar(f));
    });
    ASSERT_EQ(perguntas.size(), 1);
    EXPECT_TRUE(perguntas[0].startsWith("Confirma Baixa de Estoque de 1\nProduto : Parafuso sextavado"));
    EXPECT_EQ(server.count(FakeMethod::GravaBaixa), 1u);
    EXPECT_DOUBLE_EQ(DMDados->Produto->Saldo, 9);
}

// A plain message ("Produto sem saldo!") is not closed by a scan either, only by the person.
TEST_F(Leitor, ScanNeverClosesAMessage)
{
    DMDados->Produto->Saldo = 0;
    auto tela = abrirConsulta();
    int mostradas = 0;
    plat::setBoxShownHook([&](QMessageBox* caixa) {
        ++mostradas;
        QPointer<QMessageBox> c(caixa);
        ASSERT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == caixa->windowHandle(); }));
        maos.scan(QStringLiteral("1001"));
        maos.settle();
        EXPECT_TRUE(c && c->isVisible()) << "the scan closed the message";
        maos.enter();
        EXPECT_FALSE(c && c->isVisible());
    });
    maos.tap(BtnBaixar(*tela));
    EXPECT_EQ(mostradas, 1);
    // The scan was dropped with the box: no lookup.
    EXPECT_EQ(server.count(FakeMethod::BuscaProduto), 0u);
    tela->close();
}

// After "Baixar Estoque" on a product not found the button keeps the focus: a scan still goes to
// the code field and looks its code up; a person's keys keep their route (a digit typed on the
// button types nothing, the space bar presses it).
TEST_F(Leitor, ScanReachesTheCodeFieldWhereverTheFocusIs)
{
    auto tela = abrirConsulta();
    maos.scan(QStringLiteral("999"));
    ASSERT_TRUE(DMDados->Produto);
    ASSERT_TRUE(DMDados->Produto->Codigo.empty());  // not found

    maos.tap(BtnBaixar(*tela));
    ASSERT_EQ(tela->focusWidget(), BtnBaixar(*tela));

    maos.type(QStringLiteral("5"));
    EXPECT_EQ(EditProduto(*tela)->text(), QString());
    EXPECT_EQ(tela->focusWidget(), BtnBaixar(*tela));
    EXPECT_EQ(server.count(FakeMethod::BuscaProduto), 1u);

    maos.scan(QStringLiteral("1001"));
    EXPECT_EQ(server.count(FakeMethod::BuscaProduto), 2u);
    EXPECT_EQ(lbProduto(*tela)->text(), QStringLiteral("Arruela lisa"));
    EXPECT_EQ(EditProduto(*tela)->text(), QString());
    EXPECT_EQ(tela->focusWidget(), EditProduto(*tela));

    // A person typing into the code field: the keys go straight in.
    maos.type(QStringLiteral("10"));
    EXPECT_EQ(EditProduto(*tela)->text(), QStringLiteral("10"));
    tela->close();
}

// A double tap on "Baixar Estoque": its second tap lands where "Baixar" of the new screen is, and
// is dropped; a tap after the double-tap interval acts.
TEST_F(Leitor, SecondTapOfADoubleTapNeverLandsOnTheNewScreen)
{
    auto tela = abrirConsulta();
    DMDados->cdsBaixa->insert();
    DMDados->cdsBaixa->setValue("CC_CODIGO", "20");
    BoxAnswerer caixas;
    caixas.then("&No");
    bool abriu = false;
    whenModal<TFormBaixa>([&](TFormBaixa& f) {
        abriu = true;
        EXPECT_TRUE(QTest::qWaitForWindowActive(&f));
        const QRect baixar(btnBaixar(f)->mapToGlobal(QPoint(0, 0)), btnBaixar(f)->size());
        EXPECT_TRUE(baixar.contains(BtnBaixar(*tela)->mapToGlobal(BtnBaixar(*tela)->rect().center())))
            << "the two buttons are not at the same place";
        maos.tap(btnBaixar(f), 150);
        QTest::qWait(50);
        EXPECT_TRUE(caixas.seen().empty()) << "the second tap asked the write-off question";
        maos.tap(btnBaixar(f), 1000);
        QTest::qWait(50);
        EXPECT_EQ(caixas.seen().size(), 1u) << "a later tap did not act";
        if (f.isVisible()) f.close();
    });
    maos.tap(BtnBaixar(*tela));
    EXPECT_TRUE(abriu);
    EXPECT_EQ(server.count(FakeMethod::GravaBaixa), 0u);
    tela->close();
}

// A scanned settings code fills the three fields, whichever has the focus, and nothing is saved
// until "Salvar Config"; a code the collector cannot use, a malformed one included, fills nothing
// and says why; any other scan is typed as it came.
TEST_F(Leitor, ScannedSettingsCodeFillsTheSettingsOtherScansAreTyped)
{
    BoxAnswerer caixas;
    whenModal<TFormConfiguracoes>([&](TFormConfiguracoes& t) {
        EXPECT_TRUE(QTest::qWaitForWindowActive(&t));
        maos.tap(EditCC(t));
        maos.key(Qt::Key_End, QString(), 250);
        maos.settle();
        maos.scan(QStringLiteral("789"));
        EXPECT_EQ(EditCC(t)->text(), QStringLiteral("10789"));
        maos.scan(QStringLiteral("COLETOR1;URL=x;FILIAL=2"));
        maos.settle();
        EXPECT_EQ(EditCC(t)->text(), QStringLiteral("10789"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return caixas.seen().size() == 1; }, 2000)) << "no box said why";

        maos.scan(QStringLiteral("COLETOR1;URL=http://10.1.1.9:8080/a%3Bb;FILIAL=7;CC=12"));
        EXPECT_EQ(EdtUrlServidor(t)->text(), QStringLiteral("http://10.1.1.9:8080/a;b"));
        EXPECT_EQ(EditFilial(t)->text(), QStringLiteral("7"));
        EXPECT_EQ(EditCC(t)->text(), QStringLiteral("12"));
        EXPECT_EQ(LerConfig("Filial"), "3") << "saved before Salvar Config";
        maos.tap(BtnSalvar(t));
        if (t.isVisible()) t.close();
    });
    plat::openModal<TFormConfiguracoes>();
    EXPECT_EQ(LerConfig("URLServer"), "http://10.1.1.9:8080/a;b");
    EXPECT_EQ(LerConfig("Filial"), "7");
    EXPECT_EQ(LerConfig("CC_ESTOQUE"), "12");
    EXPECT_EQ(DMDados->CodigoFilial, 7);
    EXPECT_EQ(caixas.seen().size(), 1u);
}

} // namespace
