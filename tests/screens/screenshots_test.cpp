// Pictures of the screens for the operator guide, taken from the real screens at 240 x 320 on the
// offscreen platform against the bundled stock server's demo data, and of the lookup and the
// write-off on larger displays (this program run on the offscreen platform at each size).
// Disabled in the normal run (they write files); scripts/screenshots.sh runs them with
// SCREENSHOTS_DIR set.

#include "demo_collector.h"

#include "common/uFuncoes_config.h"
#include "platform/widgets/application.h"
#include "platform/widgets/device.h"
#include "server/uDMDados.h"
#include "screens/uFrmInicio.h"
#include "server/uEnvioFila.h"
#include "support/fault_proxy.h"
#include "support/stock_server_process.h"

#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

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

    // The screen as the display shows it, in the display's own pixels.
    void salvar(QWidget* tela, const std::string& nome)
    {
        QApplication::processEvents();
        const QSize tamanho = plat::displayPixels();
        // Where the display scale does not divide the display evenly the screen overhangs it by
        // less than a pixel; the picture is what the display shows.
        const QPixmap foto = tela->grab().copy(QRect(QPoint(0, 0), tamanho));
        EXPECT_EQ(foto.size(), tamanho) << nome;
        const QString arquivo = QDir(destino_).filePath(QString::fromStdString(nome));
        EXPECT_TRUE(foto.save(arquivo, "PNG")) << arquivo.toStdString();
        salvos.push_back(nome);
    }

    // Looks the demo product 1001 up, then fills a write-off of 2 to the second cost centre.
    // Each action runs on its screen as the operator sees it; the write-off screen is left
    // with "Voltar" unless `naBaixa` leaves it itself, and the lookup screen with "Voltar".
    void pesquisarEPreencherBaixa(QWidget* menu, const std::function<void(QWidget*)>& naPesquisa,
                                  const std::function<void(QWidget*)>& noSeletor,
                                  const std::function<void(QWidget*)>& naBaixa)
    {
        whenModal([&](QWidget* produto) {
            auto* edit = find<QLineEdit>(produto, "EditProduto");
            QTest::keyClicks(edit, "1001");
            QTest::keyClick(edit, Qt::Key_Return);
            naPesquisa(produto);

            whenModal([&](QWidget* baixa) {
                whenModal([&](QWidget* picker) {
                    auto* lista = find<QAbstractItemView>(picker, "ListaCC");
                    if (lista->model()->rowCount() > 1)
                        tapRow(lista, 1);
                    noSeletor(picker);
                    QTest::mouseClick(find<QPushButton>(picker, "BtnSelecionar"), Qt::LeftButton);
                });
                QTest::mouseClick(find<QWidget>(baixa, "PnCentroCusto"), Qt::LeftButton);
                // The write-off screen active again after the picker, whatever the display's
                // speed, before the quantity is typed.
                baixa->activateWindow();
                EXPECT_TRUE(QTest::qWaitForWindowActive(baixa));
                auto* quantidade = find<QLineEdit>(baixa, "EditQuantidade");
                quantidade->setFocus();
                quantidade->selectAll();
                QTest::keyClicks(quantidade, "2");
                quantidade->selectAll();  // as the field shows it when it takes the focus
                naBaixa(baixa);
                if (baixa->isVisible())
                    QTest::mouseClick(find<QPushButton>(baixa, "BtnVoltar"), Qt::LeftButton);
            });
            QTest::mouseClick(find<QPushButton>(produto, "BtnBaixar"), Qt::LeftButton);
            QTest::mouseClick(find<QPushButton>(produto, "BtnVoltar"), Qt::LeftButton);
        });
        QTest::mouseClick(find<QPushButton>(menu, "BtnControle"), Qt::LeftButton);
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

    pesquisarEPreencherBaixa(
        menu.get(), [&](QWidget* produto) { salvar(produto, "produto.png"); },
        [&](QWidget* picker) { salvar(picker, "selecionacc.png"); },
        [&](QWidget* baixa) {
            salvar(baixa, "baixa.png");
            // The write-off goes through, so the history has an entry to show.
            boxes.then("&Yes");
            QTest::mouseClick(find<QPushButton>(baixa, "btnBaixar"), Qt::LeftButton);
        });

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

// The main menu, the lookup and the write-off on the display this program runs on, as
// "inicio-WxH.png", "produto-WxH.png" and "baixa-WxH.png" with the display's size in its own pixels.
TEST_F(Screenshots, DISABLED_LookupAndWriteOffOnThisDisplay)
{
    const QSize tamanho = plat::displayPixels();
    const std::string sufixo = "-" + std::to_string(tamanho.width()) + "x" + std::to_string(tamanho.height()) + ".png";
    // A text cursor that does not blink: the picture does not depend on how long drawing takes.
    const int piscar = QApplication::cursorFlashTime();
    QApplication::setCursorFlashTime(0);
    auto menu = plat::createForm<TFormInicio>();
    menu->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu.get()));
    salvar(menu.get(), "inicio" + sufixo);
    pesquisarEPreencherBaixa(
        menu.get(), [&](QWidget* produto) { salvar(produto, "produto" + sufixo); }, [](QWidget*) {},
        [&](QWidget* baixa) { salvar(baixa, "baixa" + sufixo); });
    QTest::mouseClick(find<QPushButton>(menu.get(), "BtnSair"), Qt::LeftButton);
    EXPECT_EQ(salvos, (std::vector<std::string>{"inicio" + sufixo, "produto" + sufixo, "baixa" + sufixo}));
    QApplication::setCursorFlashTime(piscar);
}

