// Every screen on handhelds of every shape: at 240 x 320, at 320 x 240 and on larger displays in
// both orientations, each control lies inside the display, no two controls overlap, no text is
// cut; on a display taller than the design the bottom buttons and the balance are larger. Each
// display is a run of this program of its own (the display scale is set before any window
// exists), on the offscreen platform at that size.

#include "screen_controls.h"
#include "screen_support.h"
#include "support/write_off_setup.h"

#include "platform/widgets/application.h"
#include "platform/widgets/datasource.h"
#include "platform/widgets/device.h"
#include "platform/widgets/messageboxes.h"
#include "platform/widgets/scaling.h"
#include "screens/uFrmBaixa.h"
#include "screens/uFrmConfiguracoes.h"
#include "screens/uFrmHistorico.h"
#include "screens/uFrmInicio.h"
#include "screens/uFrmProduto.h"
#include "screens/uFrmSelecionaCC.h"
#include "dados/uDMDados.h"
#include "support/fake_stock_server.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

using namespace testsupport;

namespace {

// The screen's own controls (named in its layout), visible, with their place in the window.
std::vector<QWidget*> controles(QWidget* tela)
{
    std::vector<QWidget*> r;
    for (QWidget* w : tela->findChildren<QWidget*>()) {
        const QString nome = w->objectName();
        if (nome.isEmpty() || nome.startsWith(QLatin1String("qt_")) || !w->isVisibleTo(tela)) continue;
        // Inside a control that scrolls (a list, a long text): that control is what counts.
        bool rola = false;
        for (QWidget* p = w->parentWidget(); p && p != tela; p = p->parentWidget())
            rola = rola || qobject_cast<QAbstractScrollArea*>(p);
        if (rola) continue;
        r.push_back(w);
    }
    return r;
}

QRect naJanela(QWidget* w)
{
    return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size());
}

// Inside the display, apart from one another, their texts whole.
void conferir(QWidget* tela, const char* nome)
{
    SCOPED_TRACE(nome);
    const QRect janela(QPoint(0, 0), tela->size());
    EXPECT_EQ(tela->size(), plat::displaySize());
    const auto cs = controles(tela);
    for (QWidget* c : cs) {
        const std::string n = c->objectName().toStdString();
        EXPECT_TRUE(janela.contains(naJanela(c))) << n << " goes past the display";
        EXPECT_GT(c->height(), 0) << n;
        if (auto* l = qobject_cast<QLabel*>(c); l && !l->text().isEmpty()) {
            if (l->wordWrap()) {
                EXPECT_GE(l->height(), l->heightForWidth(l->width())) << n << " cut at its foot";
            } else {
                EXPECT_GE(l->width(), l->sizeHint().width()) << n << " cut at its end";
            }
        }
        for (QWidget* o : cs) {
            if (o == c || o->parentWidget() != c->parentWidget()) continue;
            EXPECT_FALSE(naJanela(c).intersects(naJanela(o)))
                << n << " overlaps " << o->objectName().toStdString();
        }
    }
}

template <class T>
T* mostrar(std::unique_ptr<T>& tela)
{
    tela->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(tela.get()));
    return tela.get();
}

// A display for the offscreen platform, its size in physical pixels.
QString displayConfig(const QTemporaryDir& dir, int width, int height)
{
    const QString path = dir.filePath(QStringLiteral("screen.json"));
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral(R"({ "screens": [ { "name": "d", "x": 0, "y": 0, "width": %1, "height": %2,)"
                           R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1 } ] })")
                .arg(width).arg(height).toUtf8());
    return path;
}

class Geometria : public ScreenTest {
protected:
    void SetUp() override
    {
        ScreenTest::SetUp();
        plat::installMessageBoxes();
    }
};

} // namespace

