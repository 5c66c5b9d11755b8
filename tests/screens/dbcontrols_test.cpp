// The data-aware controls on their own: a number edit, a text label and a lookup list bound to
// in-memory tables by field name.

#include "screen_support.h"

#include "platform/memtable.h"
#include "platform/widgets/dbcontrols.h"
#include "platform/widgets/application.h"
#include "platform/widgets/messageboxes.h"

#include <QTest>
#include <QVBoxLayout>

using plat::FieldType;
using plat::MemTable;

using namespace testsupport;

namespace {

// Binds each data-aware control to in-memory tables and checks both directions: a table write must
// appear in the control, and a key, tap or focus change must reach the table. The fixture builds
// one window holding all the controls over two tables, the record being edited and the list of
// choices, but leaves the controls unbound. Each test binds the control it needs, before or after
// rows exist, and drives either side. Tests that depend on keyboard focus call mostrar() once the
// binding is done, because Qt gives focus only inside an active window.
class DbControls : public ScreenTest {
protected:
    void SetUp() override
    {
        ScreenTest::SetUp();
        plat::installMessageBoxes();
        janela.setObjectName("janela");
        auto* layout = new QVBoxLayout(&janela);
        // Created just before the edit, so it precedes it in Qt's tab order: Backtab from the edit
        // lands here and Tab from here returns. It is bound to no table and serves as the place
        // where the focus goes.
        outro = new QLineEdit(&janela);
        edit = new plat::DBEdit(&janela);
        texto = new plat::DBText(&janela);
        lista = new plat::DBLookupListBox(&janela);
        layout->addWidget(outro);
        layout->addWidget(edit);
        layout->addWidget(texto);
        layout->addWidget(lista);
        dsBaixa = new plat::DataSource("dsBaixa", &baixa, &janela);
        dsCC = new plat::DataSource("dsCC", &cc, &janela);
    }
    void TearDown() override
    {
        // The window is a fixture member and is destroyed only after TearDown, so it is hidden
        // here before the base class cleans up.
        janela.hide();
        ScreenTest::TearDown();
    }

    // The ASSERT leaves only this helper: on a timeout the failure is recorded, but the calling
    // test carries on.
    void mostrar()
    {
        janela.show();
        janela.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&janela));
    }

    // The posted row stays current, so after several calls the table stands on the last one added.
    // Tests that need another row call moveTo.
    void centro(const std::string& codigo, const std::string& descricao)
    {
        cc.append();
        cc.setValue("CC_CODIGO", codigo);
        cc.setValue("CC_DESCRICAO", descricao);
        cc.post();
    }

    // Both tables are declared before the window. Members are destroyed in reverse order, so the
    // window deletes its child controls and data sources while the tables they point to still
    // exist.
    MemTable baixa{"cdsBaixa", {{"CC_CODIGO", FieldType::Text, 30}, {"QUANTIDADE", FieldType::Double, 0}}};
    MemTable cc{"cdsCentroCusto", {{"CC_CODIGO", FieldType::Text, 30}, {"CC_DESCRICAO", FieldType::Text, 200}}};
    QWidget janela;
    QLineEdit* outro = nullptr;
    plat::DBEdit* edit = nullptr;
    plat::DBText* texto = nullptr;
    plat::DBLookupListBox* lista = nullptr;
    plat::DataSource* dsBaixa = nullptr;
    plat::DataSource* dsCC = nullptr;
};

// One suite per control, on the same window.
class DBEdit : public DbControls {};
class DBText : public DbControls {};
class DBLookupListBox : public DbControls {};

} // namespace

TEST_F(DBEdit, ShowsTheNumberInTheGeneralRegionalFormatAndFollowsTheTable)
{
    struct {
        char decimal;
        double valor;
        // The expected text has at most 15 significant digits: a third becomes 0,333333333333333,
        // and 1e20 switches to the exponent form 1E20.
        const char* visto;
    } casos[] = {
        {',', 1, "1"}, {',', 2.5, "2,5"}, {'.', 2.5, "2.5"}, {',', 1e20, "1E20"}, {'.', -0.125, "-0.125"},
        {',', 1.0 / 3, "0,333333333333333"},
    };
    edit->bind(dsBaixa, "QUANTIDADE");
    EXPECT_EQ(edit->text(), "") << "no row";
    baixa.insert();
    EXPECT_EQ(edit->text(), "") << "no value";
    for (const auto& c : casos) {
        setRegional(c.decimal, c.decimal == ',' ? '.' : ',');
        // Two neighbouring cases hold the same 2.5 under different separators. Clearing first
        // makes each start from an empty field, so the text checked was formatted with the
        // separator just set.
        baixa.fieldByName("QUANTIDADE").clear();
        baixa.setValue("QUANTIDADE", c.valor);
        EXPECT_EQ(edit->text().toStdString(), c.visto);
    }
    baixa.fieldByName("QUANTIDADE").clear();
    EXPECT_EQ(edit->text(), "");
}

