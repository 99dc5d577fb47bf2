// Creating a server database: a new file (or a database on a server) with the schema applied
// and the version row written. Used by kelvo-setup and by the tests.
#pragma once

#include <string>
#include <vector>

#include "data/access/KelvoData.Firebird.h"

/// The schema version this server reads and writes (the VERSION row).
inline constexpr const char* kKelvoDBVersion = "1.39";

/// Creates the database `params` names (its `FCreate` is forced on), runs `schema_sql` and
/// writes the version row `kKelvoDBVersion`.
/// @throws EFBError when the database exists already or a statement fails.
void CreateKelvoDatabase(TFBConnectParams params, const std::string& schema_sql);

/// What an upgrade did: the version found, one line per statement it ran, and how many group
/// memberships it removed because their user and group belong to different tenants.
struct TKelvoUpgradeReport {
  std::string FFromVersion;
  std::vector<std::string> FSteps;
  int FRemovedMemberships = 0;
};

/// Brings an existing database to `kKelvoDBVersion` with `schema_sql`, keeping every row: creates
/// the tables, generators and indexes of the schema that the database lacks, widens the text
/// columns that a newer schema made longer, redefines every
/// procedure (the schema writes them CREATE OR ALTER) and raises the version row. A database of
/// this version gets no steps. In either, group memberships whose user belongs to another tenant
/// than the group are removed and counted.
/// @throws EFBError when the database is newer than this server, when its rows cannot meet a new
/// rule (custom-field names that differ only in case, listed in the message; nothing is changed
/// then), or when a statement fails.
TKelvoUpgradeReport UpgradeKelvoDatabase(TFBConnectParams params, const std::string& schema_sql);
