// The settings screen: what it shows from the settings file and the system-wide ones, what "Salvar
// Config" writes and hands to the data module, "Voltar", a save that cannot write, and settings
// locked by a system-wide file.

#include "screen_controls.h"
#include "screen_support.h"
#include "window_input.h"

#include "common/uFuncoes_config.h"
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

// Fixture that gives each test its own data module on top of the base screen fixture. Most tests
// open the screen through comTela, act on its edits and buttons, and then compare two results: the
// text of the settings file, reached through home_, and the branch and cost centre held by
// DMDados. The module has to exist before a screen saves and is released before the base fixture
// is torn down. State set in the module or the files at the start of a test is what the later
// checks measure a change against.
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
        // Release the module here, before the base tear-down. Left to the unique_ptr, it would go
        // only when the fixture object is destroyed, after ScreenTest::TearDown has already run.
        dm.reset();
        ScreenTest::TearDown();
    }

    // Opens the screen modally, runs `acao` on it while it shows, and returns once it closed.
    void comTela(const std::function<void(TFormConfiguracoes*)>& acao)
    {
        // The form lives until comTela returns, so `acao` can still read its edits after a click
        // has closed it, but nothing may keep a pointer to them beyond that. showModal blocks
        // until the screen closes, so `acao` has to end with something that closes it. The
        // expected result is Cancel for "Salvar Config" as well as for "Voltar", so the modal
        // result does not tell a save from a return.
        auto tela = plat::createForm<TFormConfiguracoes>();
        whileShown<TFormConfiguracoes>([&] { EXPECT_EQ(tela->showModal(), plat::ModalResult::Cancel); },
                                       [&](TFormConfiguracoes& t) {
                                           EXPECT_EQ(&t, tela.get());
                                           acao(&t);
                                       });
    }

    static void preencher(QLineEdit* e, const std::string& texto)
    {
        // Replaces the content with key events, not setText, so the text passes through the edit
        // as an operator's typing would. Deleting the selection first matters because the edits
        // open with the stored values. With an empty `texto` keyClicks sends nothing and the edit
        // is left empty.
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
    // 261 + 59 = 320, so the button ends exactly at the bottom edge of the 240 x 320 form.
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
        // The width depends on the font in use, so the check is that the caption fits, not that it
        // has a fixed size.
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
    // The comparison is of the whole text, so it also fixes the section header, the CRLF line ends
    // and the order of the three keys.
    EXPECT_EQ(home_.readConfig(), "[Vestrolan]\r\nURLServer=192.168.0.10:8080/\r\nFilial=12\r\nCC_ESTOQUE=10\r\n");
    // The branch reaches the data module as a number, the cost centre as text.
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
        // Only the URL is retyped. Filial and CC_ESTOQUE are saved with the values the screen
        // loaded, 1 and 2, so the one difference in the file is the URL, replaced on its own line.
        preencher(EdtUrlServidor(*t), "http://b");
        QTest::mouseClick(BtnSalvar(*t), Qt::LeftButton);
    });
    EXPECT_EQ(home_.readConfig(),
              "[Vestrolan]\r\nURLServer=http://b\r\nSom=0\r\nFilial=1\r\nEscala=1,5\r\nCC_ESTOQUE=2\r\n");
}

TEST_F(FormConfiguracoes, SavingEmptyEditsWritesEmptyValues)
{
    // Start from values that differ from the empty result, so the checks below show that the save
    // overwrote them: 5 becomes 0 and "10" becomes "".
    DMDados->CodigoFilial = 5;
    DMDados->CentroCustoEstoque = "10";
    comTela([&](TFormConfiguracoes* t) { QTest::mouseClick(BtnSalvar(*t), Qt::LeftButton); });
    EXPECT_EQ(home_.readConfig(), "[Vestrolan]\r\nURLServer=\r\nFilial=\r\nCC_ESTOQUE=\r\n");
    EXPECT_EQ(DMDados->CodigoFilial, 0);
    EXPECT_EQ(DMDados->CentroCustoEstoque, "");
}

