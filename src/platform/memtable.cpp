/*
 * Keeps a table's rows in one flat array of cells, with the text bytes in one shared block, and
 * takes a single pending row through the insert and edit states. Field writes are converted and go
 * to pending_; postPending turns that row into cells, while appendRow stores its row without using
 * pending_. Reads take the pending values for the row being worked on and the cells for the
 * others. Replaced or deleted texts are only counted by drop until reclaim compacts the block.
 * Signals go out after the change is made, or are noted in heldBack_ while a bulk is open.
 */
#include "platform/memtable.h"

#include <algorithm>
#include <bit>

#include "base/ascii.h"
#include "base/error.h"
#include "platform/regional.h"

namespace plat {

namespace {

// Length of the UTF-8 sequence a lead byte starts; 0 for a continuation or invalid byte.
size_t sequenceLength(unsigned char c)
{
    // Judges by the lead byte's high bits alone: 0xC3 & 0xE0 is 0xC0, so 2 bytes. The bytes that
    // follow are not checked here.
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) return 2;
    if ((c & 0xF0) == 0xE0) return 3;
    if ((c & 0xF8) == 0xF0) return 4;
    return 0;
}

bool isContinuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

} // namespace

// --- Field -----------------------------------------------------------------------------------------

const FieldDef& Field::def() const { return table_->defs_[index_]; }
// Field holds no value, only the table and an index: what it reads follows the current row and its
// pending values. The index was looked up in fieldByName, so it is good only while the table lives
// and keeps the same fields.
bool Field::isNull() const { return std::holds_alternative<std::monostate>(table_->read(index_)); }
FieldValue Field::value() const { return table_->read(index_); }
std::string Field::asString() const { return table_->readString(index_); }
double Field::asFloat() const { return table_->readFloat(index_); }
void Field::setValue(const FieldValue& v) { table_->write(index_, v); }
void Field::setAsString(const std::string& s) { table_->write(index_, s); }
void Field::setAsFloat(double d) { table_->write(index_, d); }
void Field::clear() { table_->write(index_, std::monostate{}); }

// --- MemTable --------------------------------------------------------------------------------------

MemTable::MemTable(QObject* parent) : QObject(parent) {}

MemTable::MemTable(const QString& objectName, std::vector<FieldDef> fields, QObject* parent)
    : QObject(parent)
{
    setObjectName(objectName);
    createTable(std::move(fields));
}

void MemTable::createTable(std::vector<FieldDef> fields)
{
    // The checks run before any member changes, so a throw leaves the former table as it was.
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name.empty()) throw Error("Field name missing");
        if (fields[i].type == FieldType::Text && fields[i].size <= 0)
            throw Error("Invalid field size for field '" + fields[i].name + "'");
        // Names differing only in letter case are refused, as lookups ignore case and could not
        // tell them apart.
        for (size_t j = 0; j < i; ++j)
            if (equalsNoCase(fields[i].name, fields[j].name))
                throw Error("Duplicate field name '" + fields[i].name + "'");
    }
    defs_ = std::move(fields);
    signalNames_.clear();
    for (const FieldDef& d : defs_)
        signalNames_.push_back(QString::fromStdString(d.name));
    cells_.clear();
    texts_ = std::string();
    dropped_ = 0;
    stored_ = 0;
    // A pending row of the former table is dropped, not posted.
    pending_.clear();
    current_ = -1;
    state_ = State::Browse;
    notifyRows();
    notifyCurrent();
}

int MemTable::fieldIndex(std::string_view name) const
{
    // Names are nearly always written as defined: an exact match first, byte by byte.
    for (size_t i = 0; i < defs_.size(); ++i)
        if (defs_[i].name == name) return static_cast<int>(i);
    // Reached only when no name matches exactly; createTable's duplicate check means that at most
    // one field can match here.
    for (size_t i = 0; i < defs_.size(); ++i)
        if (equalsNoCase(defs_[i].name, name)) return static_cast<int>(i);
    return -1;
}

