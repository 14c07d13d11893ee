// The parts both run windows show a run with: the progress group (status line lblStatus, bar
// barProgress and the summary line lblSummary with overall percent, rate and time left), the
// detail group (the detail lines mmoDetail, read-only, wrapped at the window's edge, in a
// fixed-pitch font) and the button btnAbort ("Přerušit", shown only while a run can be
// cancelled; its click calls onAbort), built with their object names, and the run-view calls
// that fill them. Once a run has ended, the status line shows its verdict. A run
// window derives from it (so the parts exist before the run it owns) and places the groups (by
// geometry or in layouts), owning them from then on; it overrides the rest of TRunView.
//
// Main (GUI) thread only.
#pragma once

#include "src/run/run_view.h"

#include <QString>
#include <functional>

class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace zeltor {

class TRunWindowParts : public TRunView
{
public:
    // The two groups with their titles; the groups have no parent yet.
    TRunWindowParts(const QString& progressTitle, const QString& detailTitle);

    QGroupBox* grpProgress;
    QLabel* lblStatus;
    QProgressBar* barProgress;
    QLabel* lblSummary;
    QGroupBox* grpDetail;
    QPlainTextEdit* mmoDetail;
    QPushButton* btnAbort; // no parent yet: the window places it
    // What a click on btnAbort does (the window asks its run to stop).
    std::function<void()> onAbort;

    // TRunView. A maximum below 1 shows an empty bar (0 would turn it into a busy indicator
    // that never stops).
    void StatusChanged(const QString& text) override;
    void ProgressChanged(int position, int maximum) override;
    void DetailCleared() override;
    void DetailAdded(const QString& line) override;
    void SummaryChanged(const QString& text) override;
    void VerdictChanged(const QString& text, bool succeeded) override;
    void CancelAvailable(bool available) override;
};

} // namespace zeltor