TEST_F(DBEdit, StoresItsTextWhenTheFocusLeaves)
{
    struct {
        char decimal;
        const char* digitado;
        // When true the field must end up null, and guardado is not compared.
        bool nulo;
        double guardado;
        const char* mostrado;
    } casos[] = {
        {',', "2,5", false, 2.5, "2,5"},  {'.', "2.5", false, 2.5, "2.5"}, {',', "1E2", false, 100, "100"},
        {',', "-3", false, -3, "-3"},     {',', "+4e-1", false, 0.4, "0,4"}, {',', "", true, 0, ""},
        {'.', "007", false, 7, "7"},
    };
    edit->bind(dsBaixa, "QUANTIDADE");
    baixa.insert();
    mostrar();
    for (const auto& c : casos) {
        setRegional(c.decimal, c.decimal == ',' ? '.' : ',');
        // No case enters 9, so a value stored too early, while keys are still arriving, would
        // show.
        baixa.setValue("QUANTIDADE", 9);
        edit->setFocus();
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClicks(edit, c.digitado);
        EXPECT_EQ(baixa.asFloat("QUANTIDADE"), 9) << "nothing stored while typing";
        QTest::keyClick(edit, Qt::Key_Tab);
        EXPECT_EQ(baixa.isNull("QUANTIDADE"), c.nulo) << c.digitado;
        if (!c.nulo) {
            EXPECT_EQ(baixa.asFloat("QUANTIDADE"), c.guardado) << c.digitado;
        }
        // The text is rewritten from the stored number: 1E2 is kept as 100 and shown as "100", and
        // 007 comes back as "7".
        EXPECT_EQ(edit->text().toStdString(), c.mostrado);
    }
    EXPECT_EQ(baixa.state(), MemTable::State::Insert) << "the row is never posted";
}

TEST_F(DBEdit, TextThatIsNoNumberIsRefusedWithTheErrorBoxAndTheValueStays)
{
    edit->bind(dsBaixa, "QUANTIDADE");
    baixa.insert();
    baixa.setValue("QUANTIDADE", 1);
    mostrar();
    // Two decimal commas, a sign without digits, an exponent without a mantissa, and a blank. The
    // blank is refused, unlike empty text, which stores null.
    for (const char* ruim : {"1,2,3", "-", "e5", " "}) {
        BoxAnswerer boxes;
        boxes.then("OK");
        // The previous round's error box took the activation, so the window must have it back
        // before the focus can be set again.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&janela));
        edit->setFocus();
        // setText bypasses the keyboard filter, which would drop the blank before it could be
        // tested.
        edit->setText(ruim);
        outro->setFocus();  // the focus leaves
        QApplication::processEvents();
        ASSERT_EQ(boxes.seen().size(), 1u) << ruim;
        EXPECT_EQ(boxes.seen()[0].icon, QMessageBox::Critical);
        // Only the first line of the box is compared; without a line break, find returns npos and
        // substr yields the whole text.
        EXPECT_EQ(boxes.seen()[0].text.substr(0, boxes.seen()[0].text.find('\n')),
                  std::string("\"") + ruim + "\" is not a valid float.");
        EXPECT_EQ(baixa.asFloat("QUANTIDADE"), 1);
        EXPECT_EQ(edit->text().toStdString(), ruim) << "the text stays for the operator to fix";
        EXPECT_EQ(janela.focusWidget(), edit) << "the focus comes back";
        EXPECT_EQ(edit->selectedText().toStdString(), ruim);
    }
    // Escape puts back the stored value, selected.
    QTest::keyClick(edit, Qt::Key_Escape);
    EXPECT_EQ(edit->text(), "1");
    EXPECT_EQ(edit->selectedText(), "1");
}