void MemTable::notifyRows()
{
    // Only the fact of a change is noted, not which signal it was; endBulk sends both.
    if (bulk_ > 0)
        heldBack_ = true;
    else
        emit rowsChanged();
}

void MemTable::notifyCurrent()
{
    if (bulk_ > 0)
        heldBack_ = true;
    else
        emit currentChanged();
}

void MemTable::reserveRows(int rows, size_t textBytes)
{
    // The room is counted in cells, so the fields must be defined first: 1000 rows of 5 fields
    // reserve 5000 cells.
    if (rows > 0) cells_.reserve(static_cast<size_t>(rows) * defs_.size());
    if (textBytes > 0) texts_.reserve(texts_.size() + textBytes);
}

void MemTable::endBulk()
{
    // Testing for 0 first keeps an unmatched call from taking the counter below zero. Inner calls
    // only count down.
    if (bulk_ == 0 || --bulk_ > 0 || !heldBack_) return;
    // Cleared before the signals, so a slot that opens a bulk of its own starts with a clear flag.
    heldBack_ = false;
    emit rowsChanged();
    emit currentChanged();
}

int MemTable::rowCount() const
{
    // A row being inserted is not in stored_ until it is posted; a row being edited is already
    // counted there.
    return stored_ + (state_ == State::Insert ? 1 : 0);
}

void MemTable::requireOpen() const
{
    if (state_ == State::Inactive) throw Error("Cannot perform this operation on a closed dataset");
}

int MemTable::requireField(std::string_view name) const
{
    int i = fieldIndex(name);
    if (i < 0) throw Error("Field '" + std::string(name) + "' not found");
    return i;
}

FieldValue MemTable::read(int index) const
{
    // The state is tested first because an appended row has current_ equal to stored_, where there
    // are no cells yet.
    if (state_ == State::Insert || state_ == State::Edit) return pending_[index];
    if (current_ < 0 || current_ >= stored_) return {};
    return valueOf(cells_[firstCell(current_) + index]);
}

FieldValue MemTable::valueOf(const Cell& c) const
{
    switch (c.kind) {
    case Cell::Text: return std::string(cellText(c));
    case Cell::Number: return std::bit_cast<double>(c.data);
    case Cell::Null: break;
    }
    return {};
}

bool MemTable::cellEquals(const Cell& c, const FieldValue& v) const
{
    // Kinds must match, with no conversion: the text "5" does not equal the number 5, and an empty
    // text does not equal null.
    switch (c.kind) {
    case Cell::Text: {
        const std::string* s = std::get_if<std::string>(&v);
        return s && *s == cellText(c);
    }
    case Cell::Number: {
        const double* d = std::get_if<double>(&v);
        return d && *d == std::bit_cast<double>(c.data);
    }
    case Cell::Null: break;
    }
    return std::holds_alternative<std::monostate>(v);
}

MemTable::Cell MemTable::storeText(std::string_view s)
{
    // The place is taken before the append: with 10 bytes in the block, "abc" gets data 10 and
    // size 3. Room left by dropped texts is not reused here.
    Cell c{texts_.size(), static_cast<uint32_t>(s.size()), Cell::Text};
    texts_.append(s);
    return c;
}

MemTable::Cell MemTable::store(FieldValue&& v)
{
    if (const std::string* s = std::get_if<std::string>(&v)) return storeText(*s);
    if (const double* d = std::get_if<double>(&v)) return {std::bit_cast<uint64_t>(*d), 0, Cell::Number};
    return {};
}

void MemTable::drop(const Cell* first, const Cell* last)
{
    // Only counts bytes, reading the sizes from the cells, so it must run before they are
    // overwritten or erased.
    for (; first != last; ++first)
        if (first->kind == Cell::Text) dropped_ += first->size;
}

