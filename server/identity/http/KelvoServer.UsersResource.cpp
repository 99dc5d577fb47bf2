/*
 * Serves the Users resource: it lists, reads, adds, signs up, signs in, signs out, updates and
 * deletes the users of the request's tenant, and answers their field names and groups. An endpoint
 * checks the route and the body first, then runs one TResourceHelper::WithAPI call against
 * TUserAPI. It maps the API's exception kinds to HTTP errors and writes JSON built by UserToJSON.
 * Single-user replies are kept in a process-wide TKeptReplies keyed by tenant and id. Sign-ins
 * pass through TSignInThrottle, which can refuse one with 429 or pause before answering a failure.
 * Add, sign-up, login and delete record the user id in the context's endpoint data.
 */
#include "identity/http/KelvoServer.UsersResource.h"

#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "api/KelvoServerAPI.Format.h"
#include "api/KelvoServerAPI.HTTPError.h"
#include "api/KelvoServerAPI.JSON.h"
#include "api/KelvoServerAPI.Resource.h"
#include "endpoints/KelvoHosting.Endpoints.h"
#include "endpoints/KelvoHosting.Helpers.h"
#include "endpoints/KelvoHosting.ResourceManager.h"
#include "http/KelvoServer.Helpers.h"
#include "http/KelvoServer.KeptReplies.h"
#include "identity/store/KelvoServer.IdentityHelpers.h"
#include "identity/store/KelvoServer.SignInThrottle.h"

namespace {

using TAllocator = rapidjson::Document::AllocatorType;
using TEndpointDataType = TEndpointContextImpl::TEndpointDataType;

// Update members that are never custom fields, in lower case. "sessiontoken", like "_id" and
// "_meta", is a member of the replies: as a custom field it would appear there twice.
const std::vector<std::string>& UpdateSkippedMembers() {
  // Each entry is compared after Lower, so it must stay lower case. PutItem reads "password" on
  // its own, and it is never stored as a custom field.
  static const std::vector<std::string> members = {"_id", "password", "_meta", "sessiontoken"};
  return members;
}

// Lower-cases byte by byte in the current C locale. The unsigned char cast keeps bytes above 127
// valid for tolower.
std::string Lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Both sides are lowered, so "Me", "ME" and "me" all match "me".
bool SameTextIgnoringCase(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

// Copies with an explicit length into the allocator, so embedded zero bytes are kept.
rapidjson::Value Text(const std::string& text, TAllocator& a) {
  return rapidjson::Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), a);
}

void SetEndpointData(TEndpointContext& context, TEndpointDataType type, const std::string& value) {
  // Only a TEndpointContextImpl keeps endpoint data. On any other kind of context the call does
  // nothing.
  if (auto* impl = dynamic_cast<TEndpointContextImpl*>(&context)) impl->SetEndpointData(type, value);
}

std::string MemberName(const rapidjson::Value& name) { return std::string(name.GetString(), name.GetStringLength()); }

// The credentials taken from "username" and "password", with every other member kept as a custom
// field in body order.
struct TUserBody {
  TUserAPI::TCredentials FCredentials;
  TNameValuePairs FDetails;
};

// Members named like the reply's own ("_id", "_meta", "sessionToken") are ignored: stored as
// custom fields they would let a user fake his id in every reply that shows him.
TUserBody ReadUserBody(const rapidjson::Value& object) {
  TUserBody body;
  // Names match without regard to case, and a later "username" or "password" overwrites an earlier
  // one. Example: {"UserName":"ann","Password":"p","city":"Rome"} gives the user name "ann", the
  // password "p" and the details [("city","Rome")].
  for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
    const std::string name = MemberName(it->name);
    // Members for which IsReservedUserMember holds are dropped before their value is read.
    if (KelvoIdentity::IsReservedUserMember(name)) continue;
    const std::string value = TResourceHelper::StoredText(name, it->value);
    if (SameTextIgnoringCase(name, "username")) body.FCredentials.FUserName = value;
    else if (SameTextIgnoringCase(name, "password")) body.FCredentials.FPassword = value;
    else body.FDetails.emplace_back(name, value);
  }
  return body;
}

// Unlike ReadUserBody, a "username" member is kept here as a change, and a null becomes an empty
// text. Example: {"city":null,"Password":"p","zip":"1"} gives [("city",""),("zip","1")], since
// "Password" lowers to a skipped name.
TNameValuePairs ReadChangeList(const rapidjson::Value& object) {
  TNameValuePairs changes;
  const auto& skipped = UpdateSkippedMembers();
  for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
    const std::string name = MemberName(it->name);
    if (std::find(skipped.begin(), skipped.end(), Lower(name)) != skipped.end()) continue;
    changes.emplace_back(name, it->value.IsNull() ? std::string() : TResourceHelper::StoredText(name, it->value));
  }
  return changes;
}

// The creator stored for a new user: the caller, or the user himself for anonymous sign-ups.
std::string CreatorFor(TEndpointContext& context, const std::string& user_id) {
  const std::string identity = TEndpointHelpers::IdentityFromContext(context);
  // The new id is compared against nothing here, but it must exist before the creator can be
  // chosen. This is why AddUserFromBody makes the id first.
  return identity == TEndpointHelpers::kAnonymousCreator ? user_id : identity;
}

// Does the user belong to the request's tenant (never empty here: writes need a tenant)?
bool UserInRequestTenant(const std::string& id, const std::string& tenant) {
  return TTenantHelper::IsEntityBelongsToTenant(TTenantEntity::Users, id, tenant);
}