TEST_F(DBEdit, LetsThroughOnlyTheCharactersOfANumber)
{
    edit->bind(dsBaixa, "QUANTIDADE");
    baixa.insert();
    mostrar();
    edit->setFocus();
    struct {
        char decimal;
        const char* teclas;
        // The filter judges single characters, not the whole number: "1a2,5 x" loses a, the space
        // and x, while "+-Ee0123456789" passes entire although it is no number. Such text is
        // caught only when the focus leaves.
        const char* texto;
    } casos[] = {
        {',', "1a2,5 x", "12,5"},     {'.', "1,2.5", "12.5"},  {',', "+-Ee0123456789", "+-Ee0123456789"},
        {',', "*/#!?%", ""},
    };
    for (const auto& c : casos) {
        setRegional(c.decimal, c.decimal == ',' ? '.' : ',');
        edit->clear();
        QTest::keyClicks(edit, c.teclas);
        EXPECT_EQ(edit->text().toStdString(), c.texto) << c.teclas;
    }
    // Characters beyond the single-byte range and accented letters are dropped; editing keys work.
    edit->clear();
    QTest::keyClicks(edit, "12");
    QKeyEvent euro(QEvent::KeyPress, 0, Qt::NoModifier, QString(QChar(0x20AC)));
    QApplication::sendEvent(edit, &euro);
    QKeyEvent agudo(QEvent::KeyPress, 0, Qt::NoModifier, QString(QChar(0xE9)));
    QApplication::sendEvent(edit, &agudo);
    EXPECT_EQ(edit->text(), "12");
    // Backspace leaves "1", Home goes before it and Delete empties the field, so "34" stands
    // alone.
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClick(edit, Qt::Key_Home);
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, "34");
    EXPECT_EQ(edit->text(), "34");

    // The screen's own key handler sees the character first and may replace it.
    edit->onKeyPress = [](QObject*, QChar& k) {
        // The filter judges the replacement, not the key typed: "2*5" gives "2.5" when the point
        // is the decimal separator, but "25" with the comma, as the point is then dropped.
        if (k == u'*') k = u'.';
    };
    for (char decimal : {'.', ','}) {
        setRegional(decimal, decimal == ',' ? '.' : ',');
        edit->clear();
        QTest::keyClicks(edit, "2*5");
        EXPECT_EQ(edit->text(), decimal == '.' ? "2.5" : "25");
    }
}

TEST_F(DBEdit, EnterRunsOnEveryFocusEntryAndATapKeepsWhatItSelected)
{
    edit->bind(dsBaixa, "QUANTIDADE");
    baixa.insert();
    baixa.setValue("QUANTIDADE", 1234);
    int entradas = 0;
    edit->onEnter = [&](QObject* s) {
        EXPECT_EQ(s, edit);
        ++entradas;
        edit->selectAll();
    };
    mostrar();
    outro->setFocus();

    // A click near the left edge would normally place the cursor there and clear the selection
    // that onEnter has just made.
    QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(3, edit->height() / 2));
    EXPECT_EQ(entradas, 1);
    EXPECT_EQ(edit->selectedText(), "1234") << "the tap must not undo the selection";
    // A second tap inside the focused field places the cursor as usual.
    QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(3, edit->height() / 2));
    EXPECT_EQ(edit->selectedText(), "");
    EXPECT_EQ(entradas, 1);

    QTest::keyClick(edit, Qt::Key_Backtab);
    QTest::keyClick(outro, Qt::Key_Tab);
    EXPECT_EQ(entradas, 2);
    EXPECT_EQ(edit->selectedText(), "1234");

    outro->setFocus();
    edit->setFocus();
    EXPECT_EQ(entradas, 3);

    // Another window taking the activation and giving it back is no entry.
    QWidget outra;
    outra.show();
    outra.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&outra));
    outra.hide();
    janela.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&janela));
    EXPECT_EQ(QApplication::focusWidget(), edit);
    EXPECT_EQ(entradas, 3);
}

TEST_F(DBText, ShowsTheFieldOfTheCurrentRow)
{
    texto->bind(dsCC, "CC_DESCRICAO");
    EXPECT_EQ(texto->text(), "");
    centro("20", "Manutenção");
    centro("21", "Elétrica com um nome comprido");
    EXPECT_EQ(texto->text(), "Elétrica com um nome comprido") << "the last row added is current";
    EXPECT_EQ(texto->size(), texto->sizeHint()) << "sized to its text";
    cc.moveTo(0);
    EXPECT_EQ(texto->text(), "Manutenção");
    cc.edit();
    cc.setValue("CC_DESCRICAO", "Oficina");
    EXPECT_EQ(texto->text(), "Oficina");
    // Detaching the table must empty the label rather than leave the last row's text.
    dsCC->setDataset(nullptr);
    EXPECT_EQ(texto->text(), "");
}

