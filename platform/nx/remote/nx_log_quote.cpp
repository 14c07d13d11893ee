#include "platform/nx/remote/nx_log_quote.h"

namespace zeltor::nx {

// Outside text (a user name) as it may stand in a log line: quoted, with quotes, backslashes,
// control characters and line separators escaped, so it can never end the line or forge
// another; long texts are cut.
QString nxQuotedForLog(const QString& text)
{
    constexpr qsizetype MaxChars = 100;
    QString out = QStringLiteral("\"");
    for (qsizetype i = 0; i < qMin(text.size(), MaxChars); ++i) {
        const QChar c = text[i];
        switch (c.unicode()) {
        case '"':
        case '\\':
            out += QLatin1Char('\\') + c;
            continue;
        case '\n':
            out += QStringLiteral("\\n");
            continue;
        case '\r':
            out += QStringLiteral("\\r");
            continue;
        case '\t':
            out += QStringLiteral("\\t");
            continue;
        default:
            break;
        }
        const QChar::Category category = c.category();
        if ((category >= QChar::Other_Control && category <= QChar::Other_NotAssigned) ||
            category == QChar::Separator_Line || category == QChar::Separator_Paragraph)
            out += QStringLiteral("\\u{%1}").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    out += QLatin1Char('"');
    if (text.size() > MaxChars)
        out += QStringLiteral(" (cut after %1 characters)").arg(MaxChars);
    return out;
}

} // namespace zeltor::nx
