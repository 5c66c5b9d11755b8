#include "platform/widgets/dblookuplistbox.h"

#include <QFocusEvent>

#include "platform/scoped.h"
#include "platform/widgets/guard.h"

namespace plat {

DBLookupListBox::DBLookupListBox(QWidget* parent)
    : QListWidget(parent), list_(new FieldLink(this)), bound_(new FieldLink(this))
{
    setSelectionMode(QAbstractItemView::SingleSelection);
    connect(list_, &FieldLink::changed, this, [this] { rebuild(); });
    connect(bound_, &FieldLink::changed, this, [this] { highlightBoundKey(); });
    connect(this, &QListWidget::currentRowChanged, this, [this](int row) {
        if (!quiet_) runGuarded([this, row] { picked(row); });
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
    MemTable* t = list_->table();
    QStringList lines;
    std::vector<FieldValue> keys;
    if (list_->active() && t->fieldIndex(keyField_) >= 0) {
        for (int r = 0; r < t->rowCount(); ++r) {
            lines << QString::fromStdString(t->stringAt(r, list_->field()));
            keys.push_back(t->valueAt(r, keyField_));
        }
    }
    const int keep = currentRow();
    bool same = keys == keys_ && count() == lines.size();
    for (int i = 0; same && i < lines.size(); ++i) same = item(i)->text() == lines[i];
    if (!same) {
        const ScopedFlag quiet(quiet_);
        clear();
        addItems(lines);
        keys_ = std::move(keys);
    }
    // The same entries keep the picked one; new entries show the bound key.
    if (same && keep >= 0) setRowQuietly(keep);
    else highlightBoundKey();
}

void DBLookupListBox::highlightBoundKey()
{
    int row = -1;
    if (bound_->active() && bound_->table()->currentRow() >= 0) {
        const FieldValue key = bound_->table()->fieldByName(bound_->field()).value();
        const int cur = currentRow();
        // The picked entry stays highlighted when it carries the key (two entries may share it).
        if (cur >= 0 && cur < static_cast<int>(keys_.size()) && keys_[cur] == key) {
            row = cur;
        } else if (!std::holds_alternative<std::monostate>(key)) {
            for (size_t i = 0; i < keys_.size(); ++i)
                if (keys_[i] == key) {
                    row = static_cast<int>(i);
                    break;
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
        setCurrentRow(row);
    }
}

void DBLookupListBox::picked(int row)
{
    if (row < 0 || row >= static_cast<int>(keys_.size()) || !bound_->active()) return;
    MemTable* t = bound_->table();
    if (t->state() == MemTable::State::Browse) t->edit();
    t->setValue(bound_->field(), keys_[row]);
}

void DBLookupListBox::focusInEvent(QFocusEvent* e)
{
    // The view makes its first entry current when it gets the focus with none; that is no pick.
    const int before = currentRow();
    {
        const ScopedFlag quiet(quiet_);
        QListWidget::focusInEvent(e);
    }
    if (currentRow() != before) setRowQuietly(before);
}

} // namespace plat
