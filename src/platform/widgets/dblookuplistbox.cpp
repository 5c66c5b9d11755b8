/*
 * Shows one field of a table's rows as a scrolling list and writes the key of the row picked into
 * a field of a bound table. The model reads rows on demand and, under a filter, maps list rows to
 * table rows through a bitmap. A signal from the list link rebuilds the model; one from the bound
 * link only moves the highlight. Both work with quiet_ raised, because other moves of the current
 * row count as picks and end in picked(), which writes. Geometry rests on one shared row height,
 * and the accessible items read from the view when asked.
 */
#include "platform/widgets/dblookuplistbox.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFocusEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>

#include <algorithm>
#include <bit>
#include <unordered_map>

#include "base/ascii.h"
#include "platform/scoped.h"
#include "platform/textsearch.h"
#include "platform/widgets/guard.h"

namespace plat {

MemTableListModel::MemTableListModel(QObject* parent) : QAbstractListModel(parent) {}

// folded_ survives a change of table, so applyFilter() runs the same filter over the new rows. A
// missing field empties the list by clearing table_, which is tested before key_ or list_ is used.
void MemTableListModel::setTable(MemTable* table, const std::string& keyField, const std::string& listField)
{
    beginResetModel();
    table_ = table;
    keyName_ = keyField;
    key_ = table ? table->fieldIndex(keyField) : -1;
    list_ = table ? table->fieldIndex(listField) : -1;
    if (key_ < 0 || list_ < 0) table_ = nullptr;
    applyFilter();
    endResetModel();
}

void MemTableListModel::reload()
{
    beginResetModel();
    applyFilter();
    endResetModel();
}

void MemTableListModel::setFilter(const QString& text)
{
    beginResetModel();
    const std::string antes = folded_;
    filter_ = text;
    folded_ = foldForSearch(std::string_view(text.trimmed().toStdString()));
    // A longer text finds only among what the shorter one found: the next key looks at fewer rows.
    if (filtered_ && !antes.empty() && folded_.size() > antes.size() && folded_.compare(0, antes.size(), antes) == 0) {
        // Going from "ab" to "abc" lands here; going back to "a" needs the full pass below, since
        // rows already dropped may match again. The bits are walked in a copy of the word, so
        // clearing one in kept_ does not disturb the loop.
        for (std::size_t w = 0; w < kept_.size(); ++w) {
            for (uint64_t bits = kept_[w]; bits; bits &= bits - 1) {
                // The lowest set bit gives the row: bit 5 of word 2 is row 2 * 64 + 5 = 133.
                const int r = static_cast<int>(w * 64) + std::countr_zero(bits);
                if (!beginsWith(table_->textAt(r, key_), folded_) && !beginsAWord(table_->textAt(r, list_), folded_))
                    kept_[w] &= ~(uint64_t(1) << (r % 64));
            }
        }
        countKept();
    } else {
        applyFilter();
    }
    endResetModel();
}

void MemTableListModel::applyFilter()
{
    kept_.clear();
    before_.clear();
    count_ = 0;
    filtered_ = table_ && !folded_.empty();
    if (!filtered_) {
        kept_.shrink_to_fit();
        before_.shrink_to_fit();
        return;
    }
    const int n = table_->rowCount();
    // Rounded up to whole words: 130 rows need (130 + 63) / 64 = 3. The spare bits of the last
    // word stay 0 and are not counted.
    kept_.assign((n + 63) / 64, 0);
    for (int r = 0; r < n; ++r)
        if (beginsWith(table_->textAt(r, key_), folded_) || beginsAWord(table_->textAt(r, list_), folded_))
            kept_[r / 64] |= uint64_t(1) << (r % 64);
    countKept();
}

// Must follow each change to kept_, as rowCount(), tableRow() and rowOf() rely on these sums. A
// block is 512 / 64 = 8 words; if the first three blocks keep 10, 0 and 3 rows, before_ starts 0,
// 10, 10, 13.
void MemTableListModel::countKept()
{
    constexpr std::size_t palavras = kBlock / 64;
    before_.assign((kept_.size() + palavras - 1) / palavras, 0);
    int soma = 0;
    for (std::size_t w = 0; w < kept_.size(); ++w) {
        if (w % palavras == 0) before_[w / palavras] = soma;
        soma += std::popcount(kept_[w]);
    }
    count_ = soma;
}

int MemTableListModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid() || !table_) return 0;
    return filtered_ ? count_ : table_->rowCount();
}

