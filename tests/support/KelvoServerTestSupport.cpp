/*
 * Builds the server database file with known tenants, gives direct access to such a file through
 * the embedded engine, and wraps a real Apache started with fixed keys and an INI assembled from
 * TOptions. The database is created in Apache's run directory from its before-start callback, so
 * it exists before the module starts. Send adds the application headers to every request; Signup
 * and Login post JSON bodies and read members from the reply with Member.
 */
#include "KelvoServerTestSupport.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include "FirebirdTestSupport.h"
#include "data/access/KelvoData.Schema.h"
#include "data/access/KelvoServer.BaseDAO.h"
#include "identity/store/KelvoServer.TenantAPI.h"

void CreateServerDatabase(const std::string& file_name, const std::vector<TTestTenant>& tenants) {
  using TOption = TConnectionObject::TConnectionOption;
  // Parameter lines for creating the file: UTF8 and create mode, with the sysdba credentials used
  // below.
  const auto lines = TConnectionObject::BuildConnectionParams("", file_name, "sysdba", "plumcrate", {},
                                                              {TOption::UTF8, TOption::OpenModeCreate}, 0);
  // Creates the file and applies the schema text.
  CreateKelvoDatabase(TFBConnectParams::FromLines(lines), TFirebirdTestDatabase::SchemaText());
  // Reopened without create mode, so the tenants go into the file just made.
  TConnectionObject connection("", file_name, "sysdba", "plumcrate", {TOption::UTF8});
  TTenantAPI api(&connection);
  // Tenants are added in list order, so the first one gets the lowest key and becomes the default
  // tenant.
  for (const auto& t : tenants) api.AddSampleTenant(t.FId, t.FName, t.FSecret, {});
}

namespace {

// Embedded access with SYSDBA, no password and UTF8, for a file no server process is using.
TFBConnectParams EmbeddedDatabase(const std::string& file_name) {
  TFBConnectParams connect;
  connect.FConnectString = file_name;
  connect.FEmbedded = true;
  connect.FUserName = "SYSDBA";
  connect.FCharacterSet = "UTF8";
  return connect;
}

}  // namespace

std::unique_ptr<TDataSet> SelectFromDatabase(const std::string& file_name, const std::string& sql,
                                             const TDBParams& params) {
  // Each call opens its own connection to the file.
  TFBConnection connection(EmbeddedDatabase(file_name));
  connection.Open();
  return connection.Query(sql, params);
}

void ExecuteOnDatabase(const std::string& file_name, const std::string& sql, const TDBParams& params) {
  TFBConnection connection(EmbeddedDatabase(file_name));
  connection.Open();
  connection.Execute(sql, params);
}

std::unique_ptr<TDataSet> TKelvoTestServer::SelectAfterStop(const std::string& sql, const TDBParams& params) {
  // Stop does nothing when Apache has already ended, so this may be called more than once.
  FApache->Stop();
  return SelectFromDatabase(DatabaseFile(), sql, params);
}

TKelvoTestServer::TKelvoTestServer(const TOptions& options) : FOptions(options) {
  // Apache's working directory holds the database, so the relative name "kelvoserver.tvl" reaches
  // it; FMaxConnections 32 becomes "MaxConnections=32", and FExtraIni is appended last as further
  // sections.
  const std::string ini = std::string("[Data]\nDatabase=kelvoserver.tvl\n") + "[Server.Keys]\nApplicationID=" +
                          kApplicationId + "\nAppSecret=" + kAppSecret + "\nMasterSecret=" + kMasterSecret + "\n" +
                          "[Server.Limits]\nMaxConnections=" + std::to_string(options.FMaxConnections) + "\n" +
                          "[Server.Tenants]\nMultiTenantMode=" + (options.FMultiTenant ? "true" : "false") + "\n" +
                          options.FExtraIni;
  FApache = std::make_unique<TApacheServer>(ini, options.FThreads, "mod_kelvoserver-handler",
                                            [this](const std::string& run_dir) {
                                              CreateServerDatabase(run_dir + "/kelvoserver.tvl", FOptions.FTenants);
                                              if (FOptions.FBeforeStart) FOptions.FBeforeStart(run_dir);
                                            });
}

THttpReply TKelvoTestServer::Send(const std::string& method, const std::string& path, const std::string& body,
                                  const std::vector<std::string>& headers) const {
  THttpRequest request;
  request.FMethod = method;
  // Header order: application id and app secret, Content-Type only when there is a body, then the
  // caller's headers.
  request.FUrl = FApache->Url(path);
  request.FHeaders = {std::string("X-Vantrel-Application-Id: ") + kApplicationId,
                      std::string("X-Vantrel-App-Secret: ") + kAppSecret};
  if (!body.empty()) request.FHeaders.push_back("Content-Type: application/json");
  request.FHeaders.insert(request.FHeaders.end(), headers.begin(), headers.end());
  request.FBody = body;
  return HttpExchange(request);
}

std::vector<std::string> TKelvoTestServer::TenantHeaders(const TTestTenant& tenant) {
  return {"X-Vantrel-Tenant-Id: " + tenant.FId, "X-Vantrel-Tenant-Secret: " + tenant.FSecret};
}

std::vector<std::string> TKelvoTestServer::TenantHeadersOf(size_t index) const {
  // In single-tenant mode no tenant headers are sent, whatever index is given.
  if (!FOptions.FMultiTenant) return {};
  return TenantHeaders(Tenant(index));
}

TTestUser TKelvoTestServer::Signup(const std::string& name, const std::string& password, size_t tenant_index,
                                   const std::string& extra_members) const {
  // Signup("ann", "pw") gives {"username":"ann","password":"pw"}; extra_members must begin with a
  // comma because it is inserted just before the closing brace.
  const std::string body = "{\"username\":\"" + name + "\",\"password\":\"" + password + "\"" + extra_members + "}";
  const auto reply = Send("POST", "/users/signup", body, TenantHeadersOf(tenant_index));
  // EXPECT_EQ records the failure and goes on, so a failed sign-up returns a user whose id and
  // token are empty.
  EXPECT_EQ(reply.FStatus, 200) << reply.FBody;
  return {Member(reply.FBody, "_id"), Member(reply.FBody, "sessionToken")};
}

std::string TKelvoTestServer::Login(const std::string& name, const std::string& password, size_t tenant_index) const {
  const std::string body = "{\"username\":\"" + name + "\",\"password\":\"" + password + "\"}";
  const auto reply = Send("POST", "/users/login", body, TenantHeadersOf(tenant_index));
  // Sign-in succeeds with 201, unlike sign-up's 200; any other status yields an empty token.
  return reply.FStatus == 201 ? Member(reply.FBody, "sessionToken") : std::string();
}

std::string TKelvoTestServer::Member(const std::string& json, const std::string& name) {
  rapidjson::Document document;
  document.Parse(json.c_str(), json.size());
  // Text that does not parse, or is not an object, gives an empty result, as does a member that is
  // absent or not a string.
  if (document.HasParseError() || !document.IsObject()) return {};
  auto it = document.FindMember(name.c_str());
  if (it == document.MemberEnd() || !it->value.IsString()) return {};
  return it->value.GetString();
}
