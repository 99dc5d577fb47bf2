/*
 * Loads PEM private keys and signs JSON Web Tokens with OpenSSL. Key text is parsed through a
 * memory BIO and checked against what the algorithm needs. To sign, the header and claims are
 * base64url-encoded and joined with a dot, signed with SHA-256 through EVP_DigestSign and, for
 * ES256, converted from DER into fixed-width r||s before being appended. Each OpenSSL object lives
 * in a unique_ptr with its own deleter, and every failure becomes an EPushKeyError.
 */
#include "push/store/Kelvo.PushJWT.h"

#include <openssl/bio.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace {

std::string OpenSslErrorText() {
  // Takes the earliest queued error and then clears the queue, so a later message does not report
  // a stale error; the text is cut at 256 bytes.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof(buffer));
  return buffer;
}

// These deleters let unique_ptr free each OpenSSL object on every exit path, thrown errors
// included.
struct TBioFree {
  void operator()(BIO* ABio) const { BIO_free(ABio); }
};
struct TMdCtxFree {
  void operator()(EVP_MD_CTX* ACtx) const { EVP_MD_CTX_free(ACtx); }
};
struct TEcdsaSigFree {
  void operator()(ECDSA_SIG* ASig) const { ECDSA_SIG_free(ASig); }
};

void CheckKeyKind(EVP_PKEY* AKey, TJwtAlgorithm AAlgorithm, const std::string& AWhat) {
  // RS256 needs an RSA key of at least 2048 bits, so a 1024-bit RSA key is refused; any other
  // algorithm needs an EC key on prime256v1.
  if (AAlgorithm == TJwtAlgorithm::RS256) {
    if (EVP_PKEY_get_base_id(AKey) != EVP_PKEY_RSA) throw EPushKeyError(AWhat + " is not an RSA private key");
    // Shorter RSA keys are refused by the token endpoints and are no protection anyway.
    if (EVP_PKEY_get_bits(AKey) < 2048) throw EPushKeyError(AWhat + " is an RSA key of fewer than 2048 bits");
    return;
  }
  if (EVP_PKEY_get_base_id(AKey) != EVP_PKEY_EC) throw EPushKeyError(AWhat + " is not an EC private key");
  char curve[64] = {};
  size_t curve_length = 0;
  // The curve's group name is queried as text; if the query fails, or the name differs, the key is
  // refused.
  if (EVP_PKEY_get_utf8_string_param(AKey, "group", curve, sizeof(curve), &curve_length) != 1 ||
      std::string_view(curve, curve_length) != "prime256v1")
    throw EPushKeyError(AWhat + " is not a P-256 key, which ES256 needs");
}

}  // namespace

TPrivateKey LoadPrivateKeyPem(std::string_view APem, TJwtAlgorithm AAlgorithm, const std::string& AWhat) {
  // Both limits are checked before parsing; the 64 KiB cap also keeps the size within the int that
  // BIO_new_mem_buf takes.
  if (APem.empty()) throw EPushKeyError(AWhat + " is empty");
  if (APem.size() > 64 * 1024) throw EPushKeyError(AWhat + " is too large for a private key");
  // The BIO reads APem in place without copying, so it must not outlive the text; here both end
  // with the call.
  std::unique_ptr<BIO, TBioFree> bio(BIO_new_mem_buf(APem.data(), static_cast<int>(APem.size())));
  if (!bio) throw EPushKeyError(AWhat + ": " + OpenSslErrorText());
  // A null pass-phrase callback with an empty user argument makes an encrypted key fail
  // instead of prompting on the terminal.
  TPrivateKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  if (!key) throw EPushKeyError(AWhat + " holds no readable private key: " + OpenSslErrorText());
  CheckKeyKind(key.get(), AAlgorithm, AWhat);
  return key;
}

// Every 3 bytes become 4 characters. A remainder of 1 byte gives 2 characters and a remainder of 2
// bytes gives 3, without "=" padding, so 5 bytes become 4 + 3 = 7 characters.
std::string Base64UrlEncode(std::string_view ABytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((ABytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Testing i + 2 < size, rather than subtracting from size, cannot underflow for inputs shorter
  // than 3 bytes.
  for (; i + 2 < ABytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(ABytes[i]) << 16) | (static_cast<unsigned char>(ABytes[i + 1]) << 8) |
                       static_cast<unsigned char>(ABytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = ABytes.size() - i;
  if (rest > 0) {
    // The missing low bytes are taken as zero, and only the characters that carry input bits are
    // written.
    unsigned v = static_cast<unsigned char>(ABytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(ABytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string EcdsaDerToRaw(std::string_view ADer, size_t AHalfSize) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(ADer.data());
  // d2i_ECDSA_SIG parses the DER sequence; the r and s values read below are owned by sig and are
  // freed with it.
  std::unique_ptr<ECDSA_SIG, TEcdsaSigFree> sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(ADer.size())));
  if (!sig) throw EPushKeyError("ECDSA signature is not a DER sequence");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string raw(2 * AHalfSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  // BN_bn2binpad left-pads each value with zeros to AHalfSize bytes and returns -1 when the value
  // is longer, so r and s always occupy equal, fixed halves.
  if (BN_bn2binpad(r, out, static_cast<int>(AHalfSize)) < 0 ||
      BN_bn2binpad(s, out + AHalfSize, static_cast<int>(AHalfSize)) < 0)
    throw EPushKeyError("ECDSA signature value does not fit the curve size");
  return raw;
}

std::string SignJwt(const std::string& AHeaderJson, const std::string& AClaimsJson, EVP_PKEY* AKey,
                    TJwtAlgorithm AAlgorithm) {
  const std::string signing_input = Base64UrlEncode(AHeaderJson) + "." + Base64UrlEncode(AClaimsJson);
  std::unique_ptr<EVP_MD_CTX, TMdCtxFree> ctx(EVP_MD_CTX_new());
  size_t length = 0;
  // The first EVP_DigestSign call passes a null buffer and only reports the largest signature
  // size; the second call signs into a buffer of that size.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, AKey) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length,
                     reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) != 1)
    throw EPushKeyError("cannot sign the token: " + OpenSslErrorText());
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) != 1)
    throw EPushKeyError("cannot sign the token: " + OpenSslErrorText());
  // Resizing is needed because the actual length can be smaller than the reported maximum, as with
  // ECDSA's DER form.
  signature.resize(length);
  // P-256 values are 32 bytes each, so ES256 yields 64 raw bytes; RS256 signatures are used as
  // they are.
  if (AAlgorithm == TJwtAlgorithm::ES256) signature = EcdsaDerToRaw(signature, 32);
  return signing_input + "." + Base64UrlEncode(signature);
}
