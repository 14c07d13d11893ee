// The frame of a fixed-size dialog: a title and a close button, no minimise or maximise button
// (a desktop would otherwise offer them on a dialog that cannot change its size).
#pragma once

class QDialog;

namespace zeltor::ui {

void useFixedDialogFrame(QDialog* dialog);

} // namespace zeltor::ui