TEST_F(FormConfiguracoes, BranchTextIsSavedAsTypedAndConvertedForTheDataModule)
{
    // Text that does not convert gives 0. A leading blank is accepted but a trailing one is not.
    // "$1F" and "0x10" are hexadecimal: 1 * 16 + 15 = 31, and 16. 2147483648 is one above the
    // 32-bit maximum and gives 0, while -2147483648 is the minimum and still fits.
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
        // 99 is not an expected result of any case, so a 0 afterwards comes from the save and is
        // not a value left from before.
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
    // What is typed against what reading the file returns. Blanks at the ends are dropped, unless
    // double quotes enclose them: "\" 7 \"" comes back as " 7 " with its blanks. Single quotes are
    // removed too, and an "=" inside the value stays part of it.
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
            // Read after the click, so this is the edit as the save left it: it shows the value
            // read back, not the one typed. It is copied out because the form is gone once comTela
            // returns.
            naTela = EditCC(*t)->text();
        });
        EXPECT_EQ(naTela.toStdString(), c.lido);
        EXPECT_EQ(DMDados->CentroCustoEstoque, c.lido);
        // The file itself holds the text as typed, quotes and outer blanks included; they are
        // taken off on reading. The line ends on both sides make the search match the whole line,
        // so a longer value does not pass.
        EXPECT_NE(home_.readConfig().find(std::string("\r\nCC_ESTOQUE=") + c.digitado + "\r\n"), std::string::npos);
    }
}

TEST_F(FormConfiguracoes, VoltarChangesNothing)
{
    const std::string antes = "[Vestrolan]\r\nURLServer=http://h:1\r\nFilial=3\r\nCC_ESTOQUE=10\r\n";
    home_.writeConfig(antes);
    // The module starts with the same values as the file, so a branch of 4 or a cost centre of 11
    // leaking from the edits would show.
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
    // A new form loads from the file again, so the 4 typed and abandoned above must not reappear.
    comTela([&](TFormConfiguracoes* t) {
        EXPECT_EQ(EditFilial(*t)->text(), "3");
        QTest::mouseClick(BtnVoltar(*t), Qt::LeftButton);
    });
}

TEST_F(FormConfiguracoes, ASaveThatCannotWriteShowsTheErrorAndKeepsTheScreen)
{
    // The settings folder's path is taken by a plain file.
    QFile bloqueio(QString::fromStdString(home_.root() + "/Dravino"));
    // Opening for writing creates the file. With a plain file under that name, no folder of the
    // same name can be made, so the settings file has nowhere to go.
    ASSERT_TRUE(bloqueio.open(QIODevice::WriteOnly));
    bloqueio.close();
    DMDados->CodigoFilial = 3;
    DMDados->CentroCustoEstoque = "10";

    // In place before the screen opens, because the box comes up inside the click on "Salvar
    // Config". The texts are compared right after that click, so by then the box must have been
    // shown and answered.
    BoxAnswerer boxes;
    comTela([&](TFormConfiguracoes* t) {
        preencher(EdtUrlServidor(*t), "http://novo");
        preencher(EditFilial(*t), "4");
        preencher(EditCC(*t), "11");
        QTest::mouseClick(BtnSalvar(*t), Qt::LeftButton);
        // The collector's own message, not the toolkit's error box with its OK / Cancel.
        EXPECT_EQ(boxes.texts(), std::vector<std::string>{"Não foi possível gravar as configurações em "
                                                          + home_.configFile() + "."});
        // Still open, with the operator's input, for another try or "Voltar".
        EXPECT_TRUE(t->isVisible());
        EXPECT_EQ(QApplication::activeModalWidget(), t);
        EXPECT_EQ(EdtUrlServidor(*t)->text(), "http://novo");
        EXPECT_EQ(EditFilial(*t)->text(), "4");
        EXPECT_EQ(EditCC(*t)->text(), "11");
        QTest::mouseClick(BtnVoltar(*t), Qt::LeftButton);
    });
    // The module follows only a save that reached the file: the edits said 4 and 11, yet it keeps
    // 3 and "10".
    EXPECT_EQ(DMDados->CodigoFilial, 3);
    EXPECT_EQ(DMDados->CentroCustoEstoque, "10");
}

