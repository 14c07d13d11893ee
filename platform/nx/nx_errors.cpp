/*
 * Turns numeric result codes into exceptions whose text opens with a fixed phrase for the code.
 * nxRaise is the centre: it looks the phrase up with nxErrorText, puts it before the caller's
 * detail and throws, and nxRequireInactive goes through it to report its own check.
 * nxReplacedInPartDetail throws nothing; it builds a string that can serve as such a detail. No
 * state is kept between calls.
 */
#include "platform/nx/nx_errors.h"

namespace zeltor::nx {

// The message is stored as given, without the code's phrase. Code that constructs the exception
// directly must pass a finished text; nxRaise is what adds the phrase.
EnxDatabaseError::EnxDatabaseError(int errorCode, const QString& message)
    : EDatabaseError(message), errorCode_(errorCode)
{}

QString nxErrorText(int errorCode)
{
    // These phrases do more than inform: nxRaise compares a detail with them to see whether it is
    // already a full message. If a phrase changes here, a text that still carries the former
    // wording is no longer recognised and gets the new phrase put in front of it.
    switch (errorCode) {
    case DBIERR_NONE:
        return QStringLiteral("no error");
    case DBIERR_CORRUPTTABLEFILE:
        return QStringLiteral("corrupt table file");
    case DBIERR_NOSUCHTABLE:
        return QStringLiteral("table not found");
    case DBIERR_CORRUPTDICTIONARY:
        return QStringLiteral("corrupt dictionary");
    case DBIERR_INVALIDBATCH:
        return QStringLiteral("invalid batch");
    case DBIERR_INVALIDTABLENAME:
        return QStringLiteral("invalid table name");
    case DBIERR_TABLEEXISTS:
        return QStringLiteral("table already exists");
    case DBIERR_DATABASEINUSE:
        return QStringLiteral("database in use");
    case DBIERR_INVALIDPASSWORD:
        return QStringLiteral("invalid table password");
    case DBIERR_DATALOSS:
        return QStringLiteral("restructure would lose data");
    case DBIERR_LOCKTIMEOUT:
        return QStringLiteral("lock timeout");
    case DBIERR_NOACTIVETRAN:
        return QStringLiteral("no active transaction");
    case DBIERR_ACTIVETRAN:
        return QStringLiteral("transaction already active");
    case DBIERR_READONLYTRAN:
        return QStringLiteral("write in a read-only transaction");
    case DBIERR_INVALIDHANDLE:
        return QStringLiteral("invalid handle");
    case DBIERR_UNKNOWNALIAS:
        return QStringLiteral("unknown alias");
    case DBIERR_IOERROR:
        return QStringLiteral("input/output error");
    case DBIERR_KEYVIOLATION:
        return QStringLiteral("key violation");
    case DBIERR_INVALIDPARAMETER:
        return QStringLiteral("invalid parameter");
    case DBIERR_NOSYSTEMTABLEACCESS:
        return QStringLiteral("no access to system tables");
    case DBIERR_NOSUCHFOLDER:
        return QStringLiteral("database folder not found");
    case DBIERR_NOSUCHSTREAM:
        return QStringLiteral("stream not found");
    case DBIERR_NOTOPEN:
        return QStringLiteral("not open");
    case DBIERR_INVALIDLOGIN:
        return QStringLiteral("login refused");
    case DBIERR_NOSUCHFILE:
        return QStringLiteral("file not found");
    case DBIERR_PLUGINFAILURE:
        return QStringLiteral("plug-in failure");
    case DBIERR_REPLACEDINPART:
        return QStringLiteral("tables replaced in part");
    case DBIERR_ENDOFTABLE:
        return QStringLiteral("end of table");
    case DBIERR_PASSWORDINLIST:
        return QStringLiteral("password already in the list");
    case DBIERR_NOSERVERCONNECTION:
        return QStringLiteral("Cannot locate or connect to network server.");
    case DBIERR_NOSUCHPLUGINMESSAGE:
        return QStringLiteral("no plug-in answers this request");
    case DBIERR_REQUESTTIMEOUT:
        return QStringLiteral("request timed out");
    case DBIERR_CONNECTIONLOST:
        return QStringLiteral("connection to the server lost");
    case DBIERR_SERVERNAMEMISMATCH:
        return QStringLiteral("server name does not match");
    case DBIERR_PROTOCOLERROR:
        return QStringLiteral("protocol error");
    case DBIERR_SERVERINTERNAL:
        return QStringLiteral("internal server error");
    case DBIERR_PATHNOTALLOWED:
        return QStringLiteral("folder not allowed");
    case DBIERR_FRAMETOOLARGE:
        return QStringLiteral("message too large");
    }
    // Codes without a case end here, so 9999 gives "error 9999". The result is never empty, which
    // nxRaise relies on when the detail is empty.
    return QStringLiteral("error %1").arg(errorCode);
}

void nxRaise(int errorCode, const QString& detail)
{
    const QString meaning = nxErrorText(errorCode);
    // A message of this code raised again (a task's status, a peer's reply) has its meaning.
    if (detail == meaning || detail.startsWith(meaning + QStringLiteral(": ")))
        throw EnxDatabaseError(errorCode, detail);
    // Raising 8450 with "ORDERS" gives "table not found: ORDERS", and raising that text with 8450
    // again leaves it alone. Under 8464 it becomes "input/output error: table not found: ORDERS",
    // because only the phrase of the code being raised is looked for.
    throw EnxDatabaseError(errorCode,
                           detail.isEmpty() ? meaning : meaning + QStringLiteral(": ") + detail);
}

QString nxReplacedInPartDetail(const QStringList& replaced, const QStringList& notReplaced,
                               const QString& cause)
{
    const QString none = QStringLiteral("none");
    const QString separator = QStringLiteral(", ");
    // The three texts go in through one arg() call, which replaces all markers in a single pass.
    // With chained calls, a table name containing "%3" would itself be taken for a marker.
    return QStringLiteral("replaced %1; not replaced %2; %3")
        .arg(replaced.isEmpty() ? none : replaced.join(separator),
             notReplaced.isEmpty() ? none : notReplaced.join(separator), cause);
}

void nxRequireInactive(bool active, const char* what)
{
    // An inactive object passes through silently. Otherwise the throw leaves nxSetInactive before
    // its assignment, so the property keeps its old value. For "Port" the text is "invalid
    // parameter: Port cannot change while active".
    if (active)
        nxRaise(DBIERR_INVALIDPARAMETER,
                QStringLiteral("%1 cannot change while active").arg(QLatin1String(what)));
}

} // namespace zeltor::nx
