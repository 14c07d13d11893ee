// The system's formats for dates, times and numbers, as the program writes them into its files
// and detail lines: short date, "long time" (hours, minutes, seconds, no time zone) and the
// decimal separator, taken from QLocale::system(). Tests pin a locale with ScopedLocale.
//
// Also the serial date-time of the job file: days since 30 December 1899 as a double, the
// fraction being the time of day (local time, no time zone).
//
// Thread-safety: the formatting functions may be called from any thread; ScopedLocale must be
// used only while no other thread formats.
#pragma once

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QTime>
#include <optional>

namespace zeltor::os {

QLocale systemLocale();

QChar decimalSeparator();
QChar timeSeparator();

// "long time": e.g. "22:30:00" or "8:05:00" under Czech; hours without a leading zero exactly
// when the locale's format has none.
QString formatLongTime(const QTime& time);
// The locale's short date format, e.g. "06.10.2015" or "6. 10. 2015".
QString formatShortDate(const QDate& date);
// Short date, a space, long time.
QString formatDateTime(const QDateTime& dateTime);

// Reads a time of day written under any locale: the 24-hour form (hours 0-23, then minutes and
// optional seconds, 0-59 each, separated by the locale's time separator or ":", as "H:mm:ss"
// and "HH:mm:ss"), the 12-hour form with "AM"/"PM" after it (any case, hours 1-12, "12:00:00
// AM" is midnight), and the system locale's own long and short time forms. Surrounding blanks
// are ignored. Nothing for anything else.
std::optional<QTime> parseTimeOfDay(const QString& text);

// A double in the "general" number form: at most 15 significant digits, no trailing zeros,
// no thousands separators, the system decimal separator (e.g. "42283,9375" under Czech, "0"
// for zero). Exponent form only where a plain one would need more than 15 digits of magnitude.
QString formatGeneralFloat(double value);
// Reads a decimal number written with the system decimal separator (no thousands separators,
// optional sign and exponent). Nothing when the text is not a number.
std::optional<double> parseFloat(const QString& text);

// Days since 1899-12-30 00:00 (local time) <-> date-time. 0 is the "never" value.
double toSerialDateTime(const QDateTime& dateTime);
QDateTime fromSerialDateTime(double serial);

// Replaces the locale for the lifetime of the object (QLocale::setDefault and the formats
// above), restoring the previous one afterwards.
class ScopedLocale
{
public:
    explicit ScopedLocale(const QLocale& locale);
    ~ScopedLocale();
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;

private:
    QLocale previous_;
};

} // namespace zeltor::os
