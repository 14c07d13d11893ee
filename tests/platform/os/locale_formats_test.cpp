/*
 * Checks locale-dependent text for times, dates and floating-point numbers, and the conversion
 * between a day-count number and QDateTime. Most tests walk a table and pin the row's locale with
 * a ScopedLocale, because the formatting and parsing functions take no locale argument and read
 * the current one. The pin ends with its block, so rows do not affect one another. Formatted times
 * and numbers are also fed back to the matching parser, which ties the two directions together.
 */
#include "platform/os/locale_formats.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace zeltor::os {
namespace {

// The parse tables further down store pointers to these objects, so they need a lifetime longer
// than any table. Constants at namespace scope have that.
const QLocale kCzech(QLocale::Czech, QLocale::Czechia);
const QLocale kEnglishUs(QLocale::English, QLocale::UnitedStates);
const QLocale kGerman(QLocale::German, QLocale::Germany);

TEST(LocaleFormatsTest, PinnedFormats)
{
    const QDateTime evening(QDate(2015, 10, 6), QTime(22, 30));
    const struct
    {
        QLocale locale;
        const char* morning;
        const char* evening;
        const char* date;
        const char* dateTime;
        QChar decimal;
    } cases[] = {
        {kCzech, "8:05:00", "22:30:00", "06.10.2015", "06.10.2015 22:30:00", u','},
        {kEnglishUs, "8:05:00 AM", "10:30:00 PM", "10/6/2015", "10/6/2015 10:30:00 PM", u'.'},
        {QLocale(QLocale::German, QLocale::Germany), "08:05:00", "22:30:00", "06.10.2015",
         "06.10.2015 22:30:00", u','},
        {QLocale(QLocale::Slovak, QLocale::Slovakia), "8:05:00", "22:30:00", "6. 10. 2015",
         "6. 10. 2015 22:30:00", u','},
    };
    // The round trip at the end of the body includes midnight and noon because the 12-hour clock
    // turns there: under US English, 0:00 has to be written with hour 12 and AM and still come
    // back as QTime(0, 0).
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale.name().toStdString());
        ScopedLocale pinned(c.locale);
        // A one-digit hour shows whether the locale pads it: 8:05:00 in Czech, 08:05:00 in German.
        // The evening time on the next line separates the 24-hour form, 22:30:00, from the 12-hour
        // one, 10:30:00 PM.
        EXPECT_EQ(formatLongTime(QTime(8, 5)), QString::fromUtf8(c.morning));
        EXPECT_EQ(formatLongTime(evening.time()), QString::fromUtf8(c.evening));
        EXPECT_EQ(formatShortDate(evening.date()), QString::fromUtf8(c.date));
        EXPECT_EQ(formatDateTime(evening), QString::fromUtf8(c.dateTime));
        EXPECT_EQ(decimalSeparator(), c.decimal);
        EXPECT_EQ(timeSeparator(), QLatin1Char(':'));
        // What formatLongTime writes reads back.
        for (const QTime t : {QTime(0, 0), QTime(8, 5), QTime(12, 0, 1), QTime(23, 59, 59)})
            EXPECT_EQ(parseTimeOfDay(formatLongTime(t)), t) << formatLongTime(t).toStdString();
    }
}

TEST(LocaleFormatsTest, ScopedLocaleNestsAndRestores)
{
    // A default-constructed QLocale copies the application's default at this moment, so it must be
    // taken before the first scope changes that default.
    const QLocale before;
    {
        ScopedLocale outer(kCzech);
        {
            ScopedLocale inner(kEnglishUs);
            EXPECT_EQ(systemLocale(), kEnglishUs);
            EXPECT_EQ(QLocale(), kEnglishUs);
        }
        // Ending the inner scope must bring back the locale of the outer scope, not the one of the
        // computer.
        EXPECT_EQ(systemLocale(), kCzech);
        EXPECT_EQ(QLocale(), kCzech);
    }
    // With no scope left the two go back to different sources: systemLocale() to the computer's
    // setting, QLocale() to the default saved above.
    EXPECT_EQ(systemLocale(), QLocale::system());
    EXPECT_EQ(QLocale(), before);
}

