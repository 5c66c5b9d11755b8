#pragma once
// The in-memory table: typed, named fields, rows in order, a current row, and the browse /
// insert / edit states that data-aware controls follow through the signals below.
//
// Semantics:
//  - createTable() makes an empty open table (state Browse, no current row).
//  - A row being inserted counts as a row: rowCount() includes it, currentRow() is its place,
//    isEmpty() is false, and valueAt() on its index reads it.
//  - append() / insert() post a row that is being inserted or edited first, then start a new
//    row at the end / before the current row (at the top of an empty table).
//  - edit() changes nothing while a row is being inserted or edited; on an empty table it starts
//    a new row as append() does.
//  - post() stores the pending row; the current row is then that row. In Browse it does nothing.
//  - cancel() drops the pending changes (a row being inserted disappears).
//  - deleteRow() removes the current row; a row being inserted is simply dropped. The next row
//    becomes current, or the last one when the deleted row was the last.
//  - locate() and moveTo() post a pending row first.
//  - Writing a field needs the Insert or Edit state. Reading a field with no current row gives
//    no value (null: empty text, 0).
//  - A text field holds at most its size in bytes: a longer text is cut to the longest prefix of
//    whole UTF-8 characters that fits.
//  - Field names are matched without regard to ASCII letter case.
// Misuse (unknown field, writing in Browse, deleting from an empty table, a closed table) throws
// plat::Error.

#include <QObject>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace plat {

enum class FieldType { Text, Double };

struct FieldDef {
    std::string name;
    FieldType type = FieldType::Text;
    int size = 0;  // bytes, for text fields
};

// A field's value: null, text or number.
using FieldValue = std::variant<std::monostate, std::string, double>;

class MemTable;

// A field of the table's current row, by name.
class Field {
public:
    const FieldDef& def() const;
    bool isNull() const;
    FieldValue value() const;
    std::string asString() const;  // null: ""; a double in the general regional format
    double asFloat() const;         // null: 0; text by the regional parsing, else plat::Error
    void setValue(const FieldValue& v);
    void setAsString(const std::string& s);  // a double field parses the text
    void setAsFloat(double d);
    void clear();

private:
    friend class MemTable;
    Field(MemTable* t, int i) : table_(t), index_(i) {}
    MemTable* table_;
    int index_;
};

class MemTable : public QObject {
    Q_OBJECT
public:
    enum class State { Inactive, Browse, Insert, Edit };

    explicit MemTable(QObject* parent = nullptr);
    MemTable(const QString& objectName, std::vector<FieldDef> fields, QObject* parent = nullptr);

    // Makes the table an empty open table with these fields.
    void createTable(std::vector<FieldDef> fields);

    const std::vector<FieldDef>& fieldDefs() const { return defs_; }
    int fieldIndex(std::string_view name) const;  // -1 when there is no such field
    State state() const { return state_; }
    bool isOpen() const { return state_ != State::Inactive; }

    bool isEmpty() const { return rowCount() == 0; }
    int rowCount() const;
    int currentRow() const { return current_; }  // -1 when there is none

    void append();
    void insert();
    void edit();
    void post();
    void cancel();
    void deleteRow();
    // Makes the given row current; false when out of range (nothing moves).
    bool moveTo(int row);
    // Makes current the first row whose field equals the value exactly; false, nothing moves,
    // when no row matches.
    bool locate(std::string_view field, const FieldValue& value);

    Field fieldByName(std::string_view name);

    // Shortcuts on the current row.
    bool isNull(std::string_view field) const;
    std::string asString(std::string_view field) const;
    double asFloat(std::string_view field) const;
    void setValue(std::string_view field, const FieldValue& v);
    // Taken by value and moved on: a text read for a new row is not copied again on its way in.
    void setValue(std::string_view field, FieldValue&& v);
    void setValue(std::string_view field, std::string s) { setValue(field, FieldValue(std::move(s))); }
    void setValue(std::string_view field, const char* s) { setValue(field, FieldValue(std::string(s))); }
    void setValue(std::string_view field, double d) { setValue(field, FieldValue(d)); }
    void setValue(std::string_view field, int i) { setValue(field, FieldValue(static_cast<double>(i))); }

