/*
 * Turns a TResourceDefinition into a routable resource. The constructor has the registered
 * segments service split each endpoint suffix into segment templates. Match then takes the
 * templates of the request's method that fit the segments below the resource, and picks the one
 * whose segment kinds are most specific. CanHandleRequest only reports the matched endpoint's
 * name. HandleRequest matches again, honours an endpoint name already held by the context, checks
 * ACLs, inserts path parameters and calls the handler. DocPaths groups endpoints by path text, and
 * a process-wide map resolves resource-string keys.
 */
#include "KelvoServerAPI.Resource.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "KelvoServerAPI.APIDoc.h"
#include "KelvoServerAPI.Exceptions.h"
#include "KelvoServerAPI.HTTPError.h"
#include "KelvoServerAPI.Services.h"

namespace {

// Casting each byte to unsigned char keeps bytes above 127 from reaching std::tolower as negative
// values.
std::string Lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Used for resource base URLs and constant segments, so "/Users" and "/users" route alike.
bool SameTextAPI(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

// Drops at most one slash: "users/" becomes "users", but "users//" becomes "users/".
std::string WithoutTrailingSlash(std::string text) {
  if (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Preference of a segment kind where two templates differ: a constant beats a parameter, which
// beats a wildcard.
int Rank(const TKelvoEndPointSegment* segment) {
  // Null stands for a position past the end of the shorter template, so it ranks below every real
  // segment.
  if (!segment) return 0;
  switch (segment->Kind()) {
    case TKelvoEndPointSegment::TKind::Constant:
    case TKelvoEndPointSegment::TKind::Slash: return 3;
    case TKelvoEndPointSegment::TKind::Parameter: return 2;
    case TKelvoEndPointSegment::TKind::WildCard: return 1;
  }
  return 0;
}

bool SegmentMatches(const TKelvoEndPointSegment& segment, const std::string& request_segment) {
  // A request segment may carry a trailing slash ("me/"). It is stripped for constants and
  // parameters, but the Slash kind compares the raw segment, which must be exactly "/".
  const std::string text = WithoutTrailingSlash(request_segment);
  switch (segment.Kind()) {
    case TKelvoEndPointSegment::TKind::Slash: return request_segment == "/";
    case TKelvoEndPointSegment::TKind::Constant: return request_segment != "/" && SameTextAPI(WithoutTrailingSlash(segment.Text()), text);
    // A bare "/" request segment strips to empty text, so it never fills a parameter.
    case TKelvoEndPointSegment::TKind::Parameter: return !text.empty();
    case TKelvoEndPointSegment::TKind::WildCard: return true;
  }
  return false;
}

bool TemplateMatches(const TKelvoEndpointSegmentList& segments, const std::vector<std::string>& request) {
  for (size_t i = 0; i < segments.size(); ++i) {
    // A wildcard ends the comparison and ignores whatever follows it in either list. For example,
    // [items, *] matches [items, a, b] but not [items].
    if (segments[i]->Kind() == TKelvoEndPointSegment::TKind::WildCard) return request.size() > i;  // one or more
    if (i >= request.size() || !SegmentMatches(*segments[i], request[i])) return false;
  }
  // Without a wildcard the lengths must be equal, so [items, {id}] does not match [items, 5, x].
  return segments.size() == request.size();
}

// True when `a` is preferred to `b`: at the first place where their kinds differ, the higher rank.
bool Preferred(const TKelvoEndpointSegmentList& a, const TKelvoEndpointSegmentList& b) {
  // For example, with [items, {id}] against [items, latest], position 1 ranks 2 against 3, so the
  // constant template wins.
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int ra = Rank(i < a.size() ? a[i].get() : nullptr);
    const int rb = Rank(i < b.size() ? b[i].get() : nullptr);
    if (ra != rb) return ra > rb;
  }
  // When every position has the same kind, neither template is preferred, and Match keeps the one
  // declared first.
  return false;
}

// The segments below the resource: the request's segments without the resource's own.
std::vector<std::string> SegmentsBelowResource(TEndpointRequest& request) {
  // The first segment belongs to the resource, and so does the second when the first is "/". Both
  // ["/", "users", "me"] and ["users", "me"] give ["me"].
  std::vector<std::string> segments = request.Segments().ToArray();
  if (segments.empty()) return segments;
  const bool leading_slash = segments.front() == "/";
  segments.erase(segments.begin());
  if (leading_slash && !segments.empty()) segments.erase(segments.begin());
  return segments;
}

// A function-local static is built on first use, whatever order static objects in other files
// initialise in.
std::map<std::string, std::string>& StringsTable() {
  static std::map<std::string, std::string> table;
  return table;
}

// Gives the lower-case operation keys of the documentation; an unlisted enumerator falls back to
// "get".
const char* MethodName(TEndpointRequest::TMethod method) {
  switch (method) {
    case TEndpointRequest::TMethod::Get: return "get";
    case TEndpointRequest::TMethod::Put: return "put";
    case TEndpointRequest::TMethod::Post: return "post";
    case TEndpointRequest::TMethod::Delete: return "delete";
    case TEndpointRequest::TMethod::Patch: return "patch";
  }
  return "get";
}

}  // namespace

// Default-constructed, so it holds no target until something assigns one.
TKelvoLoggingResourceFunc KelvoLoggingResourceFunc;

// --- definitions -------------------------------------------------------------------------------

TResourceDefinition::TResourceDefinition(std::string name, std::string path)
    : FName(std::move(name)), FPath(path.empty() ? Lower(FName) : std::move(path)) {
  while (!FPath.empty() && FPath.front() == '/') FPath.erase(0, 1);
  while (!FPath.empty() && FPath.back() == '/') FPath.pop_back();
}

TResourceDefinition& TResourceDefinition::Definitions(std::string json_text) {
  // The conversion runs before the JSON text is moved. If it throws, neither field has changed.
  FYAMLDefinitions = APIDocYAMLOfJSON(json_text);
  FJSONDefinitions = std::move(json_text);
  return *this;
}

TEndpointDefinition& TResourceDefinition::Add(std::string endpoint, TEndpointRequest::TMethod method,
                                              std::string suffix, TEndpointHandler handler) {
  // The returned reference is for chaining. A later Add may reallocate FEndpoints and leave
  // earlier references dangling, so finish one endpoint's documentation before declaring the next.
  FEndpoints.emplace_back(std::move(endpoint), method, std::move(suffix), std::move(handler));
  return FEndpoints.back();
}

TEndpointDefinition& TResourceDefinition::Get(std::string e, std::string s, TEndpointHandler h) {
  return Add(std::move(e), TEndpointRequest::TMethod::Get, std::move(s), std::move(h));
}
TEndpointDefinition& TResourceDefinition::Put(std::string e, std::string s, TEndpointHandler h) {
  return Add(std::move(e), TEndpointRequest::TMethod::Put, std::move(s), std::move(h));
}
TEndpointDefinition& TResourceDefinition::Post(std::string e, std::string s, TEndpointHandler h) {
  return Add(std::move(e), TEndpointRequest::TMethod::Post, std::move(s), std::move(h));
}
TEndpointDefinition& TResourceDefinition::Delete(std::string e, std::string s, TEndpointHandler h) {
  return Add(std::move(e), TEndpointRequest::TMethod::Delete, std::move(s), std::move(h));
}
TEndpointDefinition& TResourceDefinition::Patch(std::string e, std::string s, TEndpointHandler h) {
  return Add(std::move(e), TEndpointRequest::TMethod::Patch, std::move(s), std::move(h));
}

// --- the resource ------------------------------------------------------------------------------

TKelvoTypeInfoResource::TKelvoTypeInfoResource(TResourceDefinition definition) : FDefinition(std::move(definition)) {
  // Construction fails unless a segments service is registered, so resources must be built after
  // it.
  auto segments_service = KelvoServices().Get<IKelvoSegmentsService>();
  if (!segments_service) throw EKelvoException("No segments service registered");
  for (const auto& endpoint : FDefinition.Endpoints()) {
    // The template points into FDefinition's endpoint list, which this resource never adds to
    // after construction.
    TEndpointTemplate t{&endpoint, {}};
    segments_service->ExtractSegments(endpoint.Suffix(), t.FSegments);
    FTemplates.push_back(std::move(t));
  }
}

bool TKelvoTypeInfoResource::IsBaseURL(const std::string& base_url) const {
  // "/Users/" matches path "users": case is ignored, and one trailing slash is dropped.
  return SameTextAPI(WithoutTrailingSlash(base_url), "/" + FDefinition.Path());
}

std::vector<std::string> TKelvoTypeInfoResource::GetEndpointNames() const {
  std::vector<std::string> names;
  for (const auto& endpoint : FDefinition.Endpoints()) names.push_back(endpoint.Name());
  return names;
}

const TKelvoTypeInfoResource::TEndpointTemplate* TKelvoTypeInfoResource::Match(
    TEndpointRequest::TMethod method, const std::vector<std::string>& segments) const {
  const TEndpointTemplate* best = nullptr;
  for (const auto& t : FTemplates) {
    if (t.FEndpoint->Method() != method || !TemplateMatches(t.FSegments, segments)) continue;
    // Preferred needs a strictly higher rank, so among equal templates the first declared one
    // stays.
    if (!best || Preferred(t.FSegments, best->FSegments)) best = &t;
  }
  return best;
}

bool TKelvoTypeInfoResource::CanHandleRequest(TEndpointContext& context, std::string& endpoint_name) {
  TEndpointRequest* request = context.Request();
  if (!request) return false;
  // Nothing is stored here; HandleRequest repeats the match and inserts the parameters.
  const TEndpointTemplate* t = Match(request->MethodType(), SegmentsBelowResource(*request));
  if (!t) return false;
  endpoint_name = t->FEndpoint->Name();
  return true;
}

void TKelvoTypeInfoResource::HandleRequest(TEndpointContext& context) {
  TEndpointRequest* request = context.Request();
  TEndpointResponse* response = context.Response();
  if (!request || !response) throw EKelvoException("Request or response missing");
  const auto segments = SegmentsBelowResource(*request);
  const TEndpointTemplate* t = Match(request->MethodType(), segments);
  // After a redirect the context names the endpoint this resource reported; prefer it.
  const std::string chosen = context.EndpointName();
  // When the context names another endpoint, the last declared template of that name that fits the
  // segments replaces the best match. If none fits, the best match stays.
  if (!chosen.empty() && (!t || t->FEndpoint->Name() != chosen)) {
    for (const auto& candidate : FTemplates)
      if (candidate.FEndpoint->Name() == chosen && TemplateMatches(candidate.FSegments, segments)) t = &candidate;
  }
  if (!t) RaiseNotFound();

  // Access: the endpoint's own list, else the resource's; no list means no restriction.
  if (TKelvoEndpointAuthorization::FEndpointAuthorizationFactory || TKelvoEndpointAuthorization::HasInstance()) {
    auto& authorization = TKelvoEndpointAuthorization::GetInstance();
    // For resource "Users" and endpoint "GetMe", the key "Users.GetMe" is tried first, then
    // "Users".
    const TACL* acl = authorization.FindACL(GetName() + "." + t->FEndpoint->Name());
    if (!acl) acl = authorization.FindACL(GetName());
    // Authorization runs before parameters are inserted and before the handler runs.
    if (acl) authorization.Authorize(context, *acl);
  }

  // Path parameters go first: the path names the object, a query field of the same name must
  // not redirect the endpoint to another one.
  int position = 0;
  // Parameters are inserted at positions 0, 1, … in template order, named by the segment's Text().
  // For template [items, {id}, parts, {pid}] and request [items, 7, parts, 3], id=7 goes to
  // position 0 and pid=3 to position 1.
  for (size_t i = 0; i < t->FSegments.size() && i < segments.size(); ++i)
    if (t->FSegments[i]->Kind() == TKelvoEndPointSegment::TKind::Parameter)
      request->Params().Insert(position++, t->FSegments[i]->Text(), WithoutTrailingSlash(segments[i]));

  // An endpoint without a handler leaves the response untouched.
  if (t->FEndpoint->Handler()) t->FEndpoint->Handler()(context, *request, *response);
}

std::vector<TAPIDocPath> TKelvoTypeInfoResource::DocPaths() const {
  std::vector<TAPIDocPath> paths;
  for (const auto& endpoint : FDefinition.Endpoints()) {
    // Path "users" with suffix "/{id}" gives "/users/{id}"; an empty suffix gives "/users".
    std::string text = "/" + FDefinition.Path();
    std::string suffix = endpoint.Suffix();
    while (!suffix.empty() && suffix.front() == '/') suffix.erase(0, 1);
    if (!suffix.empty()) text += "/" + suffix;
    // Endpoints sharing a path text merge into one entry. A Get and a Delete on "/users/{id}"
    // become one path with two operations, and paths keep the order in which they were first
    // declared.
    auto it = std::find_if(paths.begin(), paths.end(), [&](const TAPIDocPath& p) { return p.FPath == text; });
    if (it == paths.end()) {
      paths.push_back(TAPIDocPath{text, {}, GetName()});
      it = paths.end() - 1;
    }
    // The operation points into this resource's definition, so it is valid only while the resource
    // lives.
    it->FOperations.emplace_back(MethodName(endpoint.Method()), &endpoint);
  }
  return paths;
}

void RegisterResource(const TResourceDefinition& definition) {
  // The definition is copied into the resource, so later changes to the caller's object do not
  // reach it.
  RegisterResource(std::make_unique<TKelvoTypeInfoResource>(definition));
}

// --- resource strings --------------------------------------------------------------------------

void TResourceStringsTable::Add(const std::string& key, const std::string& text) { StringsTable()[key] = text; }

// An unknown key is returned as it is, so plain text given as a description passes through
// unchanged.
std::string TResourceStringsTable::Resolve(const std::string& key_or_text) {
  const auto& table = StringsTable();
  auto it = table.find(key_or_text);
  return it == table.end() ? key_or_text : it->second;
}