// A system-wide settings file (under $XDG_CONFIG_DIRS) gives the defaults beneath the user's file:
// the screen shows what each key has in the first file that holds it, the user's file first, and
// "Salvar Config" writes the three keys to the user's file only, leaving the system's as it was.
TEST_F(FormConfiguracoes, SystemWideFileGivesTheDefaultsBeneathTheUsersFile)
{
    const std::string sistema = "[Vestrolan]\r\nURLServer=http://estoque.matriz:8080\r\nFilial=7\r\nCC_ESTOQUE=20\r\n";
    home_.writeSystemConfig(sistema);
    // Each key is looked up on its own, so one screen can mix both files. An empty value in the
    // user's file still counts as held and hides the 20 beneath it. In the last case Filial=9
    // belongs to [Outra], so the branch is the system's 7.
    struct {
        const char* caso;
        std::string usuario;  // empty: no user's file
        const char* url;
        const char* filial;
        const char* cc;
    } casos[] = {
        {"no user's file", "", "http://estoque.matriz:8080", "7", "20"},
        {"the user's branch", "[Vestrolan]\r\nFilial=3\r\n", "http://estoque.matriz:8080", "3", "20"},
        {"an empty key of the user's is a value", "[Vestrolan]\r\nCC_ESTOQUE=\r\n", "http://estoque.matriz:8080", "7", ""},
        {"the user's section has other keys only", "[Vestrolan]\r\nSom=0\r\n[Outra]\r\nFilial=9\r\n",
         "http://estoque.matriz:8080", "7", "20"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        // Without this the first case would depend on what was there before, as an empty `usuario`
        // writes no file.
        QFile::remove(QString::fromStdString(home_.configFile()));
        if (!c.usuario.empty()) home_.writeConfig(c.usuario);
        comTela([&](TFormConfiguracoes* t) {
            EXPECT_EQ(EdtUrlServidor(*t)->text().toStdString(), c.url);
            EXPECT_EQ(EditFilial(*t)->text().toStdString(), c.filial);
            EXPECT_EQ(EditCC(*t)->text().toStdString(), c.cc);
            EXPECT_FALSE(EditFilial(*t)->isReadOnly());
            // A child widget counts as visible only while its window is shown, so this has to be
            // asked with the screen open. A system-wide file alone does not bring up the lock
            // notice.
            EXPECT_FALSE(t->findChild<QLabel*>("lbBloqueio")->isVisible());
            QTest::mouseClick(BtnVoltar(*t), Qt::LeftButton);
        });
    }

    home_.writeConfig("[Vestrolan]\r\nFilial=3\r\n");
    comTela([&](TFormConfiguracoes* t) {
        preencher(EdtUrlServidor(*t), "http://estoque.filial3:8080");
        QTest::mouseClick(BtnSalvar(*t), Qt::LeftButton);
    });
    // Filial keeps its place, and the two keys the user's file lacked are added after it.
    // CC_ESTOQUE=20 was the system's default shown in the edit; once saved it is the user's own
    // value and covers the system's from then on.
    EXPECT_EQ(home_.readConfig(),
              "[Vestrolan]\r\nFilial=3\r\nURLServer=http://estoque.filial3:8080\r\nCC_ESTOQUE=20\r\n");
    EXPECT_EQ(DMDados->CodigoFilial, 3);
    EXPECT_EQ(DMDados->CentroCustoEstoque, "20");
    QFile arquivo(QString::fromStdString(home_.root() + "/xdg/Dravino/config.ini"));
    ASSERT_TRUE(arquivo.open(QIODevice::ReadOnly));
    EXPECT_EQ(arquivo.readAll().toStdString(), sistema);

    // Of several system-wide folders the first that holds a key gives it.
    const std::string outra = home_.root() + "/xdg-filial";
    QDir().mkpath(QString::fromStdString(outra + "/Dravino"));
    QFile f(QString::fromStdString(outra + "/Dravino/config.ini"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[Vestrolan]\r\nCC_ESTOQUE=31\r\n");
    // Closing flushes the buffered text, so the screen opened below reads the complete file.
    f.close();
    // The folders are separated by colons and the earlier one takes precedence. The new folder
    // comes first and has only CC_ESTOQUE, so the cost centre is 31 and not 20, while the URL is
    // still found in the second folder.
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(QString::fromStdString(outra + ":" + home_.root() + "/xdg")));
    // The user's file saved above holds all three keys and would hide both system-wide files.
    QFile::remove(QString::fromStdString(home_.configFile()));
    comTela([&](TFormConfiguracoes* t) {
        EXPECT_EQ(EdtUrlServidor(*t)->text(), "http://estoque.matriz:8080");
        EXPECT_EQ(EditCC(*t)->text(), "31");
        QTest::mouseClick(BtnVoltar(*t), Qt::LeftButton);
    });
}

// "Bloqueado" in a system-wide file locks the settings: what that file sets goes over the user's
// file, the screen says so, "Salvar Config" and a scanned settings code change nothing, and the
// screen stays for "Voltar". "Bloqueado=0" does not lock, and the user's file cannot lock.
TEST_F(FormConfiguracoes, ASystemWideLockShowsTheSettingsAndRefusesSavingAndCodes)
{
    const std::string usuario = "[Vestrolan]\r\nURLServer=http://antigo\r\nFilial=3\r\nCC_ESTOQUE=10\r\n";
    home_.writeConfig(usuario);
    home_.writeSystemConfig("[Vestrolan]\r\nBloqueado=1\r\nURLServer=http://estoque.matriz:8080\r\nCC_ESTOQUE=20\r\n");
    DMDados->CodigoFilial = 3;
    DMDados->CentroCustoEstoque = "20";
    const std::string recusa = "Configurações bloqueadas pela TI: nada foi alterado.";

    BoxAnswerer boxes;
    WindowInput maos;
    comTela([&](TFormConfiguracoes* t) {
        // Wait until the screen is the active window before sending it taps, keys and scans.
        EXPECT_TRUE(QTest::qWaitForWindowActive(t));
        EXPECT_EQ(EdtUrlServidor(*t)->text(), "http://estoque.matriz:8080");
        EXPECT_EQ(EditFilial(*t)->text(), "3") << "a key the system's file leaves to the user's";
        EXPECT_EQ(EditCC(*t)->text(), "20");
        const QLabel* aviso = t->findChild<QLabel*>("lbBloqueio");
        ASSERT_NE(aviso, nullptr);
        EXPECT_TRUE(aviso->isVisible());
        EXPECT_EQ(aviso->text(), "Configurações bloqueadas pela TI");
        // The notice must not be cut at the side, nor reach down past the top edge of "Salvar
        // Config".
        EXPECT_GE(aviso->width(), aviso->fontMetrics().horizontalAdvance(aviso->text()));
        EXPECT_LE(aviso->geometry().bottom(), BtnSalvar(*t)->geometry().top());

        // Typing changes nothing.
        maos.tap(EditFilial(*t));
        maos.key(Qt::Key_9, QStringLiteral("9"), 250);
        maos.settle();
        EXPECT_EQ(EditFilial(*t)->text(), "3");

        // A well-formed code with acceptable values, of the same form as the one accepted in the
        // last test, so the refusal can only come from the lock.
        maos.scan(QStringLiteral("COLETOR1;URL=http://10.1.1.9:8080;FILIAL=7;CC=30"));
        maos.settle();
        // The box may come up after the scan call has returned, so allow it up to two seconds
        // before comparing the texts.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.seen().empty(); }, 2000)) << "no box said why";
        EXPECT_EQ(boxes.texts(), std::vector<std::string>{recusa});
        EXPECT_EQ(EdtUrlServidor(*t)->text(), "http://estoque.matriz:8080");
        EXPECT_EQ(EditFilial(*t)->text(), "3");

        maos.tap(BtnSalvar(*t));
        // The list holds the scan's refusal and now the one for "Salvar Config", so each attempt
        // gives exactly one box.
        EXPECT_EQ(boxes.texts(), (std::vector<std::string>{recusa, recusa}));
        EXPECT_TRUE(t->isVisible());
        QTest::mouseClick(BtnVoltar(*t), Qt::LeftButton);
    });
    EXPECT_EQ(home_.readConfig(), usuario);
    EXPECT_EQ(LerConfig("URLServer"), "http://estoque.matriz:8080") << "the server calls use the locked URL";
    EXPECT_EQ(DMDados->CodigoFilial, 3);
    EXPECT_EQ(DMDados->CentroCustoEstoque, "20");

    // The key locks when it has a value other than 0 or empty in these cases, and its name matches
    // in lower case too. In the last row the key stands in the user's file, where it has no
    // effect.
    struct {
        const char* sistema;
        const char* usuario;
        bool bloqueadas;
    } casos[] = {
        {"[Vestrolan]\r\nBloqueado=0\r\n", "[Vestrolan]\r\nFilial=3\r\n", false},
        {"[Vestrolan]\r\nBloqueado=\r\n", "[Vestrolan]\r\nFilial=3\r\n", false},
        {"[Vestrolan]\r\nbloqueado=sim\r\n", "[Vestrolan]\r\nFilial=3\r\n", true},
        {"[Vestrolan]\r\nFilial=3\r\n", "[Vestrolan]\r\nBloqueado=1\r\n", false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.sistema + std::string(" / ") + c.usuario);
        home_.writeSystemConfig(c.sistema);
        home_.writeConfig(c.usuario);
        // Both files have just been rewritten, so the answer must come from their present content
        // and not from the previous round.
        EXPECT_EQ(ConfigBloqueada(), c.bloqueadas);
        comTela([&](TFormConfiguracoes* t) {
            EXPECT_EQ(t->findChild<QLabel*>("lbBloqueio")->isVisible(), c.bloqueadas);
            EXPECT_EQ(EditCC(*t)->isReadOnly(), c.bloqueadas);
            QTest::mouseClick(BtnVoltar(*t), Qt::LeftButton);
        });
    }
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
    // Each row breaks one rule. The branch must lie between 1 and 2147483647, which rules out
    // "abc", -1 and 99999999999999999. An empty URL and an ftp one are refused. %C3 is the first
    // byte of a two-byte UTF-8 sequence with no second byte, %00 decodes to a control character,
    // and the last row has no CC field, so the code as a whole is unreadable.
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
        // Puts the focus in an edit, where the scanned characters would land if they were treated
        // as typing. The check that CC still reads "10" covers this.
        maos.tap(EditCC(*t));
        maos.settle();
        for (const auto& r : recusados) {
            SCOPED_TRACE(r.codigo);
            sons.clear();
            // The list of boxes grows over the whole test, so each round counts from here. The
            // sounds are cleared instead, which lets them be compared with a single warning.
            const std::size_t antes = caixas.seen().size();
            maos.scan(QString::fromUtf8(r.codigo));
            maos.settle();
            EXPECT_EQ(EdtUrlServidor(*t)->text(), "http://a:1");
            EXPECT_EQ(EditFilial(*t)->text(), "3");
            EXPECT_EQ(EditCC(*t)->text(), "10");
            ASSERT_TRUE(QTest::qWaitFor([&] { return caixas.seen().size() > antes; }, 2000)) << "no box said why";
            // The wait above ends at the first new box; this makes sure that there was only one.
            EXPECT_EQ(caixas.seen().size(), antes + 1);
            EXPECT_NE(caixas.seen().back().text.find(r.motivo), std::string::npos) << caixas.seen().back().text;
            EXPECT_EQ(sons.sounds(), std::vector<Som>{Som::Aviso});
            EXPECT_EQ(QApplication::activeModalWidget(), t) << "the box is answered, the screen is back";
        }
        // Saving after the refusals writes the loaded values back, so file and module end as they
        // began.
        maos.tap(BtnSalvar(*t));
    });
    EXPECT_EQ(home_.readConfig(), "[Vestrolan]\r\nURLServer=http://a:1\r\nFilial=3\r\nCC_ESTOQUE=10\r\n");
    EXPECT_EQ(DMDados->CodigoFilial, 3);
    EXPECT_EQ(DMDados->CentroCustoEstoque, "10");

    sons.clear();
    const std::size_t antes = caixas.seen().size();
    comTela([&](TFormConfiguracoes* t) {
        ASSERT_TRUE(QTest::qWaitForWindowActive(t));
        // The port and the path after it are part of the URL and must arrive whole in the edit.
        maos.scan(QStringLiteral("COLETOR1;URL=http://10.1.1.9:8080/base;FILIAL=4;CC=20"));
        maos.settle();
        EXPECT_EQ(EdtUrlServidor(*t)->text(), "http://10.1.1.9:8080/base");
        EXPECT_EQ(EditFilial(*t)->text(), "4");
        EXPECT_EQ(EditCC(*t)->text(), "20");
        // The checks after closing follow this tap: the scan fills the edits, and it is the save
        // that carries 4 and "20" to the data module.
        maos.tap(BtnSalvar(*t));
    });
    // An accepted code is silent: no box and no sound, neither on the scan nor on the save.
    EXPECT_EQ(caixas.seen().size(), antes);
    EXPECT_TRUE(sons.sounds().empty());
    EXPECT_EQ(DMDados->CodigoFilial, 4);
    EXPECT_EQ(DMDados->CentroCustoEstoque, "20");
}
