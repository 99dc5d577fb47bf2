// Calling another resource from inside an endpoint, without HTTP: a resource of this server
// (the internal resource request service) or one of an edge module (the module resource request
// service). The call runs inside the calling request, with its user, tenant, keys and
// authentication flags, on its thread.
//
//   auto users = KelvoInternalResourceRequest();
//   auto reply = users->Get(users->CreateRequestContext(context), "users", {"me"}, {});
//   const rapidjson::Value* me = nullptr;
//   if (reply->StatusCode() == 200 && reply->TryGetObject(me)) ...
//
// Errors of the called resource (EKelvoHTTPError and others) are raised to the caller as they
// are; uncaught, they become the error reply of the calling request.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KelvoServerAPI.Endpoints.h"

/// Query parameters of an in-process call, in order.
using TKelvoQueryParams = std::vector<std::pair<std::string, std::string>>;

/// The calling request, as an in-process call needs it. Valid while the calling request runs.
class IKelvoResourceRequestContext {
 public:
  virtual ~IKelvoResourceRequestContext() = default;
};
using IKelvoResourceRequestContextPtr = std::shared_ptr<IKelvoResourceRequestContext>;

/// The body of an in-process call.
class IKelvoResourceRequestContent {
 public:
  virtual ~IKelvoResourceRequestContent() = default;
  virtual std::string GetContentType() const = 0;
  virtual const TBytes& GetRawContent() const = 0;
};
using IKelvoResourceRequestContentPtr = std::shared_ptr<IKelvoResourceRequestContent>;

/// The reply of an in-process call, read-only. Values and streams it hands out belong to it.
class IKelvoResourceResponseContent {
 public:
  virtual ~IKelvoResourceResponseContent() = default;
  virtual int StatusCode() const = 0;
  virtual std::string ContentType() const = 0;
  /// A response header set by the called endpoint (Location included); empty when absent.
  virtual std::string GetHeader(const std::string& name) const = 0;
  virtual bool TryGetBytes(TBytes& bytes) = 0;
  virtual bool TryGetStream(std::istream*& stream) = 0;
  virtual bool TryGetStream(std::istream*& stream, std::string& content_type) = 0;
  /// The body parsed as JSON; false when it is empty or not JSON (of that kind).
  virtual bool TryGetValue(const rapidjson::Value*& value) = 0;
  virtual bool TryGetObject(const rapidjson::Value*& object) = 0;
  virtual bool TryGetArray(const rapidjson::Value*& array) = 0;
};
using IKelvoResourceResponseContentPtr = std::shared_ptr<IKelvoResourceResponseContent>;

/// One kind of in-process call: to this server's resources, or to one edge module's.
class IKelvoResourceRequest {
 public:
  using TMethod = TEndpointRequest::TMethod;
  using TSegments = std::vector<std::string>;

  virtual ~IKelvoResourceRequest() = default;
  /// Calls `resource_name` ("users") with the path segments ("me") and query parameters.
  virtual IKelvoResourceResponseContentPtr Execute(const IKelvoResourceRequestContextPtr& context, TMethod method,
                                                   const std::string& resource_name, const TSegments& segments,
                                                   const TKelvoQueryParams& query,
                                                   const IKelvoResourceRequestContentPtr& content) = 0;
  virtual IKelvoResourceResponseContentPtr Execute(const IKelvoResourceRequestContextPtr& context, TMethod method,
                                                   const std::string& resource_name, const TSegments& segments,
                                                   const TKelvoQueryParams& query) = 0;

  /// The calling request's context; raises an invalid-cast error for a context the server did
  /// not make.
  virtual IKelvoResourceRequestContextPtr CreateRequestContext(TEndpointContext& context) = 0;
  /// "application/json" content with the JSON text of `value`.
  virtual IKelvoResourceRequestContentPtr CreateRequestContent(const rapidjson::Value& value) = 0;
  /// The whole of `stream`, from its start.
  virtual IKelvoResourceRequestContentPtr CreateRequestContent(const std::string& content_type,
                                                               std::istream& stream) = 0;
  virtual IKelvoResourceRequestContentPtr CreateRequestContent(const std::string& content_type,
                                                               const TBytes& bytes) = 0;

  IKelvoResourceResponseContentPtr Get(const IKelvoResourceRequestContextPtr& context, const std::string& resource_name,
                                       const TSegments& segments, const TKelvoQueryParams& query) {
    return Execute(context, TMethod::Get, resource_name, segments, query);
  }
  IKelvoResourceResponseContentPtr Put(const IKelvoResourceRequestContextPtr& context, const std::string& resource_name,
                                       const TSegments& segments, const TKelvoQueryParams& query,
                                       const IKelvoResourceRequestContentPtr& content) {
    return Execute(context, TMethod::Put, resource_name, segments, query, content);
  }
  IKelvoResourceResponseContentPtr Post(const IKelvoResourceRequestContextPtr& context, const std::string& resource_name,
                                        const TSegments& segments, const TKelvoQueryParams& query,
                                        const IKelvoResourceRequestContentPtr& content) {
    return Execute(context, TMethod::Post, resource_name, segments, query, content);
  }
  IKelvoResourceResponseContentPtr Patch(const IKelvoResourceRequestContextPtr& context,
                                         const std::string& resource_name, const TSegments& segments,
                                         const TKelvoQueryParams& query,
                                         const IKelvoResourceRequestContentPtr& content) {
    return Execute(context, TMethod::Patch, resource_name, segments, query, content);
  }
  IKelvoResourceResponseContentPtr Delete(const IKelvoResourceRequestContextPtr& context,
                                          const std::string& resource_name, const TSegments& segments,
                                          const TKelvoQueryParams& query) {
    return Execute(context, TMethod::Delete, resource_name, segments, query);
  }
};
using IKelvoResourceRequestPtr = std::shared_ptr<IKelvoResourceRequest>;

/// Calls to this server's own resources; registered by the server in KelvoServices().
class IKelvoInternalResourceRequestService {
 public:
  virtual ~IKelvoInternalResourceRequestService() = default;
  virtual IKelvoResourceRequestPtr CreateRequest() = 0;
};

/// Calls to the resources of a registered edge module.
class IKelvoModuleResourceRequestService {
 public:
  virtual ~IKelvoModuleResourceRequestService() = default;
  virtual IKelvoResourceRequestPtr CreateRequest(const std::string& module_name) = 0;
};

/// A request object of the internal service; raises EKelvoException when the server offers none
/// (the package runs outside the server).
IKelvoResourceRequestPtr KelvoInternalResourceRequest();