// A stored custom field that the user object already has a member for: left from before such
// names were refused, never shown.
bool IsShadowingField(const std::string& name) {
  // Both GetUsersFields and UserToJSON use this, so such a field is hidden from the field list and
  // from every user object alike.
  return KelvoIdentity::IsReservedUserMember(name) || SameTextIgnoringCase(name, "username");
}

// Longest user id (column USERID); a longer one is a malformed id, not an unknown one.
constexpr size_t kMaxUserIdLength = 50;
// Longest user name (column USERNAME).
constexpr size_t kMaxUserNameLength = 255;

std::string UserId(TEndpointContext& context) {
  std::string id = TResourceHelper::PathId(context);
  // An over-long id is refused before any lookup.
  TFieldsHelper::CheckNameLength("User id", id, kMaxUserIdLength);
  return id;
}

// The description of a 401 for an endpoint that acts on the signed-in user.
const char* const kSignInNeeded =
    "This needs a signed-in user: send the session token that /users/login answered in the X-Vantrel-Session-Token "
    "header.";
const char* const kNoSuchUser = "No user with this id in the request's tenant.";

// "me" stands for the signed-in user.
std::string ItemId(TEndpointContext& context) {
  // Example: an id of "ME" with a signed-in user becomes that user's id, and without one it
  // answers 401 with kSignInNeeded. Any other id is used as given.
  std::string id = UserId(context);
  if (SameTextIgnoringCase(id, "me")) {
    auto* user = context.User();
    if (!user) RaiseUnauthorized({}, kSignInNeeded);
    id = user->UserID();
  }
  return id;
}

// --- TResourceHelper routines of this resource: one connection and one API per call -------------

// The custom-field names are those of the request's tenant only.
rapidjson::Value GetUsersFields(const std::string& tenant, TAllocator& a) {
  std::vector<std::string> keys;
  // With an empty tenant only the static fields are listed.
  if (!tenant.empty())
    TResourceHelper::WithAPI<TUserAPI>(tenant, [&](TUserAPI& api) { return api.GetUserDetailKeys(keys); });
  rapidjson::Value fields(rapidjson::kArrayType);
  // The order of the answer is username, _id, then _meta with creator, created and updated, then
  // one custom entry per stored key that does not shadow a member.
  fields.PushBack(TFieldsHelper::MakeField("username", a), a);
  fields.PushBack(TFieldsHelper::MakeField("_id", a), a);
  std::vector<rapidjson::Value> meta;
  meta.push_back(TFieldsHelper::MakeField("creator", a));
  meta.push_back(TFieldsHelper::MakeField("created", a));
  meta.push_back(TFieldsHelper::MakeField("updated", a));
  fields.PushBack(TFieldsHelper::MakeField("_meta", false, std::move(meta), a), a);
  for (const auto& key : keys)
    if (!IsShadowingField(key)) fields.PushBack(TFieldsHelper::MakeField(key, true, {}, a), a);
  return fields;
}

std::vector<TUserInfo> GetAllUsers(const TQuery* query, const std::string& tenant) {
  std::vector<TUserInfo> users;
  TResourceHelper::WithAPI<TUserAPI>(tenant, [&](TUserAPI& api) { return api.GetUsers(query, users); });
  return users;
}

bool GetUserByID(const std::string& id, const std::string& tenant, TUserInfo& user) {
  // Passes on the API's answer, true when the user was found.
  return TResourceHelper::WithAPI<TUserAPI>(tenant, [&](TUserAPI& api) { return api.GetUserByID(id, user); });
}

bool GetUserByName(const std::string& name, const std::string& tenant, TUserInfo& user) {
  return TResourceHelper::WithAPI<TUserAPI>(tenant, [&](TUserAPI& api) { return api.GetUserByName(name, user); });
}

// The single "username" equality of a first page, answered by a name lookup.
bool SingleUserNameFilter(const TQuery& query, std::string& name) {
  // Only a first page whose filters are exactly one item qualifies. Limit and order are not looked
  // at.
  if (query.Skip != 0 || !query.FiltersOrNull() || query.FiltersOrNull()->Count() != 1) return false;
  const auto* simple = dynamic_cast<const TSimpleFilter*>(&query.FiltersOrNull()->GetItem(0));
  // The one filter must be a simple eq on "username". Example: where username eq "ann" with skip 0
  // gives the name "ann". The same with skip 1, or with a second filter, gives false, and the full
  // query runs.
  if (!simple || simple->Op != TSimpleFilter::TOperator::eq || simple->Attribute != "username") return false;
  name = DBScalarToString(simple->Value);
  return true;
}

// --- endpoints ----------------------------------------------------------------------------------

void Get(TEndpointContext& context, TEndpointRequest& request, TEndpointResponse& response) {
  // The query is parsed before the tenant is looked at, so a malformed query answers 400 even
  // without a tenant.
  auto query = TQueryHelper::QueryFromParams(request.Params(), TUsersResource::QuerySchema());
  const std::string tenant = TResourceHelper::TenantIdOf(context);
  rapidjson::Document body;
  body.SetArray();
  auto& a = body.GetAllocator();
  std::string name;
  // Without a tenant there is nothing to list: no list crosses tenants, not even with the
  // master secret (which names its tenant like any other caller).
  if (tenant.empty()) {
    // nothing to list
  } else if (query && SingleUserNameFilter(*query, name)) {
    TUserInfo user;
    // A name that finds no user also answers an empty array.
    if (GetUserByName(name, tenant, user)) body.PushBack(TUsersResource::UserToJSON(user, a), a);
  } else {
    for (const auto& user : GetAllUsers(query.get(), tenant)) body.PushBack(TUsersResource::UserToJSON(user, a), a);
  }
  response.Body().SetValue(body);
}

