// Quoting outside text (a user name a client sent) for the server's log, so that whatever the
// text holds it stays inside its log line.
// Contract: the result is quoted, with quotes, backslashes, control characters and line
// separators escaped, so it can never end the line or forge another; a text longer than 100
// characters is cut there, and the cut is said after the closing quote.
// Threads: any (a pure function).
#pragma once

#include <QString>

namespace zeltor::nx {

QString nxQuotedForLog(const QString& text);

} // namespace zeltor::nx
