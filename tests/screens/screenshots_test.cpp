// Pictures of the screens for the operator guide, taken from the real screens at 240 x 320 on the
// offscreen platform against the bundled stock server's demo data. Disabled in the normal run (it
// writes files); scripts/screenshots.sh runs it with SCREENSHOTS_DIR set.

#include "demo_collector.h"

#include "common/uFuncoes.h"
#include "platform/widgets/application.h"
#include "server/uDMDados.h"
#include "screens/uFrmInicio.h"
#include "support/stock_server_process.h"

#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>

using namespace testsupport;

namespace {

class Screenshots : public DemoCollectorTest {
protected:
    void SetUp() override
    {
        DemoCollectorTest::SetUp();
        destino_ = qEnvironmentVariable("SCREENSHOTS_DIR", QStringLiteral("docs/screens"));
        ASSERT_TRUE(QDir().mkpath(destino_));
    }

    void salvar(QWidget* tela, const char* nome)
    {
        QApplication::processEvents();
        const QPixmap foto = tela->grab();
        EXPECT_EQ(foto.size(), QSize(240, 320)) << nome;
        const QString arquivo = QDir(destino_).filePath(QString::fromLatin1(nome));
        EXPECT_TRUE(foto.save(arquivo, "PNG")) << arquivo.toStdString();
        salvos.push_back(nome);
    }

    QString destino_;
    std::vector<std::string> salvos;
};

} // namespace

TEST_F(Screenshots, DISABLED_EveryScreen)
{
    BoxAnswerer boxes;
    auto menu = plat::createForm<TFormInicio>();
    menu->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu.get()));
    salvar(menu.get(), "inicio.png");

    // The settings as a collector on the network would have them.
    GravarConfig("URLServer", "http://192.168.0.10:8080");
    whenModal([&](QWidget* config) {
        salvar(config, "configuracoes.png");
        QTest::mouseClick(find<QPushButton>(config, "BtnVoltar"), Qt::LeftButton);
    });
    QTest::mouseClick(find<QPushButton>(menu.get(), "BtnConfiguracoes"), Qt::LeftButton);
    GravarConfig("URLServer", server.baseUrl());

    whenModal([&](QWidget* produto) {
        auto* edit = find<QLineEdit>(produto, "EditProduto");
        QTest::keyClicks(edit, "1001");
        QTest::keyClick(edit, Qt::Key_Return);
        salvar(produto, "produto.png");

        whenModal([&](QWidget* baixa) {
            whenModal([&](QWidget* picker) {
                auto* lista = find<QListWidget>(picker, "ListaCC");
                if (lista->count() > 1)
                    tapRow(lista, 1);
                salvar(picker, "selecionacc.png");
                QTest::mouseClick(find<QPushButton>(picker, "BtnSelecionar"), Qt::LeftButton);
            });
            QTest::mouseClick(find<QWidget>(baixa, "PnCentroCusto"), Qt::LeftButton);
            auto* quantidade = find<QLineEdit>(baixa, "EditQuantidade");
            quantidade->setFocus();
            quantidade->selectAll();
            QTest::keyClicks(quantidade, "2");
            salvar(baixa, "baixa.png");
            // The write-off goes through, so the history has an entry to show.
            boxes.then("&Yes");
            QTest::mouseClick(find<QPushButton>(baixa, "btnBaixar"), Qt::LeftButton);
        });
        QTest::mouseClick(find<QPushButton>(produto, "BtnBaixar"), Qt::LeftButton);
        QTest::mouseClick(find<QPushButton>(produto, "BtnVoltar"), Qt::LeftButton);
    });
    QTest::mouseClick(find<QPushButton>(menu.get(), "BtnControle"), Qt::LeftButton);

    whenModal([&](QWidget* historico) {
        salvar(historico, "historico.png");
        QTest::mouseClick(find<QPushButton>(historico, "BtnVoltar"), Qt::LeftButton);
    });
    QTest::mouseClick(find<QPushButton>(menu.get(), "BtnHistorico"), Qt::LeftButton);
    QTest::mouseClick(find<QPushButton>(menu.get(), "BtnSair"), Qt::LeftButton);

    EXPECT_EQ(salvos, (std::vector<std::string>{"inicio.png", "configuracoes.png", "produto.png",
                                                "selecionacc.png", "baixa.png", "historico.png"}));
    ASSERT_EQ(boxes.seen().size(), 1u);  // the write-off's question, answered Yes
    EXPECT_EQ(boxes.seen().front().caption, "Information");
}
