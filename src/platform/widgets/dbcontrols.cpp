/*
 * Keeps an edit field, a label and a lookup list in step with the current row of a table. Table
 * signals reach each control through a FieldLink, whose changed signal makes the control read its
 * value again. In the other direction, DBEdit stores its text when it loses the focus or on
 * commitForAction, and DBLookupListBox stores the key of a picked entry at once. Both put a
 * browsing table into edit state before they write. Flags (loading_ and quiet_) keep a control's
 * own updates from being taken for outside changes or user picks.
 */
#include "platform/widgets/dbcontrols.h"

#include <QFocusEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>

#include "platform/error.h"
#include "platform/regional.h"
#include "platform/widgets/guard.h"

namespace plat {

// --- DataSource ------------------------------------------------------------------------------------

DataSource::DataSource(QObject* parent) : QObject(parent) {}

DataSource::DataSource(const QString& objectName, MemTable* dataset, QObject* parent) : QObject(parent)
{
    setObjectName(objectName);
    setDataset(dataset);
}

void DataSource::setDataset(MemTable* dataset)
{
    if (dataset_ == dataset) return;
    if (dataset_) disconnect(dataset_, &QObject::destroyed, this, nullptr);
    dataset_ = dataset;
    // QPointers are cleared before destroyed is emitted, so listeners to datasetChanged already
    // find a null dataset here.
    if (dataset_) connect(dataset_, &QObject::destroyed, this, &DataSource::datasetChanged);
    emit datasetChanged();
}

// --- FieldLink -------------------------------------------------------------------------------------

FieldLink::FieldLink(QObject* parent) : QObject(parent) {}

void FieldLink::bind(DataSource* source, std::string field)
{
    if (source_) disconnect(source_, nullptr, this, nullptr);
    source_ = source;
    field_ = std::move(field);
    if (source_) connect(source_, &DataSource::datasetChanged, this, [this] { attach(); });
    attach();
}

bool FieldLink::active() const
{
    MemTable* t = table();
    return t && t->isOpen() && t->fieldIndex(field_) >= 0;
}

void FieldLink::attach()
{
    // Connections to the former table go first; otherwise a table that is no longer shown would
    // still refresh the control.
    for (const auto& c : connections_) disconnect(c);
    connections_.clear();
    if (MemTable* t = table()) {
        connections_ << connect(t, &MemTable::currentChanged, this, &FieldLink::changed);
        connections_ << connect(t, &MemTable::rowsChanged, this, &FieldLink::changed);
        connections_ << connect(t, &MemTable::dataChanged, this, &FieldLink::changed);
    }
    emit changed();
}

// --- DBEdit ----------------------------------------------------------------------------------------

DBEdit::DBEdit(QWidget* parent) : QLineEdit(parent), link_(new FieldLink(this))
{
    connect(link_, &FieldLink::changed, this, [this] { refresh(); });
}

void DBEdit::bind(DataSource* source, const std::string& field)
{
    link_->bind(source, field);
}

bool DBEdit::isNumberField() const
{
    // Without an active link the field counts as no number, so acceptsChar lets every character
    // through. An active link also guarantees that the index below is not negative.
    if (!link_->active()) return false;
    const MemTable* t = link_->table();
    return t->fieldDefs()[static_cast<size_t>(t->fieldIndex(link_->field()))].type == FieldType::Double;
}

bool DBEdit::acceptsChar(QChar c) const
{
    const char16_t u = c.unicode();
    if (u < 32 || u == 127) return true;  // editing and control keys
    if (!isNumberField()) return true;
    if (u > 255) return false;
    return (u >= '0' && u <= '9') || u == '+' || u == '-' || u == 'E' || u == 'e'
        || u == static_cast<unsigned char>(regional::symbols().decimal);
}

void DBEdit::refresh()
{
    // While commit is writing, the table's signals end here; commit calls refresh itself once the
    // flag is down.
    if (loading_) return;
    refused_ = false;
    QString shown;
    if (link_->active() && link_->table()->currentRow() >= 0)
        shown = QString::fromStdString(link_->table()->asString(link_->field()));
    shown_ = shown;
    // setText also clears the modified flag, so a commit right after a refresh does nothing.
    setText(shown);
}

void DBEdit::reset()
{
    refresh();
}

void DBEdit::commitForAction()
{
    // The text was already refused when the focus left and has not changed since, so the action is
    // stopped without trying it again. Once the text differs, commit judges it afresh.
    if (refused_ && text() == refusedText_) throw Abort();
    commit();
}

void DBEdit::commit()
{
    refused_ = false;
    if (!isModified() || !link_->active()) return;
    MemTable* t = link_->table();
    const QString typed = text();
    const std::string s = typed.toStdString();
    // Stays default-constructed when the text is empty, so clearing a number field does not store
    // 0.
    FieldValue value;
    if (isNumberField()) {
        double d = 0;
        if (!s.empty()) {
            // Pasted text does not go through acceptsChar, so the whole text is checked here. The
            // throw comes before the table is touched, and the typed text stays in the control.
            if (!regional::parseFloat(s, d))
                throw Error("\"" + s + "\" is not a valid float");
            value = d;
        }
    } else if (!s.empty()) {
        value = s;
    }
    loading_ = true;  // the table's signals must not put back the old text half-way
    try {
        if (t->state() == MemTable::State::Browse) t->edit();
        t->setValue(link_->field(), value);
    } catch (...) {
        // Left set, this flag would make every later refresh return at once.
        loading_ = false;
        throw;
    }
    loading_ = false;
    // Shows the value as the table gives it back, which may be written differently from what was
    // typed.
    refresh();
}

void DBEdit::focusInEvent(QFocusEvent* e)
{
    // When the window becomes active again after the focus was lost only to a window change or
    // popup, the user never left the field, so onEnter is not run a second time.
    const bool returning = e->reason() == Qt::ActiveWindowFocusReason && keptFocusOnDeactivation_;
    keptFocusOnDeactivation_ = false;
    QLineEdit::focusInEvent(e);
    if (e->reason() == Qt::MouseFocusReason) {
        // The tap that gave the focus would put the cursor where it landed, undoing what the
        // handler below selects.
        swallowMouse_ = true;
        // Runs once the pending events are handled. If the button is still down, the flag stays
        // set until mouseReleaseEvent clears it; if it is up, no release may be coming, and the
        // next click must work normally.
        QTimer::singleShot(0, this, [this] {
            if (!(QGuiApplication::mouseButtons() & Qt::LeftButton)) swallowMouse_ = false;
        });
    }
    if (!returning && onEnter) runGuarded([this] { onEnter(this); });
}

void DBEdit::focusOutEvent(QFocusEvent* e)
{
    const bool windowOnly = e->reason() == Qt::ActiveWindowFocusReason || e->reason() == Qt::PopupFocusReason;
    keptFocusOnDeactivation_ = windowOnly;
    swallowMouse_ = false;
    QLineEdit::focusOutEvent(e);
    // The text stays uncommitted and modified, since the focus is expected back.
    if (windowOnly) return;
    // Stored now, so that a handler of the control being tapped reads the new value. A refusal
    // is reported once this focus change and the tap are over: a modal box in the middle of a
    // focus change would leave the focus half moved.
    try {
        commit();
    } catch (...) {
        // Set after commit, which clears it on entry. The text is kept beside it so that
        // commitForAction can tell an unchanged refusal from a corrected entry.
        refused_ = true;
        refusedText_ = text();
        std::exception_ptr error = std::current_exception();
        // The exception_ptr keeps the exception alive until the timer fires, and this as the
        // context drops the call if the control is destroyed first.
        QTimer::singleShot(0, this, [this, error] {
            reportException(error);
            setFocus(Qt::OtherFocusReason);
            selectAll();
        });
    }
}

void DBEdit::keyPressEvent(QKeyEvent* e)
{
    if (e->key() == Qt::Key_Escape) {
        reset();
        selectAll();
        e->accept();
        return;
    }
    const QString typed = e->text();
    // Keys that produce no text, such as the arrows, skip the handler and the filter.
    if (typed.isEmpty()) {
        QLineEdit::keyPressEvent(e);
        return;
    }
    QString out;
    for (QChar c : typed) {
        QChar key = c;
        if (onKeyPress) {
            bool failed = true;
            runGuarded([&] {
                onKeyPress(this, key);
                failed = false;
            });
            // failed is still true only if the handler did not run to its end; the character is
            // then dropped.
            if (failed) key = QChar();
        }
        if (key.isNull() || !acceptsChar(key)) continue;
        out += key;
    }
    // Unchanged input takes the normal path, so Backspace and shortcuts keep working. Otherwise
    // only the result is inserted: if the handler turns "." into ",", out differs from typed and
    // "," goes in.
    if (out == typed) {
        QLineEdit::keyPressEvent(e);
    } else {
        e->accept();
        if (!out.isEmpty()) insert(out);
    }
}

void DBEdit::mousePressEvent(QMouseEvent* e)
{
    if (swallowMouse_) {
        e->accept();
        return;
    }
    QLineEdit::mousePressEvent(e);
}

void DBEdit::mouseMoveEvent(QMouseEvent* e)
{
    if (swallowMouse_) {
        e->accept();
        return;
    }
    QLineEdit::mouseMoveEvent(e);
}

void DBEdit::mouseReleaseEvent(QMouseEvent* e)
{
    if (swallowMouse_) {
        swallowMouse_ = false;
        e->accept();
        return;
    }
    QLineEdit::mouseReleaseEvent(e);
}

// --- DBText ----------------------------------------------------------------------------------------

DBText::DBText(QWidget* parent) : QLabel(parent), link_(new FieldLink(this))
{
    connect(link_, &FieldLink::changed, this, [this] { refresh(); });
}

void DBText::bind(DataSource* source, const std::string& field)
{
    link_->bind(source, field);
}

void DBText::refresh()
{
    QString shown;
    if (link_->active() && link_->table()->currentRow() >= 0)
        shown = QString::fromStdString(link_->table()->asString(link_->field()));
    setText(shown);
    adjustSize();
}

// --- DBLookupListBox -------------------------------------------------------------------------------

DBLookupListBox::DBLookupListBox(QWidget* parent)
    : QListWidget(parent), list_(new FieldLink(this)), bound_(new FieldLink(this))
{
    setSelectionMode(QAbstractItemView::SingleSelection);
    connect(list_, &FieldLink::changed, this, [this] { rebuild(); });
    connect(bound_, &FieldLink::changed, this, [this] { highlightBoundKey(); });
    // This signal also fires when code changes the row; quiet_ lets only the other changes count
    // as picks.
    connect(this, &QListWidget::currentRowChanged, this, [this](int row) {
        if (!quiet_) runGuarded([this, row] { picked(row); });
    });
}

void DBLookupListBox::setList(DataSource* listSource, const std::string& keyField, const std::string& listField)
{
    // Set before bind, which emits changed at once and so runs rebuild with this key field.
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
    // keys_ runs parallel to the entries, so both keys and texts must match for the list to be
    // left alone.
    bool same = keys == keys_ && count() == lines.size();
    for (int i = 0; same && i < lines.size(); ++i) same = item(i)->text() == lines[i];
    if (!same) {
        // Clearing and filling move the current row while keys_ still holds the old keys; a pick
        // taken now would store a wrong one.
        quiet_ = true;
        clear();
        addItems(lines);
        keys_ = std::move(keys);
        quiet_ = false;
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
            // The first match wins. With keys 10, 20, 20 and bound key 20, a current row 2 stays,
            // while a current row 0 moves to row 1. An empty key matches nothing and clears the
            // highlight.
            for (size_t i = 0; i < keys_.size(); ++i)
                if (keys_[i] == key) {
                    row = static_cast<int>(i);
                    break;
                }
        }
    }
    setRowQuietly(row);
}

// Leaves quiet_ false whatever it was before, so call it only after another quiet stretch has
// ended.
void DBLookupListBox::setRowQuietly(int row)
{
    quiet_ = true;
    if (row < 0) {
        setCurrentIndex(QModelIndex());  // also keeps the view from making the first entry current
        clearSelection();
    } else {
        setCurrentRow(row);
    }
    quiet_ = false;
}

void DBLookupListBox::picked(int row)
{
    // Row -1 means that no entry is current, which must not overwrite the bound field.
    if (row < 0 || row >= static_cast<int>(keys_.size()) || !bound_->active()) return;
    MemTable* t = bound_->table();
    if (t->state() == MemTable::State::Browse) t->edit();
    t->setValue(bound_->field(), keys_[row]);
}

void DBLookupListBox::focusInEvent(QFocusEvent* e)
{
    // The view makes its first entry current when it gets the focus with none; that is no pick.
    const int before = currentRow();
    quiet_ = true;
    QListWidget::focusInEvent(e);
    quiet_ = false;
    if (currentRow() != before) setRowQuietly(before);
}

} // namespace plat
