// The nested wait cursor of long operations on the main thread: a guard that shows the wait
// cursor while it lives. Guards nest (the application keeps a stack of override cursors), so
// every start is matched by exactly one end, also when an exception leaves the scope. Without a
// QGuiApplication (console tools, tests on QCoreApplication) the guard does nothing.
//
// Thread-safety: main (GUI) thread only.
#pragma once

namespace zeltor::ui {

class WaitCursor
{
public:
    WaitCursor();
    ~WaitCursor();
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;

private:
    bool shown_ = false;
};

} // namespace zeltor::ui
