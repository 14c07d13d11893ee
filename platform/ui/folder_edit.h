// A folder edit: a text field holding a folder path, with a browse button beside it that opens
// the system's folder picker at the folder typed (when it exists). A picked folder replaces the
// text; cancelling the picker leaves it as it was. The text is never checked: any text, empty
// included, is a valid value.
//
// Main (GUI) thread only, like every widget.
#pragma once

#include <QWidget>

class QLineEdit;
class QToolButton;

namespace zeltor::ui {

class TFolderEdit : public QWidget
{
    Q_OBJECT

public:
    explicit TFolderEdit(QWidget* parent = nullptr);

    QString text() const;
    void setText(const QString& text);

    QLineEdit* lineEdit() const { return edit_; }
    QToolButton* browseButton() const { return browse_; }

private:
    void browse();

    QLineEdit* edit_;
    QToolButton* browse_;
};

} // namespace zeltor::ui
