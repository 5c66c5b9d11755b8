#pragma once
// A data source names a table for the data-aware controls; a field link connects a control to a
// field of the source's current row and follows the table's signals.

#include <QList>
#include <QObject>
#include <QPointer>

#include <string>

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

} // namespace plat