// Must run after dropped cells are overwritten or erased: the walk copies the text of each cell
// still in cells_ and then sets dropped_ to 0.
void MemTable::reclaim()
{
    if (cells_.empty()) {
        texts_ = std::string();
        dropped_ = 0;
        return;
    }
    // Most of the block unused: the stored texts move together into a block of their size.
    if (dropped_ < 4096 || dropped_ <= texts_.size() / 2) return;
    // With 10000 bytes in the block, 5000 dropped change nothing, while 5001 lead to a new block
    // of 4999.
    std::string kept;
    kept.reserve(texts_.size() - dropped_);
    for (Cell& c : cells_) {
        if (c.kind != Cell::Text) continue;
        // The old place is read before c.data gets the new one, since cellText looks it up in the
        // old block.
        const std::string_view t = cellText(c);
        c.data = kept.size();
        kept.append(t);
    }
    texts_.swap(kept);
    dropped_ = 0;
}

namespace {

std::string textOf(const FieldValue& v)
{
    if (auto s = std::get_if<std::string>(&v)) return *s;
    if (auto d = std::get_if<double>(&v)) return regional::formatGeneral(*d);
    return {};
}

} // namespace

std::string MemTable::readString(int index) const
{
    return textOf(read(index));
}

double MemTable::readFloat(int index) const
{
    FieldValue v = read(index);
    if (auto d = std::get_if<double>(&v)) return *d;
    if (auto s = std::get_if<std::string>(&v)) {
        double out = 0;
        if (!regional::parseFloat(*s, out)) throw Error("'" + *s + "' is not a valid floating point value");
        return out;
    }
    return 0;
}

void MemTable::write(int index, FieldValue v)
{
    requireOpen();
    if (state_ != State::Insert && state_ != State::Edit)
        throw Error("Dataset not in edit or insert mode");

    // Converted first, so the comparison below sees the value in the field's own form, and text
    // that is no number throws before the pending row changes.
    convert(index, v);
    // An equal value sends no signal, so a control that writes back what it has just shown does
    // not set off another round.
    if (pending_[index] == v) return;
    pending_[index] = std::move(v);
    // A shared copy of a name made once: no conversion per written field.
    if (bulk_ > 0)
        heldBack_ = true;
    else
        emit dataChanged(signalNames_[index]);
}

void MemTable::convert(int index, FieldValue& v) const
{
    const FieldDef& def = defs_[index];
    if (def.type == FieldType::Text) {
        if (auto d = std::get_if<double>(&v)) v = regional::formatGeneral(*d);
        // Not an else branch: a number just formatted as text is cut to the field's size as well.
        if (auto s = std::get_if<std::string>(&v)) {
            if (s->size() > static_cast<size_t>(def.size)) *s = cutUtf8(std::move(*s), static_cast<size_t>(def.size));
        }
    } else if (auto s = std::get_if<std::string>(&v)) {
        // Empty text clears a number field to null instead of failing as an invalid number.
        if (s->empty()) {
            v = std::monostate{};
        } else {
            double out = 0;
            if (!regional::parseFloat(*s, out)) throw Error("'" + *s + "' is not a valid floating point value");
            v = out;
        }
    }
}

void MemTable::appendRow(std::span<FieldValue> values)
{
    requireOpen();
    if (values.size() != defs_.size()) throw Error("A row needs one value per field");
    for (size_t i = 0; i < values.size(); ++i)
        convert(static_cast<int>(i), values[i]);
    // Comes after the conversions, so a bad value leaves a pending row pending and the table
    // unchanged. Values already converted stay converted in the caller's span.
    postPending();
    for (FieldValue& v : values)
        cells_.push_back(store(std::move(v)));
    ++stored_;
    current_ = stored_ - 1;
    notifyRows();
    notifyCurrent();
}

void MemTable::appendRow(std::span<const std::string_view> texts)
{
    requireOpen();
    if (texts.size() != defs_.size()) throw Error("A row needs one value per field");
    // What may fail first: the numbers.
    staged_.resize(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        // Text fields cannot fail and skip staging; their slots in staged_ are not read below.
        if (defs_[i].type == FieldType::Text) continue;
        staged_[i].emplace<std::string>(texts[i]);
        convert(static_cast<int>(i), staged_[i]);
    }
    postPending();
    for (size_t i = 0; i < texts.size(); ++i) {
        const FieldDef& def = defs_[i];
        // A text goes straight into the block, cut as it goes.
        cells_.push_back(def.type == FieldType::Text
                             ? storeText(texts[i].substr(0, cutUtf8Length(texts[i], static_cast<size_t>(def.size))))
                             : store(std::move(staged_[i])));
    }
    ++stored_;
    current_ = stored_ - 1;
    notifyRows();
    notifyCurrent();
}

