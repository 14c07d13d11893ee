// The program's font: the one font its main window and splash show their texts in. Arial 8 pt
// where it is installed, else its metric twin Liberation Sans 8 pt (so the grid's column widths
// still fit their texts), else the desktop's sans serif at 8 pt.
//
// Main thread only (it asks the application's font database).
#pragma once

#include <QFont>

namespace zeltor {

QFont programFont();

} // namespace zeltor
