#include "src/run/backup_verify.h"

namespace zeltor {

TVerifyResult VerifyBackupArchive(const QString& archive, const QString& scratchBase)
{
    (void)scratchBase;
    TVerifyResult result;
    result.Problems << QStringLiteral("%1: verification is not available yet").arg(archive);
    return result;
}

} // namespace zeltor
