// The desktop program's message boxes: each request becomes a modal QMessageBox with the icon of
// its kind (none for Plain, a question mark for confirmations) and the standard buttons asked
// for. The caption defaults to the application's display name. A box closed without a button
// answers like an unanswered one: Ok, No (Yes/No) or Cancel (Yes/No/Cancel).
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

    Answer show(const BoxRequest& request) override;

private:
    QPointer<QWidget> parent_;
};

} // namespace zeltor::ui
