// Base classes of the entity APIs (business rules over a DAO, on a connection object that the
// caller owns), tenant-key resolution with its process-wide cache, the database version check,
// and the pipeline's database helpers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/access/KelvoData.Schema.h"
#include "data/access/KelvoServer.BaseDAO.h"
#include "data/query/Kelvo.QueryToSQL.h"

/// The statement a list endpoint wants: its rows, or their number.
enum class TQueryWriterKind { Standard, Count };

class TBaseAPI {
 public:
  /// `AConnectionObject` is not owned.
  explicit TBaseAPI(TConnectionObject* AConnectionObject) : FConnObj(AConnectionObject) {}
  virtual ~TBaseAPI() { FConnObj = nullptr; }

  /// The schema's version number, read once per API object.
  /// @throws EBaseAPIError "Missing Kelvo database version" when the table has no row.
  std::string Version();
  /// The numeric tenant key for SQL; -1 means no tenant scope.
  virtual int32_t GetTID() { return -1; }
  /// Custom-field names keep the case the client sent.
  static std::string DetailKeyCase(const std::string& AKey) { return AKey; }

  /// The list statement of an entity for `AQuery` (null: everything of the tenant), scoped to
  /// `GetTID()`: validates the query, then writes the SQL text and its ordered parameters for
  /// `TCommonDAO::GetAll` (Standard) or `GetTotalFiltered` (Count).
  /// Returns how many columns lead each row before the entity's own: the two values a list sorted
  /// on a custom field sorts on, otherwise none.
  /// @throws EQueryException (a 400) for a query that cannot be written; EBaseAPIError
  /// "Unknown query writer" for any other kind.
  int BuildQuerySQL(const TQuery* AQuery, const TEntityParams& AEntityParams,
                     const std::vector<std::string>& AStaticFields,
                     const TCommonQueryWriter::TMasterAttribute& AMasterAttribute, TQueryWriterKind AKind,
                     std::string& ASQL, TDBParams& AParams);

 protected:
  TConnectionObject* FConnObj;
  std::string FVersion = "0";
};

/// The kinds of entity whose owning tenant can be tested.
enum class TTenantEntity { Users, Groups, Installation, Modules, Resources, Channel };

class TBaseWithTenantAPI : public TBaseAPI {
 public:
  /// Width of the TENANTID column.
  static constexpr size_t kTenantIdLength = 100;
  /// Width of the widest entity key column (user ids, group names, ...).
  static constexpr size_t kEntityKeyLength = 255;

  TBaseWithTenantAPI(TConnectionObject* AConnectionObject, std::string ATenantId)
      : TBaseAPI(AConnectionObject), FTenantId(std::move(ATenantId)) {}

  const std::string& TenantId() const { return FTenantId; }
  int32_t GetTID() override;

  /// The key of the active tenant with that id, -1 when there is none. Cached for the process,
  /// -1 included, under one lock held for the whole lookup.
  static int32_t GetTIDByTenantId(TConnectionObject* AConnectionObject, const std::string& ATenantId);
  /// Forgets every cached key (the database was closed; tests).
  static void ResetTenantKeyCache();
  /// Whether the entity row with that key belongs to the tenant (an empty tenant id: yes, there
  /// is no tenant scope). Without a connection object it uses one of its own for the call.
  static bool IsEntityOfTenant(TConnectionObject* AConnectionObject, TTenantEntity AEntity,
                               const std::string& AEntityID, const std::string& ATenantId);
  /// Table and key column of an entity kind.
  static std::pair<std::string, std::string> EntityTableAndKey(TTenantEntity AEntity);

 protected:
  std::string FTenantId;
  int32_t FTID = 0;
};

enum class TCompareDBVersionResult { Equal, UpdgradeNeeded, DowngradeNeeded };

/// The database of the request pipeline: its connections, its closing and its version check.
/// What the pipeline asks of identity is `TIdentityHelpers` (identity/store).
class TServerAPIHelpers {
 public:
  static constexpr const char* kExpectedDBVersion = kKelvoDBVersion;

  /// Closes the pool of `_RS_KELVO` and forgets the tenant keys read through it, so a reloaded
  /// module starts clean (identity forgets its default tenant itself).
  static void CloseDatabase();
  /// A new connection object on `_RS_KELVO` (the caller owns it).
  static std::unique_ptr<TConnectionObject> CreateConnection();

  static void GetDBVersion(TConnectionObject* AConnection, std::string& AActual, std::string& AExpected);
  /// False with an administrator's message when the database cannot be read or its version
  /// differs from the expected one.
  static bool CheckDBVersion(TConnectionObject* AConnection, std::string& AMessage);
  /// @throws EConvertError when a part of a version is not a whole number.
  static TCompareDBVersionResult CompareActualToExpectedDBVersion(const std::string& AActual,
                                                                  const std::string& AExpected);
};