QVariant MemTableListModel::data(const QModelIndex& index, int role) const
{
    if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole) return {};
    const int r = tableRow(index.row());
    if (r < 0) return {};
    const std::string_view t = table_->textAt(r, list_);
    // An empty text is taken as it is only from a Text field; for other types the value is read
    // through stringAt().
    if (!t.empty() || table_->fieldDefs()[list_].type == FieldType::Text)
        return QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
    return QString::fromStdString(table_->stringAt(r, table_->fieldDefs()[list_].name));
}

// Finds the row'th set bit without counting from the start. Taking the last block whose sum does
// not exceed row also passes over blocks that keep nothing: with sums 0, 10, 10, 13, row 10 is
// sought in block 2, not in the empty block 1.
int MemTableListModel::tableRow(int row) const
{
    if (!table_ || row < 0) return -1;
    if (!filtered_) return row < table_->rowCount() ? row : -1;
    if (row >= count_) return -1;
    // The block that holds the row'th kept row, then the word, then the bit.
    const auto bloco = std::upper_bound(before_.begin(), before_.end(), row) - before_.begin() - 1;
    int falta = row - before_[bloco];
    for (std::size_t w = bloco * (kBlock / 64); w < kept_.size(); ++w) {
        const int n = std::popcount(kept_[w]);
        if (falta < n) {
            uint64_t bits = kept_[w];
            // Removes the falta lowest set bits, which leaves the wanted one lowest: binary 10110
            // with falta 1 becomes 10100, so bit 2.
            for (; falta > 0; --falta) bits &= bits - 1;
            return static_cast<int>(w * 64) + std::countr_zero(bits);
        }
        falta -= n;
    }
    return -1;
}

// The inverse of tableRow(): counts the kept rows ahead of this one. Table row 1000 is bit 40 of
// word 15, so the sum is before_[1], words 8 to 14, and the bits of word 15 below bit 40.
int MemTableListModel::rowOf(int tableRow) const
{
    if (!table_ || tableRow < 0 || tableRow >= table_->rowCount()) return -1;
    if (!filtered_) return tableRow;
    const std::size_t w = tableRow / 64;
    if (w >= kept_.size() || !(kept_[w] >> (tableRow % 64) & 1)) return -1;
    int row = before_[w / (kBlock / 64)];
    for (std::size_t i = w - w % (kBlock / 64); i < w; ++i) row += std::popcount(kept_[i]);
    return row + std::popcount(kept_[w] & ((uint64_t(1) << (tableRow % 64)) - 1));
}

// A row out of range gives a default FieldValue, so the -1 of currentRow() may be passed in.
FieldValue MemTableListModel::keyAt(int row) const
{
    const int r = tableRow(row);
    return r < 0 ? FieldValue{} : table_->valueAt(r, keyName_);
}

namespace {

// One row of the list as accessibility tools see it. It holds the view and the row's number
// only and reads the rest when asked, so an item never shows a text the row no longer has.
class AccessibleRow : public QAccessibleInterface {
public:
    AccessibleRow(DBLookupListBox* view, int row) : view_(view), row_(row) {}

    DBLookupListBox* view() const { return view_; }
    int row() const { return row_; }

