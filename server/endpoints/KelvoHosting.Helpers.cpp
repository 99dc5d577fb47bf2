/*
 * Decides which creator identity is stored on objects and enforces it on later access. Authorize
 * may mark a context as creator-required; CheckCreator then compares the stored creator with
 * IdentityFromContext and raises 401 on a mismatch. Only a TEndpointContextImpl carries the flag,
 * so any other context always reports it as not required and is never checked.
 */
#include "endpoints/KelvoHosting.Helpers.h"

#include "api/KelvoServerAPI.HTTPError.h"
#include "endpoints/KelvoHosting.Endpoints.h"

bool TEndpointHelpers::CreatorRequired(TEndpointContext& context) {
  auto* impl = dynamic_cast<TEndpointContextImpl*>(&context);
  return impl && impl->CreatorRequired();
}

void TEndpointHelpers::SetCreatorRequired(TEndpointContext& context) {
  if (auto* impl = dynamic_cast<TEndpointContextImpl*>(&context)) impl->SetCreatorRequired();
}

std::string TEndpointHelpers::IdentityFromContext(TEndpointContext& context) {
  // A signed-in user wins over the master secret when a request carries both.
  if (auto* user = context.User()) return user->UserID();
  if (context.Authenticated().Contains(TEndpointContext::TAuthenticatedFlag::MasterSecret)) return kMasterSecretCreator;
  return kAnonymousCreator;
}

void TEndpointHelpers::CheckCreator(TEndpointContext& context, const std::string& creator) {
  CheckCreator(context, [&creator] { return creator; });
}

// Takes a callback so the caller can put off loading the stored creator until the check needs it;
// without the flag it is never called.
void TEndpointHelpers::CheckCreator(TEndpointContext& context, const std::function<std::string()>& creator) {
  if (!CreatorRequired(context)) return;
  const std::string stored = creator();
  // Objects created anonymously have no creator anyone could prove to be.
  if (stored == kAnonymousCreator)
    RaiseUnauthorized("", "This entry was made without a signed-in user: only the master secret may use it.");
  // Runs only for a creator that is not the anonymous one, so a signed-in user passes exactly when
  // their own id was stored.
  if (IdentityFromContext(context) != stored)
    RaiseUnauthorized("", "Only the user who made this entry, or the master secret, may use it.");
}
