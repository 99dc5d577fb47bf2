// Firebird's own backup and restore (the engine's backup service, what gbak runs), asked of the
// engine that opens the database: the embedded engine in this process for a file, the database
// server for a database on a server (which then reads and writes the backup file on its own
// machine, as its own user).
#pragma once

#include <string>

#include "data/access/KelvoData.FBConnection.h"

/// Writes a backup of the database `params` names to `backup_file`. The backup is the database
/// as it was when the backup began (one snapshot): every transaction committed before is in it,
/// none that commits later. Writers go on meanwhile.
/// @throws EFBError with the engine's message when the backup fails.
void FBBackupDatabase(const TFBConnectParams& params, const std::string& backup_file);

/// Makes the database `params` names from `backup_file`. With `replace` an existing database is
/// overwritten; without it, one that exists makes the restore fail and stays as it is.
/// @throws EFBError with the engine's message when the restore fails.
void FBRestoreDatabase(const std::string& backup_file, const TFBConnectParams& params, bool replace);
