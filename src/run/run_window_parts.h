// The parts both run windows show a run with: the progress group (status line lblStatus and bar
// barProgress) and the detail group (the detail lines mmoDetail, read-only, unwrapped, in a
// fixed-pitch font), built with their object names, and the run-view calls that fill them. A run
// window derives from it (so the parts exist before the run it owns) and places the groups (by
// geometry or in layouts), owning them from then on; it overrides the rest of TRunView.
//
// Main (GUI) thread only.
#pragma once

#include "src/run/run_view.h"

#include <QString>

class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;

namespace zeltor {

class TRunWindowParts : public TRunView
{
public:
    // The two groups with their titles; the groups have no parent yet.
    TRunWindowParts(const QString& progressTitle, const QString& detailTitle);

    QGroupBox* grpProgress;
    QLabel* lblStatus;
    QProgressBar* barProgress;
    QGroupBox* grpDetail;
    QPlainTextEdit* mmoDetail;

    // TRunView. A maximum below 1 shows an empty bar (0 would turn it into a busy indicator
    // that never stops).
    void StatusChanged(const QString& text) override;
    void ProgressChanged(int position, int maximum) override;
    void DetailCleared() override;
    void DetailAdded(const QString& line) override;
};

} // namespace zeltor
