// Forwarding of client calls to the resources of edge modules: the registry of protocols by
// which the server reaches a module, the forwarded request, and the service that creates it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "api/KelvoServerAPI.Endpoints.h"
#include "api/KelvoServerAPI.ResourceRequests.h"
#include "endpoints/KelvoServer.ExtensionsServices.h"

/// A connection to one edge module for one forwarded request.
class IKelvoModuleConnection {
 public:
  virtual ~IKelvoModuleConnection() = default;
  /// Runs the request of `AContext` and writes the answer's content into its response; an error
  /// status reaches the client only as a raised EKelvoHTTPError.
  virtual void ProcessRequest(TEndpointContext& AContext) = 0;
};
using IKelvoModuleConnectionPtr = std::shared_ptr<IKelvoModuleConnection>;

/// A way to reach edge modules; must be safe to call from many request threads at once.
class IKelvoModuleRequestProtocol {
 public:
  virtual ~IKelvoModuleRequestProtocol() = default;
  /// `AProperties` is the module's protocol properties (a JSON object), the caller's.
  virtual IKelvoModuleConnectionPtr CreateConnection(const std::string& AProtocolName,
                                                     const rapidjson::Value& AProperties) = 0;
};
using IKelvoModuleRequestProtocolPtr = std::shared_ptr<IKelvoModuleRequestProtocol>;

/// Protocols by name (ignoring case). Filled while the server starts, only read afterwards.
class TKelvoModuleRequestProtocols {
 public:
  static TKelvoModuleRequestProtocols& Instance();

  /// @throws EKelvoException when the name is taken.
  void AddProtocol(const std::string& AName, IKelvoModuleRequestProtocolPtr AProtocol);
  void RemoveProtocol(const std::string& AName);
  bool TryGetValue(const std::string& AName, IKelvoModuleRequestProtocolPtr& AProtocol) const;
  int Count() const { return static_cast<int>(FProtocols.size()); }
  std::vector<std::string> Names() const;
  void Clear() { FProtocols.clear(); }

 private:
  std::map<std::string, IKelvoModuleRequestProtocolPtr> FProtocols;  // keys upper-cased
};

/// One forwarded call of a module's resource. The module, its protocol and the connection are
/// found on first use and kept for the life of the object. Each call holds one of the module's
/// places ([Server.EdgeHTTP] MaxInFlight) while it runs; beyond them it is refused with 503.
class TKelvoModuleResourceRequest : public TKelvoCommonResourceRequest {
 public:
  explicit TKelvoModuleResourceRequest(std::string AModuleName) : FModuleName(std::move(AModuleName)) {}
  std::string GetModuleName() const { return FModuleName; }

 protected:
  void ExecuteRequest(TKelvoResourceRequestContext& AContext, const std::string& AResourceName,
                      const std::shared_ptr<TInprocessWebRequest>& ARequest,
                      const std::shared_ptr<TInprocessWebResponse>& AResponse) override;

 private:
  /// @throws 404 "Module not found: "%s"" (also for a blank name), 502 when the stored properties
  /// are no JSON object, 404 "Protocol not found: "%s"".
  IKelvoModuleConnection& ModuleConnection(TEndpointContext& AContext);

  std::string FModuleName;
  std::string FModuleID;  // the module found, as stored
  std::string FStoredName;  // its name, as stored
  IKelvoModuleConnectionPtr FModuleConnection;
};

class TKelvoModuleResourceRequestService : public IKelvoModuleResourceRequestService {
 public:
  IKelvoResourceRequestPtr CreateRequest(const std::string& AModuleName) override {
    return std::make_shared<TKelvoModuleResourceRequest>(AModuleName);
  }
};

/// The body of the ten invoker endpoints of "Edgemodules".
void InvokeModuleResourceEndpoint(TEndpointContext& AContext, TEndpointRequest& ARequest,
                                  TEndpointResponse& AResponse);

/// Registers the request service and the built-in protocols (start-up), and removes them.
void RegisterModuleRequestServices();
void UnregisterModuleRequestServices();
