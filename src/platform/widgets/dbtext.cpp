/*
 * Keeps a label showing one field of the current row: the link's changed signal runs refresh,
 * which empties the label when the link is inactive or no row is current.
 */
#include "platform/widgets/dbtext.h"

namespace plat {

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

} // namespace plat
