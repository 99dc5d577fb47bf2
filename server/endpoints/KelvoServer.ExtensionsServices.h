// The application service: start-up and shut-down notifications of the module.
#pragma once

#include <vector>

#include "KelvoServerAPI.Services.h"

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

// --- in-process requests --------------------------------------------------------------------------

#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "KelvoHosting.Endpoints.h"
#include "KelvoHosting.RequestTypes.h"
#include "KelvoServerAPI.ModuleRequests.h"

/// A request made inside another one: its own method, path, query and content, and the parent's
/// headers (keys, session token, tenant), base path and server host. The parent (the request
/// that came from the network) outlives it.
class TInprocessWebRequest : public TKelvoHostRequest, public IKelvoHostRequestLocation {
 public:
  /// The parent of an in-process parent is that one's parent.
  TInprocessWebRequest(const IKelvoHostRequest& AParentRequest, TKelvoHostMethodType AMethodType,
                       const std::string& AResourceName, const std::vector<std::string>& ASegments,
                       TQueryFields AQueryFields, const TKelvoResourceRequestContent* AContent);

  std::string GetContentType() const override { return FContentType; }
  TKelvoHostMethodType GetMethodType() const override { return FMethodType; }
  std::string GetPathInfo() const override { return FPathInfo; }
  TQueryFields GetQueryFields() const override { return FQueryFields; }
  const TBytes& GetRawContent() const override { return FRawContent; }
  long long GetContentLength() const override { return static_cast<long long>(FRawContent.size()); }
  std::string GetHeader(const std::string& AName) const override { return FParentRequest.GetHeader(AName); }
  std::string GetBasePath() const override { return FBasePath; }
  std::string GetServerHost() const override { return FServerHost; }
  std::string MakeLocation(const std::string& APath) const override;
  /// The request that came from the network.
  const IKelvoHostRequest& ParentRequest() const { return FParentRequest; }

  /// "/" + resource name, then each segment with a "/" before it unless the path ends with one.
  static std::string BuildPathInfo(const std::string& AResourceName, const std::vector<std::string>& ASegments);
  /// Put, Post, Delete and Patch map to themselves, anything else to Get.
  static TKelvoHostMethodType MapMethod(TEndpointRequest::TMethod AMethod);

 private:
  const IKelvoHostRequest& FParentRequest;
  TQueryFields FQueryFields;
  std::string FPathInfo;
  TKelvoHostMethodType FMethodType;
  std::string FContentType;
  TBytes FRawContent;
  std::string FBasePath;
  std::string FServerHost;
};

/// The reply of an in-process request, kept in memory; also its read-only view.
class TInprocessWebResponse : public TKelvoHostResponse,
                              public IKelvoHostResponseHeaders,
                              public IKelvoHostResponseLocation,
                              public IKelvoResourceResponseContent {
 public:
  explicit TInprocessWebResponse(IKelvoHostRequestPtr ARequest) : FRequest(std::move(ARequest)) {}

  std::istream* GetContentStream() const override { return FContentStream.get(); }
  std::string GetContentType() const override { return FContentType; }
  int GetStatusCode() const override { return FStatusCode; }
  void SetContentStream(std::unique_ptr<std::istream> AStream) override { FContentStream = std::move(AStream); }
  void SetStatusCode(int ACode) override { FStatusCode = ACode; }
  IKelvoHostRequestPtr GetRequest() override { return FRequest; }
  void SetContentType(const std::string& AContentType) override { FContentType = AContentType; }
  std::string GetHeader(const std::string& AName) const override;
  void SetHeader(const std::string& AName, const std::string& AValue) override;
  void SetLocation(const std::string& AUrl) override { FLocation = AUrl; }

  int StatusCode() const override { return FStatusCode; }
  std::string ContentType() const override { return FContentType; }
  std::istream* Stream() override;
  TBytes Bytes() override;

 private:
  IKelvoHostRequestPtr FRequest;
  std::unique_ptr<std::istream> FContentStream;
  std::string FContentType;
  int FStatusCode = 200;
  std::string FLocation;
  std::vector<std::pair<std::string, std::string>> FCustomHeaders;
};

/// The parent host request of a calling endpoint context (the network request behind it).
/// @throws EKelvoException for a context of another kind.
const IKelvoHostRequest& ParentHostRequest(TEndpointContext& AContext);
