#include "platform/widgets/dblookuplistbox.h"

#include <QFocusEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <bit>

#include "platform/ascii.h"
#include "platform/scoped.h"
#include "platform/textsearch.h"
#include "platform/widgets/guard.h"

namespace plat {

MemTableListModel::MemTableListModel(QObject* parent) : QAbstractListModel(parent) {}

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
        for (std::size_t w = 0; w < kept_.size(); ++w) {
            for (uint64_t bits = kept_[w]; bits; bits &= bits - 1) {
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
    kept_.assign((n + 63) / 64, 0);
    for (int r = 0; r < n; ++r)
        if (beginsWith(table_->textAt(r, key_), folded_) || beginsAWord(table_->textAt(r, list_), folded_))
            kept_[r / 64] |= uint64_t(1) << (r % 64);
    countKept();
}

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
    if (!t.empty() || table_->fieldDefs()[list_].type == FieldType::Text)
        return QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
    return QString::fromStdString(table_->stringAt(r, table_->fieldDefs()[list_].name));
}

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
            for (; falta > 0; --falta) bits &= bits - 1;
            return static_cast<int>(w * 64) + std::countr_zero(bits);
        }
        falta -= n;
    }
    return -1;
}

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

FieldValue MemTableListModel::keyAt(int row) const
{
    const int r = tableRow(row);
    return r < 0 ? FieldValue{} : table_->valueAt(r, keyName_);
}

DBLookupListBox::DBLookupListBox(QWidget* parent)
    : QAbstractItemView(parent), model_(new MemTableListModel(this)), list_(new FieldLink(this)), bound_(new FieldLink(this))
{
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
    setCurrentIndex(model_->index(row));
    return true;
}

void DBLookupListBox::highlightBoundKey()
{
    int row = -1;
    if (bound_->active() && bound_->table()->currentRow() >= 0) {
        const FieldValue key = bound_->table()->fieldByName(bound_->field()).value();
        const int cur = currentRow();
        // The picked entry stays highlighted when it carries the key (two entries may share it).
        if (cur >= 0 && model_->keyAt(cur) == key) {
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
    const ScopedFlag quiet(quiet_);
    if (row < 0) {
        setCurrentIndex(QModelIndex());  // also keeps the view from making the first entry current
        clearSelection();
    } else {
        setCurrentIndex(model_->index(row));
        scrollTo(model_->index(row));
    }
}

void DBLookupListBox::picked(int row)
{
    if (row < 0 || row >= count() || !bound_->active()) return;
    MemTable* t = bound_->table();
    if (t->state() == MemTable::State::Browse) t->edit();
    t->setValue(bound_->field(), model_->keyAt(row));
}

void DBLookupListBox::focusInEvent(QFocusEvent* e)
{
    // The view makes its first entry current when it gets the focus with none; that is no pick.
    const int before = currentRow();
    {
        const ScopedFlag quiet(quiet_);
        QAbstractItemView::focusInEvent(e);
    }
    if (currentRow() != before) setRowQuietly(before);
}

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
    case EnsureVisible:
        if (top < bar->value()) bar->setValue(top);
        else if (top + h > bar->value() + visible) bar->setValue(top + h - visible);
        break;
    }
}

QModelIndex DBLookupListBox::indexAt(const QPoint& point) const
{
    if (point.y() < 0 || point.x() < 0 || point.x() >= viewport()->width()) return {};
    return model_->index((point.y() + verticalOffset()) / rowHeight());
}

void DBLookupListBox::reset()
{
    rowHeight_ = 0;
    QAbstractItemView::reset();
    updateGeometries();
    viewport()->update();
}

QModelIndex DBLookupListBox::moveCursor(CursorAction action, Qt::KeyboardModifiers)
{
    const int n = model_->rowCount();
    if (n == 0) return {};
    const int current = currentRow();
    if (current < 0) return model_->index(0);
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
        selectionModel()->select(QItemSelection(), command);
        return;
    }
    const QModelIndex last = indexAt(rect.normalized().bottomLeft());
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
    const int first = std::max(0, (e->rect().top() + verticalOffset()) / h);
    const int last = std::min(n - 1, (e->rect().bottom() + verticalOffset()) / h);
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    const QModelIndex current = currentIndex();
    for (int row = first; row <= last; ++row) {
        const QModelIndex index = model_->index(row);
        option.rect = visualRect(index);
        option.state = QStyle::State_Enabled;
        if (selectionModel()->isSelected(index)) option.state |= QStyle::State_Selected;
        if (index == current && hasFocus()) option.state |= QStyle::State_HasFocus;
        if (isActiveWindow()) option.state |= QStyle::State_Active;
        itemDelegate()->paint(&painter, option, index);
    }
}

} // namespace plat