// A user is read far more often than changed (an app asks for /users/me at every start).
TKeptReplies& UserReplies() {
  // 4u << 20 is 4,194,304 bytes for the kept users of every tenant together. Past that total, all
  // of them are dropped at once.
  static TKeptReplies replies(4u << 20);
  return replies;
}

void GetItem(TEndpointContext& context, TEndpointRequest&, TEndpointResponse& response) {
  const std::string id = ItemId(context);
  const std::string tenant = TResourceHelper::TenantIdOf(context);
  // A separator byte joins tenant and id, so tenant "a" with id "bc" and tenant "ab" with id "c"
  // make different keys.
  const std::string key = tenant + '\x01' + id;
  auto& replies = UserReplies();
  if (auto kept = replies.Find(key)) {
    // A kept reply still goes through CheckCreator with the asked id, so a reply kept for one
    // caller does not skip the check for the next.
    TEndpointHelpers::CheckCreator(context, id);
    response.Body().SetBytes(*kept, "application/json");
    return;
  }
  const auto stamp = TKeptReplies::Now();
  TUserInfo user;
  // A user missing from the tenant answers 404 before any check or JSON is built.
  if (!GetUserByID(id, tenant, user)) response.RaiseNotFound({}, kNoSuchUser);
  // Checked against the stored id, which can differ from the one asked for.
  TEndpointHelpers::CheckCreator(context, user.UserID);
  rapidjson::Document body;
  static_cast<rapidjson::Value&>(body) = TUsersResource::UserToJSON(user, body.GetAllocator());
  std::string text = JSONToText(body);
  // The engine matches "id " as "id": only a reply asked for by the id as stored is kept.
  if (user.UserID == id) replies.Keep(key, text, stamp);
  response.Body().SetBytes(text, "application/json");
}

void GetFields(TEndpointContext& context, TEndpointRequest&, TEndpointResponse& response) {
  rapidjson::Document body;
  static_cast<rapidjson::Value&>(body) = GetUsersFields(TResourceHelper::TenantIdOf(context), body.GetAllocator());
  response.Body().SetValue(body);
}

void GetUserGroups(TEndpointContext& context, TEndpointRequest&, TEndpointResponse& response) {
  // "me" is resolved first through ItemId. The answer is a JSON array of group names in the order
  // GetGroupsByUser gives them.
  const std::string id = ItemId(context);
  const auto names = TIdentityHelpers::GetGroupsByUser(nullptr, id, TResourceHelper::TenantIdOf(context));
  rapidjson::Document body;
  body.SetArray();
  for (const auto& n : names) body.PushBack(Text(n, body.GetAllocator()), body.GetAllocator());
  response.Body().SetValue(body);
}

// Add and sign-up share the reading of the body and the creation of the user.
std::string AddUserFromBody(TEndpointContext& context, const std::string& tenant, const TUserBody& body) {
  // Checks come in order: the name is present, the name's length, the fields' lengths, then the
  // custom field names. The id is made from the credentials and the user is added only after all
  // of them pass.
  if (body.FCredentials.FUserName.empty()) RaiseBadRequest({}, "User name expected");
  TFieldsHelper::CheckNameLength("User name", body.FCredentials.FUserName, kMaxUserNameLength);
  TFieldsHelper::CheckFieldLengths(body.FDetails);
  TResourceHelper::CheckNewCustomFields(body.FDetails);
  const std::string id = TUserAPI::NewUserID(body.FCredentials);
  TUserAPI::TMeta meta{id, CreatorFor(context, id)};
  TResourceHelper::WithAPI<TUserAPI>(tenant, [&](TUserAPI& api) {
    // The meta carries the new id and its creator, which is the new user themselves for an
    // anonymous caller.
    api.AddUser(body.FCredentials, meta, body.FDetails);
    return 0;
  });
  return id;
}

void PostAdd(TEndpointContext& context, TEndpointRequest& request, TEndpointResponse& response) {
  const std::string tenant = TResourceHelper::WriteTenantOf(context);
  rapidjson::Document object;
  if (!TResourceHelper::BodyObject(request, object)) RaiseBadRequest({}, "Unexpected request body");
  TResourceHelper::CheckBodyMembers(object);
  std::string id;
  // API errors map to HTTP errors: a duplicate answers 409, a database error is rethrown as it is,
  // and any other API error answers 403. Handlers are tried in order, so the EBaseDAOError handler
  // has to stay before EBaseAPIError to be reached if it derives from it.
  try {
    id = AddUserFromBody(context, tenant, ReadUserBody(object));
  } catch (const EBaseAPIDuplicateError& e) {
    RaiseDuplicate({}, e.what());
  } catch (const EBaseDAOError&) {
    throw;  // the database failed, not the request: an internal failure
  } catch (const EBaseAPIError& e) {
    RaiseForbidden({}, e.what());
  }
  rapidjson::Document body;
  body.SetObject();
  AddMember(body, "_id", id, body.GetAllocator());
  response.Body().SetValue(body);
  // The location is the raw id. The body carries the same id as "_id".
  response.SetCreated(id);
  SetEndpointData(context, TEndpointDataType::AddUser, id);
}