TEST(LocaleFormatsTest, ParseTimeOfDay)
{
    const struct
    {
        const QLocale* locale;
        const char* text;
        // Refused text gives nullopt and not a default time, since midnight is a valid result of
        // its own.
        std::optional<QTime> time;
    } cases[] = {
        {&kCzech, "8:05:00", QTime(8, 5)},
        {&kCzech, " 22:30 ", QTime(22, 30)},
        {&kCzech, "08:5:7", QTime(8, 5, 7)},
        {&kCzech, "0:00:00", QTime(0, 0)},
        {&kCzech, "23:59:59", QTime(23, 59, 59)},
        {&kCzech, "24:00:00", std::nullopt},
        {&kCzech, "12:60", std::nullopt},
        {&kCzech, "12:00:60", std::nullopt},
        {&kCzech, "8", std::nullopt},
        {&kCzech, "8:05:00:00", std::nullopt},
        {&kCzech, "8.05", std::nullopt},
        {&kCzech, "-1:00", std::nullopt},
        {&kCzech, "123:00", std::nullopt},
        {&kCzech, "", std::nullopt},
        {&kCzech, "abc", std::nullopt},
        {&kEnglishUs, "8:05:00 PM", QTime(20, 5)},
        {&kEnglishUs, "12:00:00 AM", QTime(0, 0)},
        {&kEnglishUs, "8:05 PM", QTime(20, 5)},
        {&kEnglishUs, "20:05:00", QTime(20, 5)},
        {&kEnglishUs, "8:05:00 XM", std::nullopt},
        // The 12-hour form is read under any locale (a file written under another one).
        {&kCzech, "10:30:00 PM", QTime(22, 30)},
        {&kCzech, "12:00:00 AM", QTime(0, 0)},
        {&kCzech, "12:15 pm", QTime(12, 15)},
        {&kCzech, "1:02:03AM", QTime(1, 2, 3)},
        {&kCzech, "13:00:00 PM", std::nullopt},
        {&kCzech, "0:30:00 AM", std::nullopt},
        {&kCzech, "10:30:00 XM", std::nullopt},
        {&kGerman, "10:30:00 PM", QTime(22, 30)},
        {&kGerman, "08:05:00", QTime(8, 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + c.locale->name().toStdString());
        // Rules the rows fix: outer spaces are ignored, seconds may be left out, and fields may
        // have one digit. With a marker the hour must be 1 to 12, so 0:30:00 AM and 13:00:00 PM
        // are refused. 12 AM becomes 0, 12 PM stays 12, and other PM hours gain 12, as in 8:05 PM
        // giving 20:05.
        ScopedLocale pinned(*c.locale);
        EXPECT_EQ(parseTimeOfDay(QString::fromUtf8(c.text)), c.time);
    }
}

// Numbers are written with at most 15 significant digits, so 0.1 + 0.2 becomes 0.3.
// 999999999999999 still fits in 15 digits and stays plain, while 1e15 switches to an exponent.
// Negative zero loses its sign, and INF and NAN are the same in both locales.
TEST(LocaleFormatsTest, GeneralFloat)
{
    const struct
    {
        double value;
        const char* czech;
        const char* english;
    } cases[] = {
        {42283.9375, "42283,9375", "42283.9375"},
        {0.1 + 0.2, "0,3", "0.3"},
        {0.0, "0", "0"},
        {-0.0, "0", "0"},
        {-0.5, "-0,5", "-0.5"},
        {1234567.0, "1234567", "1234567"},
        {999999999999999.0, "999999999999999", "999999999999999"},
        {1e15, "1E15", "1E15"},
        {1e20, "1E20", "1E20"},
        {123456789012345678.0, "1,23456789012346E17", "1.23456789012346E17"},
        {0.0001, "0,0001", "0.0001"},
        {1e-7, "1E-7", "1E-7"},
        {-2.5e-300, "-2,5E-300", "-2.5E-300"},
        {std::numeric_limits<double>::infinity(), "INF", "INF"},
        {std::nan(""), "NAN", "NAN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.english);
        {
            // The inner block ends the Czech pin before the English one is made below.
            ScopedLocale pinned(kCzech);
            EXPECT_EQ(formatGeneralFloat(c.value), QString::fromUtf8(c.czech));
            // Infinity and NaN stay out of the round trip: the parser refuses "inf", and NaN is
            // unequal even to itself. The value expected back is the rounded text, not c.value,
            // since 123456789012345678 returns as 1.23456789012346E17.
            if (std::isfinite(c.value) && c.value != 0) {
                // 15 digits read back as written.
                EXPECT_EQ(parseFloat(formatGeneralFloat(c.value)), std::stod(c.english));
            }
        }
        ScopedLocale pinned(kEnglishUs);
        EXPECT_EQ(formatGeneralFloat(c.value), QString::fromUtf8(c.english));
    }
}

TEST(LocaleFormatsTest, ParseFloat)
{
    const struct
    {
        const QLocale* locale;
        const char* text;
        std::optional<double> value;
    } cases[] = {
        {&kCzech, "42283,9375", 42283.9375},
        {&kCzech, " 7 ", 7.0},
        {&kCzech, "-1,5E3", -1500.0},
        {&kCzech, "+2", 2.0},
        {&kCzech, "0", 0.0},
        {&kCzech, "42283.9375", std::nullopt},
        {&kCzech, "1 000", std::nullopt},
        {&kCzech, "1e400", std::nullopt},
        {&kCzech, "inf", std::nullopt},
        {&kCzech, "+-2", std::nullopt},
        {&kCzech, "", std::nullopt},
        {&kCzech, "1,5x", std::nullopt},
        {&kEnglishUs, "42283.9375", 42283.9375},
        {&kEnglishUs, "42283,9375", std::nullopt},
        {&kEnglishUs, "1,000.5", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + c.locale->name().toStdString());
        ScopedLocale pinned(*c.locale);
        // The whole text has to be a number in the pinned locale. The other locale's decimal sign,
        // group separators, trailing letters and a double sign are refused, and so is 1e400, which
        // exceeds the range of double.
        EXPECT_EQ(parseFloat(QString::fromUtf8(c.text)), c.value);
    }
}

// The whole part counts days from 1899-12-30 and the fraction is the time of day, so .9375 * 24 =
// 22.5 gives 22:30. The fraction counts forward even below zero: -1.25 is one day back,
// 1899-12-29, at 0.25 * 24 = 6:00.
TEST(LocaleFormatsTest, SerialDateTime)
{
    const struct
    {
        double serial;
        QDateTime dateTime;
        // False where writing cannot give the same number back. For example, -0.5 reads as noon on
        // 1899-12-30, the same moment as 0.5.
        bool roundTrips;
    } cases[] = {
        {42283.9375, QDateTime(QDate(2015, 10, 6), QTime(22, 30)), true},
        {0.0, QDateTime(QDate(1899, 12, 30), QTime(0, 0)), true},
        {1.5, QDateTime(QDate(1899, 12, 31), QTime(12, 0)), true},
        {36526.0, QDateTime(QDate(2000, 1, 1), QTime(0, 0)), true},
        {-1.25, QDateTime(QDate(1899, 12, 29), QTime(6, 0)), true},
        {-693593.0, QDateTime(QDate(1, 1, 1), QTime(0, 0)), true},
        {2958465.5, QDateTime(QDate(9999, 12, 31), QTime(12, 0)), true},
        {42283.5 + 1.0 / 86400000.0, QDateTime(QDate(2015, 10, 6), QTime(12, 0, 0, 1)), true},
        // Reading only: rounding to the millisecond and carrying into the next day.
        {-0.5, QDateTime(QDate(1899, 12, 30), QTime(12, 0)), false},
        {0.99999999999, QDateTime(QDate(1899, 12, 31), QTime(0, 0)), false},
        {-1.99999999999, QDateTime(QDate(1899, 12, 28), QTime(0, 0)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        // 0.99999999999 lies less than a thousandth of a millisecond before a full day, so it
        // rounds to midnight of the next date. Below zero the carry moves one day further back:
        // -1.99999999999 gives 1899-12-28.
        EXPECT_EQ(fromSerialDateTime(c.serial), c.dateTime);
        if (c.roundTrips) {
            EXPECT_DOUBLE_EQ(toSerialDateTime(c.dateTime), c.serial);
        }
    }
    // The valid days run from 0001-01-01 (-693593) to 9999-12-31 (2958465 plus a fraction). The
    // two finite neighbours in this list are one day outside on either side.
    for (const double bad :
         {std::nan(""), std::numeric_limits<double>::infinity(), -693594.0, 2958466.0, 1e300})
        EXPECT_FALSE(fromSerialDateTime(bad).isValid()) << bad;
    // An invalid date is written as 0.0, the same number as midnight on 1899-12-30, so the number
    // alone does not tell them apart.
    EXPECT_EQ(toSerialDateTime(QDateTime()), 0.0);
}

} // namespace
} // namespace zeltor::os
