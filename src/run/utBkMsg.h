// The run log and the per-run temporary folder (the unit utBkMsg), shared by the backup run, the
// restore run and the main window: run_log.h (OpenLog, WriteLog, ShowLog, ...) and
// temp_folder.h (PrepareTempFolder, RemoveTempFolder, ... and the file helpers NormalizeFolder
// and DeleteFolderFiles). This header includes both, and the job states (backup_state.h) it has
// always brought along, so that the unit's users keep needing this one include.
//
// Main thread only (one run at a time, so writers never interleave).
#pragma once

#include "src/core/backup_state.h"
#include "src/run/run_log.h"
#include "src/run/temp_folder.h"
