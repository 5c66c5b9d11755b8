#pragma once
// A list of the rows of one data source that writes the picked row's key into a field of another.

#include <QListWidget>

#include <string>
#include <vector>

#include "platform/widgets/datasource.h"

namespace plat {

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
