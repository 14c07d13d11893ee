/*
 * Joins a line edit and a picker button into one widget whose value is the line edit's text; no
 * second copy of the path is kept.
 */
#include "platform/ui/folder_edit.h"

#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QToolButton>

namespace zeltor::ui {

TFolderEdit::TFolderEdit(QWidget* parent)
    : QWidget(parent), edit_(new QLineEdit(this)), browse_(new QToolButton(this))
{
    browse_->setText(QStringLiteral("…"));
    browse_->setFocusPolicy(Qt::NoFocus); // the keyboard stops at the text; the button is a helper
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(edit_, 1);
    layout->addWidget(browse_);
    // Focus given to the whole widget, for example by a label's shortcut, lands in the text.
    setFocusProxy(edit_);
    connect(browse_, &QToolButton::clicked, this, &TFolderEdit::browse);
}

QString TFolderEdit::text() const
{
    return edit_->text();
}

void TFolderEdit::setText(const QString& text)
{
    edit_->setText(text);
}

void TFolderEdit::browse()
{
    const QString typed = edit_->text();
    // QDir reads an empty path as the current folder, which exists, hence the separate test for
    // empty text.
    const QString start = !typed.isEmpty() && QDir(typed).exists() ? typed : QString();
    const QString picked = QFileDialog::getExistingDirectory(this, QString(), start);
    if (!picked.isEmpty())
        edit_->setText(QDir::toNativeSeparators(picked));
}

} // namespace zeltor::ui