    // The QPointer turns null when the view is destroyed, and a filter can leave fewer rows than
    // row_. A tool may still hold the item then, so text(), rect() and state() ask this first.
    bool isValid() const override { return view_ && row_ < view_->count(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(view_); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }

    QString text(QAccessible::Text t) const override
    {
        if (t != QAccessible::Name || !isValid()) return {};
        return view_->model()->index(row_, 0).data(Qt::DisplayRole).toString();
    }
    void setText(QAccessible::Text, const QString&) override {}

    QRect rect() const override
    {
        if (!isValid()) return {};
        const QRect r = view_->visualRect(view_->model()->index(row_, 0));
        return QRect(view_->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        s.selectable = true;
        s.focusable = true;
        s.selected = view_->isRowSelected(row_);
        s.focused = view_->currentRow() == row_;
        if (!view_->viewport()->rect().intersects(view_->visualRect(view_->model()->index(row_, 0))))
            s.offscreen = true;
        return s;
    }

private:
    QPointer<DBLookupListBox> view_;
    int row_;
};

// The list: one item per row shown, made when a tool first asks for it, so a list of a hundred
// thousand rows costs nothing until a tool walks it.
class AccessibleList : public QAccessibleWidget {
public:
    explicit AccessibleList(DBLookupListBox* view) : QAccessibleWidget(view, QAccessible::List) {}
    ~AccessibleList() override
    {
        // Registering handed the items to Qt's accessibility cache, so they are removed by id, not
        // with delete.
        for (const auto& [row, id] : rows_) QAccessible::deleteAccessibleInterface(id);
    }

    int childCount() const override { return list()->count(); }
    QAccessibleInterface* child(int index) const override
    {
        if (index < 0 || index >= childCount()) return nullptr;
        // Items are kept by list row, not by table row: after a filter change the same item stands
        // for whatever that row now shows.
        if (const auto it = rows_.find(index); it != rows_.end()) return QAccessible::accessibleInterface(it->second);
        auto* row = new AccessibleRow(list(), index);
        rows_.emplace(index, QAccessible::registerAccessibleInterface(row));
        return row;
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        // The view is compared too, because an item of another lookup list would also pass the
        // cast.
        const auto* row = dynamic_cast<const AccessibleRow*>(child);
        return row && row->view() == list() && row->isValid() ? row->row() : -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override
    {
        const QModelIndex i = list()->indexAt(list()->viewport()->mapFromGlobal(QPoint(x, y)));
        return i.isValid() ? child(i.row()) : nullptr;
    }
    QAccessibleInterface* focusChild() const override
    {
        const int row = list()->currentRow();
        return row >= 0 ? child(row) : nullptr;
    }

private:
    DBLookupListBox* list() const { return static_cast<DBLookupListBox*>(widget()); }

    mutable std::unordered_map<int, QAccessible::Id> rows_;
};

// Qt offers a factory the object's class name and then those of its base classes; null makes it go
// on looking.
QAccessibleInterface* accessibleFor(const QString& className, QObject* object)
{
    if (className != QLatin1String(DBLookupListBox::staticMetaObject.className())) return nullptr;
    auto* list = qobject_cast<DBLookupListBox*>(object);
    return list ? new AccessibleList(list) : nullptr;
}

} // namespace

DBLookupListBox::DBLookupListBox(QWidget* parent)
    : QAbstractItemView(parent), model_(new MemTableListModel(this)), list_(new FieldLink(this)), bound_(new FieldLink(this))
{
    // Qt's own list views have their accessible interface from Qt; this one from here.
    static const bool accessible = [] {
        QAccessible::installFactory(accessibleFor);
        return true;
    }();
    (void)accessible;
    // Has to come before the connection to selectionModel() below, since setModel() is what
    // creates that object.
    setModel(model_);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    connect(list_, &FieldLink::changed, this, [this] { rebuild(); });
    connect(bound_, &FieldLink::changed, this, [this] { highlightBoundKey(); });
    connect(selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& i) {
        if (!quiet_) runGuarded([this, row = i.isValid() ? i.row() : -1] { picked(row); });
    });
    connect(this, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& i) {
        if (i.isValid()) emit entryDoubleTapped(i.row());
    });
}

void DBLookupListBox::setList(DataSource* listSource, const std::string& keyField, const std::string& listField)
{
    // Set before the bind, because a change signalled by the link runs rebuild(), which reads
    // keyField_.
    keyField_ = keyField;
    list_->bind(listSource, listField);
}

void DBLookupListBox::bind(DataSource* source, const std::string& field)
{
    bound_->bind(source, field);
}

void DBLookupListBox::rebuild()
{
    // The picked entry stays picked while it is still there with its key (two may share one).
    const int keepTable = model_->tableRow(currentRow());
    const FieldValue keepKey = model_->keyAt(currentRow());
    {
        // A move of the current row during the reset must not be written as a pick. A link that is
        // not active gives a null table and so an empty list.
        const ScopedFlag quiet(quiet_);
        MemTable* t = list_->active() ? list_->table() : nullptr;
        model_->setTable(t, keyField_, list_->field());
    }
    const int keep = model_->rowOf(keepTable);
    if (keep >= 0 && model_->keyAt(keep) == keepKey)
        setRowQuietly(keep);
    else
        highlightBoundKey();
}

// Remembers the picked entry by its table row, since list rows are renumbered: table row 130
// becomes list row 4 when the filter leaves four rows ahead of it. If the filter hides it, the
// bound key decides the highlight.
void DBLookupListBox::setFilter(const QString& text)
{
    const int keepTable = model_->tableRow(currentRow());
    {
        const ScopedFlag quiet(quiet_);
        model_->setFilter(text);
    }
    const int keep = model_->rowOf(keepTable);
    if (keep >= 0)
        setRowQuietly(keep);
    else
        highlightBoundKey();
}

int DBLookupListBox::count() const
{
    return model_->rowCount();
}

int DBLookupListBox::currentRow() const
{
    const QModelIndex i = currentIndex();
    return i.isValid() ? i.row() : -1;
}

bool DBLookupListBox::isRowSelected(int row) const
{
    return selectionModel()->isRowSelected(row, QModelIndex());
}

bool DBLookupListBox::hasSelection() const
{
    return selectionModel()->hasSelection();
}

bool DBLookupListBox::pick(int row)
{
    if (row < 0 || row >= count()) return false;
    // Done with quiet_ down, so the selection model's currentChanged signal leads to picked().
    setCurrentIndex(model_->index(row));
    return true;
}

// Derives the highlight from the bound field and writes nothing. With an inactive link, no current
// row or no match, row stays -1 and the highlight is removed. The search covers only the rows the
// filter shows.
void DBLookupListBox::highlightBoundKey()
{
    int row = -1;
    if (bound_->active() && bound_->table()->currentRow() >= 0) {
        const FieldValue key = bound_->table()->fieldByName(bound_->field()).value();
        const int cur = currentRow();
        // The picked entry stays highlighted when it carries the key (two entries may share it).
        if (cur >= 0 && model_->keyAt(cur) == key) {
            // When rows 3 and 7 share a key and 7 is picked, a search from the top would stop at 3
            // and the highlight would jump there.
            row = cur;
        } else if (!std::holds_alternative<std::monostate>(key)) {
            const int n = count();
            const auto* text = std::get_if<std::string>(&key);
            MemTable* t = list_->table();
            const int keyIndex = t ? t->fieldIndex(keyField_) : -1;
            for (int i = 0; i < n; ++i) {
                // Texts are compared where they lie; other values as values.
                const bool same = text && keyIndex >= 0 ? t->textAt(model_->tableRow(i), keyIndex) == *text
                                                         : model_->keyAt(i) == key;
                // The text comparison only sifts, without building a value for each row; the
                // comparison of whole values, type included, decides.
                if (same && model_->keyAt(i) == key) {
                    row = i;
                    break;
                }
            }
        }
    }
    setRowQuietly(row);
}

void DBLookupListBox::setRowQuietly(int row)
{
    // Without the flag, showing the bound key would itself count as a pick and put the bound table
    // into edit.
    const ScopedFlag quiet(quiet_);
    if (row < 0) {
        setCurrentIndex(QModelIndex());  // also keeps the view from making the first entry current
        clearSelection();
    } else {
        setCurrentIndex(model_->index(row));
        scrollTo(model_->index(row));
    }
}

// A bound table in Browse is first put into edit; in another state it is written as it is. When
// the change is signalled back, highlightBoundKey() finds the current entry already carrying the
// key and leaves it.
void DBLookupListBox::picked(int row)
{
    if (row < 0 || row >= count() || !bound_->active()) return;
    MemTable* t = bound_->table();
    if (t->state() == MemTable::State::Browse) t->edit();
    t->setValue(bound_->field(), model_->keyAt(row));
}

// Accessibility tools hear where the current row went, as from Qt's own lists: the row that got
// the focus when the list has the keyboard, and the rows selected and let go in any case (the
// picker's arrows move the list while its filter keeps the keyboard).
void DBLookupListBox::currentChanged(const QModelIndex& current, const QModelIndex& previous)
{
    if (QAccessible::isActive() && current.isValid() && hasFocus()) {
        QAccessibleEvent event(this, QAccessible::Focus);
        // The child number is the list row, the same index that AccessibleList::child() takes.
        event.setChild(current.row());
        QAccessible::updateAccessibility(&event);
    }
    QAbstractItemView::currentChanged(current, previous);
}

void DBLookupListBox::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected)
{
    if (QAccessible::isActive()) {
        for (const auto& [rows, type] : {std::pair{&selected, QAccessible::SelectionAdd},
                                         std::pair{&deselected, QAccessible::SelectionRemove}}) {
            for (const QItemSelectionRange& range : *rows) {
                for (int row = range.top(); row <= range.bottom(); ++row) {
                    QAccessibleEvent event(this, type);
                    event.setChild(row);
                    QAccessible::updateAccessibility(&event);
                }
            }
        }
    }
    QAbstractItemView::selectionChanged(selected, deselected);
}

