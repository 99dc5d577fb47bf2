// kelvo-edge-host: an edge module with a few sample resources, served behind the server's "http"
// protocol. At start it listens, registers itself (module, protocol properties, resources) with
// the server, and then serves until SIGINT or SIGTERM.
//
//   kelvo-edge-host --server http://127.0.0.1:8080/ --module samples --app-id app --master-secret s
//
// Resources: echo (the call as JSON), slow (echo after ?ms=N milliseconds), status (answers
// ?code=N), empty (no content), garbage (an answer that is not an edge payload).
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include <rapidjson/document.h>

#include "KelvoEdge.Host.h"
#include "api/KelvoServerAPI.JSON.h"

namespace {

// Written by the signal handler and polled by main every 100 ms.
volatile std::sig_atomic_t GStop = 0;
void OnSignal(int) { GStop = 1; }

// Returns the first match, or an empty string, so a missing parameter and an empty one look alike.
std::string QueryValue(const TEdgeCall& ACall, const std::string& AName) {
  for (const auto& [name, value] : ACall.FRequest->Query())
    if (name == AName) return value;
  return {};
}

// At most nine digits keeps stoi from overflowing before the clamp. For example, NumberOr("70000",
// 1000, 0, 60000) is 60000, while "-5" or "" gives 1000.
int NumberOr(const std::string& AText, int ADefault, int AMin, int AMax) {
  if (AText.empty() || AText.size() > 9 || AText.find_first_not_of("0123456789") != std::string::npos) return ADefault;
  return std::clamp(std::stoi(AText), AMin, AMax);
}

TEdgeAnswer JSONAnswer(int AStatus, const std::string& AText, const rapidjson::Value& AValue) {
  TEdgeAnswer answer;
  answer.FStatusCode = AStatus;
  answer.FStatusText = AText;
  answer.FHasContent = true;
  answer.FContentType = "application/json";
  answer.FContent = JSONToText(AValue);
  return answer;
}

// Mirrors the forwarded call back as JSON, so tests can check what the server passed on.
TEdgeAnswer Echo(const TEdgeCall& ACall) {
  rapidjson::Document d;
  d.SetObject();
  auto& a = d.GetAllocator();
  const IEdgeRequest& r = *ACall.FRequest;
  AddMember(d, "method", r.Method(), a);
  AddMember(d, "path", r.Path(), a);
  rapidjson::Value query(rapidjson::kArrayType);
  for (const auto& [name, value] : r.Query()) {
    rapidjson::Value pair(rapidjson::kArrayType);
    // Each pair becomes a two-element array, keeping the order and duplicate names that a JSON
    // object would lose.
    pair.PushBack(rapidjson::Value(name.c_str(), a), a).PushBack(rapidjson::Value(value.c_str(), a), a);
    query.PushBack(pair, a);
  }
  d.AddMember("query", query, a);
  AddMember(d, "sessiontoken", r.SessionToken(), a);
  AddMember(d, "basepath", r.BasePath(), a);
  AddMember(d, "serverhost", r.ServerHost(), a);
  AddMember(d, "tenantid", r.TenantId(), a);
  AddMember(d, "contenttype", ACall.FContentType, a);
  AddMember(d, "body", ValidUTF8(ACall.FContent), a);
  return JSONAnswer(200, "OK", d);
}

void AddSampleResources(TEdgeHost& AHost) {
  AHost.AddResource("echo", Echo);
  AHost.AddResource("slow", [](const TEdgeCall& call) {
    // Without ?ms it sleeps 1000 ms; larger values are capped at 60000.
    std::this_thread::sleep_for(std::chrono::milliseconds(NumberOr(QueryValue(call, "ms"), 1000, 0, 60000)));
    return Echo(call);
  });
  AHost.AddResource("status", [](const TEdgeCall& call) {
    // ?code=700 answers 599. The status text is "Failed" from 400 up.
    const int code = NumberOr(QueryValue(call, "code"), 200, 100, 599);
    rapidjson::Document d;
    d.SetObject();
    d.AddMember("code", code, d.GetAllocator());
    return JSONAnswer(code, code >= 400 ? "Failed" : "OK", d);
  });
  // Whatever answer a test asks for: "code" (any number the payload can carry), "text", content
  // "type" and "body", or "size" bytes of filler instead of a body.
  AHost.AddResource("answer", [](const TEdgeCall& call) {
    TEdgeAnswer answer;
    // Without ?code the status is 200. A missing text or type stays empty.
    answer.FStatusCode = NumberOr(QueryValue(call, "code"), 200, 0, 65535);
    answer.FStatusText = QueryValue(call, "text");
    answer.FHasContent = true;
    answer.FContentType = QueryValue(call, "type");
    // -1 marks a missing ?size. A size, clamped to 256 MiB, replaces any body with that many 'x'
    // bytes.
    const int size = NumberOr(QueryValue(call, "size"), -1, 0, 256 * 1024 * 1024);
    answer.FContent = size >= 0 ? TEdgeBytes(static_cast<size_t>(size), 'x') : QueryValue(call, "body");
    return answer;
  });
  // A default TEdgeAnswer is 200 OK with no content.
  AHost.AddResource("empty", [](const TEdgeCall&) { return TEdgeAnswer{}; });
  AHost.AddResource("garbage", [](const TEdgeCall&) {
    TEdgeAnswer answer;
    answer.FRawHTTPBody = true;
    answer.FContent = "this is not an edge payload";
    return answer;
  });
}

// --- registration with the server -----------------------------------------------------------------

struct TOptions {
  std::string FListen = "127.0.0.1";
  int FPort = 0;
  std::string FPortFile;
  std::string FServer;  // base URL of the server, ending in "/"
  std::string FModule = "samples";
  // Complete "Name: value" lines sent with every request to the server.
  std::vector<std::string> FHeaders;
  // Cleared by --no-register, which also makes --server optional.
  bool FRegister = true;
};

// libcurl write callback. It appends each chunk to the std::string given as WRITEDATA and returns
// the full size, so curl treats the chunk as taken.
size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Returns the HTTP status, or 0 when curl cannot start or the transfer fails, including the 30 s
// timeout. APath is appended to FServer, which ends in '/'.
long Send(const TOptions& AOptions, const std::string& AMethod, const std::string& APath, const std::string& ABody,
          std::string& AReply) {
  CURL* curl = curl_easy_init();
  if (!curl) return 0;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  for (const auto& header : AOptions.FHeaders) headers = curl_slist_append(headers, header.c_str());
  const std::string url = AOptions.FServer + APath;
  AReply.clear();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, AMethod.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // CUSTOMREQUEST sets the verb while POSTFIELDS supplies the body, so PUT sends a body too. GET
  // sends none.
  if (AMethod != "GET") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, ABody.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &AReply);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status;
}

