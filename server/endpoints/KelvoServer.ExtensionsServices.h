// Services the server offers its resources and extension packages: the application service
// (start-up and shut-down notifications) and in-process resource requests (an endpoint calling
// another resource inside the calling request).
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/KelvoServerAPI.ResourceRequests.h"
#include "api/KelvoServerAPI.Services.h"
#include "endpoints/KelvoHosting.Endpoints.h"
#include "foundation/KelvoHosting.RequestTypes.h"

class TKelvoApplicationService : public IKelvoApplicationService {
 public:
  void AddStartupNotification(TNotification notification) override;
  void AddShutdownNotification(TNotification notification) override;
  /// Runs start-up notifications in the order they were added, each under its own guard; a
  /// notification added while this runs is run in the same pass.
  void Startup() override;
  /// Runs shut-down notifications in reverse order, each under its own guard.
  void Shutdown() override;
  bool Started() const { return FStarted; }
  bool IsShutdown() const { return FShutdown; }

 private:
  std::vector<TNotification> FStartupList;
  std::vector<TNotification> FShutdownList;
  bool FStarted = false;
  bool FShutdown = false;
};

// --- in-process resource requests --------------------------------------------------------------

/// The calling request of an in-process call. Refers to the calling context, which outlives the
/// call (the call runs inside the calling endpoint).
class TKelvoResourceRequestContext : public IKelvoResourceRequestContext {
 public:
  explicit TKelvoResourceRequestContext(TEndpointContextImpl& parent_context);
  TEndpointContextImpl& ParentContext() const { return FParentContext; }
  /// The request that came from the network, also when the caller is itself called in-process.
  const IKelvoHostRequestPtr& ParentRequest() const { return FParentRequest; }

 private:
  TEndpointContextImpl& FParentContext;
  IKelvoHostRequestPtr FParentRequest;
};

class TKelvoResourceRequestContent : public IKelvoResourceRequestContent {
 public:
  TKelvoResourceRequestContent(std::string content_type, TBytes raw_content)
      : FContentType(std::move(content_type)), FRawContent(std::move(raw_content)) {}
  std::string GetContentType() const override { return FContentType; }
  const TBytes& GetRawContent() const override { return FRawContent; }

 private:
  std::string FContentType;
  TBytes FRawContent;
};

/// A request made inside the server: its own method, path, query and content; headers, base path
/// and host of the request that came from the network.
class TInprocessWebRequest : public TKelvoHostRequest, public IKelvoHostRequestLocation {
 public:
  TInprocessWebRequest(IKelvoHostRequestPtr parent_request, TKelvoHostMethodType method, const std::string& resource_name,
                       const std::vector<std::string>& segments, TQueryFields query_fields,
                       const IKelvoResourceRequestContentPtr& content);

  std::string GetContentType() const override { return FContentType; }
  TKelvoHostMethodType GetMethodType() const override { return FMethodType; }
  std::string GetPathInfo() const override { return FPathInfo; }
  TQueryFields GetQueryFields() const override { return FQueryFields; }
  const TBytes& GetRawContent() const override { return FRawContent; }
  long long GetContentLength() const override { return static_cast<long long>(FRawContent.size()); }
  /// The parent's header, except the content headers, which describe this request's content.
  std::string GetHeader(const std::string& name) const override;
  std::string GetBasePath() const override { return FBasePath; }
  std::string GetServerHost() const override { return FServerHost; }
  /// The parent's location when the parent makes locations; else `path` as it is.
  std::string MakeLocation(const std::string& path) const override;

  const IKelvoHostRequestPtr& ParentRequest() const { return FParentRequest; }

 private:
  IKelvoHostRequestPtr FParentRequest;
  TQueryFields FQueryFields;
  std::string FPathInfo;
  TKelvoHostMethodType FMethodType;
  std::string FContentType;
  TBytes FRawContent;
  std::string FBasePath;
  std::string FServerHost;
};

/// The path of an in-process request: "/" + resource name, then each segment, with "/" before a
/// segment unless the path already ends with one.
std::string InprocessPathInfo(const std::string& resource_name, const std::vector<std::string>& segments);

/// The method of an in-process request.
TKelvoHostMethodType InprocessMethodType(TEndpointRequest::TMethod method);

