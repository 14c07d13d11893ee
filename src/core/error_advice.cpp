#include "src/core/error_advice.h"

#include "platform/os/errno_text.h"

#include <cerrno>
#include <initializer_list>

namespace zeltor {

namespace {

// One cause: its advice, the fragments of the platform's texts that show it (compared without
// regard to case) and the errno codes whose system texts show it. The C locale's errno texts
// are among the fragments, so a text written under another language of strerror and read
// under this one is still recognised.
struct Cause
{
    const char16_t* advice;
    std::initializer_list<const char16_t*> fragments;
    std::initializer_list<int> errnoCodes;
};

// In the order they are tried: see the header.
const Cause kCauses[] = {
    {u"Server přijímá jen šifrovaná spojení (TLS): zapněte TLS v souboru nastavení programu "
     u"(TlsRequire, TlsCaFile nebo TlsPinnedSha256).",
     {u"takes TLS connections only"},
     {}},
    // nx_tls.cpp: every client-side failure names TLS, a certificate or its fingerprint.
    {u"Šifrované spojení (TLS) se serverem se nepodařilo navázat: zkontrolujte nastavení TLS "
     u"programu (certifikační autorita, otisk certifikátu) a certifikát serveru.",
     {u"TLS", u"certificate", u"fingerprint"},
     {}},
    {u"Server odmítl přihlášení: zkontrolujte uživatelské jméno a heslo uložené v úloze.",
     {u"login refused", u"unknown user or wrong password"},
     {}},
    // The engine's "unknown alias" and "database folder not found", and the program's own
    // alias check (DatabaseNotFoundMessage: "Databáze \" <name> \" nebyla nalezena !").
    {u"Databáze na serveru nebyla nalezena: zkontrolujte název databáze v úloze (záleží na "
     u"velikosti písmen) a aliasy na serveru.",
     {u"unknown alias", u"database folder not found", u"\" nebyla nalezena"},
     {}},
    // The transports' connect failures, a peer that does not answer the hello (another
    // program on that port, or a server that hangs), and a connection attempt that took longer
    // than ConnectTimeout (ConnectTimeoutMessage).
    {u"Server není dostupný: zkontrolujte adresu, port a zda server běží.",
     {u"Cannot locate or connect to network server", u"cannot connect to", u"cannot resolve",
      u"no host given", u"did not answer the hello", u"closed the connection during the hello",
      u"Connection refused", u"No route to host", u"Network is unreachable",
      u"Connection timed out", u" neodpověděl do "},
     {ECONNREFUSED, EHOSTUNREACH, ENETUNREACH, ETIMEDOUT}},
    {u"Spojení se serverem se přerušilo nebo server přestal odpovídat: zkontrolujte síť a "
     u"server a akci opakujte.",
     {u"connection to the server lost", u"request timed out", u"the connection to "},
     {}},
    // The system's ENOSPC and EDQUOT, the engine's "disk full" (SQLite's own text too), and the
    // zip component's free-space check before and while it unpacks.
    {u"Na disku není dost místa: uvolněte místo na disku cílové nebo dočasné složky (u obnovy "
     u"i databáze) a akci opakujte.",
     {u"No space left on device", u"Disk quota exceeded", u"disk full", u"disk is full",
      u"bytes are kept free"},
     {ENOSPC, EDQUOT}},
    {u"Do složky nelze zapisovat: zkontrolujte, zda cílová a dočasná složka existují a zda do "
     u"nich program smí zapisovat.",
     {u"Permission denied", u"Operation not permitted", u"Read-only file system",
      u"the file is read-only"},
     {EACCES, EPERM, EROFS}},
};

bool shows(const QString& text, const Cause& cause)
{
    for (const char16_t* fragment : cause.fragments) {
        const QString f = QString::fromUtf16(fragment);
        // "TLS" is a word of its own; any other case of it is part of another word.
        const Qt::CaseSensitivity cs = f == u"TLS" ? Qt::CaseSensitive : Qt::CaseInsensitive;
        if (text.contains(f, cs))
            return true;
    }
    for (int code : cause.errnoCodes) {
        if (text.contains(os::errnoText(code), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

} // namespace

QString ErrorAdvice(const QString& rawError)
{
    if (rawError.trimmed().isEmpty())
        return QString();
    for (const Cause& cause : kCauses) {
        if (shows(rawError, cause))
            return QString::fromUtf16(cause.advice);
    }
    return QString();
}

QStringList ErrorLines(const QString& rawError)
{
    const QString advice = ErrorAdvice(rawError);
    return advice.isEmpty() ? QStringList{rawError} : QStringList{advice, rawError};
}

} // namespace zeltor