void DBLookupListBox::focusInEvent(QFocusEvent* e)
{
    // The view makes its first entry current when it gets the focus with none; that is no pick.
    const int before = currentRow();
    {
        const ScopedFlag quiet(quiet_);
        QAbstractItemView::focusInEvent(e);
    }
    // If no row was current, this takes away the one the base class has just set, again without a
    // write.
    if (currentRow() != before) setRowQuietly(before);
}

// Measured from the first row and kept until reset() sets rowHeight_ to 0; an empty list goes by
// the font. It is at least 1, because indexAt(), moveCursor() and paintEvent() divide by it.
int DBLookupListBox::rowHeight() const
{
    if (rowHeight_ <= 0) {
        QStyleOptionViewItem option;
        const_cast<DBLookupListBox*>(this)->initViewItemOption(&option);
        const QModelIndex first = model_->index(0);
        rowHeight_ = std::max(1, first.isValid() ? itemDelegate()->sizeHint(option, first).height()
                                                 : fontMetrics().height() + 2);
    }
    return rowHeight_;
}

QRect DBLookupListBox::visualRect(const QModelIndex& index) const
{
    if (!index.isValid()) return {};
    // In viewport coordinates: with rows of 20 and the bar at 100, row 7 starts at 7 * 20 - 100 =
    // 40.
    return QRect(0, index.row() * rowHeight() - verticalOffset(), viewport()->width(), rowHeight());
}

