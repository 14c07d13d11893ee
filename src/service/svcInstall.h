// The command line of the service role, and the two lookups with which the entry decides whether
// this process is the service the manager is starting.
//
// A switch is a parameter whose first character is a switch prefix and whose remainder equals
// the switch's name, ignoring case; it may stand anywhere among the parameters. The parameters
// are the command line without the program (arguments()[0] is skipped).
//
// Thread-safety: free functions without shared state.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace zeltor {

class TService;

namespace os {
class ServiceInstaller;
class ServiceManager;
} // namespace os

// The switch prefixes: "-", "/" and a backslash. The entry and the service application accept
// the same ones, so a switch the entry takes for an install command is also carried out.
inline const QString kSwitchChars = QStringLiteral("-/\\");

// Whether `name` is among the parameters of `arguments` as a switch with one of `prefixes`.
bool FindCmdLineSwitch(const QStringList& arguments, const QString& name,
                       const QString& prefixes = kSwitchChars);

// True when INSTALL, UNINSTALL, I or U is present with the prefix "-", "/" or a backslash.
bool IsInstallCommand(const QStringList& arguments);

// The parameter after the switch "servicename" (any accepted prefix); nothing when the switch is
// absent or the last parameter.
std::optional<QString> ServiceNameSwitchValue(const QStringList& arguments);

// A valid component name: letters, digits and underscores, not beginning with a digit. Letters
// are the ASCII ones, because the name is also the service's unit name.
bool IsValidIdent(const QString& name);

// Applies the switch "servicename" of an install command to `service`: a non-empty value becomes
// its display name, and the value without blanks its name. Returns the component naming error
// (the service unchanged) when that name is no valid identifier; empty otherwise.
QString ApplyServiceNameSwitch(const QStringList& arguments, TService& service);

// The name of the first installed service that runs `executable`; empty when there is none or
// the lookup fails.
QString FindServiceName(const QString& executable, os::ServiceInstaller& installer);

// True only when the manager is starting `serviceName` and this process is its process.
bool IsServiceStarting(const QString& serviceName, os::ServiceManager& manager);

} // namespace zeltor
