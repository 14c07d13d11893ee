// The splash window TfrmSplash, shown in application mode while the main window is created: a
// borderless 154 × 157 window centred on the screen with the program's emblem and "Startuji ..."
// in red, in the program's font (program_font.h).
#pragma once

#include <QWidget>

namespace zeltor {

class TfrmSplash : public QWidget
{
    Q_OBJECT
public:
    explicit TfrmSplash(QWidget* parent = nullptr);
    // Shows the window and paints it at once (the event loop does not run yet).
    void showNow();
};

} // namespace zeltor