std::string Escaped(const std::string& AText) {
  // A failed escape gives an empty string.
  char* escaped = curl_easy_escape(nullptr, AText.c_str(), static_cast<int>(AText.size()));
  std::string text = escaped ? escaped : "";
  curl_free(escaped);
  return text;
}

// Registers the module, or (when it is registered already) points it at this host and
// registers the resources again.
bool Register(const TOptions& AOptions, const TEdgeHost& AHost, int APort) {
  // Host and port go to the server as JSON text inside a string field, not as a nested object.
  rapidjson::Document props;
  props.SetObject();
  AddMember(props, "host", AOptions.FListen, props.GetAllocator());
  props.AddMember("port", APort, props.GetAllocator());
  rapidjson::Document body;
  body.SetObject();
  auto& a = body.GetAllocator();
  AddMember(body, "modulename", AOptions.FModule, a);
  AddMember(body, "protocol", "http", a);
  AddMember(body, "protocolprops", JSONToText(props), a);
  rapidjson::Value resources(rapidjson::kArrayType);
  for (const auto& name : AHost.ResourceNames()) {
    rapidjson::Value resource(rapidjson::kObjectType);
    AddMember(resource, "resourcename", name, a);
    resources.PushBack(resource, a);
  }
  body.AddMember("resources", resources, a);
  std::string reply;
  long status = Send(AOptions, "POST", "edgemodules", JSONToText(body), reply);
  // 201 means a new module was made. Only 409, a module with this name already existing, leads on
  // to the update.
  if (status == 201) return true;
  if (status != 409) {
    std::cerr << "registration failed: " << status << " " << reply << "\n";
    return false;
  }
  rapidjson::Document where;
  where.SetObject();
  AddMember(where, "modulename", AOptions.FModule, where.GetAllocator());
  status = Send(AOptions, "GET", "edgemodules?where=" + Escaped(JSONToText(where)), "", reply);
  rapidjson::Document list;
  // The whole shape is checked before reading list[0]["_id"], so an unexpected reply fails with a
  // message.
  if (status != 200 || !ParseJSON(reply, list) || !list.IsArray() || list.Empty() || !list[0].IsObject() ||
      !list[0].HasMember("_id") || !list[0]["_id"].IsString()) {
    std::cerr << "module lookup failed: " << status << " " << reply << "\n";
    return false;
  }
  const std::string id = list[0]["_id"].GetString();
  rapidjson::Document update;
  update.SetObject();
  AddMember(update, "protocol", "http", update.GetAllocator());
  AddMember(update, "protocolprops", JSONToText(props), update.GetAllocator());
  // Only the protocol and its properties are replaced, pointing the module at this host and port.
  if (Send(AOptions, "PUT", "edgemodules/" + Escaped(id), JSONToText(update), reply) != 200) {
    std::cerr << "module update failed: " << reply << "\n";
    return false;
  }
  for (const auto& name : AHost.ResourceNames()) {
    rapidjson::Document resource;
    resource.SetObject();
    AddMember(resource, "resourcename", name, resource.GetAllocator());
    // Resources are posted one by one, and the first that does not get 201 ends registration.
    if (Send(AOptions, "POST", "edgemodules/" + Escaped(id) + "/resources", JSONToText(resource), reply) != 201) {
      std::cerr << "resource registration failed: " << reply << "\n";
      return false;
    }
  }
  return true;
}

