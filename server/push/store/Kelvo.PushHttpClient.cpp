/*
 * Sends POSTs to push gateways through one libcurl easy handle per TPushHTTP. Each Post resets the
 * handle and applies the caller's headers, time-outs, protocol limits and TLS settings. Two
 * callbacks gather the body and any Retry-After value into the reply. Only a failed transfer
 * raises EPushHTTPError; any HTTP status, 4xx and 5xx included, is returned in the reply.
 */
#include "push/store/Kelvo.PushHttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

namespace {

// A gateway's answer is small; a larger one is not read further.
constexpr size_t kMaxReplyBytes = 1 << 20;

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t bytes = size * count;
  // Returning fewer bytes than were offered makes curl abort with a write error, so Post raises
  // instead of returning a body truncated at 1 MiB.
  if (body->size() + bytes > kMaxReplyBytes) return 0;  // ends the transfer with an error
  body->append(data, bytes);
  return bytes;
}

// Curl calls this once per header line, including the status line. A line such as "Retry-After:
// 120\r\n" yields "120", and a later Retry-After, for example after a redirect, overwrites an
// earlier one.
size_t CollectHeader(char* data, size_t size, size_t count, void* user) {
  const std::string line(data, size * count);
  constexpr const char kName[] = "retry-after:";
  // A line shorter than the name yields a shorter prefix, which cannot match.
  std::string lower = line.substr(0, sizeof kName - 1);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == kName) {
    std::string value = line.substr(sizeof kName - 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t\r\n") + 1);
    *static_cast<std::string*>(user) = value;
  }
  // The full size must be returned, or curl treats the header as failed.
  return size * count;
}

}  // namespace

TPushHTTP::TPushHTTP() : FCurl(curl_easy_init()) {
  // Throwing here guarantees that FCurl is never null in a constructed object.
  if (!FCurl) throw EPushHTTPError("Cannot create an HTTP client");
}

TPushHTTP::~TPushHTTP() { curl_easy_cleanup(static_cast<CURL*>(FCurl)); }

std::string TPushHTTP::FixupURL(const std::string& AURL) {
  std::string url = AURL;
  url.erase(0, url.find_first_not_of(" \t\r\n"));
  url.erase(url.find_last_not_of(" \t\r\n") + 1);
  if (url.empty()) return url;
  if (url.find("://") == std::string::npos) url = "http://" + url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

TPushHTTPReply TPushHTTP::Post(const std::string& AURL, const std::string& ABody) {
  CURL* curl = static_cast<CURL*>(FCurl);
  // Resetting drops the options of the previous request but keeps the handle's open connections
  // for reuse.
  curl_easy_reset(curl);
  TPushHTTPReply reply;
  curl_slist* headers = nullptr;
  for (const auto& header : FHeaders) headers = curl_slist_append(headers, header.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, AURL.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // Curl does not copy POSTFIELDS, so ABody must stay alive until curl_easy_perform returns; it
  // does, as a parameter of this call.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, ABody.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ABody.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, FHandleRedirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, FConnectTimeoutMs);
  // The overall limit is the connect and read time-outs added together: the defaults give 30000 +
  // 30000 ms, or 60 s.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, FConnectTimeoutMs + FReadTimeoutMs);
  // Without signals, curl's time-outs are safe to use from the pool's worker threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Requests may use http or https, but a redirect may only lead to https.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Requires TLS 1.2 or newer on https connections.
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // push traffic goes direct, whatever the environment says
  if (!FCAFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, FCAFile.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.Body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.RetryAfter);
  const CURLcode code = curl_easy_perform(curl);
  // The header list is freed before any throw, so a failed transfer leaks nothing.
  curl_slist_free_all(headers);
  if (code != CURLE_OK) throw EPushHTTPError(std::string("HTTP request failed: ") + curl_easy_strerror(code));
  // The status is read only after a completed exchange.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.Status);
  return reply;
}
