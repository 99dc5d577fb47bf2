#include "KelvoServer.ExtensionsServices.h"

void TKelvoApplicationService::AddStartupNotification(TNotification notification) {
  FStartupList.push_back(std::move(notification));
}

void TKelvoApplicationService::AddShutdownNotification(TNotification notification) {
  FShutdownList.push_back(std::move(notification));
}

void TKelvoApplicationService::Startup() {
  FStarted = true;
  while (!FStartupList.empty()) {
    TNotification notification = std::move(FStartupList.front());
    FStartupList.erase(FStartupList.begin());
    try {
      notification();
    } catch (...) {
      // A failed notification has logged what it needed to; the next one still runs.
    }
  }
}

void TKelvoApplicationService::Shutdown() {
  FShutdown = true;
  while (!FShutdownList.empty()) {
    TNotification notification = std::move(FShutdownList.back());
    FShutdownList.pop_back();
    try {
      notification();
    } catch (...) {
      // Shut-down goes on: every later notification still releases what it owns.
    }
  }
}

// --- in-process requests --------------------------------------------------------------------------

#include <iterator>

#include "KelvoServerAPI.Exceptions.h"

namespace {

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

const IKelvoHostRequest& NetworkRequest(const IKelvoHostRequest& ARequest) {
  if (auto* inprocess = dynamic_cast<const TInprocessWebRequest*>(&ARequest)) return inprocess->ParentRequest();
  return ARequest;
}

}  // namespace

TInprocessWebRequest::TInprocessWebRequest(const IKelvoHostRequest& AParentRequest, TKelvoHostMethodType AMethodType,
                                           const std::string& AResourceName,
                                           const std::vector<std::string>& ASegments, TQueryFields AQueryFields,
                                           const TKelvoResourceRequestContent* AContent)
    : FParentRequest(NetworkRequest(AParentRequest)),
      FQueryFields(std::move(AQueryFields)),
      FPathInfo(BuildPathInfo(AResourceName, ASegments)),
      FMethodType(AMethodType),
      FBasePath(FParentRequest.GetPathInfo()),
      FServerHost(FParentRequest.GetServerHost()) {
  if (AContent) {
    FContentType = AContent->FContentType;
    FRawContent = AContent->FRawContent;
  }
}

std::string TInprocessWebRequest::BuildPathInfo(const std::string& AResourceName,
                                                const std::vector<std::string>& ASegments) {
  std::string path = "/" + AResourceName;
  for (const auto& segment : ASegments) {
    if (path.empty() || path.back() != '/') path += "/";
    path += segment;
  }
  return path;
}

TKelvoHostMethodType TInprocessWebRequest::MapMethod(TEndpointRequest::TMethod AMethod) {
  switch (AMethod) {
    case TEndpointRequest::TMethod::Put: return TKelvoHostMethodType::Put;
    case TEndpointRequest::TMethod::Post: return TKelvoHostMethodType::Post;
    case TEndpointRequest::TMethod::Delete: return TKelvoHostMethodType::Delete;
    case TEndpointRequest::TMethod::Patch: return TKelvoHostMethodType::Patch;
    default: return TKelvoHostMethodType::Get;
  }
}

std::string TInprocessWebRequest::MakeLocation(const std::string& APath) const {
  if (auto* location = dynamic_cast<const IKelvoHostRequestLocation*>(&FParentRequest))
    return location->MakeLocation(APath);
  return APath;
}

std::string TInprocessWebResponse::GetHeader(const std::string& AName) const {
  for (const auto& [name, value] : FCustomHeaders)
    if (SameName(name, AName)) return value;
  return {};
}

void TInprocessWebResponse::SetHeader(const std::string& AName, const std::string& AValue) {
  for (auto& [name, value] : FCustomHeaders)
    if (SameName(name, AName)) {
      value = AValue;
      return;
    }
  FCustomHeaders.emplace_back(AName, AValue);
}

std::istream* TInprocessWebResponse::Stream() {
  if (!FContentStream) return nullptr;
  FContentStream->clear();
  FContentStream->seekg(0);
  return FContentStream.get();
}

TBytes TInprocessWebResponse::Bytes() {
  std::istream* stream = Stream();
  if (!stream) return {};
  return TBytes(std::istreambuf_iterator<char>(*stream), std::istreambuf_iterator<char>());
}

const IKelvoHostRequest& ParentHostRequest(TEndpointContext& AContext) {
  auto* request = dynamic_cast<TEndpointRequestImpl*>(AContext.Request());
  if (!dynamic_cast<TEndpointContextImpl*>(&AContext) || !request)
    throw EKelvoException("Invalid class typecast: the calling context is not a request context of this server");
  return NetworkRequest(request->HostRequest());
}
