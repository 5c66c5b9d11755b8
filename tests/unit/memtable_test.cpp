// The in-memory table: states, rows, field access and the byte limit of text fields.

#include <gtest/gtest.h>

#include <QObject>
#include <QStringList>

#include "platform/memtable.h"
#include "platform/regional.h"
#include "support/errors.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

using plat::FieldType;
using plat::MemTable;
using State = plat::MemTable::State;
using testsupport::errorOf;

namespace {

MemTable* centroCusto()
{
    return new MemTable("cdsCentroCusto", {{"CC_CODIGO", FieldType::Text, 30}, {"CC_DESCRICAO", FieldType::Text, 200}});
}

MemTable* baixa()
{
    return new MemTable("cdsBaixa", {{"CC_CODIGO", FieldType::Text, 30}, {"QUANTIDADE", FieldType::Double, 0}});
}

void addRow(MemTable& t, const std::string& codigo, const std::string& descricao)
{
    t.append();
    t.setValue("CC_CODIGO", codigo);
    t.setValue("CC_DESCRICAO", descricao);
    t.post();
}

std::vector<std::string> codes(const MemTable& t)
{
    std::vector<std::string> out;
    for (int r = 0; r < t.rowCount(); ++r) out.push_back(t.stringAt(r, "CC_CODIGO"));
    return out;
}

struct Signals {
    int current = 0, data = 0, rows = 0;
    std::vector<std::string> fields;
    explicit Signals(MemTable& t)
    {
        QObject::connect(&t, &MemTable::currentChanged, [this] { ++current; });
        QObject::connect(&t, &MemTable::dataChanged, [this](const QString& f) { ++data; fields.push_back(f.toStdString()); });
        QObject::connect(&t, &MemTable::rowsChanged, [this] { ++rows; });
    }
};

} // namespace

TEST(MemTable, CreatedEmptyAndOpen)
{
    std::unique_ptr<MemTable> t(centroCusto());
    EXPECT_EQ(t->objectName().toStdString(), "cdsCentroCusto");
    EXPECT_EQ(t->state(), State::Browse);
    EXPECT_TRUE(t->isEmpty());
    EXPECT_EQ(t->rowCount(), 0);
    EXPECT_EQ(t->currentRow(), -1);
    // No current row: every field reads as no value.
    EXPECT_TRUE(t->isNull("CC_CODIGO"));
    EXPECT_EQ(t->asString("cc_codigo"), "");
    EXPECT_EQ(t->fieldIndex("CC_DESCRICAO"), 1);
    EXPECT_EQ(errorOf([&] { t->asString("NADA"); }), "Field 'NADA' not found");
    EXPECT_EQ(errorOf([&] { t->setValue("CC_CODIGO", "1"); }), "Dataset not in edit or insert mode");
    EXPECT_EQ(errorOf([&] { t->deleteRow(); }), "Cannot perform this operation on an empty dataset");

    MemTable closed;
    EXPECT_EQ(closed.state(), State::Inactive);
    EXPECT_THROW(closed.append(), plat::Error);
}