/// The reply of an in-process request, kept in memory and read back by the caller.
class TInprocessWebResponse : public TKelvoHostResponse,
                              public IKelvoHostResponseHeaders,
                              public IKelvoHostResponseLocation {
 public:
  explicit TInprocessWebResponse(IKelvoHostRequestPtr request) : FRequest(std::move(request)) {}

  std::istream* GetContentStream() const override { return FContentStream.get(); }
  std::string GetContentType() const override { return FContentType; }
  int GetStatusCode() const override { return FStatusCode; }
  void SetContentStream(std::unique_ptr<std::istream> stream) override;
  void SetStatusCode(int code) override { FStatusCode = code; }
  IKelvoHostRequestPtr GetRequest() override { return FRequest; }
  void SetContentType(const std::string& content_type) override { FContentType = content_type; }
  std::string GetHeader(const std::string& name) const override;
  void SetHeader(const std::string& name, const std::string& value) override;
  void SetLocation(const std::string& url) override { FLocation = url; }

  /// The body as the caller reads it; read from the content stream once, after the call.
  TBodyReader& BodyReader();

 private:
  IKelvoHostRequestPtr FRequest;
  std::unique_ptr<std::istream> FContentStream;
  std::string FContentType;
  int FStatusCode = 200;
  std::string FLocation;
  std::vector<std::pair<std::string, std::string>> FCustomHeaders;
  TBytes FContent;
  std::unique_ptr<TBodyReader> FBodyReader;
};

/// The read-only view of an in-process reply handed to the caller; keeps the reply alive.
class TKelvoResourceResponseContent : public IKelvoResourceResponseContent {
 public:
  explicit TKelvoResourceResponseContent(std::shared_ptr<TInprocessWebResponse> response)
      : FResponse(std::move(response)) {}
  int StatusCode() const override { return FResponse->GetStatusCode(); }
  std::string ContentType() const override { return FResponse->GetContentType(); }
  std::string GetHeader(const std::string& name) const override { return FResponse->GetHeader(name); }
  bool TryGetBytes(TBytes& bytes) override { return FResponse->BodyReader().TryGetBytes(bytes); }
  bool TryGetStream(std::istream*& stream) override { return FResponse->BodyReader().TryGetStream(stream); }
  bool TryGetStream(std::istream*& stream, std::string& content_type) override {
    return FResponse->BodyReader().TryGetStream(stream, content_type);
  }
  bool TryGetValue(const rapidjson::Value*& value) override { return FResponse->BodyReader().TryGetValue(value); }
  bool TryGetObject(const rapidjson::Value*& object) override { return FResponse->BodyReader().TryGetObject(object); }
  bool TryGetArray(const rapidjson::Value*& array) override { return FResponse->BodyReader().TryGetArray(array); }
  /// The reply's own body stream, to be read where it is (the readers above copy it); null
  /// without a body.
  std::istream* ContentStream() const { return FResponse->GetContentStream(); }

 private:
  std::shared_ptr<TInprocessWebResponse> FResponse;
};

/// What both kinds of in-process request share: the request and content objects, and the
/// convenience calls. Subclasses run the request against a local resource or an edge module.
class TKelvoCommonResourceRequest : public IKelvoResourceRequest {
 public:
  IKelvoResourceResponseContentPtr Execute(const IKelvoResourceRequestContextPtr& context, TMethod method,
                                           const std::string& resource_name, const TSegments& segments,
                                           const TKelvoQueryParams& query,
                                           const IKelvoResourceRequestContentPtr& content) override;
  IKelvoResourceResponseContentPtr Execute(const IKelvoResourceRequestContextPtr& context, TMethod method,
                                           const std::string& resource_name, const TSegments& segments,
                                           const TKelvoQueryParams& query) override;
  IKelvoResourceRequestContextPtr CreateRequestContext(TEndpointContext& context) override;
  IKelvoResourceRequestContentPtr CreateRequestContent(const rapidjson::Value& value) override;
  IKelvoResourceRequestContentPtr CreateRequestContent(const std::string& content_type, std::istream& stream) override;
  IKelvoResourceRequestContentPtr CreateRequestContent(const std::string& content_type, const TBytes& bytes) override;

 protected:
  /// Runs `request` for `context` and fills `response`.
  virtual void ExecuteRequest(TKelvoResourceRequestContext& context, const std::string& resource_name,
                              const std::shared_ptr<TInprocessWebRequest>& request,
                              const std::shared_ptr<TInprocessWebResponse>& response) = 0;

  /// A context for the called endpoint that sees the caller's user, tenant, edge module and
  /// flags, with its own request, response and endpoint name.
  static void ShareCallerIdentity(TEndpointContextImpl& parent, TEndpointContextImpl& context, bool with_edgemodule);
};

/// In-process requests to this server's resources.
class TKelvoInternalResourceRequest : public TKelvoCommonResourceRequest {
 protected:
  void ExecuteRequest(TKelvoResourceRequestContext& context, const std::string& resource_name,
                      const std::shared_ptr<TInprocessWebRequest>& request,
                      const std::shared_ptr<TInprocessWebResponse>& response) override;
};

class TKelvoInternalResourceRequestService : public IKelvoInternalResourceRequestService {
 public:
  IKelvoResourceRequestPtr CreateRequest() override { return std::make_shared<TKelvoInternalResourceRequest>(); }
};
