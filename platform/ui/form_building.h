// Small helpers for building forms in code: a widget with the name the program gives it (tests
// and the form's own code find controls by these names), and a label bound to its control.
#pragma once

#include <QLabel>
#include <QLatin1String>

namespace zeltor::ui {

template <typename W>
W* named(W* widget, const char* name)
{
    widget->setObjectName(QLatin1String(name));
    return widget;
}

// A label whose shortcut focuses buddy; wrapped labels break their text over lines.
inline QLabel* labelFor(const QString& text, QWidget* buddy, bool wrapped = false)
{
    auto* label = new QLabel(text);
    label->setWordWrap(wrapped);
    label->setBuddy(buddy);
    return label;
}

} // namespace zeltor::ui
