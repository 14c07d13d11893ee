// The desktop program's message boxes: each request becomes a modal QMessageBox with the icon of
// its kind (none for Plain, a question mark for confirmations) and the standard buttons asked
// for. The caption defaults to the one set with setDefaultCaption, else the application's
// display name. A box closed without a button answers like an unanswered one: Ok, No (Yes/No)
// or Cancel (Yes/No/Cancel).
//
// Thread-safety: main (GUI) thread only, like every widget.
#pragma once

#include "platform/ui/message_box.h"

#include <QPointer>
#include <QWidget>

namespace zeltor::ui {

class QtMessageBoxes final : public MessageBoxes
{
public:
    // parent: the window the boxes are modal to (none: application-modal boxes).
    explicit QtMessageBoxes(QWidget* parent = nullptr) : parent_(parent) {}
    void setParentWindow(QWidget* parent) { parent_ = parent; }
    // The caption of boxes that name none (empty: the application's display name).
    void setDefaultCaption(const QString& caption) { defaultCaption_ = caption; }

    Answer show(const BoxRequest& request) override;

private:
    QPointer<QWidget> parent_;
    QString defaultCaption_;
};

} // namespace zeltor::ui
