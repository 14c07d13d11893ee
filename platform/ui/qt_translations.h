// Qt's own texts in the program's language: the standard buttons of message boxes ("Ano", "Ne",
// "Zrušit"), the file and folder dialogs and the context menus of edit fields. The program's
// own texts are Czech already; without these catalogues Qt's would read in English.
//
// Call on the main thread after the application object exists and before the first window.
#pragma once

#include <QLocale>

class QTranslator;

namespace zeltor::ui {

// Loads Qt's catalogue for the locale from Qt's translations folder and installs it in the
// application, which owns it. Returns the translator, or nullptr when no catalogue for the
// locale is installed (Qt's texts then stay in English; the program works as before).
QTranslator* installQtTranslations(const QLocale& locale = QLocale(QLocale::Czech,
                                                                   QLocale::CzechRepublic));

} // namespace zeltor::ui