std::string MemTable::cutUtf8(std::string s, size_t maxBytes)
{
    s.resize(cutUtf8Length(s, maxBytes));
    return s;
}

size_t MemTable::cutUtf8Length(std::string_view s, size_t maxBytes)
{
    if (s.size() <= maxBytes) return s.size();
    // Example: "aé" is 61 C3 A9. Cut at 2, s[2] is a continuation byte; one step back, C3 starts 2
    // bytes, more than the 1 before the cut, so the cut moves to 1.
    size_t cut = maxBytes;
    if (isContinuation(static_cast<unsigned char>(s[cut]))) {
        // Step back to the lead byte of the character that straddles the cut; invalid bytes
        // are cut where they fall.
        for (size_t back = 1; back <= 3 && back <= cut; ++back) {
            unsigned char c = static_cast<unsigned char>(s[cut - back]);
            if (isContinuation(c)) continue;
            size_t len = sequenceLength(c);
            if (len > back) cut -= back;
            break;
        }
    }
    return cut;
}

void MemTable::postPending()
{
    if (state_ == State::Insert) {
        // Opens a gap of null cells at the row's place, moving later rows down, then fills it. The
        // iterator stays good because store changes texts_, not cells_.
        const auto at = cells_.insert(cells_.begin() + firstCell(current_), pending_.size(), Cell{});
        for (size_t i = 0; i < pending_.size(); ++i)
            at[static_cast<std::ptrdiff_t>(i)] = store(std::move(pending_[i]));
        ++stored_;
    } else if (state_ == State::Edit) {
        Cell* row = cells_.data() + firstCell(current_);
        // The old texts are counted before their cells are overwritten, and reclaim waits until
        // the row holds its new cells.
        drop(row, row + pending_.size());
        for (size_t i = 0; i < pending_.size(); ++i)
            row[i] = store(std::move(pending_[i]));
        reclaim();
    } else {
        return;
    }
    pending_.clear();
    state_ = State::Browse;
}

void MemTable::startNewRow(int position)
{
    // The new row starts with null in each field and lives only in pending_; position is where
    // postPending will put it.
    pending_.assign(defs_.size(), FieldValue{});
    current_ = position;
    state_ = State::Insert;
    notifyRows();
    notifyCurrent();
}

void MemTable::append()
{
    requireOpen();
    // Posting comes first because it can raise stored_: with 3 stored rows and one being inserted,
    // the new row gets index 4.
    postPending();
    startNewRow(stored_);
}

void MemTable::insert()
{
    requireOpen();
    postPending();
    // A row just posted stays current, so the new row goes in before it.
    startNewRow(current_ < 0 ? 0 : current_);
}

void MemTable::edit()
{
    requireOpen();
    if (state_ != State::Browse) return;
    if (stored_ == 0) {
        append();
        return;
    }
    pending_.clear();
    // Copies the row's values, leaving the cells untouched so that cancel only has to discard the
    // copy. Row 2 of a table with 3 fields is cells 6 to 8.
    for (auto c = cells_.begin() + firstCell(current_); c != cells_.begin() + firstCell(current_ + 1); ++c)
        pending_.push_back(valueOf(*c));
    state_ = State::Edit;
    notifyCurrent();
}

void MemTable::post()
{
    requireOpen();
    if (state_ == State::Browse) return;
    postPending();
    notifyRows();
    notifyCurrent();
}

void MemTable::cancel()
{
    requireOpen();
    if (state_ == State::Browse) return;
    const bool inserting = state_ == State::Insert;
    pending_.clear();
    state_ = State::Browse;
    if (inserting) {
        // Cancelling an append to 3 rows takes current_ from 3 to 2, and on an empty table from 0
        // to -1. After insert(), the index already names the row that was pushed down.
        if (current_ >= stored_) current_ = stored_ - 1;
        notifyRows();
    }
    notifyCurrent();
}

