#include "platform/os/locale_formats.h"

#include <QRegularExpression>
#include <charconv>
#include <cmath>
#include <mutex>
#include <vector>

namespace zeltor::os {

namespace {

// The locale pinned by ScopedLocale objects: the innermost one is in force. Each entry keeps
// what was pinned before it, so scopes can nest.
struct Override
{
    std::mutex mutex;
    std::optional<QLocale> current;
    std::vector<std::optional<QLocale>> saved;
};

Override& localeOverride()
{
    static Override o;
    return o;
}

// One piece of a Qt date/time format: a run of one pattern letter, a quoted literal, or a
// single other character.
struct FormatToken
{
    QString text;
    bool field = false;  // a run of pattern letters
    bool quoted = false; // a literal in single quotes (kept as written, quotes included)
};

std::vector<FormatToken> tokenize(const QString& format)
{
    std::vector<FormatToken> tokens;
    qsizetype i = 0;
    while (i < format.size()) {
        const QChar c = format.at(i);
        qsizetype j = i + 1;
        FormatToken token;
        if (c == QLatin1Char('\'')) {
            // Up to the closing quote; a doubled quote inside stands for one quote.
            while (j < format.size()) {
                if (format.at(j) == QLatin1Char('\'')) {
                    if (j + 1 < format.size() && format.at(j + 1) == QLatin1Char('\''))
                        j += 2;
                    else {
                        ++j;
                        break;
                    }
                } else {
                    ++j;
                }
            }
            token.quoted = true;
        } else if (c.isLetter()) {
            while (j < format.size() && format.at(j) == c)
                ++j;
            token.field = true;
        }
        token.text = format.mid(i, j - i);
        tokens.push_back(token);
        i = j;
    }
    return tokens;
}

bool isBlankToken(const FormatToken& t)
{
    return !t.field && !t.quoted && t.text.size() == 1 && t.text.at(0).isSpace();
}

// Joins tokens, dropping blanks at either end and blanks that follow another blank (left over
// where a dropped field stood between two blanks).
QString join(const std::vector<FormatToken>& tokens)
{
    QString out;
    bool lastWasBlank = true;
    for (const FormatToken& t : tokens) {
        const bool blank = isBlankToken(t);
        if (blank && lastWasBlank)
            continue;
        out += t.text;
        lastWasBlank = blank;
    }
    while (!out.isEmpty() && out.back().isSpace())
        out.chop(1);
    return out;
}

// A time format without its time-zone fields ("t", "tttt", ...).
QString withoutTimeZone(const QString& format)
{
    std::vector<FormatToken> tokens = tokenize(format);
    std::erase_if(tokens,
                  [](const FormatToken& t) { return t.field && t.text.at(0) == QLatin1Char('t'); });
    return join(tokens);
}

QString longTimeFormat(const QLocale& locale)
{
    return withoutTimeZone(locale.timeFormat(QLocale::LongFormat));
}

QString shortTimeFormat(const QLocale& locale)
{
    return withoutTimeZone(locale.timeFormat(QLocale::ShortFormat));
}

// The locale's short date format with a four-digit year: the files and logs we write are read
// for years, and a two-digit year (as several locales' short forms have) is ambiguous.
QString shortDateFormat(const QLocale& locale)
{
    std::vector<FormatToken> tokens = tokenize(locale.dateFormat(QLocale::ShortFormat));
    for (FormatToken& t : tokens) {
        if (t.field && t.text == QLatin1String("yy"))
            t.text = QStringLiteral("yyyy");
    }
    QString out;
    for (const FormatToken& t : tokens)
        out += t.text;
    return out;
}

constexpr qint64 kMsPerDay = 86400000;
const QDate kSerialEpoch(1899, 12, 30);
// 0001-01-01 and 9999-12-31 + 1 as serials: the range of dates a serial may hold.
constexpr double kMinSerial = -693593.0;
constexpr double kMaxSerial = 2958466.0;

} // namespace

QLocale systemLocale()
{
    Override& o = localeOverride();
    std::lock_guard lock(o.mutex);
    return o.current ? *o.current : QLocale::system();
}

QChar decimalSeparator()
{
    const QString point = systemLocale().decimalPoint();
    return point.isEmpty() ? QLatin1Char('.') : point.at(0);
}

QChar timeSeparator()
{
    // The character that follows the hours in the locale's long time format.
    const std::vector<FormatToken> tokens = tokenize(longTimeFormat(systemLocale()));
    for (size_t i = 0; i + 1 < tokens.size(); ++i) {
        const QChar c = tokens[i].text.at(0);
        if (tokens[i].field && (c == QLatin1Char('h') || c == QLatin1Char('H')) &&
            !tokens[i + 1].field && !tokens[i + 1].quoted)
            return tokens[i + 1].text.at(0);
    }
    return QLatin1Char(':');
}

QString formatLongTime(const QTime& time)
{
    const QLocale locale = systemLocale();
    return locale.toString(time, longTimeFormat(locale));
}

QString formatShortDate(const QDate& date)
{
    const QLocale locale = systemLocale();
    return locale.toString(date, shortDateFormat(locale));
}

QString formatDateTime(const QDateTime& dateTime)
{
    return formatShortDate(dateTime.date()) + QLatin1Char(' ') + formatLongTime(dateTime.time());
}

std::optional<QTime> parseTimeOfDay(const QString& text)
{
    const QString s = text.trimmed();
    if (s.isEmpty())
        return std::nullopt;
    const QString separator = QStringLiteral("(?:") +
                              QRegularExpression::escape(QString(timeSeparator())) +
                              QStringLiteral("|:)");
    const QString digits = QStringLiteral("([0-9]{1,2})") + separator +
                           QStringLiteral("([0-9]{1,2})(?:") + separator +
                           QStringLiteral("([0-9]{1,2}))?");
    // 24-hour form, then the 12-hour form with AM/PM after the time. Both are read under every
    // locale, so a time written under one locale reads the same under another.
    const QRegularExpression plain(QLatin1Char('^') + digits + QLatin1Char('$'));
    const QRegularExpression twelveHour(QLatin1Char('^') + digits + QStringLiteral("\\s*(AM|PM)$"),
                                        QRegularExpression::CaseInsensitiveOption);
    for (const QRegularExpression* form : {&plain, &twelveHour}) {
        const QRegularExpressionMatch m = form->match(s);
        if (!m.hasMatch())
            continue;
        int h = m.captured(1).toInt();
        const int min = m.captured(2).toInt();
        const int sec = m.hasCaptured(3) ? m.captured(3).toInt() : 0;
        if (form == &twelveHour) {
            if (h < 1 || h > 12)
                return std::nullopt;
            const bool pm = m.captured(4).compare(QLatin1String("PM"), Qt::CaseInsensitive) == 0;
            h = h % 12 + (pm ? 12 : 0);
        }
        if (h > 23 || min > 59 || sec > 59)
            return std::nullopt;
        return QTime(h, min, sec);
    }
    // The locale's own forms (its AM/PM texts, their place), as formatLongTime writes them.
    const QLocale locale = systemLocale();
    for (const QString& format : {longTimeFormat(locale), shortTimeFormat(locale)}) {
        const QTime t = locale.toTime(s, format);
        if (t.isValid())
            return t;
    }
    return std::nullopt;
}

QString formatGeneralFloat(double value)
{
    if (std::isnan(value))
        return QStringLiteral("NAN");
    if (std::isinf(value))
        return value < 0 ? QStringLiteral("-INF") : QStringLiteral("INF");
    if (value == 0)
        return QStringLiteral("0"); // also for -0
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15);
    QString text = QString::fromLatin1(buffer, result.ptr - buffer);
    // "1e+20" -> "1E20", "1e-07" -> "1E-7".
    const qsizetype e = text.indexOf(QLatin1Char('e'));
    if (e >= 0) {
        QString exponent = text.mid(e + 1);
        QString sign;
        if (exponent.startsWith(QLatin1Char('+')) || exponent.startsWith(QLatin1Char('-'))) {
            if (exponent.at(0) == QLatin1Char('-'))
                sign = QStringLiteral("-");
            exponent.remove(0, 1);
        }
        while (exponent.size() > 1 && exponent.startsWith(QLatin1Char('0')))
            exponent.remove(0, 1);
        text = text.left(e) + QLatin1Char('E') + sign + exponent;
    }
    text.replace(QLatin1Char('.'), decimalSeparator());
    return text;
}

