// Errors of the database platform: the numeric codes every engine reports, and the exception
// types that carry them. An engine call that fails throws EnxDatabaseError with one of these
// codes and a message for people; a remote engine sends the pair over the wire and raises
// the same error on the client side. The classes are plain values, safe to copy across
// threads.
#pragma once

#include "platform/os/error.h"

#include <QString>
#include <QStringList>

namespace zeltor::nx {

// Every result code of the platform, with the meaning the engines give it. 0 is success.
enum TnxResult : int
{
    DBIERR_NONE = 0,
    DBIERR_CORRUPTTABLEFILE = 8449,    // not a valid table file, or a stored value (a BLOB, a
                                       // stream) whose checksum does not match: damaged
    DBIERR_NOSUCHTABLE = 8450,         // the table (or nested table) does not exist
    DBIERR_CORRUPTDICTIONARY = 8451,   // a data dictionary's bytes do not follow the format
    DBIERR_INVALIDBATCH = 8452,        // a record batch is malformed or does not fit the table
    DBIERR_INVALIDTABLENAME = 8453,    // empty, "." or "..", has "/", ":" or NUL, or too long
    DBIERR_TABLEEXISTS = 8454,         // creating a table that exists, without overwrite
    DBIERR_DATABASEINUSE = 8455,       // exclusive open refused, or blocked by an exclusive one
    DBIERR_INVALIDPASSWORD = 8456,     // the table's password was not given
    DBIERR_DATALOSS = 8457,            // a restructure mapping would lose data (dlaFail)
    DBIERR_LOCKTIMEOUT = 8458,         // another writer held the table past the timeout
    DBIERR_NOACTIVETRAN = 8459,        // commit or rollback without a transaction
    DBIERR_ACTIVETRAN = 8460,          // a transaction is already running
    DBIERR_READONLYTRAN = 8461,        // a write inside a snapshot (read-only) transaction
    DBIERR_INVALIDHANDLE = 8462,       // an engine handle that is not (or no longer) valid
    DBIERR_UNKNOWNALIAS = 8463,        // an alias the engine does not know
    DBIERR_IOERROR = 8464,             // the file system refused an operation
    DBIERR_KEYVIOLATION = 8465,        // a unique index would hold a value twice
    DBIERR_INVALIDPARAMETER = 8466,    // an argument out of range
    DBIERR_NOSYSTEMTABLEACCESS = 8467, // a system table without "ALLOWSYSTEMTABLEACCESS" = "1"
    DBIERR_NOSUCHFOLDER = 8468,        // the database folder does not exist
    DBIERR_NOSUCHSTREAM = 8469,        // reading a named stream the table does not have
    DBIERR_NOTOPEN = 8470,             // the object must be open (active) for this operation
    DBIERR_INVALIDLOGIN = 8471,        // login refused: unknown user or wrong password
    DBIERR_NOSUCHFILE = 8472,          // a server file that is missing or outside the aliases
    DBIERR_PLUGINFAILURE = 8473,       // a server plug-in failed while answering a request
    DBIERR_REPLACEDINPART = 8474,      // replacing several tables failed and could not be undone:
                                       // some are replaced, the others not (the message names them)
    DBIERR_ENDOFTABLE = 8706,          // batch status: this is the table's last batch
    DBIERR_PASSWORDINLIST = 10009,     // PasswordAdd: the password is already in the list

    // The request mechanism and the wire protocol.
    DBIERR_NOSERVERCONNECTION = 11278,  // no session, no request interface, no server reached
    DBIERR_NOSUCHPLUGINMESSAGE = 11279, // no plug-in of the server answers this message id
    DBIERR_REQUESTTIMEOUT = 11280,      // a request did not get its answer within the time-out
    DBIERR_CONNECTIONLOST = 11281,      // the connection ended; its handles are invalid
    DBIERR_SERVERNAMEMISMATCH = 11282,  // the server's name differs from the one asked for
    DBIERR_PROTOCOLERROR = 11283,       // a malformed frame or message, or no common version
    DBIERR_SERVERINTERNAL = 11284,      // the server failed with something else than a db error
    DBIERR_PATHNOTALLOWED = 11285,      // a remote client asked for a folder that is no alias's
    DBIERR_FRAMETOOLARGE = 11286,       // a reply or request would exceed the frame size limit
};

// Any database error: what the table copy controller catches per table.
class EDatabaseError : public zeltor::Error
{
public:
    explicit EDatabaseError(const QString& message) : zeltor::Error(message) {}
};

// A database error with the platform's code.
class EnxDatabaseError : public EDatabaseError
{
public:
    EnxDatabaseError(int errorCode, const QString& message);
    int ErrorCode() const { return errorCode_; }

private:
    int errorCode_;
};

// The short meaning of a code ("corrupt table file"), for messages; "error <n>" for unknown.
QString nxErrorText(int errorCode);

// Throws EnxDatabaseError with the code and "<meaning>: <detail>" ("<meaning>" alone for an
// empty detail). A detail that already is a message of this code (it starts with the meaning)
// is used as it is, so that raising an error's message again never doubles the meaning.
[[noreturn]] void nxRaise(int errorCode, const QString& detail);
// The detail of DBIERR_REPLACEDINPART: which tables are replaced and which are not, and why the
// replacement stopped ("replaced A, B; not replaced C; <cause>"). One wording for every engine.
QString nxReplacedInPartDetail(const QStringList& replaced, const QStringList& notReplaced,
                               const QString& cause);
// For client objects: `what` may only change while the object is not active.
void nxRequireInactive(bool active, const char* what);
// Sets a property of a client object that may only change while it is not active.
template <typename T>
void nxSetInactive(bool active, const char* what, T& property, const T& value)
{
    nxRequireInactive(active, what);
    property = value;
}

} // namespace zeltor::nx
