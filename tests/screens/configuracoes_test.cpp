// The settings screen: what it shows from the settings file, what "Salvar Config" writes and hands
// to the data module, "Voltar", and a save that cannot write.

#include "screen_controls.h"
#include "screen_support.h"
#include "window_input.h"

#include "common/uFuncoes.h"
#include "platform/widgets/application.h"
#include "platform/widgets/messageboxes.h"
#include "server/uDMDados.h"
#include "screens/uFrmConfiguracoes.h"
#include "support/sounds.h"

#include <QFile>
#include <QPointer>
#include <QTest>

#include <climits>

using namespace testsupport;

namespace {

class FormConfiguracoes : public ScreenTest {
protected:
    void SetUp() override
    {
        ScreenTest::SetUp();
        plat::installMessageBoxes();
        dm = CriarDMDados();
    }
    void TearDown() override
    {
        dm.reset();
        ScreenTest::TearDown();
    }

    // Opens the screen modally, runs `acao` on it while it shows, and returns once it closed.
    void comTela(const std::function<void(TFormConfiguracoes*)>& acao)
    {
        auto tela = plat::createForm<TFormConfiguracoes>();
        whileShown<TFormConfiguracoes>([&] { EXPECT_EQ(tela->showModal(), plat::ModalResult::Cancel); },
                                       [&](TFormConfiguracoes& t) {
                                           EXPECT_EQ(&t, tela.get());
                                           acao(&t);
                                       });
    }

    static void preencher(QLineEdit* e, const std::string& texto)
    {
        e->selectAll();
        QTest::keyClick(e, Qt::Key_Delete);
        QTest::keyClicks(e, QString::fromStdString(texto));
    }

    std::unique_ptr<TDMDados> dm;
};

} // namespace