void DBLookupListBox::scrollTo(const QModelIndex& index, ScrollHint hint)
{
    if (!index.isValid()) return;
    const int h = rowHeight();
    const int top = index.row() * h;
    const int visible = viewport()->height();
    QScrollBar* bar = verticalScrollBar();
    switch (hint) {
    case PositionAtTop:
        bar->setValue(top);
        break;
    case PositionAtBottom:
        bar->setValue(top + h - visible);
        break;
    case PositionAtCenter:
        bar->setValue(top + h / 2 - visible / 2);
        break;
    // Moves the bar no further than needed. With rows of 20, 100 visible and the bar at 0, row 6
    // ends at 140, so the bar goes to 40.
    case EnsureVisible:
        if (top < bar->value()) bar->setValue(top);
        else if (top + h > bar->value() + visible) bar->setValue(top + h - visible);
        break;
    }
}

QModelIndex DBLookupListBox::indexAt(const QPoint& point) const
{
    // A negative y is turned away because integer division rounds toward zero: -5 / 20 is 0 and
    // would hit the first row. Below the last row the model gives an invalid index.
    if (point.y() < 0 || point.x() < 0 || point.x() >= viewport()->width()) return {};
    return model_->index((point.y() + verticalOffset()) / rowHeight());
}

void DBLookupListBox::reset()
{
    // Cleared first, so that updateGeometries() measures the new first row instead of using the
    // old height.
    rowHeight_ = 0;
    QAbstractItemView::reset();
    updateGeometries();
    viewport()->update();
}

