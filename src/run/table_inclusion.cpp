/*
 * Decides for one table whether it is copied and reports that to the window taking part. The
 * answer is only ever changed to false, so the caller passes in aUseTable with its own default.
 * The backup part runs first, then the restore part, each only if its window is given.
 */
#include "src/run/table_inclusion.h"

#include "src/messaging/psMessagingClient.h"

#include <exception>

namespace zeltor {

namespace {

// The attributes of a table file on the server; kUnknownAttributes when the request fails on
// the way or the server has no messaging plug-in.
quint32 serverFileAttributes(TpsnxRemoteMessagingPlugin& plugin, const QString& fileName)
{
    quint32 attributes = kUnknownAttributes;
    try {
        // A nonzero result counts as failure, whatever was stored in attributes.
        if (plugin.GetFileAttributes(fileName, attributes) != 0)
            return kUnknownAttributes;
    } catch (const std::exception&) {
        return kUnknownAttributes;
    }
    return attributes;
}

} // namespace

void IncludeTable(const TBackupInclusion* backup, TRunProgress* restore,
                  TpsnxRemoteMessagingPlugin& plugin, const QString& aTableName, bool& aUseTable,
                  const QStringList& restoreTables)
{
    if (backup && backup->window) {
        TRunProgress& w = *backup->window;
        const QString copying = QStringLiteral("zálohuji ") + aTableName;
        w.SetStatus(copying);
        if (!backup->BArchiv) {
            w.AddDetail(copying);
        } else {
            // No separator is added: folder "C:/data/" and table "orders" give
            // "C:/data/orders.nx1".
            const quint32 attributes = serverFileAttributes(
                plugin, backup->BAliasPath + aTableName + QStringLiteral(".nx1"));
            // Tested before the archive bit, because 0xFFFFFFFF has that bit set too. The table is
            // still copied, with an extra detail line.
            if (attributes == kUnknownAttributes) {
                w.AddDetail(QStringLiteral("Chyba při zjištění attributů souboru ") + aTableName +
                            QStringLiteral(", attributy nezjištěny."));
                w.AddDetail(copying);
            } else if (attributes & kArchiveAttribute) {
                w.AddDetail(copying);
            } else {
                w.AddDetail(QStringLiteral("Soubor ") + aTableName +
                            QStringLiteral(" nemá attribut archive a nebude zálohován."));
                aUseTable = false;
            }
        }
        // Skipped tables advance the bar as well, unlike in a restore.
        w.StepProgress();
    }
    if (restore) {
        if (!restoreTables.isEmpty() && !restoreTables.contains(aTableName, Qt::CaseInsensitive)) {
            aUseTable = false;
            return;
        }
        const QString line = QStringLiteral("obnovuji ") + aTableName;
        restore->SetStatus(line);
        restore->AddDetail(line);
        restore->StepProgress();
    }
}

} // namespace zeltor
