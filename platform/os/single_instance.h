// One running instance per user and executable. The first instance holds a local server in the
// abstract socket namespace (it vanishes with the process, so a crash leaves nothing stale, and
// a second listen on the same name fails while the first lives). A second start connects to it
// to ask it to show its window, then ends.
//
// The key is the user id and a hash of the executable's path. Use from the main thread.
#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace zeltor::os {

class SingleInstance : public QObject
{
    Q_OBJECT
public:
    // key: empty for the default key of this user and executable.
    explicit SingleInstance(const QString& key = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Tries to become the one instance. False when another instance holds the key.
    bool acquire();
    // Asks the running instance to show itself. True when it was reached.
    bool activateRunningInstance();

    QString key() const { return key_; }
    static QString defaultKey();

Q_SIGNALS:
    // A later start asked this instance to show its window.
    void activationRequested();

private:
    QString key_;
    QLocalServer* server_ = nullptr;
};

} // namespace zeltor::os