TEST_F(FormConfiguracoes, LayoutAndEmptyEditsWithoutASettingsFile)
{
    auto tela = plat::createForm<TFormConfiguracoes>();
    EXPECT_EQ(tela->objectName(), "FormConfiguracoes");
    EXPECT_EQ(tela->windowTitle(), "FormConfiguracoes");
    EXPECT_TRUE(tela->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(tela->geometry(), QRect(0, 0, 240, 320));

    EXPECT_EQ(BtnSalvar(*tela)->text(), "Salvar Config");
    EXPECT_EQ(BtnSalvar(*tela)->geometry(), QRect(0, 261, 240, 59));
    EXPECT_EQ(pnTopo(*tela)->geometry(), QRect(0, 0, 240, 26));
    EXPECT_EQ(EdtUrlServidor(*tela)->geometry(), QRect(5, 56, 227, 23));
    EXPECT_EQ(EditFilial(*tela)->geometry(), QRect(5, 96, 80, 23));
    EXPECT_EQ(EditCC(*tela)->geometry(), QRect(5, 136, 131, 23));
    struct {
        QLabel* label;
        const char* texto;
        QPoint pos;
    } labels[] = {{lbUrl(*tela), "Url Servidor", {5, 40}},
                  {lbUrl1(*tela), "Filial:", {5, 80}},
                  {lbUrl2(*tela), "CC Estoque:", {8, 120}}};
    for (const auto& l : labels) {
        EXPECT_EQ(l.label->text(), l.texto);
        EXPECT_EQ(l.label->pos(), l.pos);
        EXPECT_FALSE(l.label->autoFillBackground()) << "transparent";
        EXPECT_GE(l.label->width(), l.label->fontMetrics().horizontalAdvance(l.texto));
    }

    // Tab sequence: Salvar, URL, Voltar, Filial, CC.
    EXPECT_EQ(tabStops(tela.get()), (std::vector<QWidget*>{BtnSalvar(*tela), EdtUrlServidor(*tela), BtnVoltar(*tela),
                                            EditFilial(*tela), EditCC(*tela)}));

    EXPECT_EQ(EdtUrlServidor(*tela)->text(), "");
    EXPECT_EQ(EditFilial(*tela)->text(), "");
    EXPECT_EQ(EditCC(*tela)->text(), "");
    EXPECT_FALSE(home_.configExists()) << "opening creates nothing";
}

TEST_F(FormConfiguracoes, SaveWritesTheFileSetsTheDataModuleAndCloses)
{
    comTela([&](TFormConfiguracoes* t) {
        preencher(EdtUrlServidor(*t), "192.168.0.10:8080/");
        preencher(EditFilial(*t), "12");
        preencher(EditCC(*t), "10");
        QTest::mouseClick(BtnSalvar(*t), Qt::LeftButton);
    });
    EXPECT_EQ(home_.readConfig(), "[Vestrolan]\r\nURLServer=192.168.0.10:8080/\r\nFilial=12\r\nCC_ESTOQUE=10\r\n");
    EXPECT_EQ(DMDados->CodigoFilial, 12);
    EXPECT_EQ(DMDados->CentroCustoEstoque, "10");

    // The next opening shows what was saved.
    comTela([&](TFormConfiguracoes* t) {
        EXPECT_EQ(EdtUrlServidor(*t)->text(), "192.168.0.10:8080/");
        EXPECT_EQ(EditFilial(*t)->text(), "12");
        EXPECT_EQ(EditCC(*t)->text(), "10");
        QTest::mouseClick(BtnVoltar(*t), Qt::LeftButton);
    });
}

// Keys the screen does not show, such as "Som" and "Escala" added by hand, keep their line and place.
TEST_F(FormConfiguracoes, SaveKeepsTheKeysTheOperatorAdded)
{
    home_.writeConfig("[Vestrolan]\r\nURLServer=http://a\r\nSom=0\r\nFilial=1\r\nEscala=1,5\r\nCC_ESTOQUE=2\r\n");
    comTela([&](TFormConfiguracoes* t) {
        preencher(EdtUrlServidor(*t), "http://b");
        QTest::mouseClick(BtnSalvar(*t), Qt::LeftButton);
    });
    EXPECT_EQ(home_.readConfig(),
              "[Vestrolan]\r\nURLServer=http://b\r\nSom=0\r\nFilial=1\r\nEscala=1,5\r\nCC_ESTOQUE=2\r\n");
}

TEST_F(FormConfiguracoes, SavingEmptyEditsWritesEmptyValues)
{
    DMDados->CodigoFilial = 5;
    DMDados->CentroCustoEstoque = "10";
    comTela([&](TFormConfiguracoes* t) { QTest::mouseClick(BtnSalvar(*t), Qt::LeftButton); });
    EXPECT_EQ(home_.readConfig(), "[Vestrolan]\r\nURLServer=\r\nFilial=\r\nCC_ESTOQUE=\r\n");
    EXPECT_EQ(DMDados->CodigoFilial, 0);
    EXPECT_EQ(DMDados->CentroCustoEstoque, "");
}

TEST_F(FormConfiguracoes, BranchTextIsSavedAsTypedAndConvertedForTheDataModule)
{
    struct {
        const char* filial;
        int32_t codigo;
    } casos[] = {
        {"12", 12},           {" 12", 12},         {"12 ", 0},     {"-7", -7},
        {"$1F", 31},          {"0x10", 16},        {"12a", 0},     {"2147483648", 0},
        {"-2147483648", INT_MIN}, {"", 0},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(std::string("\"") + c.filial + "\"");
        DMDados->CodigoFilial = 99;
        comTela([&](TFormConfiguracoes* t) {
            preencher(EditFilial(*t), c.filial);
            QTest::mouseClick(BtnSalvar(*t), Qt::LeftButton);
        });
        EXPECT_EQ(DMDados->CodigoFilial, c.codigo);
        // The branch stays text in the file (the store drops blanks at its ends on each rewrite).
        EXPECT_EQ(LerConfig("Filial"), QString::fromLatin1(c.filial).trimmed().toStdString());
    }
}

TEST_F(FormConfiguracoes, StockCostCentreIsTakenAsTheFileGivesItBack)
{
    struct {
        const char* digitado;
        const char* lido;
    } casos[] = {{"10", "10"}, {"  10  ", "10"}, {"\" 7 \"", " 7 "}, {"'7'", "7"}, {"a=b", "a=b"}};
    for (const auto& c : casos) {
        SCOPED_TRACE(c.digitado);
        QString naTela;
        comTela([&](TFormConfiguracoes* t) {
            preencher(EditCC(*t), c.digitado);
            QTest::mouseClick(BtnSalvar(*t), Qt::LeftButton);
            naTela = EditCC(*t)->text();
        });
        EXPECT_EQ(naTela.toStdString(), c.lido);
        EXPECT_EQ(DMDados->CentroCustoEstoque, c.lido);
        EXPECT_NE(home_.readConfig().find(std::string("\r\nCC_ESTOQUE=") + c.digitado + "\r\n"), std::string::npos);
    }
}

TEST_F(FormConfiguracoes, VoltarChangesNothing)
{
    const std::string antes = "[Vestrolan]\r\nURLServer=http://h:1\r\nFilial=3\r\nCC_ESTOQUE=10\r\n";
    home_.writeConfig(antes);
    DMDados->CodigoFilial = 3;
    DMDados->CentroCustoEstoque = "10";
    comTela([&](TFormConfiguracoes* t) {
        EXPECT_EQ(EdtUrlServidor(*t)->text(), "http://h:1");
        EXPECT_EQ(EditFilial(*t)->text(), "3");
        EXPECT_EQ(EditCC(*t)->text(), "10");
        preencher(EdtUrlServidor(*t), "http://outro");
        preencher(EditFilial(*t), "4");
        preencher(EditCC(*t), "11");
        QTest::mouseClick(BtnVoltar(*t), Qt::LeftButton);
    });
    EXPECT_EQ(home_.readConfig(), antes);
    EXPECT_EQ(DMDados->CodigoFilial, 3);
    EXPECT_EQ(DMDados->CentroCustoEstoque, "10");
    comTela([&](TFormConfiguracoes* t) {
        EXPECT_EQ(EditFilial(*t)->text(), "3");
        QTest::mouseClick(BtnVoltar(*t), Qt::LeftButton);
    });
}

TEST_F(FormConfiguracoes, ASaveThatCannotWriteShowsTheErrorAndKeepsTheScreen)
{
    // The settings folder's path is taken by a plain file.
    QFile bloqueio(QString::fromStdString(home_.root() + "/Dravino"));
    ASSERT_TRUE(bloqueio.open(QIODevice::WriteOnly));
    bloqueio.close();
    DMDados->CodigoFilial = 3;
    DMDados->CentroCustoEstoque = "10";

    BoxAnswerer boxes;
    comTela([&](TFormConfiguracoes* t) {
        preencher(EdtUrlServidor(*t), "http://novo");
        preencher(EditFilial(*t), "4");
        preencher(EditCC(*t), "11");
        QTest::mouseClick(BtnSalvar(*t), Qt::LeftButton);
        EXPECT_EQ(boxes.seen().size(), 1u);
        if (!boxes.seen().empty()) {
            EXPECT_EQ(boxes.seen()[0].icon, QMessageBox::Critical);
            EXPECT_EQ(boxes.seen()[0].text.rfind("Could not create directory", 0), 0u) << boxes.seen()[0].text;
        }
        // Still open, with the operator's input, for another try or "Voltar".
        EXPECT_TRUE(t->isVisible());
        EXPECT_EQ(QApplication::activeModalWidget(), t);
        EXPECT_EQ(EdtUrlServidor(*t)->text(), "http://novo");
        EXPECT_EQ(EditFilial(*t)->text(), "4");
        EXPECT_EQ(EditCC(*t)->text(), "11");
        QTest::mouseClick(BtnVoltar(*t), Qt::LeftButton);
    });
    EXPECT_EQ(DMDados->CodigoFilial, 3);
    EXPECT_EQ(DMDados->CentroCustoEstoque, "10");
}

// A scanned settings code is checked before it fills anything. A refused one says why in a box,
// with the warning sound, and leaves the fields as they were, so a save after it keeps the
// settings in force; one the collector can use fills the three fields.
TEST_F(FormConfiguracoes, ARefusedSettingsCodeFillsNothingAndSaysWhy)
{
    home_.writeConfig("[Vestrolan]\r\nURLServer=http://a:1\r\nFilial=3\r\nCC_ESTOQUE=10\r\n");
    DMDados->CodigoFilial = 3;
    DMDados->CentroCustoEstoque = "10";
    SoundRecorder sons;
    BoxAnswerer caixas;
    WindowInput maos;
    const struct {
        const char* codigo;
        const char* motivo;  // a part of what the box says
    } recusados[] = {
        {"COLETOR1;URL=http://b;FILIAL=abc;CC=20", "a filial deve ser um número inteiro de 1 a 2147483647"},
        {"COLETOR1;URL=http://b;FILIAL=-1;CC=20", "a filial"},
        {"COLETOR1;URL=http://b;FILIAL=99999999999999999;CC=20", "a filial"},
        {"COLETOR1;URL=http://b;FILIAL=4;CC=-1", "o CC de estoque deve ser um número inteiro"},
        {"COLETOR1;URL=;FILIAL=4;CC=20", "a URL deve ser http://"},
        {"COLETOR1;URL=ftp://b;FILIAL=4;CC=20", "a URL"},
        {"COLETOR1;URL=http://b;FILIAL=4;CC=%C3", "UTF-8"},
        {"COLETOR1;URL=http://b;FILIAL=%00;CC=20", "caracteres de controle"},
        {"COLETOR1;URL=http://b;FILIAL=4", "ilegível"},
    };
    comTela([&](TFormConfiguracoes* t) {
        ASSERT_TRUE(QTest::qWaitForWindowActive(t));
        maos.tap(EditCC(*t));
        maos.settle();
        for (const auto& r : recusados) {
            SCOPED_TRACE(r.codigo);
            sons.clear();
            const std::size_t antes = caixas.seen().size();
            maos.scan(QString::fromUtf8(r.codigo));
            maos.settle();
            EXPECT_EQ(EdtUrlServidor(*t)->text(), "http://a:1");
            EXPECT_EQ(EditFilial(*t)->text(), "3");
            EXPECT_EQ(EditCC(*t)->text(), "10");
            ASSERT_TRUE(QTest::qWaitFor([&] { return caixas.seen().size() > antes; }, 2000)) << "no box said why";
            EXPECT_EQ(caixas.seen().size(), antes + 1);
            EXPECT_NE(caixas.seen().back().text.find(r.motivo), std::string::npos) << caixas.seen().back().text;
            EXPECT_EQ(sons.sounds(), std::vector<Som>{Som::Aviso});
            EXPECT_EQ(QApplication::activeModalWidget(), t) << "the box is answered, the screen is back";
        }
        maos.tap(BtnSalvar(*t));
    });
    EXPECT_EQ(home_.readConfig(), "[Vestrolan]\r\nURLServer=http://a:1\r\nFilial=3\r\nCC_ESTOQUE=10\r\n");
    EXPECT_EQ(DMDados->CodigoFilial, 3);
    EXPECT_EQ(DMDados->CentroCustoEstoque, "10");

    sons.clear();
    const std::size_t antes = caixas.seen().size();
    comTela([&](TFormConfiguracoes* t) {
        ASSERT_TRUE(QTest::qWaitForWindowActive(t));
        maos.scan(QStringLiteral("COLETOR1;URL=http://10.1.1.9:8080/base;FILIAL=4;CC=20"));
        maos.settle();
        EXPECT_EQ(EdtUrlServidor(*t)->text(), "http://10.1.1.9:8080/base");
        EXPECT_EQ(EditFilial(*t)->text(), "4");
        EXPECT_EQ(EditCC(*t)->text(), "20");
        maos.tap(BtnSalvar(*t));
    });
    EXPECT_EQ(caixas.seen().size(), antes);
    EXPECT_TRUE(sons.sounds().empty());
    EXPECT_EQ(DMDados->CodigoFilial, 4);
    EXPECT_EQ(DMDados->CentroCustoEstoque, "20");
}
