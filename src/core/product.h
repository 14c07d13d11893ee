// The product's title as the program shows it: the caption of its message boxes, the tray icon's
// hint and the about box's title line.
#pragma once

#include <QString>

namespace zeltor {

inline const QString kProductTitle = QStringLiteral("Zeltor – zálohování databáze");

} // namespace zeltor
