#pragma once
// A list of the rows of one data source that writes the picked row's key into a field of another.

#include <QAbstractListModel>
#include <QAbstractItemView>

#include <string>
#include <vector>

#include "platform/widgets/datasource.h"

namespace plat {

// The rows of a table as a list of one text field, read from the table as they are shown: no row
// is copied. A filter keeps the rows whose key field or any word of whose list field begins with
// a text (case and accents aside); it holds the numbers of the rows it keeps, nothing else.
class MemTableListModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit MemTableListModel(QObject* parent = nullptr);

    // The table and its fields; a null table, or a missing field, gives an empty list.
    void setTable(MemTable* table, const std::string& keyField, const std::string& listField);
    // Read the table again (rows added, removed or changed).
    void reload();
    // Keeps the rows the text finds; an empty text (or one of blanks) keeps every row.
    void setFilter(const QString& text);
    const QString& filter() const { return filter_; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // The table's row shown at a row of the list; -1 out of range.
    int tableRow(int row) const;
    // The list's row that shows a table row; -1 when the filter hides it.
    int rowOf(int tableRow) const;
    FieldValue keyAt(int row) const;

private:
    void applyFilter();

    MemTable* table_ = nullptr;
    std::string keyName_;
    int key_ = -1;
    int list_ = -1;
    QString filter_;
    std::string folded_;     // the filter as the search compares it
    bool filtered_ = false;  // only the rows marked in kept_ show; otherwise every row shows
    // The rows kept, one bit each, and how many are kept before each block of kBlock rows: a
    // hundred thousand rows take 13 KB.
    static constexpr int kBlock = 512;
    std::vector<uint64_t> kept_;
    std::vector<int> before_;
    int count_ = 0;
    void countKept();
};

// A list of one field of every row of a list source, in table order, each entry keyed by a key
// field. It is bound to a field of a second data source's current row: the entry whose key
// equals that field is highlighted (the first such entry; none when none matches), and picking an
// entry (tap or arrow keys) writes its key into that field at once. The table's current row is
// never moved, and changes to either table show at once (no cache). Every row has the height of
// the first, so the view keeps nothing per row: a list of many thousands costs no more than a
// short one. Accessibility tools see it as a list with one item per entry shown, named by its
// text, the highlighted one selected and focused.
class DBLookupListBox : public QAbstractItemView {
    Q_OBJECT
public:
    explicit DBLookupListBox(QWidget* parent = nullptr);

    void setList(DataSource* listSource, const std::string& keyField, const std::string& listField);
    void bind(DataSource* source, const std::string& field);

    // Narrows the list to the entries the text finds (see MemTableListModel::setFilter).
    void setFilter(const QString& text);
    // The entries shown, the highlighted one (-1 for none), and whether an entry is selected.
    int count() const;
    int currentRow() const;
    bool isRowSelected(int row) const;
    bool hasSelection() const;
    // Picks an entry as a tap does (its key written into the bound field); false when out of range.
    bool pick(int row);

signals:
    // An entry was tapped twice in a row.
    void entryDoubleTapped(int row);

public:
    QRect visualRect(const QModelIndex& index) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    QModelIndex indexAt(const QPoint& point) const override;
    void reset() override;

protected:
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;
    void focusInEvent(QFocusEvent* e) override;
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
    int horizontalOffset() const override;
    int verticalOffset() const override;
    bool isIndexHidden(const QModelIndex& index) const override;
    void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) override;
    QRegion visualRegionForSelection(const QItemSelection& selection) const override;
    void updateGeometries() override;
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    void rebuild();
    void highlightBoundKey();
    void setRowQuietly(int row);
    void picked(int row);
    int rowHeight() const;

    MemTableListModel* model_;
    mutable int rowHeight_ = 0;
    FieldLink* list_;
    FieldLink* bound_;
    std::string keyField_;
    bool quiet_ = false;
};

} // namespace plat