// Adds the user, then signs in with the same credentials in a separate WithAPI call. The answer is
// 200 with sessionToken and _id rather than 201.
void PostSignup(TEndpointContext& context, TEndpointRequest& request, TEndpointResponse& response) {
  const std::string tenant = TResourceHelper::WriteTenantOf(context);
  rapidjson::Document object;
  if (!TResourceHelper::BodyObject(request, object)) RaiseBadRequest({}, "Unexpected request body");
  TResourceHelper::CheckBodyMembers(object);
  const TUserBody user = ReadUserBody(object);
  std::string id, token;
  try {
    id = AddUserFromBody(context, tenant, user);
    std::string login_id;
    TResourceHelper::WithAPI<TUserAPI>(tenant, [&](TUserAPI& api) {
      api.Login(user.FCredentials, login_id, token);
      return 0;
    });
  } catch (const EBaseAPIDuplicateError& e) {
    RaiseDuplicate({}, e.what());
  } catch (const EBaseAPIInvalidParametersError& e) {
    RaiseBadRequest({}, e.what());
  } catch (const EBaseDAOError&) {
    throw;  // the database failed, not the request: an internal failure
  } catch (const EBaseAPIError& e) {
    RaiseForbidden({}, e.what());
  }
  rapidjson::Document body;
  body.SetObject();
  AddMember(body, "sessionToken", token, body.GetAllocator());
  AddMember(body, "_id", id, body.GetAllocator());
  response.Body().SetValue(body);
  response.SetStatusCode(200);
  SetEndpointData(context, TEndpointDataType::AddUser, id);
}

// The client's address as the web server saw it; empty for requests that do not come over the
// network (those are not throttled by address).
std::string ClientAddressOf(TEndpointRequest& request) {
  // A request of another kind has no network address, and an empty text is answered.
  auto* impl = dynamic_cast<TEndpointRequestImpl*>(&request);
  return impl ? impl->ClientAddress() : std::string();
}

[[noreturn]] void RaiseTooManySignIns(TEndpointResponse& response, int64_t retry_after) {
  // The header is set before raising, so it goes out with the 429. Example: retry_after 30 gives
  // "Retry-After: 30" and "Try again in 30 seconds."
  response.Headers().SetValue("Retry-After", std::to_string(retry_after));
  RaiseError(429, {}, Format("Too many failed sign-ins. Try again in %d seconds.", {retry_after}));
}

// A failed sign-in is answered after the pause the throttle asks for.
template <class F>
[[noreturn]] void AnswerFailedSignIn(TSignInThrottle::TAttempt& attempt, F&& raise) {
  // Failed() gives the pause to wait, and the thread sleeps for it before raise is called. raise
  // must throw. The logic_error runs only if raise returns, and it keeps the [[noreturn]] promise.
  std::this_thread::sleep_for(attempt.Failed());
  raise();
  throw std::logic_error("unreachable");
}

void PostLogin(TEndpointContext& context, TEndpointRequest& request, TEndpointResponse& response) {
  // One query parameter is allowed, and two or more answer 400.
  if (request.Params().GetCount() > 1) RaiseBadRequest({}, "Unexpected request query parameters");
  // A session of no tenant would be accepted by no request.
  const std::string tenant = TResourceHelper::WriteTenantOf(context);
  rapidjson::Document object;
  if (!TResourceHelper::BodyObject(request, object)) RaiseBadRequest({}, "Unexpected request body");
  TResourceHelper::CheckBodyMembers(object);
  const TUserBody user = ReadUserBody(object);
  // The name check comes before the throttle, so a body without a name never reaches it.
  if (user.FCredentials.FUserName.empty()) RaiseBadRequest({}, "User name expected");
  // No stored name is longer than its column: a longer one is counted by its beginning, so that
  // the throttle never keeps a body's worth of name per key.
  TSignInThrottle::TAttempt attempt(TSignInThrottle::Instance(),
                                    TSignInThrottle::UserKey(tenant, user.FCredentials.FUserName, kMaxUserNameLength * 4),
                                    ClientAddressOf(request));
  // A name or address that has failed too often is refused before the password is checked or the
  // database is opened.
  if (attempt.RetryAfter() > 0) RaiseTooManySignIns(response, attempt.RetryAfter());
  std::string id, token;
  TUserInfo info;
  bool found = false;
  try {
    TResourceHelper::WithAPI<TUserAPI>(tenant, [&](TUserAPI& api) {
      api.Login(user.FCredentials, id, token);
      found = api.GetUserByID(id, info);
      return 0;
    });
    // Reached only when Login and the read-back threw nothing.
    attempt.Succeeded();
  } catch (const EBaseAPINotFoundError& e) {
    // An unknown user answers 404 only after the throttle's pause, like a wrong password.
    AnswerFailedSignIn(attempt, [&] { RaiseNotFound({}, e.what()); });
  } catch (const ENoTenantError& e) {
    // A missing tenant answers 401 at once, without the pause that wrong credentials get.
    RaiseUnauthorized({}, e.what());
  } catch (const EBaseAPIAuthenticateError&) {
    AnswerFailedSignIn(attempt, [] { RaiseUnauthorized({}, "The user name and password do not match."); });
  }
  rapidjson::Document body;
  body.SetObject();
  // If the signed-in user cannot be read back, the body is only the session token.
  if (found) static_cast<rapidjson::Value&>(body) = TUsersResource::UserToJSON(info, body.GetAllocator());
  AddMember(body, "sessionToken", token, body.GetAllocator());
  response.Body().SetValue(body);
  // The location is the id, and the documentation lists 201 for this reply.
  response.SetCreated(id);
  SetEndpointData(context, TEndpointDataType::LoginUser, id);
}

