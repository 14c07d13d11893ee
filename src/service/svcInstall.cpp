/*
 * Parses the service switches of a command line and asks the installer and the manager about the
 * running program. Each switch lookup goes through isSwitch, so they share one matching rule.
 * ApplyServiceNameSwitch builds on ServiceNameSwitchValue and IsValidIdent, and changes the
 * service only after the name has passed. The two lookups at the end turn exceptions into ordinary
 * answers.
 */
#include "src/service/svcInstall.h"

#include "platform/os/service_installer.h"
#include "platform/os/service_manager.h"
#include "src/service/svcHost.h"

namespace zeltor {

namespace {

// Whether one parameter is the switch `name` with one of `prefixes`.
bool isSwitch(const QString& parameter, const QString& name, const QString& prefixes)
{
    // The size test comes first, so front() never sees an empty parameter and a lone "-" is no
    // switch. Just one prefix character is cut off: "-install" leaves "install" and matches,
    // "--install" leaves "-install" and does not.
    return parameter.size() > 1 && prefixes.contains(parameter.front()) &&
           QStringView(parameter).mid(1).compare(name, Qt::CaseInsensitive) == 0;
}

} // namespace

bool FindCmdLineSwitch(const QStringList& arguments, const QString& name, const QString& prefixes)
{
    for (qsizetype i = 1; i < arguments.size(); ++i)
        if (isSwitch(arguments.at(i), name, prefixes))
            return true;
    return false;
}

bool IsInstallCommand(const QStringList& arguments)
{
    for (const char* name : {"INSTALL", "UNINSTALL", "I", "U"})
        if (FindCmdLineSwitch(arguments, QLatin1String(name), kSwitchChars))
            return true;
    return false;
}

std::optional<QString> ServiceNameSwitchValue(const QStringList& arguments)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        // The first match decides, and the next parameter is taken whatever it looks like:
        // "-servicename /U" yields "/U".
        if (isSwitch(arguments.at(i), QStringLiteral("servicename"), kSwitchChars))
            return i + 1 < arguments.size() ? std::optional(arguments.at(i + 1)) : std::nullopt;
    }
    return std::nullopt;
}

bool IsValidIdent(const QString& name)
{
    if (name.isEmpty())
        return false;
    auto asciiLetter = [](QChar c) {
        return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
               (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
    };
    if (!asciiLetter(name.front()) && name.front() != QLatin1Char('_'))
        return false;
    for (const QChar c : name)
        if (!asciiLetter(c) && c != QLatin1Char('_') &&
            !(c >= QLatin1Char('0') && c <= QLatin1Char('9')))
            return false;
    return true;
}

QString ApplyServiceNameSwitch(const QStringList& arguments, TService& service)
{
    const auto value = ServiceNameSwitchValue(arguments);
    if (!value || value->isEmpty())
        return {};
    QString name = *value;
    // "My Backup 2" becomes "MyBackup2" here but stays whole as the display name. A value of
    // blanks alone ends up empty and is refused below.
    name.remove(QLatin1Char(' '));
    if (!IsValidIdent(name))
        return QStringLiteral("The service name \"%1\" is not valid: use letters, digits and "
                              "underscores, not beginning with a digit.")
            .arg(name);
    service.SetDisplayName(*value);
    service.setObjectName(name);
    return {};
}

QString FindServiceName(const QString& executable, os::ServiceInstaller& installer)
{
    try {
        return installer.findServiceName(executable);
    } catch (...) {
        return {}; // the lookup never stops the start
    }
}

bool IsServiceStarting(const QString& serviceName, os::ServiceManager& manager)
{
    try {
        return manager.isServiceStarting(serviceName);
    } catch (...) {
        // Callers cannot tell a failed query from a service that is not starting.
        return false;
    }
}

} // namespace zeltor
