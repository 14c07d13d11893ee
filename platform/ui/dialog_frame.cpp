/*
 * Replaces the dialog's window flags as a whole; Qt hides a visible widget then, so call before
 * showing.
 */
#include "platform/ui/dialog_frame.h"

#include <QDialog>

namespace zeltor::ui {

void useFixedDialogFrame(QDialog* dialog)
{
    dialog->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
}

} // namespace zeltor::ui
