// Calls of a registered edge module's resources from inside a request: the service that the
// server registers in `KelvoServices()` and the request and reply objects it works with.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KelvoServerAPI.Endpoints.h"

/// The body of a call: content type and raw bytes.
struct TKelvoResourceRequestContent {
  std::string FContentType;
  TBytes FRawContent;

  /// "application/json" and the value's JSON text.
  static TKelvoResourceRequestContent FromJSON(const rapidjson::Value& AValue);
  /// The whole stream from position 0.
  static TKelvoResourceRequestContent FromStream(const std::string& AContentType, std::istream& AStream);
};

/// A read-only view of the reply of a call; it keeps the reply alive.
class IKelvoResourceResponseContent {
 public:
  virtual ~IKelvoResourceResponseContent() = default;
  virtual int StatusCode() const = 0;
  virtual std::string ContentType() const = 0;
  /// The body's stream (owned by the reply, positioned at its start), or null without a body.
  virtual std::istream* Stream() = 0;
  virtual TBytes Bytes() = 0;
};
using IKelvoResourceResponseContentPtr = std::shared_ptr<IKelvoResourceResponseContent>;

/// One call of an edge module's resource, run inside the calling request (its user, tenant and
/// authentication flags).
class IKelvoModuleResourceRequest {
 public:
  virtual ~IKelvoModuleResourceRequest() = default;
  /// `AContent` may be null (GET, DELETE). Errors of the module (or of finding it) are raised as
  /// they are, usually as EKelvoHTTPError.
  virtual IKelvoResourceResponseContentPtr Execute(TEndpointContext& AContext, TEndpointRequest::TMethod AMethod,
                                                   const std::string& AResourceName,
                                                   const std::vector<std::string>& ASegments,
                                                   const std::vector<std::pair<std::string, std::string>>& AQuery,
                                                   const TKelvoResourceRequestContent* AContent) = 0;
  virtual std::string GetModuleName() const = 0;

  IKelvoResourceResponseContentPtr Get(TEndpointContext& AContext, const std::string& AResourceName,
                                       const std::vector<std::string>& ASegments = {},
                                       const std::vector<std::pair<std::string, std::string>>& AQuery = {}) {
    return Execute(AContext, TEndpointRequest::TMethod::Get, AResourceName, ASegments, AQuery, nullptr);
  }
  IKelvoResourceResponseContentPtr Post(TEndpointContext& AContext, const std::string& AResourceName,
                                        const TKelvoResourceRequestContent& AContent,
                                        const std::vector<std::string>& ASegments = {},
                                        const std::vector<std::pair<std::string, std::string>>& AQuery = {}) {
    return Execute(AContext, TEndpointRequest::TMethod::Post, AResourceName, ASegments, AQuery, &AContent);
  }
};

class IKelvoModuleResourceRequestService {
 public:
  virtual ~IKelvoModuleResourceRequestService() = default;
  virtual std::unique_ptr<IKelvoModuleResourceRequest> CreateRequest(const std::string& AModuleName) = 0;
};
