// Installing and removing a service with the service manager, and finding which installed
// service runs a given executable.
//
// SystemdServiceInstaller is the systemd form: a service is a unit file "<name>.service" in the
// administrator's unit folder (<root>/etc/systemd/system). Install writes the unit under a
// temporary name and links it into place only when no unit of that name exists (so nothing is
// ever half-written or overwritten), checks it with `systemd-analyze verify` where that tool
// exists, reloads the manager and enables the unit. Remove disables the unit, deletes its file
// and reloads. A root other than "/" (tests, image builds) makes systemctl work offline on that
// tree (`systemctl --root`), without a reload.
//
// Errors carry the system's own text ("<path>: File exists", "<path>: Permission denied",
// "<path>: No such file or directory", or what systemctl printed).
//
// Thread-safety: an installer object is used from one thread; findServiceName() may run on any
// thread with its own object.
#pragma once

#include <QString>
#include <cstdint>
#include <vector>

namespace zeltor::os {

// What a service is registered with.
struct ServiceDefinition
{
    QString name;        // the unit's name without ".service"
    QString displayName; // Description=
    QString executable;  // the full path of the program the manager starts, without arguments
    // The manager's start type: 0 boot, 1 system, 2 automatic, 3 manual (on demand), 4 disabled.
    // Automatic start (and boot/system) installs the unit wanted by multi-user.target; manual
    // and disabled units are installed without being enabled.
    std::uint32_t startType = 2;
    // The account the service runs as; empty = the system account (root).
    QString account;
    // Units this one needs; a group name (IsGroup) is a target.
    struct Dependency
    {
        QString name;
        bool isGroup = false;
    };
    std::vector<Dependency> dependencies;
};

class ServiceInstaller
{
public:
    virtual ~ServiceInstaller() = default;
    // Registers the service. False with the system's text in *error; nothing is left behind then.
    virtual bool install(const ServiceDefinition& service, QString* error) = 0;
    // Removes the service named `name`. False with the system's text in *error.
    virtual bool remove(const QString& name, QString* error) = 0;
    // The name (without ".service") of the first installed service whose program is `executable`,
    // compared without regard to case; empty when there is none or nothing can be read.
    virtual QString findServiceName(const QString& executable) = 0;
};

class SystemdServiceInstaller : public ServiceInstaller
{
public:
    // `root` is the file-system root the units live under: "/" for the running system; a folder
    // for tests. Empty = systemRoot().
    explicit SystemdServiceInstaller(const QString& root = {});

    // "/", or the folder in $ZELTOR_SYSTEMD_ROOT (tests and image builds).
    static QString systemRoot();
    // <root>/etc/systemd/system
    QString unitFolder() const;

    bool install(const ServiceDefinition& service, QString* error) override;
    bool remove(const QString& name, QString* error) override;
    // Looks through the unit folders in the manager's order of precedence (<root>/etc, /run,
    // /usr/local/lib, /usr/lib, /lib under systemd/system), each in name order; a unit name seen
    // in an earlier folder hides the same name later. Compares the program of each unit's first
    // ExecStart= (its prefixes "-@:+!" dropped, surrounding quotes removed); unreadable units
    // are skipped.
    QString findServiceName(const QString& executable) override;

    // The text of the unit file for `service` (see docs/service.md); empty when the definition
    // cannot be written into one (an invalid name, control characters in a value, a program
    // path that is not absolute).
    static QByteArray unitFileText(const ServiceDefinition& service);
    // Whether `name` can be a unit name: 1 to 255 - 8 characters of ASCII letters, digits, ":",
    // "-", "_", "." and "\", not "." or "..". (The service layer applies its own, stricter rule.)
    static bool isValidUnitName(const QString& name);

private:
    QString root_;
};

} // namespace zeltor::os