// The write-off row: inserted on the first opening of the screen and never posted; later
// openings find the table not empty, put the row into editing (no change) and keep the
// destination while the quantity starts again at 1.
TEST(MemTable, RowBeingInsertedCountsAndEditChangesNothing)
{
    std::unique_ptr<MemTable> t(baixa());
    ASSERT_TRUE(t->isEmpty());
    t->insert();
    EXPECT_EQ(t->state(), State::Insert);
    EXPECT_FALSE(t->isEmpty());
    EXPECT_EQ(t->rowCount(), 1);
    EXPECT_EQ(t->currentRow(), 0);
    EXPECT_TRUE(t->isNull("QUANTIDADE"));
    EXPECT_EQ(t->asFloat("QUANTIDADE"), 0.0);
    t->setValue("QUANTIDADE", 1);
    t->fieldByName("CC_CODIGO").setAsString("0042");

    // Second opening.
    ASSERT_FALSE(t->isEmpty());
    t->edit();
    EXPECT_EQ(t->state(), State::Insert);
    t->setValue("QUANTIDADE", 2.5);
    t->setValue("QUANTIDADE", 1);
    EXPECT_EQ(t->asString("CC_CODIGO"), "0042");
    EXPECT_EQ(t->asFloat("QUANTIDADE"), 1.0);
    EXPECT_FALSE(t->isNull("QUANTIDADE"));
    EXPECT_EQ(t->stringAt(0, "CC_CODIGO"), "0042");

    t->post();
    EXPECT_EQ(t->state(), State::Browse);
    EXPECT_EQ(t->rowCount(), 1);
    t->edit();
    EXPECT_EQ(t->state(), State::Edit);
    t->setValue("CC_CODIGO", "7");
    t->edit();  // already editing: the change stays
    EXPECT_EQ(t->asString("CC_CODIGO"), "7");
    t->cancel();
    EXPECT_EQ(t->asString("CC_CODIGO"), "0042");
    EXPECT_THROW(t->fieldByName("QUANTIDADE").clear(), plat::Error);  // browse
}

TEST(MemTable, EditOnEmptyTableStartsANewRow)
{
    std::unique_ptr<MemTable> t(baixa());
    t->edit();
    EXPECT_EQ(t->state(), State::Insert);
    EXPECT_EQ(t->rowCount(), 1);
}

