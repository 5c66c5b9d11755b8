#pragma once
// Data-aware controls: a data source names a table; an edit, a text label and a lookup list show
// and edit fields of its current row by field name, and follow the table's signals.

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>

#include <functional>
#include <string>
#include <vector>

#include "platform/memtable.h"

namespace plat {

class DataSource : public QObject {
    Q_OBJECT
public:
    explicit DataSource(QObject* parent = nullptr);
    DataSource(const QString& objectName, MemTable* dataset, QObject* parent);

    MemTable* dataset() const { return dataset_; }
    void setDataset(MemTable* dataset);

signals:
    // Another table was set (or the table went away).
    void datasetChanged();

private:
    QPointer<MemTable> dataset_;
};

// Connects a control to a field of a data source's current row and tells it when to refresh.
class FieldLink : public QObject {
    Q_OBJECT
public:
    explicit FieldLink(QObject* parent);

    void bind(DataSource* source, std::string field);
    DataSource* source() const { return source_; }
    MemTable* table() const { return source_ ? source_->dataset() : nullptr; }
    const std::string& field() const { return field_; }
    // True when there is a table with the field.
    bool active() const;

signals:
    // The current row, the state or the bound field's value may have changed.
    void changed();

private:
    void attach();

    QPointer<DataSource> source_;
    std::string field_;
    QList<QMetaObject::Connection> connections_;
};

// An edit bound to a field. For a number field it shows the value in the general format with
// the regional decimal symbol, lets through only the characters of a number, and stores its text
// when the focus leaves it. Escape puts back the stored value.
class DBEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit DBEdit(QWidget* parent = nullptr);

    void bind(DataSource* source, const std::string& field);
    DataSource* dataSource() const { return link_->source(); }
    const std::string& dataField() const { return link_->field(); }

    // Runs each time the edit receives the focus from another control (tab, tap, a handler),
    // not when its window is merely activated again.
    std::function<void(QObject* sender)> onEnter;
    // Sees each typed character first and may replace it; a null character drops it.
    std::function<void(QObject* sender, QChar& key)> onKeyPress;

    // Stores the text into the field when it differs from what the field shows. Throws
    // plat::Error "\"<text>\" is not a valid float" for a number that does not convert; the
    // field keeps its value.
    void commit();
    // The same, for a handler about to read the field: when the focus change that came with the
    // tap has just refused this very text (its error is on its way), ends the handler silently
    // instead of reporting it twice.
    void commitForAction();
    // Shows the stored value again, dropping changes not stored.
    void reset();
    bool isModified() const { return text() != shown_; }

protected:
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    bool isNumberField() const;
    bool acceptsChar(QChar c) const;
    void refresh();

    FieldLink* link_;
    QString shown_;  // the field's value as last shown
    bool loading_ = false;
    bool keptFocusOnDeactivation_ = false;
    bool swallowMouse_ = false;
    bool refused_ = false;  // the last focus change refused the text now shown
    QString refusedText_;
};

// A label showing a text field of the current row; it sizes itself to the text.
class DBText : public QLabel {
    Q_OBJECT
public:
    explicit DBText(QWidget* parent = nullptr);
    void bind(DataSource* source, const std::string& field);

private:
    void refresh();
    FieldLink* link_;
};

// A list of one field of every row of a list source, in table order, each entry keyed by a key
// field. It is bound to a field of a second data source's current row: the entry whose key
// equals that field is highlighted (the first such entry; none when none matches), and picking an
// entry (tap or arrow keys) writes its key into that field at once. The table's current row is
// never moved, and changes to either table show at once (no cache).
class DBLookupListBox : public QListWidget {
    Q_OBJECT
public:
    explicit DBLookupListBox(QWidget* parent = nullptr);

    void setList(DataSource* listSource, const std::string& keyField, const std::string& listField);
    void bind(DataSource* source, const std::string& field);

protected:
    void focusInEvent(QFocusEvent* e) override;

private:
    void rebuild();
    void highlightBoundKey();
    void setRowQuietly(int row);
    void picked(int row);

    FieldLink* list_;
    FieldLink* bound_;
    std::string keyField_;
    std::vector<FieldValue> keys_;
    bool quiet_ = false;
};

} // namespace plat