TEST_F(DBLookupListBox, ShowsEveryRowAndHighlightsTheBoundKey)
{
    centro("30", "Pintura");
    centro("20", "Manutenção");
    centro("21", "Elétrica");
    // The list table stands on row 1, so the -1 expected below shows that the highlight follows
    // the bound key and not this table's current row.
    cc.moveTo(1);
    lista->setList(dsCC, "CC_CODIGO", "CC_DESCRICAO");
    lista->bind(dsBaixa, "CC_CODIGO");
    EXPECT_EQ(rowTexts(lista), (std::vector<std::string>{"Pintura", "Manutenção", "Elétrica"})) << "table order, no sorting";
    EXPECT_EQ(lista->currentRow(), -1) << "no row to bind to";

    baixa.insert();
    EXPECT_EQ(lista->currentRow(), -1) << "no value";
    EXPECT_FALSE(lista->hasSelection());
    baixa.setValue("CC_CODIGO", "21");
    EXPECT_EQ(lista->currentRow(), 2);
    EXPECT_TRUE(lista->isRowSelected(2));
    baixa.setValue("CC_CODIGO", "99");
    EXPECT_EQ(lista->currentRow(), -1) << "no entry carries the key";
    EXPECT_FALSE(lista->hasSelection());

    // Changes to the list table show at once.
    centro("99", "Almoxarifado");
    EXPECT_EQ(rowTexts(lista).back(), "Almoxarifado");
    EXPECT_EQ(lista->currentRow(), 3);
    cc.moveTo(0);
    cc.deleteRow();
    EXPECT_EQ(rowTexts(lista), (std::vector<std::string>{"Manutenção", "Elétrica", "Almoxarifado"}));
    EXPECT_EQ(lista->currentRow(), 2);
}

TEST_F(DBLookupListBox, PickingByTapOrArrowWritesTheKeyAtOnceAndNeverMovesTheList)
{
    centro("20", "Manutenção");
    centro("21", "Elétrica");
    centro("22", "Pintura");
    lista->setList(dsCC, "CC_CODIGO", "CC_DESCRICAO");
    lista->bind(dsBaixa, "CC_CODIGO");
    baixa.insert();
    mostrar();

    lista->setFocus();
    EXPECT_TRUE(baixa.isNull("CC_CODIGO")) << "getting the focus picks nothing";
    EXPECT_EQ(lista->currentRow(), -1);

    QTest::keyClick(lista, Qt::Key_Down);
    EXPECT_EQ(baixa.asString("CC_CODIGO"), "20") << "the first arrow picks the first entry";
    QTest::keyClick(lista, Qt::Key_Down);
    EXPECT_EQ(baixa.asString("CC_CODIGO"), "21");
    tapRow(lista, 2);
    EXPECT_EQ(baixa.asString("CC_CODIGO"), "22");
    QTest::keyClick(lista, Qt::Key_Up);
    EXPECT_EQ(baixa.asString("CC_CODIGO"), "21");
    // The last pick was row 1, while the table still stands on row 2, where the third append left
    // it.
    EXPECT_EQ(cc.currentRow(), 2) << "the list table keeps its current row";
    EXPECT_EQ(baixa.state(), MemTable::State::Insert) << "nothing is posted";

    // A row that is not being edited is put into editing first.
    baixa.post();
    tapRow(lista, 0);
    EXPECT_EQ(baixa.state(), MemTable::State::Edit);
    EXPECT_EQ(baixa.asString("CC_CODIGO"), "20");
}

TEST_F(DBLookupListBox, TwoEntriesWithTheSameKeyKeepThePickedOneHighlighted)
{
    centro("20", "Manutenção");
    centro("30", "Pintura A");
    centro("30", "Pintura B");
    lista->setList(dsCC, "CC_CODIGO", "CC_DESCRICAO");
    lista->bind(dsBaixa, "CC_CODIGO");
    baixa.insert();
    mostrar();
    // Row 1 carries the same key, so looking the key up again after the write would move the
    // highlight from 2 to 1.
    tapRow(lista, 2);
    EXPECT_EQ(baixa.asString("CC_CODIGO"), "30");
    EXPECT_EQ(lista->currentRow(), 2);

    // A list bound afresh highlights the first entry with the key.
    plat::DBLookupListBox nova;
    nova.setList(dsCC, "CC_CODIGO", "CC_DESCRICAO");
    nova.bind(dsBaixa, "CC_CODIGO");
    EXPECT_EQ(nova.currentRow(), 1);
}
