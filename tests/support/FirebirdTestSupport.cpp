/*
 * Creates a fresh Firebird database file from schema.sql for each TFirebirdTestDatabase, registers
 * a pooled connection definition for it under a unique name, and optionally as the standard
 * definition too; the destructor closes what was registered. TFirebirdSuite keeps one instance in
 * a function-local static from SetUpTestSuite to TearDownTestSuite, and Db hands it to the tests.
 * SetForcedWrites changes the file's write mode through a raw attach, and AddTestTenant inserts a
 * tenant through the ADDTENANT procedure.
 */
#include "FirebirdTestSupport.h"

#include <atomic>

#include "data/access/KelvoData.FBEngine.h"
#include "data/access/KelvoData.Schema.h"
#include "data/entity/KelvoServer.BaseAPI.h"
#include "identity/store/KelvoServer.IdentityHelpers.h"

namespace {

// A function-local static, so one database is shared by all tests of a suite and outlives each
// single test.
std::unique_ptr<TFirebirdTestDatabase>& SuiteDb() {
  static std::unique_ptr<TFirebirdTestDatabase> db;
  return db;
}

}  // namespace

TFirebirdTestDatabase::TFirebirdTestDatabase(bool as_standard, int pool_max)
    : FFileName(FDir.File("kelvoserver.fdb")), FAsStandard(as_standard) {
  // The atomic counter gives each instance its own name (TESTDB_1, TESTDB_2, ...), so two live
  // databases never share a definition.
  static std::atomic<int> counter{0};
  FDefName = "TESTDB_" + std::to_string(++counter);
  // The file is created through the unpooled embedded parameters before any pooled definition
  // points at it.
  CreateKelvoDatabase(Params(), SchemaText());
  TFBConnectParams pooled = Params();
  pooled.FPooled = true;
  pooled.FPoolMax = pool_max;
  TFBConnectionDefs::Add(FDefName, pooled);
  // Registered as the standard definition, the new database replaces any earlier one, and the
  // cached tenant keys and default tenant id are reset so none carry over from that database.
  if (as_standard) {
    TFBConnectionDefs::Add(TConnectionObject::kStandardConnectionDefName, pooled);
    TBaseWithTenantAPI::ResetTenantKeyCache();
    TIdentityHelpers::ResetDefaultTenantId();
  }
}

TFirebirdTestDatabase::~TFirebirdTestDatabase() {
  TFBConnectionDefs::Close(FDefName);
  if (FAsStandard) TServerAPIHelpers::CloseDatabase();
}

TFBConnectParams TFirebirdTestDatabase::Params() const {
  TFBConnectParams p;
  p.FConnectString = FFileName;
  // Embedded access with SYSDBA and no password.
  p.FEmbedded = true;
  p.FUserName = "SYSDBA";
  p.FCharacterSet = "UTF8";
  return p;
}

std::unique_ptr<TConnectionObject> TFirebirdTestDatabase::Connect() const {
  return std::make_unique<TConnectionObject>(FDefName);
}

std::string TFirebirdTestDatabase::SchemaText() {
  return ReadTextFile(std::string(KELVO_SOURCE_DIR) + "/server/db/schema.sql");
}

// Db dereferences this pointer unchecked, so it may only be called between SetUpTestSuite and
// TearDownTestSuite.
void TFirebirdSuite::SetUpTestSuite() { SuiteDb() = std::make_unique<TFirebirdTestDatabase>(); }

void TFirebirdSuite::TearDownTestSuite() { SuiteDb().reset(); }

TFirebirdTestDatabase& TFirebirdSuite::Db() { return *SuiteDb(); }

void SetForcedWrites(const TFBConnectParams& AParams, bool AOn) {
  TFBConnectParams params = AParams;
  // FCreate is off so the attach opens the existing file, and pooling is off so the attachment is
  // a direct one.
  params.FCreate = false;
  params.FPooled = false;
  std::vector<unsigned char> dpb = kelvo_fb_engine::BuildDPB(params);
  // Appends the force-write item as tag, length 1, then a value of 1 or 0.
  dpb.push_back(isc_dpb_force_write);
  dpb.push_back(1);
  dpb.push_back(AOn ? 1 : 0);
  TStatus st;
  // The attachment is detached at once; the write mode is applied when the database is attached
  // with this item.
  Guard([&] {
    IAttachment* attachment = kelvo_fb_engine::Dispatcher()->attachDatabase(
        &st, params.FConnectString.c_str(), static_cast<unsigned>(dpb.size()), dpb.data());
    attachment->detach(&st);
  });
}

void AddTestTenant(TConnectionObject& AConnection, const std::string& ATenantId) {
  // The tenant's id doubles as its name; secret and salt are empty, it is active (1), its creator
  // is "setup", and both timestamps are null.
  AConnection.Connection().ExecProc("ADDTENANT", {{"ATENANTID", TDBScalar(ATenantId)},
                                                  {"ATENANTNAME", TDBScalar(ATenantId)},
                                                  {"AHTENANTSECRET", TDBScalar(std::string())},
                                                  {"ASALT", TDBScalar(std::string())},
                                                  {"AISACTIVE", TDBScalar(int32_t{1})},
                                                  {"ACREATOR", TDBScalar(std::string("setup"))},
                                                  {"ACREATED", TDBScalar(TDBNull{})},
                                                  {"ALASTMODIFIED", TDBScalar(TDBNull{})}});
}
