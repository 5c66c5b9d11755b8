/*
 * Keeps a line edit and one field of the current row in step, in both directions. A change
 * signalled by the link runs refresh(), which shows the field and remembers that text in shown_;
 * the edit counts as modified while its text differs from it. Losing the focus to another control
 * runs commit(), which converts the text, writes it and refreshes again. If that fails, refused_
 * and refusedText_ carry the failure over to commitForAction().
 */
#include "platform/widgets/dbedit.h"

#include <QFocusEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>

#include "base/error.h"
#include "platform/regional.h"
#include "platform/scoped.h"
#include "platform/widgets/guard.h"

namespace plat {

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
    if (!link_->active()) return false;
    const MemTable* t = link_->table();
    return t->fieldDefs()[static_cast<size_t>(t->fieldIndex(link_->field()))].type == FieldType::Double;
}

bool DBEdit::acceptsChar(QChar c) const
{
    const char16_t u = c.unicode();
    if (u < 32 || u == 127) return true;  // editing and control keys
    if (!isNumberField()) return true;
    // Past this line u fits in a byte, and the cast below keeps a decimal symbol above 127 from
    // turning negative.
    if (u > 255) return false;
    return (u >= '0' && u <= '9') || u == '+' || u == '-' || u == 'E' || u == 'e'
        || u == static_cast<unsigned char>(regional::symbols().decimal);
}

void DBEdit::refresh()
{
    if (loading_) return;
    refused_ = false;
    QString shown;
    if (link_->active() && link_->table()->currentRow() >= 0)
        shown = QString::fromStdString(link_->table()->asString(link_->field()));
    shown_ = shown;
    setText(shown);
}

void DBEdit::reset()
{
    refresh();
}

void DBEdit::commitForAction()
{
    // The text is compared as well as the flag: once something else is typed, the refusal no
    // longer applies and the new text is tried.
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
    FieldValue value;
    // Empty text leaves value as constructed, so clearing a number field does not store 0.
    if (isNumberField()) {
        double d = 0;
        if (!s.empty()) {
            if (!regional::parseFloat(s, d))
                throw Error("\"" + s + "\" is not a valid float");
            value = d;
        }
    } else if (!s.empty()) {
        value = s;
    }
    {
        const ScopedFlag loading(loading_);  // the table's signals must not put back the old text half-way
        if (t->state() == MemTable::State::Browse) t->edit();
        t->setValue(link_->field(), value);
    }
    // The flag has to be down again by now, or refresh() would return at once and shown_ would
    // keep the old text.
    refresh();
}

void DBEdit::focusInEvent(QFocusEvent* e)
{
    const bool returning = e->reason() == Qt::ActiveWindowFocusReason && keptFocusOnDeactivation_;
    keptFocusOnDeactivation_ = false;
    QLineEdit::focusInEvent(e);
    if (e->reason() == Qt::MouseFocusReason) {
        // The tap that gave the focus would put the cursor where it landed, undoing what the
        // handler below selects.
        swallowMouse_ = true;
        // This runs after the press has been delivered. With the button still down the flag waits
        // for the release; otherwise it is dropped here.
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
    if (windowOnly) return;
    // Stored as the focus leaves, so that a handler of the control being tapped reads the new
    // value. A refusal is reported once this focus change and the tap are over: a modal box in
    // the middle of a focus change would leave the focus half moved.
    try {
        commit();
    } catch (...) {
        // commit() clears refused_ as it starts, so the refusal is recorded only after it has
        // thrown.
        refused_ = true;
        refusedText_ = text();
        std::exception_ptr error = std::current_exception();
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
    if (typed.isEmpty()) {
        QLineEdit::keyPressEvent(e);
        return;
    }
    QString out;
    for (QChar c : typed) {
        QChar key = c;
        if (onKeyPress) {
            // Starts as true, so a handler that throws leaves it set and the key is dropped.
            bool failed = true;
            runGuarded([&] {
                onKeyPress(this, key);
                failed = false;
            });
            if (failed) key = QChar();
        }
        if (key.isNull() || !acceptsChar(key)) continue;
        out += key;
    }
    // An unaltered key goes on as the original event, which keeps Backspace working. In a text
    // field whose handler turns "." into ",", out differs from typed and the comma is inserted
    // instead.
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

} // namespace plat