    // Any row by index (the row being inserted or edited shows its pending values).
    FieldValue valueAt(int row, std::string_view field) const;
    std::string stringAt(int row, std::string_view field) const;
    // A text value of any row where it is stored, without a copy: valid until the table changes.
    // Empty for a null or a number, and for a row or field index out of range.
    std::string_view textAt(int row, int fieldIndex) const;

    // Stores a new row at the end from one value per field, in the fields' order, written as
    // setValue writes them (the values are moved from); the new row becomes current. What
    // append(), a setValue per field and post() leave, with no pending row in between: for lists
    // read from the server. A value that cannot be written throws before anything changes. Tells
    // rowsChanged and currentChanged (held back within beginBulk()).
    void appendRow(std::span<FieldValue> values);
    // The same from one text per field, each written as setValue writes a text.
    void appendRow(std::span<const std::string_view> texts);

    // Holds back the signals while many rows are written at once (a list read from the server).
    // Calls nest; when the outermost endBulk() comes and anything changed meanwhile, one
    // rowsChanged and one currentChanged tell bound controls to read the table again.
    void beginBulk() { ++bulk_; }
    // Room for this many stored rows in all, and for this many bytes more of texts, so a long
    // list does not move its rows and texts as it grows (each move would leave the old room
    // behind in the heap).
    void reserveRows(int rows, size_t textBytes = 0);
    void endBulk();

    // Cuts text to at most maxBytes bytes without splitting a UTF-8 character.
    static std::string cutUtf8(std::string s, size_t maxBytes);
    // The length of that cut.
    static size_t cutUtf8Length(std::string_view s, size_t maxBytes);

signals:
    // The current row moved or the state changed (also after rows were added or removed).
    void currentChanged();
    // A field of the current row got a new value.
    void dataChanged(const QString& fieldName);
    // Rows were added, removed or stored: list views rebuild.
    void rowsChanged();

private:
    friend class Field;
    using Row = std::vector<FieldValue>;

    // A stored value: a text lies in the table's text block, a number is kept as its bits.
    struct Cell {
        enum Kind : uint32_t { Null, Text, Number };
        uint64_t data = 0;  // a text's place in texts_, or the number's bits
        uint32_t size = 0;  // a text's length
        Kind kind = Null;
    };

    void requireOpen() const;
    int requireField(std::string_view name) const;
    std::ptrdiff_t firstCell(int row) const { return static_cast<std::ptrdiff_t>(row) * static_cast<std::ptrdiff_t>(defs_.size()); }
    FieldValue valueOf(const Cell& c) const;
    std::string_view cellText(const Cell& c) const { return {texts_.data() + c.data, c.size}; }
    bool cellEquals(const Cell& c, const FieldValue& v) const;
    Cell storeText(std::string_view s);
    Cell store(FieldValue&& v);
    // The texts of cells no longer stored: their room is taken back once it is most of the block.
    void drop(const Cell* first, const Cell* last);
    void reclaim();
    FieldValue read(int index) const;  // the current row's value
    std::string readString(int index) const;
    double readFloat(int index) const;
    void write(int index, FieldValue v);
    // A value made fit for a field: text cut to its size, a number as text or a text as number.
    void convert(int index, FieldValue& v) const;
    void startNewRow(int position);
    void postPending();  // stores a pending row without emitting
    // The signals, unless held back by beginBulk().
    void notifyRows();
    void notifyCurrent();

    std::vector<FieldDef> defs_;
    std::vector<QString> signalNames_;  // the fields' names for dataChanged, made once per table
    // The stored rows one after another, a row's fields in order, and their texts one after
    // another in one block: no allocation of its own per row or text, which showed in lists of
    // thousands. The pending row keeps its buffer between rows.
    std::vector<Cell> cells_;
    std::string texts_;
    size_t dropped_ = 0;  // bytes of texts_ that no stored cell refers to
    int stored_ = 0;
    Row pending_;
    Row staged_;  // a row's converted values before it is stored
    int current_ = -1;
    State state_ = State::Inactive;
    int bulk_ = 0;              // nesting of beginBulk()
    bool heldBack_ = false;     // a signal was held back since the outermost beginBulk()
};

} // namespace plat
