// JSON Web Tokens signed with a private key, as the push gateways take them: RS256 for the FCM
// OAuth assertion, ES256 for the APNs provider token.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <openssl/evp.h>

/// A key or token that cannot be read or made; the message says which and why.
class EPushKeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TEvpPkeyFree {
  void operator()(EVP_PKEY* AKey) const { EVP_PKEY_free(AKey); }
};
using TPrivateKey = std::unique_ptr<EVP_PKEY, TEvpPkeyFree>;

enum class TJwtAlgorithm { RS256, ES256 };

/// Reads a PEM private key (PKCS#8 or traditional, unencrypted); `AWhat` names it in errors.
/// Raises EPushKeyError when the text holds no key of the kind `AAlgorithm` needs (RSA of at
/// least 2048 bits for RS256, a P-256 key for ES256).
TPrivateKey LoadPrivateKeyPem(std::string_view APem, TJwtAlgorithm AAlgorithm, const std::string& AWhat);

/// base64url without padding.
std::string Base64UrlEncode(std::string_view ABytes);

/// "header.claims.signature" with the given JSON texts. ES256 signatures are the raw 64-byte
/// r||s pair that JWS asks for, not OpenSSL's DER sequence.
std::string SignJwt(const std::string& AHeaderJson, const std::string& AClaimsJson, EVP_PKEY* AKey,
                    TJwtAlgorithm AAlgorithm);

/// Turns an ECDSA signature in DER form into r||s, each left-padded to `AHalfSize` bytes.
std::string EcdsaDerToRaw(std::string_view ADer, size_t AHalfSize);