// The user the request's session token resolved to. @throws EKelvoHTTPError 401 without one.
TEndpointContext::TUser* SignedInUser(TEndpointContext& context) {
  // A user on the context counts only when the context marks the user as authenticated.
  auto* user = context.Authenticated().Contains(TEndpointContext::TAuthenticatedFlag::User) ? context.User() : nullptr;
  if (!user) RaiseUnauthorized({}, kSignInNeeded);
  return user;
}

void PostLogout(TEndpointContext& context, TEndpointRequest&, TEndpointResponse& response) {
  auto* user = SignedInUser(context);
  // The token is copied out of the signed-in user before the database call, and it is then looked
  // up again.
  const std::string token = user->SessionToken();
  const bool found = TResourceHelper::WithAPI<TUserAPI>(TResourceHelper::TenantIdOf(context), [&](TUserAPI& api) {
    std::string id;
    // A token that no longer resolves to a user answers false, and the 404 below.
    if (!api.GetCurrentUser(token, id)) return false;
    // Ends only this token's session. Other devices stay signed in.
    api.EndSession(id, token);
    return true;
  });
  if (!found) response.RaiseNotFound({}, "The session of this token has already ended.");
  response.SetStatusCode(200);
}

// Ends every session of the signed-in user: each device has to sign in again.
void PostLogoutEverywhere(TEndpointContext& context, TEndpointRequest&, TEndpointResponse& response) {
  auto* user = SignedInUser(context);
  const std::string id = user->UserID();
  const bool found = TResourceHelper::WithAPI<TUserAPI>(TResourceHelper::TenantIdOf(context),
                                                        [&](TUserAPI& api) { return api.EndAllSessions(id); });
  if (!found) response.RaiseNotFound({}, "The signed-in user no longer exists.");
  response.SetStatusCode(200);
}

void PutItem(TEndpointContext& context, TEndpointRequest& request, TEndpointResponse& response) {
  // The id, the body and the field lengths are all checked before the tenant. A user of another
  // tenant answers 401, and only then does the creator check run.
  const std::string id = UserId(context);
  const std::string tenant = TResourceHelper::WriteTenantOf(context);
  rapidjson::Document object;
  if (!TResourceHelper::BodyObject(request, object)) RaiseBadRequest({}, "Unexpected request body");
  TResourceHelper::CheckBodyMembers(object);
  const TNameValuePairs changes = ReadChangeList(object);
  TFieldsHelper::CheckFieldLengths(changes);
  if (!UserInRequestTenant(id, tenant)) RaiseUnauthorized({}, "This entity does not belong to the selected Tenant.");
  TEndpointHelpers::CheckCreator(context, id);
  std::optional<std::string> password;
  // The password is taken only when the member is a string. Any other type passes no password, and
  // "password" is never among the changes.
  if (auto member = object.FindMember("password"); member != object.MemberEnd() && member->value.IsString())
    password = std::string(member->value.GetString(), member->value.GetStringLength());
  std::string updated;
  try {
    TResourceHelper::WithAPI<TUserAPI>(tenant, [&](TUserAPI& api) {
      // Password and custom fields change together or not at all.
      api.UpdateUser(id, password, changes,
                     [&context](const std::string& user_id) { TEndpointHelpers::CheckCreator(context, user_id); });
      TUserInfo user;
      // If the user cannot be read back, "updated" carries the current UTC time instead of the
      // last change.
      updated = TDateTimeHelper::DateTimeToText(api.GetUserByID(id, user) ? user.LastModified : DBTimestampNowUTC());
      return 0;
    });
  } catch (const EBaseAPINotFoundError& e) {
    RaiseNotFound({}, e.what());
  } catch (const EBaseAPIInvalidParametersError& e) {
    RaiseBadRequest({}, e.what());
  }
  rapidjson::Document body;
  body.SetObject();
  AddMember(body, "updated", updated, body.GetAllocator());
  response.Body().SetValue(body);
}

void DeleteItem(TEndpointContext& context, TEndpointRequest&, TEndpointResponse& response) {
  const std::string id = UserId(context);
  const std::string tenant = TResourceHelper::WriteTenantOf(context);
  bool deleted = false;
  // A user outside the tenant, or one the API did not delete, both answer 404 with kNoSuchUser.
  // The reply does not tell the two apart.
  if (UserInRequestTenant(id, tenant)) {
    // The creator is checked before the delete and again inside it through the callback.
    TEndpointHelpers::CheckCreator(context, id);
    deleted = TResourceHelper::WithAPI<TUserAPI>(tenant, [&](TUserAPI& api) {
      return api.DeleteUser(id, [&context](const std::string& user_id) { TEndpointHelpers::CheckCreator(context, user_id); });
    });
  }
  if (!deleted) response.RaiseNotFound({}, kNoSuchUser);
  // Follows RaiseNotFound, so the id is recorded here only after a delete that succeeded.
  SetEndpointData(context, TEndpointDataType::DeletedUser, id);
  response.SetStatusCode(204);
}

