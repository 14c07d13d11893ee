/*
 * Takes the first installed family of a short preference list, or else the application's current
 * font resized to 8 points.
 */
#include "src/app/program_font.h"

#include <QApplication>
#include <QFontDatabase>

namespace zeltor {

QFont programFont()
{
    for (const QString& family : {QStringLiteral("Arial"), QStringLiteral("Liberation Sans")})
        if (QFontDatabase::hasFamily(family))
            return QFont(family, 8);
    QFont font = QApplication::font();
    font.setPointSize(8);
    return font;
}

} // namespace zeltor