// Run by EveryScreenOnEveryDisplay in a program of its own, on the display it sets up.
TEST_F(Geometria, DISABLED_EveryScreenOnThisDisplay)
{
    FakeStockServer server;
    auto dm = writeOffDataModule(server);
    server.addProduct({"1001", "Parafuso sextavado M8 zincado", "7896543020017", "UN", 1234567.5, ""});
    server.setCostCentres({{"20", "Manutenção mecânica"}, {"21", "Almoxarifado central"}});
    const QSize display = plat::displaySize();
    const bool alta = display.height() > 320;
    // What a taller display gives the operator: taller buttons at the foot, a larger balance.
    const auto maior = [&](QWidget* botao, int desenho, const char* n) {
        if (alta) {
            EXPECT_GT(botao->height(), desenho) << n << " is no taller";
        }
        EXPECT_EQ(naJanela(botao).bottom(), display.height() - 1 - (std::string(n) == "Configurações" ? BtnSair(*botao->window())->height() : 0)) << n;
    };

    auto menu = plat::createForm<TFormInicio>();
    conferir(mostrar(menu), "main menu");
    maior(BtnSair(*menu), 40, "Sair");

    auto consulta = plat::createForm<TFormProduto>();
    mostrar(consulta);
    QTest::keyClicks(EditProduto(*consulta), "1001");
    QTest::keyClick(EditProduto(*consulta), Qt::Key_Return);
    EXPECT_FALSE(lbSaldo(*consulta)->text().isEmpty());
    conferir(consulta.get(), "lookup");
    maior(BtnBaixar(*consulta), 61, "Baixar Estoque");
    if (alta) {
        EXPECT_GT(lbSaldo(*consulta)->font().pixelSize(), 19) << "the balance is no larger";
    }

    auto baixa = plat::createForm<TFormBaixa>();
    conferir(mostrar(baixa), "write-off");
    maior(btnBaixar(*baixa), 48, "Baixar");

    plat::DataSource dsBaixa(QStringLiteral("dsBaixa"), DMDados->cdsBaixa, nullptr);
    auto seletor = plat::createForm<TFormSelecionaCC>(&dsBaixa);
    conferir(mostrar(seletor), "picker");
    maior(BtnSelecionar(*seletor), 48, "Selecionar");

    auto config = plat::createForm<TFormConfiguracoes>();
    conferir(mostrar(config), "settings");
    maior(BtnSalvar(*config), 59, "Salvar Config");

    // The history, its list and an entry's detail with its check and decision.
    DiarioBaixas* diario = DMDados->Diario();
    ASSERT_NE(diario, nullptr);
    EntradaBaixa e;
    e.filial = 3;
    e.produto = "1001";
    e.descricao = "Parafuso sextavado M8 zincado";
    e.unidade = "UN";
    e.quantidade = 2.5;
    e.destino = "20";
    e.destinoDescricao = "Manutenção mecânica";
    e.op = "778";
    e.ccEstoque = "10";
    e.servidor = server.baseUrl();
    e.saldoAntes = 10;
    diario->concluir(diario->registrar(e), Desfecho::Incerta);
    auto historico = plat::createForm<TFormHistorico>();
    conferir(mostrar(historico), "history");
    tapRow(ListaBaixas(*historico), 0);
    ASSERT_TRUE(PnEntrada(*historico)->isVisible());
    tap(BtnConferir(*historico));
    conferir(historico.get(), "history, an entry");

    for (QWidget* w : {static_cast<QWidget*>(historico.get()), static_cast<QWidget*>(config.get()),
                       static_cast<QWidget*>(seletor.get()), static_cast<QWidget*>(baixa.get()),
                       static_cast<QWidget*>(consulta.get()), static_cast<QWidget*>(menu.get())})
        w->close();
    std::printf("TELA=%dx%d\n", display.width(), display.height());
}

TEST(GeometriaDisplays, EveryScreenOnEveryDisplay)
{
    const QSize displays[] = {{240, 320}, {320, 240}, {480, 800}, {720, 1280}, {1080, 1920}, {800, 480}, {1280, 720}};
    for (const QSize& d : displays) {
        SCOPED_TRACE(testing::Message() << d.width() << "x" << d.height());
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen:configfile=") + displayConfig(dir, d.width(), d.height()));
        for (const char* name : {"QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_ENABLE_HIGHDPI_SCALING",
                                 "QT_SCALE_FACTOR_ROUNDING_POLICY", "QT_USE_PHYSICAL_DPI", "COLETOR_TEST_ESCALA"})
            env.remove(QString::fromLatin1(name));
        QProcess run;
        run.setProcessEnvironment(env);
        run.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("--gtest_also_run_disabled_tests"),
                   QStringLiteral("--gtest_filter=Geometria.DISABLED_EveryScreenOnThisDisplay")});
        ASSERT_TRUE(run.waitForFinished(90000));
        const QString out = QString::fromUtf8(run.readAllStandardOutput());
        EXPECT_EQ(run.exitCode(), 0) << out.toStdString() << run.readAllStandardError().toStdString();
        EXPECT_TRUE(out.contains(QStringLiteral("[  PASSED  ] 1 test"))) << out.toStdString();
    }
}