TEST(MemTable, AppendInsertPostAndCurrentRow)
{
    std::unique_ptr<MemTable> t(centroCusto());
    addRow(*t, "A", "a");
    addRow(*t, "B", "b");
    addRow(*t, "C", "c");
    EXPECT_EQ(codes(*t), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(t->currentRow(), 2);  // the last one received
    EXPECT_EQ(t->asString("CC_DESCRICAO"), "c");

    ASSERT_TRUE(t->moveTo(1));
    t->insert();  // before the current row
    EXPECT_EQ(t->currentRow(), 1);
    t->setValue("CC_CODIGO", "X");
    EXPECT_EQ(codes(*t), (std::vector<std::string>{"A", "X", "B", "C"}));
    t->post();
    EXPECT_EQ(t->currentRow(), 1);
    EXPECT_EQ(t->asString("CC_CODIGO"), "X");

    // Append while a row is pending posts it first.
    t->edit();
    t->setValue("CC_CODIGO", "Y");
    t->append();
    EXPECT_EQ(t->currentRow(), 4);
    EXPECT_TRUE(t->isNull("CC_CODIGO"));
    t->insert();  // posts the empty new row, inserts before it
    EXPECT_EQ(t->currentRow(), 4);
    EXPECT_EQ(t->rowCount(), 6);
    t->post();
    EXPECT_EQ(codes(*t), (std::vector<std::string>{"A", "Y", "B", "C", "", ""}));
    EXPECT_TRUE(t->isNull("CC_CODIGO"));

    EXPECT_FALSE(t->moveTo(6));
    EXPECT_EQ(t->currentRow(), 4);
}

TEST(MemTable, DeleteUntilEmptyAndDeleteOfANewRow)
{
    std::unique_ptr<MemTable> t(centroCusto());
    for (const char* c : {"1", "2", "3"}) addRow(*t, c, c);
    ASSERT_TRUE(t->moveTo(1));
    t->deleteRow();
    EXPECT_EQ(codes(*t), (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(t->asString("CC_CODIGO"), "3");  // the next row
    t->deleteRow();
    EXPECT_EQ(t->asString("CC_CODIGO"), "1");  // the deleted one was the last
    t->append();
    t->setValue("CC_CODIGO", "novo");
    t->deleteRow();  // drops the row being inserted
    EXPECT_EQ(t->state(), State::Browse);
    EXPECT_EQ(codes(*t), (std::vector<std::string>{"1"}));
    EXPECT_EQ(t->currentRow(), 0);

    int n = 0;
    while (!t->isEmpty()) {
        t->deleteRow();
        ++n;
    }
    EXPECT_EQ(n, 1);
    EXPECT_EQ(t->currentRow(), -1);
}

TEST(MemTable, LocateFirstExactMatch)
{
    std::unique_ptr<MemTable> t(centroCusto());
    addRow(*t, "10", "primeiro");
    addRow(*t, "abc", "minusculo");
    addRow(*t, "10", "segundo");
    addRow(*t, "ABC", "maiusculo");

    EXPECT_TRUE(t->locate("CC_CODIGO", std::string("10")));
    EXPECT_EQ(t->asString("CC_DESCRICAO"), "primeiro");
    EXPECT_TRUE(t->locate("CC_CODIGO", std::string("ABC")));
    EXPECT_EQ(t->asString("CC_DESCRICAO"), "maiusculo");
    for (const char* miss : {"1", "10 ", "Abc", ""}) {
        EXPECT_FALSE(t->locate("CC_CODIGO", std::string(miss))) << miss;
        EXPECT_EQ(t->currentRow(), 3);
    }
}

TEST(MemTable, TextIsCutToTheFieldSizeInBytes)
{
    std::unique_ptr<MemTable> t(centroCusto());
    t->append();
    t->setValue("CC_CODIGO", std::string(35, '9'));
    t->setValue("CC_DESCRICAO", std::string(250, 'd'));
    EXPECT_EQ(t->asString("CC_CODIGO"), std::string(30, '9'));
    EXPECT_EQ(t->asString("CC_DESCRICAO"), std::string(200, 'd'));
    // 29 ASCII bytes and a two-byte letter: the letter does not fit and is left out whole.
    t->setValue("CC_CODIGO", std::string(29, 'a') + "çb");
    EXPECT_EQ(t->asString("CC_CODIGO"), std::string(29, 'a'));
}

TEST(MemTable, Utf8CutKeepsWholeCharacters)
{
    const struct {
        std::string text;
        size_t max;
        std::string expected;
    } cases[] = {
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"aç", 2, "a"},             // 2-byte char across the cut
        {"aç", 3, "aç"},
        {"ab€", 3, "ab"},            // 3-byte char, cut after its first byte
        {"ab€", 4, "ab"},            // ... after its second byte
        {"a😀", 4, "a"},            // 4-byte char, cut after three of its bytes
        {"a😀b", 5, "a😀"},
        {"ç", 1, ""},
        {"\x80\x80\x80\x80\x80", 2, "\x80\x80"},  // stray continuation bytes: cut where they fall
        {"a\xC3", 1, "a"},
        {"", 0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MemTable::cutUtf8(c.text, c.max), c.expected) << c.text << " / " << c.max;
}

TEST(MemTable, NumberAndTextConversions)
{
    plat::regional::set({',', '.'});
    std::unique_ptr<MemTable> t(baixa());
    t->insert();
    t->setValue("QUANTIDADE", std::string("2,5"));
    EXPECT_EQ(t->asFloat("QUANTIDADE"), 2.5);
    EXPECT_EQ(t->asString("QUANTIDADE"), "2,5");
    t->setValue("QUANTIDADE", std::string(""));
    EXPECT_TRUE(t->isNull("QUANTIDADE"));
    EXPECT_EQ(errorOf([&] { t->setValue("QUANTIDADE", std::string("abc")); }),
              "'abc' is not a valid floating point value");
    t->setValue("CC_CODIGO", 12);
    EXPECT_EQ(t->asString("CC_CODIGO"), "12");
    EXPECT_EQ(t->asFloat("CC_CODIGO"), 12.0);
    t->setValue("CC_CODIGO", "x");
    EXPECT_THROW(t->asFloat("CC_CODIGO"), plat::Error);
    plat::regional::set({'.', ','});
}

TEST(MemTable, SignalsForDataAwareControls)
{
    std::unique_ptr<MemTable> t(baixa());
    Signals s(*t);
    t->insert();
    EXPECT_EQ(s.current, 1);
    EXPECT_EQ(s.rows, 1);
    t->setValue("QUANTIDADE", 1);
    t->setValue("QUANTIDADE", 1);  // same value: no signal
    t->setValue("CC_CODIGO", "5");
    EXPECT_EQ(s.fields, (std::vector<std::string>{"QUANTIDADE", "CC_CODIGO"}));
    t->edit();  // no change
    EXPECT_EQ(s.current, 1);
    t->post();
    EXPECT_EQ(s.current, 2);
    EXPECT_EQ(s.rows, 2);
    t->edit();
    EXPECT_EQ(s.current, 3);
    EXPECT_EQ(s.rows, 2);
}

// Posting moves the pending row into the table: the posted rows keep their values and every
// write notifies bound controls under the field's defined name.
TEST(MemTable, PostedRowsKeepTheirValuesAndWritesNotify)
{
    plat::MemTable t(QStringLiteral("t"), {{"CC_CODIGO", plat::FieldType::Text, 30}, {"CC_DESCRICAO", plat::FieldType::Text, 8}});
    QStringList dados;
    QObject::connect(&t, &plat::MemTable::dataChanged, [&](const QString& nome) { dados << nome; });
    const std::string longo = "Manutenção";  // cut at the field's size without splitting the "ç"
    for (int i = 0; i < 3; ++i) {
        t.append();
        t.setValue("cc_codigo", std::to_string(i));
        std::string d = longo;
        t.setValue("CC_DESCRICAO", d);
        EXPECT_EQ(d, longo);  // an lvalue is copied, not taken
        t.post();
    }
    ASSERT_EQ(t.rowCount(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(t.stringAt(i, "CC_CODIGO"), std::to_string(i));
        EXPECT_EQ(t.stringAt(i, "CC_DESCRICAO"), "Manuten");
    }
    ASSERT_EQ(dados.size(), 6);
    EXPECT_EQ(dados.at(0), QStringLiteral("CC_CODIGO"));  // the defined name, not the one asked
    EXPECT_EQ(dados.at(1), QStringLiteral("CC_DESCRICAO"));

    // Editing moves the edited row back in; the next append starts from empty values.
    ASSERT_TRUE(t.moveTo(1));
    t.edit();
    t.setValue("CC_CODIGO", std::string("x"));
    t.post();
    EXPECT_EQ(t.stringAt(1, "CC_CODIGO"), "x");
    EXPECT_EQ(t.stringAt(1, "CC_DESCRICAO"), "Manuten");
    t.append();
    EXPECT_TRUE(t.isNull("CC_CODIGO"));
    EXPECT_TRUE(t.isNull("CC_DESCRICAO"));
    t.cancel();
    EXPECT_EQ(t.rowCount(), 3);
}

// A bulk fill holds the signals back until its outermost end, then sends them once.
TEST(MemTable, BulkFillSignalsOnceAtTheOutermostEnd)
{
    plat::MemTable t(QStringLiteral("t"), {{"A", plat::FieldType::Text, 5}});
    QStringList ouvido;
    QObject::connect(&t, &plat::MemTable::rowsChanged, [&] { ouvido << "rows"; });
    QObject::connect(&t, &plat::MemTable::currentChanged, [&] { ouvido << "current"; });
    QObject::connect(&t, &plat::MemTable::dataChanged, [&](const QString& f) { ouvido << f; });

    t.beginBulk();
    t.endBulk();
    EXPECT_TRUE(ouvido.isEmpty());  // nothing changed, nothing to tell

    t.beginBulk();
    t.beginBulk();
    for (int i = 0; i < 3; ++i) {
        t.append();
        t.setValue("a", std::to_string(i));
        t.post();
    }
    t.endBulk();
    EXPECT_TRUE(ouvido.isEmpty());
    t.endBulk();
    EXPECT_EQ(ouvido, QStringList({"rows", "current"}));
    EXPECT_EQ(t.rowCount(), 3);
    EXPECT_EQ(t.currentRow(), 2);
    EXPECT_EQ(t.state(), plat::MemTable::State::Browse);

    ouvido.clear();
    t.endBulk();  // one end too many changes nothing
    t.edit();
    t.setValue("A", std::string("x"));
    EXPECT_EQ(ouvido, QStringList({"current", "A"}));  // signals flow again
}

// Rows written every way (field by field, whole rows from values or texts, inserted before the
// current row), edited and deleted in turn keep exactly the values a plain list of them keeps,
// through many texts given up and their room taken back.
TEST(MemTable, StoredValuesStayRightThroughEditsDeletesAndInserts)
{
    plat::MemTable t(QStringLiteral("t"), {{"T", plat::FieldType::Text, 40}, {"N", plat::FieldType::Double, 0}});
    using Modelo = std::vector<std::pair<std::string, plat::FieldValue>>;
    Modelo modelo;
    unsigned semente = 12345;
    auto sorteio = [&](unsigned n) {
        semente = semente * 1103515245u + 12345u;
        return (semente >> 16) % n;
    };
    auto texto = [&](int i) { return std::string(sorteio(45), static_cast<char>('a' + i % 26)); };
    auto confere = [&] {
        ASSERT_EQ(t.rowCount(), int(modelo.size()));
        for (int r = 0; r < t.rowCount(); ++r) {
            EXPECT_EQ(t.stringAt(r, "T"), modelo[r].first) << "row " << r;
            EXPECT_EQ(t.valueAt(r, "N"), modelo[r].second) << "row " << r;
        }
    };
    for (int i = 0; i < 3000; ++i) {
        const std::string s = texto(i);
        const std::string cortado = s.substr(0, 40);
        switch (sorteio(6)) {
        case 0: {  // a whole row from texts; an empty text is no number
            const std::string n = sorteio(2) ? std::to_string(i) : "";
            const std::string_view textos[] = {s, n};
            t.appendRow(std::span<const std::string_view>(textos));
            modelo.push_back({cortado, n.empty() ? plat::FieldValue{} : plat::FieldValue(double(i))});
            break;
        }
        case 1: {
            plat::FieldValue valores[] = {s, double(i) / 4};
            t.appendRow(valores);
            modelo.push_back({cortado, double(i) / 4});
            break;
        }
        case 2: {  // before the current row
            const int antes = std::max(t.currentRow(), 0);
            t.insert();
            t.setValue("T", s);
            t.setValue("N", i);
            t.post();
            modelo.insert(modelo.begin() + antes, {cortado, double(i)});
            break;
        }
        case 3:
        case 4:
            if (!modelo.empty()) {
                const int r = int(sorteio(unsigned(modelo.size())));
                ASSERT_TRUE(t.moveTo(r));
                if (sorteio(3) == 0) {
                    t.deleteRow();
                    modelo.erase(modelo.begin() + r);
                } else {
                    t.edit();
                    t.setValue("T", s);
                    t.post();
                    modelo[r].first = cortado;
                }
            }
            break;
        default:
            if (!modelo.empty()) {
                const int r = int(sorteio(unsigned(modelo.size())));
                ASSERT_TRUE(t.locate("T", plat::FieldValue(modelo[r].first)));
                EXPECT_EQ(t.asString("T"), modelo[r].first);
            }
        }
        if (i % 500 == 0)
            confere();
    }
    confere();
    // A text that is no number fails the row before anything changes.
    const std::string_view ruim[] = {"x", "1,2,3"};
    EXPECT_NE(errorOf([&] { t.appendRow(std::span<const std::string_view>(ruim)); }), "(no error)");
    confere();
    while (!t.isEmpty()) {
        const int r = t.currentRow();
        t.deleteRow();
        modelo.erase(modelo.begin() + r);
        if (t.rowCount() % 97 == 0)
            confere();
    }
}