void Usage() {
  std::cerr << "usage: kelvo-edge-host --server URL [--module NAME] [--listen ADDRESS] [--port N] [--port-file FILE]\n"
               "       [--app-id ID] [--app-secret S | --master-secret S] [--tenant-id ID --tenant-secret S]\n"
               "       [--session-token T] [--no-register]\n";
}

bool ParseOptions(int argc, char** argv, TOptions& AOptions) {
  const std::map<std::string, std::string> headers = {{"--app-id", "X-Vantrel-Application-Id"},
                                                      {"--app-secret", "X-Vantrel-App-Secret"},
                                                      {"--master-secret", "X-Vantrel-Master-Secret"},
                                                      {"--tenant-id", "X-Vantrel-Tenant-Id"},
                                                      {"--tenant-secret", "X-Vantrel-Tenant-Secret"},
                                                      {"--session-token", "X-Vantrel-Session-Token"}};
  // Every option except --no-register takes the next argument as its value, so a value-taking
  // option given last is a usage error.
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--no-register") {
      AOptions.FRegister = false;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    // Adds a trailing '/' so that relative paths such as "edgemodules" can be appended directly.
    if (option == "--server") AOptions.FServer = value.empty() || value.back() == '/' ? value : value + "/";
    else if (option == "--module") AOptions.FModule = value;
    else if (option == "--listen") AOptions.FListen = value;
    else if (option == "--port") AOptions.FPort = std::atoi(value.c_str());
    else if (option == "--port-file") AOptions.FPortFile = value;
    else if (auto it = headers.find(option); it != headers.end()) AOptions.FHeaders.push_back(it->second + ": " + value);
    else return false;
  }
  // --server is required only when registering.
  return !AOptions.FRegister || !AOptions.FServer.empty();
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  if (!ParseOptions(argc, argv, options)) {
    Usage();
    return 2;
  }
  // Initialised once, before any call to Send.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  TEdgeHost host;
  AddSampleResources(host);
  int port = 0;
  try {
    // Starting before registering lets port 0 be registered as the actual port.
    port = host.Start(options.FListen, options.FPort);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  // Stop joins the host's threads before the process exits.
  if (options.FRegister && !Register(options, host, port)) {
    host.Stop();
    return 1;
  }
  std::cout << "edge host \"" << options.FModule << "\" listening on " << options.FListen << ":" << port << std::endl;
  // The port file appears only when the host is registered and serving.
  if (!options.FPortFile.empty()) {
    // Writing a temporary file and renaming it keeps a watcher from reading a half-written port.
    const std::string temporary = options.FPortFile + ".tmp";
    std::ofstream(temporary) << port << "\n";
    std::rename(temporary.c_str(), options.FPortFile.c_str());
  }
  // Until these handlers are set, SIGINT and SIGTERM use their default action.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  while (!GStop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  host.Stop();
  curl_global_cleanup();
  return 0;
}
