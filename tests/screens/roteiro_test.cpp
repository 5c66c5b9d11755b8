// The operator's whole road against the bundled stock server: main menu, lookup by scanned
// barcode, write-off to a cost centre picked from the server's list, the new balance, and out.

#include "demo_collector.h"

#include "platform/widgets/application.h"
#include "platform/widgets/messageboxes.h"
#include "server/uDMDados.h"
#include "screens/uFrmInicio.h"
#include "support/stock_server_process.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>

using namespace testsupport;

namespace {

class Roteiro : public DemoCollectorTest {};

} // namespace

// Each screen's handler is queued with whenModal before the tap that opens the screen, because
// that tap returns only after the screen has closed. The handlers therefore nest as the screens
// do, and the lines after a tap check what the closed screen left behind.
TEST_F(Roteiro, ScanWriteOffToAPickedCostCentreAndLeave)
{
    BoxAnswerer boxes;
    // Queued before any box can appear: a box that finds the script empty gets its first button
    // clicked instead.
    boxes.then("&Yes");

    auto menu = plat::createForm<TFormInicio>();
    menu->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu.get()));

    std::vector<std::string> passos;
    whenModal([&](QWidget* produto) {
        // Each handler adds its screen's name on entry, so the list compared at the end proves
        // both which screens opened and in what order.
        passos.push_back(produto->objectName().toStdString());
        auto* edit = find<QLineEdit>(produto, "EditProduto");
        auto* lbProduto = find<QLabel>(produto, "lbProduto");
        auto* lbSaldo = find<QLabel>(produto, "lbSaldo");
        QTest::keyClicks(edit, "7896543010018");  // the scanner types the barcode, then Enter
        QTest::keyClick(edit, Qt::Key_Return);
        EXPECT_EQ(lbProduto->text(), "Parafuso sextavado M8 x 30");
        EXPECT_EQ(lbSaldo->text(), "250,00 UN");
        EXPECT_EQ(edit->text(), "");

        whenModal([&](QWidget* baixa) {
            passos.push_back(baixa->objectName().toStdString());
            whenModal([&](QWidget* picker) {
                passos.push_back(picker->objectName().toStdString());
                auto* lista = find<QAbstractItemView>(picker, "ListaCC");
                const auto linhas = rowTexts(lista);
                ASSERT_GE(linhas.size(), 2u);
                EXPECT_EQ(linhas[0], "Manutenção mecânica");
                EXPECT_EQ(linhas[1], "Manutenção elétrica");
                // Rows count from 0, so this picks the second one; its cost centre is the 21 in
                // the request checked at the end.
                tapRow(lista, 1);
                tap(find<QPushButton>(picker, "BtnSelecionar"));
            });
            tap(find<QWidget>(baixa, "PnCentroCusto"));
            EXPECT_EQ(find<QLabel>(baixa, "DBText1")->text(), "Manutenção elétrica");

            auto* quantidade = find<QLineEdit>(baixa, "EditQuantidade");
            EXPECT_EQ(quantidade->text(), "1");
            quantidade->setFocus();
            // Selecting the text makes the typed 2 replace the 1 already there; otherwise both
            // digits would stay in the field.
            quantidade->selectAll();
            QTest::keyClicks(quantidade, "2");
            tap(find<QPushButton>(baixa, "btnBaixar"));
        });
        tap(find<QPushButton>(produto, "BtnBaixar"));
        // 250 - 2 = 248, read once the write-off screen has closed.
        EXPECT_EQ(lbSaldo->text(), "248,00 UN") << "the balance lowered by the write-off";
        EXPECT_EQ(lbProduto->text(), "Parafuso sextavado M8 x 30");
        tap(find<QPushButton>(produto, "BtnVoltar"));
    });
    tap(find<QPushButton>(menu.get(), "BtnControle"));
    EXPECT_EQ(passos, (std::vector<std::string>{"FormProduto", "FormBaixa", "FormSelecionaCC"}));
    ASSERT_EQ(boxes.seen().size(), 1u) << "only the write-off question";
    EXPECT_EQ(boxes.seen()[0].text, "Confirma Baixa de Estoque de 2\nProduto : Parafuso sextavado M8 x 30");

    tap(find<QPushButton>(menu.get(), "BtnSair"));
    EXPECT_FALSE(menu->isVisible());

    // The server recorded it: a new lookup gives the lowered balance, and the write-off went out
    // with branch, quantity, product, destination, empty OP, "0" and stock cost centre.
    auto produto = DMDados->BuscaProduto("1001");
    // Asks the server afresh, so it has to come before the server is stopped.
    EXPECT_EQ(produto->Saldo, 248);
    server.stop();
    QFile log(QString::fromStdString(server.logPath()));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    // The double slash after 21 is the empty OP; dropping that segment would shift the ones behind
    // it.
    EXPECT_TRUE(log.readAll().contains("/datasnap/rest/TSMColetorEstoque/GravaBaixa/1/2/1001/21//0/10"));
}
