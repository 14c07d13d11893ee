// The resource paths of the program's own pictures, so that code never spells one.
//
// The files are compiled into the resource library zeltor_resources: a target that links it
// (directly or through a static library) can load them with QPixmap/QIcon/QImage by these
// paths. Sizes are fixed by each group: state pictures and the check mark 16 x 16 with
// transparency, toolbar pictures 20 x 20, tray menu pictures 16 x 16, the program icon in the
// sizes of kProgramIconFiles plus a scalable SVG, the emblem 125 x 115.
//
// Constants only; usable from any thread.
#pragma once

#include <QString>
#include <QStringList>

namespace zeltor::pictures {

// Job states and the weekday check mark.
inline const QString kActive = QStringLiteral(":/zeltor/state/active.png");
inline const QString kStop = QStringLiteral(":/zeltor/state/stop.png");
inline const QString kRun = QStringLiteral(":/zeltor/state/run.png");
inline const QString kSuspend = QStringLiteral(":/zeltor/state/suspend.png");
inline const QString kCheck = QStringLiteral(":/zeltor/state/check.png");

// Toolbar of the main window.
inline const QString kBarAdd = QStringLiteral(":/zeltor/toolbar/add.png");
inline const QString kBarDelete = QStringLiteral(":/zeltor/toolbar/delete.png");
inline const QString kBarEdit = QStringLiteral(":/zeltor/toolbar/edit.png");
inline const QString kBarBackup = QStringLiteral(":/zeltor/toolbar/backup.png");
inline const QString kBarRestore = QStringLiteral(":/zeltor/toolbar/restore.png");

// Tray menu.
inline const QString kTrayAbout = QStringLiteral(":/zeltor/tray/about.png");
inline const QString kTrayOpen = QStringLiteral(":/zeltor/tray/open.png");
inline const QString kTrayQuit = QStringLiteral(":/zeltor/tray/quit.png");

// The program icon: one file per size (16 to 256 pixels, smallest first; add them all to one
// QIcon), and the scalable drawing (needs Qt's SVG image plugin to be read).
inline const QStringList kProgramIconFiles = {
    QStringLiteral(":/zeltor/icon/zeltor-16.png"),  QStringLiteral(":/zeltor/icon/zeltor-22.png"),
    QStringLiteral(":/zeltor/icon/zeltor-24.png"),  QStringLiteral(":/zeltor/icon/zeltor-32.png"),
    QStringLiteral(":/zeltor/icon/zeltor-48.png"),  QStringLiteral(":/zeltor/icon/zeltor-64.png"),
    QStringLiteral(":/zeltor/icon/zeltor-128.png"), QStringLiteral(":/zeltor/icon/zeltor-256.png"),
};
inline const QString kProgramIcon48 = QStringLiteral(":/zeltor/icon/zeltor-48.png");
inline const QString kProgramIconSvg = QStringLiteral(":/zeltor/icon/zeltor.svg");

// The emblem of the start-up window.
inline const QString kEmblem = QStringLiteral(":/zeltor/emblem.png");

} // namespace zeltor::pictures
