#pragma once
// An edit bound to a field of a data source's current row.

#include <QLineEdit>

#include <functional>
#include <string>

#include "platform/widgets/datasource.h"

namespace plat {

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

} // namespace plat
