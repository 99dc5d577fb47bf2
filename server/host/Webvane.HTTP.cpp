/*
 * Implements the web layer's request and response helpers, the application's limit on concurrent
 * requests and the HTML error pages. Header lookups ignore case. The query string is split and
 * decoded each time QueryFields is called. HandleRequest holds a counted slot for the whole
 * dispatch.
 */
#include "host/Webvane.HTTP.h"

#include <sstream>

#include "api/KelvoServerAPI.Format.h"
#include "foundation/KelvoServer.IniFile.h"
#include "host/KelvoHosting.RequestHandler.h"

std::string TWebvaneRequest::GetHeader(const std::string& name) const {
  for (const auto& [n, v] : FHeaders)
    if (SameText(n, name)) return v;
  return {};
}

std::vector<std::pair<std::string, std::string>> TWebvaneRequest::QueryFields() const {
  std::vector<std::pair<std::string, std::string>> fields;
  size_t start = 0;
  // An empty query string gives no fields. An empty field from "&&" or a trailing "&" is skipped,
  // so "a=1&&b" gives ("a","1") and ("b",""). After the last field, start becomes size + 1, which
  // ends the loop.
  while (start <= FQueryString.size() && !FQueryString.empty()) {
    auto amp = FQueryString.find('&', start);
    if (amp == std::string::npos) amp = FQueryString.size();
    const std::string field = FQueryString.substr(start, amp - start);
    if (!field.empty()) {
      // Only the first "=" splits, so "x=a=b" gives name "x" and value "a=b".
      const auto eq = field.find('=');
      if (eq == std::string::npos)
        fields.emplace_back(URLDecode(field, true), std::string());
      else
        fields.emplace_back(URLDecode(field.substr(0, eq), true), URLDecode(field.substr(eq + 1), true));
    }
    start = amp + 1;
  }
  return fields;
}

std::string TWebvaneResponse::GetCustomHeader(const std::string& name) const {
  for (const auto& [n, v] : FCustomHeaders)
    if (SameText(n, name)) return v;
  return {};
}

void TWebvaneResponse::SetCustomHeader(const std::string& name, const std::string& value) {
  // Replaces the first match in place, keeping the header's position; an unknown name is appended.
  for (auto& [n, v] : FCustomHeaders)
    if (SameText(n, name)) {
      v = value;
      return;
    }
  FCustomHeaders.emplace_back(name, value);
}

std::string TWebvaneResponse::ContentText() const {
  if (!FContentStream) return {};
  // clear() resets the end-of-file flag left by an earlier read; without it seekg fails and the
  // text comes back empty.
  FContentStream->clear();
  FContentStream->seekg(0);
  std::ostringstream text;
  text << FContentStream->rdbuf();
  return text.str();
}

void TWebvaneApplication::HandleRequest(TWebvaneRequest& request, TWebvaneResponse& response) {
  // Counting slots instead of pooling module objects: the limit is what matters, and requests
  // keep no state between them.
  if (FActive.fetch_add(1) >= FMaxConnections) {
    FActive.fetch_sub(1);
    throw EWebvaneException("Maximum number of concurrent connections exceeded.  Please try again later");
  }
  // The destructor gives the slot back even when FDispatch throws.
  struct TSlot {
    std::atomic<int>& FActive;
    ~TSlot() { FActive.fetch_sub(1); }
  } slot{FActive};
  FDispatch(request, response);
}

namespace {

std::string ExceptionPage(const std::string& title, const std::string& class_name, const std::string& message) {
  // "%0:s" appears twice, so the title fills both <title> and <h1>.
  return Format("<html><title>%0:s</title>\r\n<h1>%0:s</h1><hr>\r\nException: %1:s<br>\r\nMessage: %2:s<br></html>\r\n",
                {title, class_name, message});
}

}  // namespace

std::string InternalServerErrorPage(const std::string& class_name, const std::string& message) {
  return ExceptionPage("Internal Server Error 500", class_name, message);
}

std::string ServiceUnavailablePage(const std::string& message) {
  return Format("<html><title>Service Unavailable 503</title>\r\n<h1>Service Unavailable 503</h1><hr>\r\n"
                "Message: %s<br></html>\r\n",
                {message});
}