// The main menu counting write-offs that wait in the queue, and the history showing them, as
// "inicio-fila.png" and "historico-fila.png": one write-off recorded, then two made while the
// server could not be reached (a proxy in front of it refuses connections), each put in the
// queue by the operator.
TEST_F(Screenshots, DISABLED_WaitingWriteOffs)
{
    using namespace std::chrono_literals;
    FaultProxy proxy(static_cast<std::uint16_t>(server.port()));
    GravarConfig("URLServer", proxy.url());
    const TEnvioFila::Pausas pausas = TEnvioFila::pausas();
    TEnvioFila::pausas() = {1h, 1h, 1h, 1h};  // it tries when a write-off is queued, and not again
    BoxAnswerer boxes;
    auto menu = plat::createForm<TFormInicio>();
    TEnvioFila fila(*DMDados);
    QObject::connect(&fila, &TEnvioFila::Mudou, menu.get(), [&menu] { menu->AtualizarHistorico(); });
    menu->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu.get()));

    boxes.then("&Yes");
    pesquisarEPreencherBaixa(menu.get(), [](QWidget*) {}, [](QWidget*) {}, [&](QWidget* baixa) {
        QTest::mouseClick(find<QPushButton>(baixa, "btnBaixar"), Qt::LeftButton);
    });
    for (int i = 0; i < 2; ++i) {
        pesquisarEPreencherBaixa(menu.get(), [](QWidget*) {}, [](QWidget*) {}, [&](QWidget* baixa) {
            proxy.refuse();
            // The question, the connection warning, the error box, then: wait in the queue.
            boxes.then("&Yes").then("&OK").then("OK").then("&Yes");
            QTest::mouseClick(find<QPushButton>(baixa, "btnBaixar"), Qt::LeftButton);
        });
        // The queue has tried it, in vain, before the server can be reached again.
        EXPECT_TRUE(QTest::qWaitFor([&] { return fila.Pendentes() == i + 1 && !fila.Enviando(); }, 10000));
        QTest::qWait(100);
        if (i == 0) proxy.listen();
    }
    menu->AtualizarHistorico();
    EXPECT_EQ(find<QPushButton>(menu.get(), "BtnHistorico")->text(), "Histórico (2)");
    salvar(menu.get(), "inicio-fila.png");

    whenModal([&](QWidget* historico) {
        salvar(historico, "historico-fila.png");
        QTest::mouseClick(find<QPushButton>(historico, "BtnVoltar"), Qt::LeftButton);
    });
    QTest::mouseClick(find<QPushButton>(menu.get(), "BtnHistorico"), Qt::LeftButton);
    QTest::mouseClick(find<QPushButton>(menu.get(), "BtnSair"), Qt::LeftButton);
    EXPECT_EQ(salvos, (std::vector<std::string>{"inicio-fila.png", "historico-fila.png"}));
    TEnvioFila::pausas() = pausas;
}
