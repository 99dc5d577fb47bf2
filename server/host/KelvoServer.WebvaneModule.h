// The web module that receives every request, the request handler it uses, and the module's
// start-up and shut-down.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/KelvoHosting.RequestHandler.h"
#include "host/Webvane.FileDispatcher.h"
#include "host/Webvane.HTTP.h"

/// Stand-ins for what the pipeline asks of identity (sessions, users, groups, tenants), which a
/// test or an embedding host may install before start-up; an operation left empty goes to
/// identity (`TIdentityHelpers`). Analytics: the writer installs `LogEndpoint` when it starts;
/// until then nothing is recorded.
struct TKelvoRequestServices {
  std::function<bool(IKelvoHostContext*, const std::string& session_token, const std::string& tenant_id,
                     std::string& user_id)> UserIDOfSession;
  std::function<bool(IKelvoHostContext*, const std::string& user_id, const std::string& tenant_id,
                     std::string& user_name)> UserNameOfID;
  std::function<std::vector<std::string>(IKelvoHostContext*, const std::string& user_id,
                                         const std::string& tenant_id)> GetGroupsByUser;
  std::function<bool(const std::string& user_id, const std::string& tenant_id)> IsUserBelongsToTenant;
  std::function<std::string(const std::string& tenant_id)> GetTenantName;
  std::function<std::string()> GetDefaultTenantId;
  std::function<bool(const std::string& tenant_id)> ValidateTenant;
  std::function<bool(const std::string& tenant_id, const std::string& tenant_secret)> ValidateTenantWithSecret;
  std::function<void(const std::string& resource, const std::string& endpoint, const std::string& method,
                     const std::string& user_id, const std::string& custom, const std::string& tenant_id)> LogEndpoint;
};

/// The process-wide set, filled at start-up and only read by requests.
TKelvoRequestServices& KelvoRequestServices();

/// The pipeline's operations for web requests: configuration checks and, through the data
/// layer, sessions, users, groups, tenants and analytics.
class TWebvaneRequestHandler : public TKelvoHostRequestHandler {
 public:
  bool UserIDOfSession(IKelvoHostContext* context, const std::string& session_token, const std::string& tenant_id,
                       std::string& user_id) override;
  bool UserNameOfID(IKelvoHostContext* context, const std::string& user_id, const std::string& tenant_id,
                    std::string& user_name) override;
  std::vector<std::string> GetGroupsByUser(IKelvoHostContext* context, const std::string& user_id,
                                           const std::string& tenant_id) override;
  void CheckRequest(const std::vector<TKelvoResource*>& resources, const TKelvoHostRequestProps& props,
                    TEndpointContext::TAuthenticated& flags) override;
  void LogEndpoint(const std::string& resource, const std::string& endpoint, const std::string& method,
                   const std::string& user_id, const std::string& custom, const std::string& tenant_id) override;
  void RedirectEndpoint(TEndpointContext& context, TKelvoResource*& resource, std::string& endpoint_name) override;
  std::string GetResourcesRoot() override;
  bool IsUserBelongsToTenant(const std::string& user_id, const std::string& tenant_id) override;
  std::string GetTenantName(const std::string& tenant_id, IKelvoHostContext* context) override;
  std::string GetDefaultTenantId() override;
};

/// The web module: cross-origin answer first, then the file dispatchers, then the default
/// action, which hands every other request to a new TWebvaneRequestHandler; exceptions become
/// the JSON error reply.
class TWebvaneModule1 {
 public:
  /// `file_dispatchers` is not owned and must outlive the module.
  explicit TWebvaneModule1(const TWebvaneFileDispatchers& file_dispatchers) : FFileDispatchers(file_dispatchers) {}
  void Dispatch(TWebvaneRequest& request, TWebvaneResponse& response);

 private:
  bool DispatchFile(const TWebvaneRequest& request, TWebvaneResponse& response) const;
  void WebModuleBeforeDispatch(TWebvaneRequest& request, TWebvaneResponse& response);
  void WebModule1DefaultHandlerAction(TWebvaneRequest& request, TWebvaneResponse& response, bool& handled);
  void WebModuleException(std::exception_ptr error, TWebvaneRequest& request, TWebvaneResponse& response,
                          bool& handled);

  const TWebvaneFileDispatchers& FFileDispatchers;
};

/// The web modules' file dispatchers (public paths and the documentation viewer): built once
/// the start-up notifications have registered the public paths, only read by requests, and
/// released at shut-down.
void BuildKelvoFileDispatchers();
void ReleaseKelvoFileDispatchers();

/// The module's web application (limits concurrent requests to MaxConnections).
TWebvaneApplication& KelvoWebApplication();

/// Seconds a request refused for want of a free slot is told to wait (header Retry-After).
inline constexpr const char* KBusyRetryAfterSeconds = "1";

/// Answers one request completely: the web application's dispatch; the error page with 503 and
/// Retry-After when `MaxConnections` requests are running already, with 500 for an exception
/// that escapes the dispatch. Never throws.
void KelvoHandleWebRequest(TWebvaneRequest& request, TWebvaneResponse& response);