// --- documentation ------------------------------------------------------------------------------

std::string Block(std::initializer_list<const char*> lines) {
  // Example: Block({"a","b"}) gives " |\r\n    a\r\n    b", where each line starts on a new CRLF
  // line indented four spaces.
  std::string text = " |";
  for (const char* line : lines) text += std::string("\r\n    ") + line;
  return text;
}

void AddStrings() {
  // The shared reply keys (sResponseOK, sResponseError, sResponseBadRequest, sResponseNotInTenant,
  // sSignUpObject) are added only here. The groups' Register refers to them without adding them.
  const std::pair<const char*, std::string> texts[] = {
      {"sResponseBadRequest", "Bad Request"},
      {"sResponseError", "Error: \"error\" and \"description\" say what went wrong"},
      {"sResponseSignedIn", "Signed in: the user with a new session token"},
      {"sResponseFieldRefused", "A custom field name is not allowed, or the caller may not add users"},
      {"sResponseNotInTenant", "This entity does not belong to the selected Tenant."},
      {"sResponseOK", "OK"},
      {"sResponseNoContent", "No Content"},
      {"sResponseUserCreated", "User Created"},
      {"sResponseUserExist", "User already exists"},
      {"sResponseWrongCredentials", "The credentials of the request are not authorized for the requested operation."},
      {"sResponseUserNotFound", "User not found"},
      {"sResponseOpNotCompleted",
       "Operation could not be completed because one or more dynamic names conflicts with a static name."},
      {"sResponseRequestNotIdentify",
       "The request does not identify a known application, resource, endpoint, or entity"},
      {"sGetUsersSummaryTitle", "Get Users"},
      {"sGetUsersSummaryDesc",
       Block({"Used to retrieve all data from `Users`.", "Optional query param of **skip, limit, order, where** determines ",
              "size of returned array, filtered and order by."})},
      {"sGetUserSummaryTitle", "Get User"},
      {"sGetUserSummaryDesc",
       Block({"Used to retrieve all data from a `User`. **id** is the unique Brill Server User identifier (UID) in the "
              "Brill Server database."})},
      {"sGetUserFieldsSummaryTitle", "Get Fields"},
      {"sGetUserFieldsSummaryDesc",
       Block({"Used to retrieve all the `field names` of the Brill Server Users (including the custom fields)."})},
      {"sGetUserGroupsSummaryTitle", "Get User Groups"},
      {"sGetUserGroupsSummaryDesc",
       Block({"Used to retrieve the Brill Server Groups the Brill Server User belongs to. **id** is the unique Brill "
              "Server User identifier (UID) in the Brill Server database."})},
      {"sUserSignUpSummaryTitle", "Sign Up  User"},
      {"sUserSignUpSummaryDesc", Block({"Signs up to the Brill Server with an appropriate Brill Server User."})},
      {"sPostLoginSummaryTitle", "Log In"},
      {"sPostLoginSummaryDesc", Block({"Logs in to the Brill Server with a specific Brill Server User."})},
      {"sPostLogoutSummaryTitle", "Log Out"},
      {"sPostLogoutSummaryDesc", Block({"Logs out a specific Brill Server User from the Brill Server."})},
      {"sPostLogoutEverywhereSummaryTitle", "Log Out Everywhere"},
      {"sPostLogoutEverywhereSummaryDesc",
       Block({"Ends every session of the signed-in Brill Server User, on every device."})},
      {"sResponseTooManySignIns", "Too many failed sign-ins: try again after the seconds in Retry-After"},
      {"sPostUserSummaryTitle", "Add User"},
      {"sPostUserSummaryDesc", Block({"Used to add a new `User` object to the Brill Server database."})},
      {"sPutUserSummaryTitle", "Update User"},
      {"sPutUserSummaryDesc",
       Block({"Used to update a `User`. **id** is the unique Brill Server User identifier (UID) in the Brill Server "
              "database."})},
      {"sDeleteUserSummaryTitle", "Delete User"},
      {"sDeleteUserSummaryDesc",
       Block({"Used to delete a `User`. **id** is the unique Brill Server User identifier (UID) in the Brill Server "
              "database."})},
      {"sUserReqParamSkipDesc", "users skipped"},
      {"sUserReqParamLimitDesc", "maximum number of results to return"},
      {"sUserReqParamOrderDesc", "order ascending or descending (asc, desc)"},
      {"sUserReqParamWhereDesc", "filter operators (lt, lte, gt, gte, eq, neq, like, nlike)"},
      {"sUserPathParamIDDesc", "A user ID"},
      {"sLoginPathParamIDDesc", "A user object"},
      {"sSignUpObject", "Object to sign up a new Brill Server User in the Brill Server"},
      {"sAddObject", "Object to add a new Brill Server User in the Brill Server"},
      {"sAddFieldName", "Add any fieldName"},
  };
  // Each key is added in table order.
  for (const auto& [key, text] : texts) TResourceStringsTable::Add(key, text);
}

