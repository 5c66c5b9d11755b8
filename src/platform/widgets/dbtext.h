#pragma once
// A label bound to a text field of a data source's current row.

#include <QLabel>

#include <string>

#include "platform/widgets/datasource.h"

namespace plat {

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

} // namespace plat