// Only names the target row; the base class makes the move, which for an arrow key counts as a
// pick. With nothing current the target is the first row whatever the key.
QModelIndex DBLookupListBox::moveCursor(CursorAction action, Qt::KeyboardModifiers)
{
    const int n = model_->rowCount();
    if (n == 0) return {};
    const int current = currentRow();
    if (current < 0) return model_->index(0);
    // Whole rows only: a viewport of 105 with rows of 20 gives 5, and one lower than a row still
    // moves by 1.
    const int page = std::max(1, viewport()->height() / rowHeight());
    int row = current;
    switch (action) {
    case MoveUp:
    case MovePrevious:
        row = current - 1;
        break;
    case MoveDown:
    case MoveNext:
        row = current + 1;
        break;
    case MovePageUp:
        row = current - page;
        break;
    case MovePageDown:
        row = current + page;
        break;
    case MoveHome:
        row = 0;
        break;
    case MoveEnd:
        row = n - 1;
        break;
    default:
        break;
    }
    return model_->index(std::clamp(row, 0, n - 1));
}

int DBLookupListBox::horizontalOffset() const
{
    return 0;
}

int DBLookupListBox::verticalOffset() const
{
    return verticalScrollBar()->value();
}

bool DBLookupListBox::isIndexHidden(const QModelIndex&) const
{
    return false;
}

void DBLookupListBox::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command)
{
    const QModelIndex first = indexAt(rect.normalized().topLeft());
    if (!first.isValid()) {
        // The command is passed on even with no rows, so one that clears the selection still does.
        selectionModel()->select(QItemSelection(), command);
        return;
    }
    const QModelIndex last = indexAt(rect.normalized().bottomLeft());
    // A rectangle that ends below the last row has no valid last index and selects its first row
    // alone.
    selectionModel()->select(QItemSelection(first, last.isValid() ? last : first), command);
}

QRegion DBLookupListBox::visualRegionForSelection(const QItemSelection& selection) const
{
    QRegion region;
    for (const QItemSelectionRange& range : selection)
        region += QRect(0, range.top() * rowHeight() - verticalOffset(), viewport()->width(),
                        range.height() * rowHeight());
    return region & viewport()->rect();
}

// The bar counts pixels, not rows: 50 rows of 20 in a viewport of 300 give a range of 0 to 700,
// and a list that fits gives 0 to 0.
void DBLookupListBox::updateGeometries()
{
    const int total = model_->rowCount() * rowHeight();
    QScrollBar* bar = verticalScrollBar();
    bar->setSingleStep(rowHeight());
    bar->setPageStep(viewport()->height());
    bar->setRange(0, std::max(0, total - viewport()->height()));
    QAbstractItemView::updateGeometries();
}

void DBLookupListBox::resizeEvent(QResizeEvent* e)
{
    QAbstractItemView::resizeEvent(e);
    updateGeometries();
}

void DBLookupListBox::paintEvent(QPaintEvent* e)
{
    // Only the rows in sight are asked for their text.
    QPainter painter(viewport());
    const int h = rowHeight();
    const int n = model_->rowCount();
    // Rows that meet the area to repaint: for y 0 to 99 with the bar at 50 and rows of 20, rows 2
    // to 7. In an empty list last is -1 and the loop does not run.
    const int first = std::max(0, (e->rect().top() + verticalOffset()) / h);
    const int last = std::min(n - 1, (e->rect().bottom() + verticalOffset()) / h);
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    const QModelIndex current = currentIndex();
    for (int row = first; row <= last; ++row) {
        const QModelIndex index = model_->index(row);
        option.rect = visualRect(index);
        // option is shared by the rows, so the state starts afresh for each; otherwise one
        // selected row would mark those after it.
        option.state = QStyle::State_Enabled;
        if (selectionModel()->isSelected(index)) option.state |= QStyle::State_Selected;
        if (index == current && hasFocus()) option.state |= QStyle::State_HasFocus;
        if (isActiveWindow()) option.state |= QStyle::State_Active;
        itemDelegate()->paint(&painter, option, index);
    }
}

} // namespace plat