// The members of the documentation's definitions object (its YAML form is written from it); the
// error reply's definition completes it.
const char* const kJSONDefinitionMembers =
    "\"_metaObject\":{\"type\":\"object\",\"required\":[\"creator\",\"created\"],\"properties\":{"
    "\"creator\":{\"type\":\"string\"},\"created\":{\"type\":\"string\"},\"updated\":{\"type\":\"string\"}}},"
    "\"userObject\":{\"type\":\"object\",\"required\":[\"username\",\"_id\",\"_meta\"],\"properties\":{"
    "\"username\":{\"type\":\"string\"},\"_id\":{\"type\":\"string\"},\"_meta\":{\"$ref\":\"#/definitions/_metaObject\"}},"
    "\"additionalProperties\":{\"type\":\"string\"}},"
    "\"userTokenObject\":{\"type\":\"object\",\"required\":[\"username\",\"_id\",\"_meta\",\"sessionToken\"],"
    "\"properties\":{\"username\":{\"type\":\"string\"},\"_id\":{\"type\":\"string\"},"
    "\"_meta\":{\"$ref\":\"#/definitions/_metaObject\"},\"sessionToken\":{\"type\":\"string\"}},"
    "\"additionalProperties\":{\"type\":\"string\"}},"
    "\"userCredentialsObject\":{\"type\":\"object\",\"required\":[\"username\",\"password\"],\"properties\":{"
    "\"username\":{\"type\":\"string\"},\"password\":{\"type\":\"string\"}}},"
    "\"userSignUpResponseObject\":{\"type\":\"object\",\"required\":[\"_id\",\"sessionToken\"],\"properties\":{"
    "\"_id\":{\"type\":\"string\"},\"sessionToken\":{\"type\":\"string\"}}},"
    "\"useridObject\":{\"type\":\"object\",\"required\":[\"_id\"],\"properties\":{\"_id\":{\"type\":\"string\"}}},"
    "\"updateObject\":{\"type\":\"object\",\"properties\":{\"fieldName\":{\"type\":\"string\"}}},"
    "\"updatedObject\":{\"type\":\"object\",\"required\":[\"updated\"],\"properties\":{\"updated\":{\"type\":\"string\"}}},"
    "\"groupName\":{\"type\":\"string\"},"
    "\"fieldObject\":{\"type\":\"object\",\"required\":[\"name\"],\"properties\":{\"name\":{\"type\":\"string\"},"
    "\"fields\":{\"type\":\"array\",\"items\":{\"type\":\"object\",\"properties\":{\"name\":{\"type\":\"string\"}}}},"
    "\"custom\":{\"type\":\"boolean\"}}}";

// The error definition's name. kErrorRef points at it, and Register appends its members after
// kJSONDefinitionMembers.
const char* const kErrorDefinition = "errorObject";
const char* const kErrorRef = "#/definitions/errorObject";

// The documented path parameter "id": a required string.
TAPIDocParameter PathIdParam() { return {"id", "path", "sUserPathParamIDDesc", "string", true, ""}; }

}  // namespace

// Members go in this order: username, _id, _meta, then custom fields except shadowing ones. There
// is no "sessionToken" here, and PostLogin adds it afterwards.
rapidjson::Value TUsersResource::UserToJSON(const TUserInfo& AUser, TAllocator& a) {
  rapidjson::Value user(rapidjson::kObjectType);
  user.AddMember("username", Text(AUser.UserName, a), a);
  user.AddMember("_id", Text(AUser.UserID, a), a);
  user.AddMember("_meta", TDateTimeHelper::MetaObject(AUser.Creator, AUser.Created, AUser.LastModified, a), a);
  for (const auto& [name, value] : AUser.Details)
    if (!IsShadowingField(name)) user.AddMember(Text(name, a), Text(value, a), a);
  return user;
}

const TQuerySchema& TUsersResource::QuerySchema() {
  using TKind = TQueryColumn::TKind;
  // USERID and USERNAME use the same limits as UserId and AddUserFromBody, so filters and requests
  // agree on length.
  static const TQuerySchema schema = TFieldsHelper::QuerySchema({{"USERID", TKind::Text, kMaxUserIdLength},
                                                                 {"USERNAME", TKind::Text, kMaxUserNameLength},
                                                                 {"ISACTIVE", TKind::SmallInt},
                                                                 {"CREATED", TKind::Timestamp},
                                                                 {"LASTMODIFIED", TKind::Timestamp},
                                                                 {"CREATOR", TKind::Text, 255},
                                                                 {"TID", TKind::Integer}});
  return schema;
}

void TUsersResource::RegisterAllowCreator() {
  EndpointAuthorization().RegisterAllowCreator("Users", {"GetUser", "DeleteUser", "UpdateUser"});
}

