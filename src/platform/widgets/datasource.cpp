/*
 * Passes a table's changes on to controls through two stages. A DataSource holds the table and
 * signals when it is replaced or destroyed; a FieldLink reacts by reconnecting to the new table's
 * signals and merges them into one changed signal. Both keep QPointers, so a deleted table or
 * source reads as null.
 */
#include "platform/widgets/datasource.h"

namespace plat {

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
    if (dataset_) connect(dataset_, &QObject::destroyed, this, &DataSource::datasetChanged);
    emit datasetChanged();
}

FieldLink::FieldLink(QObject* parent) : QObject(parent) {}

void FieldLink::bind(DataSource* source, std::string field)
{
    if (source_) disconnect(source_, nullptr, this, nullptr);
    source_ = source;
    field_ = std::move(field);
    if (source_) connect(source_, &DataSource::datasetChanged, this, [this] { attach(); });
    // Run even for a null source, so changed is emitted and the control can show that nothing is
    // bound.
    attach();
}

bool FieldLink::active() const
{
    MemTable* t = table();
    return t && t->isOpen() && t->fieldIndex(field_) >= 0;
}

void FieldLink::attach()
{
    for (const auto& c : connections_) disconnect(c);
    connections_.clear();
    if (MemTable* t = table()) {
        connections_ << connect(t, &MemTable::currentChanged, this, &FieldLink::changed);
        connections_ << connect(t, &MemTable::rowsChanged, this, &FieldLink::changed);
        connections_ << connect(t, &MemTable::dataChanged, this, &FieldLink::changed);
    }
    emit changed();
}

} // namespace plat
