// The cost-centre picker's filter, typed, scanned and tapped through the window system: the list
// narrows to the cost centres whose code or any word of whose description begins with the text,
// accents and case aside; Enter with one left, a scan of a code, or a double tap selects as
// "Selecionar" does.

#include "screen_controls.h"
#include "screen_support.h"
#include "window_input.h"
#include "support/write_off_setup.h"

#include "platform/widgets/application.h"
#include "screens/uFrmBaixa.h"
#include "screens/uFrmSelecionaCC.h"
#include "server/uDMDados.h"
#include "support/fake_stock_server.h"

#include <QTest>

using namespace testsupport;

namespace {

class Seletor : public ScreenTest {
protected:
    void SetUp() override
    {
        ScreenTest::SetUp();
        plat::installMessageBoxes();
        dm = writeOffDataModule(server);
        server.setCostCentres({{"101", "Manutenção Elétrica"},
                               {"102", "Almoxarifado Central"},
                               {"203", "Pintura"},
                               {"310", "ELÉTRICA PREDIAL"},
                               {"311", "Oficina - manutenção"},
                               {"400", "Élite"}});
    }
    void TearDown() override
    {
        dm.reset();
        ScreenTest::TearDown();
    }

    // On the write-off screen, taps the destination panel and runs `acao` on the picker; back on
    // the write-off screen, what its panel shows.
    std::string noSeletor(const std::function<void(TFormSelecionaCC&)>& acao)
    {
        std::string painel;
        whenModal<TFormBaixa>([&](TFormBaixa& f) {
            EXPECT_TRUE(QTest::qWaitForWindowActive(&f));
            whenModal<TFormSelecionaCC>([&](TFormSelecionaCC& p) {
                EXPECT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == p.windowHandle(); }));
                acao(p);
                if (p.isVisible()) p.close();
            });
            maos.tap(PnCentroCusto(f));
            painel = DBText1(f)->text().toStdString();
            f.close();
        });
        plat::openModal<TFormBaixa>();
        return painel;
    }

    FakeStockServer server;
    std::unique_ptr<TDMDados> dm;
    WindowInput maos;
};

TEST_F(Seletor, TypedTextNarrowsTheListAndEnterWithOneLeftSelects)
{
    const std::string painel = noSeletor([&](TFormSelecionaCC& p) {
        ASSERT_EQ(QApplication::focusWidget(), EdtFiltro(p));
        ASSERT_EQ(rowTexts(ListaCC(p)).size(), 6u);
        const struct {
            const char* digitado;  // what the filter holds after the person's keys
            std::vector<std::string> lista;
        } passos[] = {
            {"ele", {"Manutenção Elétrica", "ELÉTRICA PREDIAL"}},  // any word, accents and case aside
            {"elet", {"Manutenção Elétrica", "ELÉTRICA PREDIAL"}},
            {"eli", {"Élite"}},
            {"manu", {"Manutenção Elétrica", "Oficina - manutenção"}},
            {"31", {"ELÉTRICA PREDIAL", "Oficina - manutenção"}},  // the code's beginning
            {"tura", {}},                                           // not a word's beginning
            {"", {"Manutenção Elétrica", "Almoxarifado Central", "Pintura", "ELÉTRICA PREDIAL",
                  "Oficina - manutenção", "Élite"}},
        };
        for (const auto& passo : passos) {
            SCOPED_TRACE(passo.digitado);
            while (!EdtFiltro(p)->text().isEmpty()) {
                maos.key(Qt::Key_Backspace, QString(), 250);
                maos.settle();
            }
            maos.type(QString::fromUtf8(passo.digitado));
            EXPECT_EQ(rowTexts(ListaCC(p)), passo.lista);
        }
        // Enter with two left does nothing; with one left it selects that one.
        maos.type(QStringLiteral("31"));
        maos.enter();
        ASSERT_TRUE(p.isVisible());
        EXPECT_TRUE(DMDados->cdsBaixa->isNull("CC_CODIGO"));
        maos.type(QStringLiteral("0"));
        maos.enter();
        EXPECT_EQ(DMDados->cdsBaixa->asString("CC_CODIGO"), "310");
    });
    EXPECT_EQ(painel, "ELÉTRICA PREDIAL");
    EXPECT_EQ(DMDados->cdsCentroCusto->currentRow(), 3);
}

TEST_F(Seletor, AScannedCodeSelectsItsCostCentreWhereverTheFocusIs)
{
    const std::string painel = noSeletor([&](TFormSelecionaCC& p) {
        maos.type(QStringLiteral("pin"));
        maos.tap(ListaCC(p));  // below the one entry left: the list takes the focus, nothing is picked
        ASSERT_EQ(QApplication::focusWidget(), ListaCC(p));
        maos.scan(QStringLiteral("203"));
        EXPECT_EQ(EdtFiltro(p)->text(), QStringLiteral("203")) << "the scan takes the filter's place";
    });
    EXPECT_EQ(painel, "Pintura");
    EXPECT_EQ(DMDados->cdsBaixa->asString("CC_CODIGO"), "203");
}

TEST_F(Seletor, ADoubleTapOnAnEntrySelectsIt)
{
    const std::string painel = noSeletor([&](TFormSelecionaCC& p) {
        maos.type(QStringLiteral("oficina"));
        ASSERT_EQ(ListaCC(p)->count(), 1);
        // The narrowed list: the only row shown is the fifth of the table.
        QWidget* vista = ListaCC(p)->viewport();
        const QPoint centro = ListaCC(p)->visualRect(ListaCC(p)->model()->index(0, 0)).center();
        maos.tapAt(vista, centro);
        EXPECT_TRUE(p.isVisible()) << "one tap picks, it does not select";
        maos.tapAt(vista, centro, 150);
    });
    EXPECT_EQ(painel, "Oficina - manutenção");
    EXPECT_EQ(DMDados->cdsCentroCusto->currentRow(), 4);
}

} // namespace
