// The log window: the run log (run_log.h) shown read-only inside the program, opened by the main
// window's "Log" → "Otevřít".
//
// Contract:
// - One window: ShowLogWindow makes it the first time and raises the open one after that; it is
//   deleted when closed (Escape closes it).
// - It shows the log's last kLogTailBytes (a longer log says so above the text), newest lines
//   at the bottom, scrolled there when it opens. It follows the log: the file and its folder
//   are watched, appended lines are added, and the view stays at the bottom only when the user
//   had it there. A missing log ("Log zatím neexistuje") or one that cannot be read is said
//   above the text; the text comes once the log can be read.
// - A search field finds text without regard to case: as it is typed the newest occurrence (the
//   last in the log), then with Enter or F3 the next one down and with Shift+F3 the previous one
//   up (the two buttons do the same), wrapping round at either end; the occurrences in view are
//   highlighted, the current one more strongly. Ctrl+F puts the focus into the field.
// - "Otevřít v externím prohlížeči" opens the log with ShowLog (its copy in the external viewer;
//   a viewer that fails is reported there, without blocking this window).
// Main (GUI) thread only.
#pragma once

#include "src/run/run_log.h"

#include <QWidget>

class QFileSystemWatcher;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace zeltor {

class TfrmLog : public QWidget
{
    Q_OBJECT

public:
    // Shows the log at `path` (LogFileName() in the program), reading at most `tailBytes` of it.
    explicit TfrmLog(const QString& path, QWidget* parent = nullptr,
                     qint64 tailBytes = kLogTailBytes);
    ~TfrmLog() override;

    // Reads what is new in the log now (the watcher calls it; tests may too).
    void Refresh();
    // Finds the search field's text after (or before) the current match; false when it is
    // nowhere in the text.
    bool FindNext();
    bool FindPrevious();

    // The window's parts, for tests.
    QPlainTextEdit* memLog = nullptr;
    QLabel* lblNote = nullptr;
    QLineEdit* edtSearch = nullptr;
    QPushButton* btnPrevious = nullptr;
    QPushButton* btnNext = nullptr;
    QLabel* lblFound = nullptr;
    QPushButton* btnExternal = nullptr;
    QPushButton* btnClose = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool find(bool backward);
    void highlight();
    void watch();
    void scrollToBottom();
    void setNote(const QString& text);

    TLogFollower follower_;
    QFileSystemWatcher* watcher_ = nullptr;
    QTimer* refreshTimer_ = nullptr;
    QString tailNote_;
    bool shownOnce_ = false;
};

// Opens the log window for LogFileName(), or raises the one that is open. `parent` (the main
// window) owns it.
TfrmLog* ShowLogWindow(QWidget* parent);

} // namespace zeltor