void TUsersResource::Register() {
  AddStrings();
  const std::vector<std::string> tags = {"Users"};
  const std::vector<std::string> json = {"application/json"};
  TResourceDefinition users("Users");
  // Several of these keys are shared with the groups' documentation. AddStrings must run first,
  // and it does so at the top of Register.
  users.Get("GetUsers", "", Get)
      .Summary("sGetUsersSummaryTitle").Description("sGetUsersSummaryDesc").Tags(tags).Produces(json)
      .Params(TQueryHelper::DocParameters())
      .Response(400, "sResponseBadRequest", kErrorRef)
      .Response(200, "sResponseOK", "#/definitions/userObject", true)
      .DefaultResponse("sResponseError", kErrorRef);
  users.Get("GetUser", "{id}", GetItem)
      .Summary("sGetUserSummaryTitle").Description("sGetUserSummaryDesc").Tags(tags).Produces(json)
      .Param(PathIdParam())
      .Response(200, "sResponseOK", "#/definitions/userObject")
      .Response(400, "sResponseBadRequest", kErrorRef)
      .Response(401, "sResponseWrongCredentials", kErrorRef)
      .Response(404, "sResponseUserNotFound", kErrorRef)
      .DefaultResponse("sResponseError", kErrorRef);
  users.Get("GetUserFields", "fields", GetFields)
      .Summary("sGetUserFieldsSummaryTitle").Description("sGetUserFieldsSummaryDesc").Tags(tags).Produces(json)
      .Response(200, "sResponseOK", "#/definitions/fieldObject", true)
      .DefaultResponse("sResponseError", kErrorRef);
  users.Get("GetUserGroups", "{id}/groups", GetUserGroups)
      .Summary("sGetUserGroupsSummaryTitle").Description("sGetUserGroupsSummaryDesc").Tags(tags).Produces(json)
      .Param(PathIdParam())
      .Response(200, "sResponseOK", "#/definitions/groupName", true)
      .Response(400, "sResponseBadRequest", kErrorRef)
      .Response(401, "sResponseWrongCredentials", kErrorRef)
      .DefaultResponse("sResponseError", kErrorRef);
  users.Post("SignupUser", "signup", PostSignup)
      .Summary("sUserSignUpSummaryTitle").Description("sUserSignUpSummaryDesc").Tags(tags).Produces(json).Consumes(json)
      .Param({"body", "body", "sSignUpObject", "", true, "#/definitions/userCredentialsObject"})
      .Response(200, "sResponseOK", "#/definitions/userSignUpResponseObject")
      .Response(400, "sResponseBadRequest", kErrorRef)
      .Response(409, "sResponseUserExist", kErrorRef)
      .DefaultResponse("sResponseError", kErrorRef);
  // The documented 429 is the throttle's refusal, which comes with its Retry-After header.
  users.Post("LoginUser", "login", PostLogin)
      .Summary("sPostLoginSummaryTitle").Description("sPostLoginSummaryDesc").Tags(tags).Produces(json).Consumes(json)
      .Param({"body", "body", "sLoginPathParamIDDesc", "", true, "#/definitions/userCredentialsObject"})
      .Response(201, "sResponseSignedIn", "#/definitions/userTokenObject")
      .Response(400, "sResponseBadRequest", kErrorRef)
      .Response(401, "sResponseWrongCredentials", kErrorRef)
      .Response(404, "sResponseUserNotFound", kErrorRef)
      .Response(429, "sResponseTooManySignIns", kErrorRef)
      .DefaultResponse("sResponseError", kErrorRef);
  // The sign-outs: the signed-in user's session (or all of them) ends; no body either way.
  for (const auto& [name, suffix, handler, title, description] :
       {std::tuple{"LogoutUser", "logout", &PostLogout, "sPostLogoutSummaryTitle", "sPostLogoutSummaryDesc"},
        std::tuple{"LogoutUserEverywhere", "logout/everywhere", &PostLogoutEverywhere,
                   "sPostLogoutEverywhereSummaryTitle", "sPostLogoutEverywhereSummaryDesc"}})
    users.Post(name, suffix, handler)
        .Summary(title).Description(description).Tags(tags).Produces(json).Consumes(json)
        .Response(200, "sResponseOK")
        .Response(401, "sResponseWrongCredentials", kErrorRef)
        .Response(404, "sResponseUserNotFound", kErrorRef)
        .DefaultResponse("sResponseError", kErrorRef);
  users.Post("AddUser", "", PostAdd)
      .Summary("sPostUserSummaryTitle").Description("sPostUserSummaryDesc").Tags(tags).Produces(json).Consumes(json)
      .Param({"body", "body", "sAddObject", "", true, "#/definitions/userCredentialsObject"})
      .Response(201, "sResponseUserCreated", "#/definitions/useridObject")
      .Response(400, "sResponseBadRequest", kErrorRef)
      .Response(403, "sResponseFieldRefused", kErrorRef)
      .Response(409, "sResponseUserExist", kErrorRef)
      .DefaultResponse("sResponseError", kErrorRef);
  users.Put("UpdateUser", "{id}", PutItem)
      .Summary("sPutUserSummaryTitle").Description("sPutUserSummaryDesc").Tags(tags).Produces(json).Consumes(json)
      .Param(PathIdParam())
      .Param({"body", "body", "sAddFieldName", "", true, "#/definitions/updateObject"})
      .Response(200, "sResponseOK", "#/definitions/updatedObject")
      .Response(400, "sResponseOpNotCompleted", kErrorRef)
      .Response(401, "sResponseNotInTenant", kErrorRef)
      .Response(404, "sResponseUserNotFound", kErrorRef)
      .DefaultResponse("sResponseError", kErrorRef);
  users.Delete("DeleteUser", "{id}", DeleteItem)
      .Summary("sDeleteUserSummaryTitle").Description("sDeleteUserSummaryDesc").Tags(tags).Produces(json)
      .Param(PathIdParam())
      .Response(204, "sResponseNoContent")
      .Response(400, "sResponseBadRequest", kErrorRef)
      .Response(404, "sResponseRequestNotIdentify", kErrorRef)
      .DefaultResponse("sResponseError", kErrorRef);
  // One JSON object: this file's members, a comma, then the error definition's members from
  // TAPIDocHelper.
  users.Definitions(std::string("{") + kJSONDefinitionMembers + "," +
                  TAPIDocHelper::ErrorDefinitionJSONMembers(kErrorDefinition) + "}");
  // Registered only after every endpoint, including both sign-outs declared in the loop, and the
  // definitions have been set.
  RegisterResource(users);
}
