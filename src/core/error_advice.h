// What a failure's raw text means for the user. The texts that reach a run's detail lines from
// the database transport, the engine, the zip component and the system are English and
// technical ("Cannot locate or connect to network server 127.0.0.1:38293: cannot connect to
// 127.0.0.1:38293: Connection refused"). ErrorAdvice reads such a text and gives one Czech line
// that names the cause and the next step, in the style of the detail lines:
//
//     Server není dostupný: zkontrolujte adresu, port a zda server běží.
//     Cannot locate or connect to network server 127.0.0.1:38293: cannot connect to ...
//
// Contract:
// - The caller shows the advice first and the raw text, unchanged, after it (ErrorLines gives
//   both); an empty advice means the cause is not known, and the raw text stands alone.
// - Causes are recognised by the texts the platform writes (nx_errors.cpp, the transports,
//   nx_tls.cpp, the engine's SQLite mapping, the zip component) and by the system's errno texts,
//   in English and in the language strerror speaks in this process. A text with several causes
//   in it gets the first that matches, in this order: TLS (its failures arrive inside the
//   transport's "Cannot locate ..." text), a refused login, a database (alias) the server does
//   not have, a server not reachable, a connection lost or not answered in time, a full disk, a
//   folder that cannot be written to.
// - Pure: no state, no I/O, never throws.
// Threads: any, at once.
#pragma once

#include <QString>
#include <QStringList>

namespace zeltor {

// The Czech line naming the cause of `rawError` and what to do next; empty when none is known.
QString ErrorAdvice(const QString& rawError);

// The lines to show for a failure: the advice (when one is known), then the raw text.
QStringList ErrorLines(const QString& rawError);

} // namespace zeltor