std::optional<double> parseFloat(const QString& text)
{
    QString s = text.trimmed();
    const QChar separator = decimalSeparator();
    if (s.isEmpty() || (separator != QLatin1Char('.') && s.contains(QLatin1Char('.'))))
        return std::nullopt;
    s.replace(separator, QLatin1Char('.'));
    for (const QChar c : s) {
        const char16_t u = c.unicode();
        const bool ok = (u >= u'0' && u <= u'9') || u == u'.' || u == u'+' || u == u'-' ||
                        u == u'e' || u == u'E';
        if (!ok)
            return std::nullopt;
    }
    QByteArray latin = s.toLatin1();
    if (latin.startsWith('+')) {
        latin.remove(0, 1);
        if (latin.startsWith('-') || latin.startsWith('+'))
            return std::nullopt;
    }
    double value = 0;
    const char* end = latin.constData() + latin.size();
    const auto result = std::from_chars(latin.constData(), end, value, std::chars_format::general);
    if (result.ec != std::errc() || result.ptr != end)
        return std::nullopt;
    return value;
}

// Whole days count from the epoch; the fraction is the time of day. Before the epoch the
// serial is negative and its fraction still counts forward into the day by its absolute value
// (-1.25 is 1899-12-29 06:00), the classic convention of this number form.
double toSerialDateTime(const QDateTime& dateTime)
{
    if (!dateTime.isValid())
        return 0;
    const QDateTime local =
        dateTime.timeSpec() == Qt::LocalTime ? dateTime : dateTime.toLocalTime();
    const qint64 days = kSerialEpoch.daysTo(local.date());
    const double fraction = double(local.time().msecsSinceStartOfDay()) / double(kMsPerDay);
    return days >= 0 ? double(days) + fraction : double(days) - fraction;
}

