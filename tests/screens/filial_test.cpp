// The branch's own cost centres: a save that changes the branch empties the cost-centre list and
// the destination chosen from it, so the next write-off screen fetches the new branch's list; a
// save that keeps the branch keeps the list fetched once per run.

#include "screen_controls.h"
#include "screen_support.h"
#include "window_input.h"
#include "support/write_off_setup.h"

#include "platform/widgets/application.h"
#include "screens/uFrmBaixa.h"
#include "screens/uFrmConfiguracoes.h"
#include "dados/uDMDados.h"
#include "support/fake_stock_server.h"

#include <QTest>

using namespace testsupport;

namespace {

class Filial : public ScreenTest {
protected:
    void SetUp() override
    {
        ScreenTest::SetUp();
        plat::installMessageBoxes();
        dm = writeOffDataModule(server);  // branch 3
        server.setCostCentres({{"20", "Manutenção"}, {"21", "Elétrica"}});
    }
    void TearDown() override
    {
        dm.reset();
        ScreenTest::TearDown();
    }

    // Opens the write-off screen, asks "Baixar" and says No to the question: what it shows and
    // what it would send.
    std::vector<std::string> baixarENao()
    {
        BoxAnswerer caixas;
        caixas.then("&No").then("&OK");
        whileShown<TFormBaixa>([&](TFormBaixa& f) { tap(btnBaixar(f)); });
        return caixas.texts();
    }

    // On the settings screen: the branch field emptied and `filial` typed by a person, then
    // "Salvar Config".
    void salvarFilial(const QString& filial)
    {
        whileShown<TFormConfiguracoes>([&](TFormConfiguracoes& t) {
            maos.tap(EditFilial(t));
            while (!EditFilial(t)->text().isEmpty()) {
                maos.key(Qt::Key_End, QString(), 250);
                maos.key(Qt::Key_Backspace, QString(), 250);
                maos.settle();
            }
            maos.type(filial);
            maos.tap(BtnSalvar(t));
        });
    }

    FakeStockServer server;
    std::unique_ptr<TDMDados> dm;
    WindowInput maos;
};

TEST_F(Filial, ASaveThatChangesTheBranchTakesItsCostCentresAndTheDestinationAway)
{
    baixarENao();
    ASSERT_EQ(server.count(FakeMethod::BuscarCentroCustos), 1u);
    DMDados->cdsBaixa->setValue("CC_CODIGO", "20");  // a destination of branch 3

    // The branch kept ("3" again): the list stays, fetched once per run.
    salvarFilial("3");
    baixarENao();
    EXPECT_EQ(server.count(FakeMethod::BuscarCentroCustos), 1u);
    EXPECT_EQ(DMDados->cdsBaixa->asString("CC_CODIGO"), "20");

    salvarFilial("4");
    EXPECT_EQ(DMDados->CodigoFilial, 4);
    EXPECT_TRUE(DMDados->cdsCentroCusto->isEmpty());
    // The next write-off screen asks for branch 4's list; "Baixar" wants a destination again.
    const auto caixas = baixarENao();
    ASSERT_EQ(server.count(FakeMethod::BuscarCentroCustos), 2u);
    EXPECT_EQ(server.lastRequest(FakeMethod::BuscarCentroCustos)->args.at(0), "4");
    EXPECT_EQ(DMDados->cdsCentroCusto->rowCount(), 2);
    EXPECT_TRUE(DMDados->cdsBaixa->isNull("CC_CODIGO"));
    ASSERT_EQ(caixas.size(), 1u);  // the question, answered No
}

} // namespace