void MemTable::deleteRow()
{
    requireOpen();
    if (state_ == State::Insert) {
        cancel();
        return;
    }
    if (stored_ == 0) throw Error("Cannot perform this operation on an empty dataset");
    // Changes pending from an edit are discarded with the row.
    pending_.clear();
    state_ = State::Browse;
    drop(cells_.data() + firstCell(current_), cells_.data() + firstCell(current_ + 1));
    cells_.erase(cells_.begin() + firstCell(current_), cells_.begin() + firstCell(current_ + 1));
    reclaim();
    --stored_;
    if (current_ >= stored_) current_ = stored_ - 1;
    notifyRows();
    notifyCurrent();
}

bool MemTable::moveTo(int row)
{
    requireOpen();
    const bool wasPending = state_ != State::Browse;
    postPending();
    // Posting happens even when the target is out of range, so views must hear of it before the
    // range check.
    if (wasPending) notifyRows();
    if (row < 0 || row >= stored_) {
        if (wasPending) notifyCurrent();
        return false;
    }
    // Moving to the row that is already current, with nothing posted, sends no signal.
    if (row != current_ || wasPending) {
        current_ = row;
        notifyCurrent();
    }
    return true;
}

bool MemTable::locate(std::string_view field, const FieldValue& value)
{
    requireOpen();
    // Looked up before posting, so an unknown name throws with the pending row still pending.
    int index = requireField(field);
    const bool wasPending = state_ != State::Browse;
    postPending();
    if (wasPending) notifyRows();
    // Searches from the top whatever row is current, so repeated calls with the same value find
    // the same row. The value is not converted to the field's type.
    for (int r = 0; r < stored_; ++r) {
        if (cellEquals(cells_[firstCell(r) + index], value)) {
            current_ = r;
            notifyCurrent();
            return true;
        }
    }
    if (wasPending) notifyCurrent();
    return false;
}

Field MemTable::fieldByName(std::string_view name)
{
    requireOpen();
    return Field(this, requireField(name));
}

bool MemTable::isNull(std::string_view field) const
{
    return std::holds_alternative<std::monostate>(read(requireField(field)));
}

std::string MemTable::asString(std::string_view field) const
{
    return readString(requireField(field));
}

double MemTable::asFloat(std::string_view field) const
{
    return readFloat(requireField(field));
}

void MemTable::setValue(std::string_view field, const FieldValue& v)
{
    write(requireField(field), v);
}

void MemTable::setValue(std::string_view field, FieldValue&& v)
{
    write(requireField(field), std::move(v));
}

FieldValue MemTable::valueAt(int row, std::string_view field) const
{
    // An unknown field throws even when the row is out of range; a bad row alone gives null.
    int index = requireField(field);
    if (row < 0 || row >= rowCount()) return {};
    if (row == current_ && state_ != State::Browse) return pending_[index];
    // Rows after the one being inserted are stored one place earlier: with A, B, C stored and a
    // new row at 1, index 2 is B, in stored row 1.
    if (state_ == State::Insert && row > current_) --row;
    return valueOf(cells_[firstCell(row) + index]);
}

std::string MemTable::stringAt(int row, std::string_view field) const
{
    return textOf(valueAt(row, field));
}

std::string_view MemTable::textAt(int row, int fieldIndex) const
{
    if (row < 0 || row >= rowCount() || fieldIndex < 0 || fieldIndex >= static_cast<int>(defs_.size())) return {};
    if (row == current_ && state_ != State::Browse) {
        // The view points into pending_ here and into texts_ below, so a write to the field or a
        // post can end its life.
        const auto* s = std::get_if<std::string>(&pending_[fieldIndex]);
        return s ? std::string_view(*s) : std::string_view();
    }
    if (state_ == State::Insert && row > current_) --row;
    const Cell& c = cells_[firstCell(row) + fieldIndex];
    return c.kind == Cell::Text ? cellText(c) : std::string_view();
}

} // namespace plat