// Rounded to the millisecond; outside the years 1 to 9999 (and for NaN or infinity) the result
// is an invalid date-time.
QDateTime fromSerialDateTime(double serial)
{
    if (!std::isfinite(serial) || serial < kMinSerial || serial >= kMaxSerial)
        return {};
    qint64 days = qint64(std::trunc(serial));
    qint64 ms = std::llround(std::fabs(serial - double(days)) * double(kMsPerDay));
    if (ms >= kMsPerDay) {
        ms -= kMsPerDay;
        days += serial < 0 ? -1 : 1;
    }
    return QDateTime(kSerialEpoch.addDays(days), QTime::fromMSecsSinceStartOfDay(int(ms)));
}

ScopedLocale::ScopedLocale(const QLocale& locale) : previous_(QLocale())
{
    Override& o = localeOverride();
    {
        std::lock_guard lock(o.mutex);
        o.saved.push_back(o.current);
        o.current = locale;
    }
    QLocale::setDefault(locale);
}

ScopedLocale::~ScopedLocale()
{
    Override& o = localeOverride();
    {
        std::lock_guard lock(o.mutex);
        if (!o.saved.empty()) {
            o.current = o.saved.back();
            o.saved.pop_back();
        }
    }
    QLocale::setDefault(previous_);
}

} // namespace zeltor::os
