#pragma once
// The data-aware controls: a data source names a table; an edit, a text label and a lookup list
// show and edit fields of its current row by field name, and follow the table's signals.

#include "platform/widgets/datasource.h"
#include "platform/widgets/dbedit.h"
#include "platform/widgets/dblookuplistbox.h"
#include "platform/widgets/dbtext.h"
