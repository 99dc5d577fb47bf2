// What the FCM and APNs transports write and read, without a gateway: message mappings, the
// reading of gateway answers, the retry delays, JWT signing and key and settings checks.
#include <gtest/gtest.h>

#include <openssl/ecdsa.h>
#include <openssl/pem.h>

#include "push/store/Kelvo.PushAPNSToken.h"
#include "KelvoTestSupport.h"
#include "PushGatewayFakes.h"
#include "foundation/KelvoServer.Config.h"
#include "foundation/KelvoServer.IniFile.h"
#include "push/store/Kelvo.PushFCM.h"
#include "push/store/Kelvo.PushGatewayServices.h"
#include "push/store/Kelvo.PushGatewaySupport.h"
#include "push/store/Kelvo.PushSettings.h"

namespace {

struct TMappingCase {
  const char* FData;
  const char* FExpected;
};

TEST(FcmMessage, MapsTheDataObjectOntoTheV1Message) {
  const TMappingCase cases[] = {
      {R"({"gcm":{"title":"T","message":"M"},"extras":{"k":"v"}})",
       R"({"message":{"token":"tok","notification":{"title":"T","body":"M"},"data":{"title":"T","message":"M","k":"v"}}})"},
      // "message" in any case is the body; values that are not strings travel as JSON text.
      {R"({"gcm":{"Message":"M","count":3,"flag":true}})",
       R"({"message":{"token":"tok","notification":{"body":"M"},"data":{"Message":"M","count":"3","flag":"true"}}})"},
      // Without "gcm" the whole object is data, and nothing is shown.
      {R"({"alert":"x","nested":{"a":[1,2]}})",
       R"({"message":{"token":"tok","data":{"alert":"x","nested":"{\"a\":[1,2]}"}}})"},
      // An extra of a gcm member's name wins; neither title nor message: no notification.
      {R"({"gcm":{"k":"g"},"extras":{"k":"e"}})", R"({"message":{"token":"tok","data":{"k":"e"}}})"},
      {R"({"gcm":"not an object","x":"y"})", R"({"message":{"token":"tok","data":{"gcm":"not an object","x":"y"}}})"},
      {R"({"gcm":[1,{"m":2}],"n":1})", R"({"message":{"token":"tok","data":{"gcm":"[1,{\"m\":2}]","n":"1"}}})"},
      // Numbers, true, false and null as their JSON text, exactly as they came.
      {R"({"gcm":{"message":"M","n":1,"x":-0.25,"f":false,"z":null},"extras":{"price":9.5,"big":12345678901234}})",
       R"({"message":{"token":"tok","notification":{"body":"M"},"data":{"message":"M","n":"1","x":"-0.25","f":"false",)"
       R"("z":"null","price":"9.5","big":"12345678901234"}}})"},
      // Numbers as the client wrote them, not as a double would give them back.
      {R"({"gcm":{"big":123456789012345678901234567890,"e":1e2,"z":-0,"t":1.50},"extras":{"l":[1E+2,-0.0]}})",
       R"({"message":{"token":"tok","data":{"big":"123456789012345678901234567890","e":"1e2","z":"-0","t":"1.50",)"
       R"("l":"[1E+2,-0.0]"}}})"},
      {R"({"gcm":{"title":"Grüße ☃"}})",
       R"({"message":{"token":"tok","notification":{"title":"Grüße ☃"},"data":{"title":"Grüße ☃"}}})"},
      {"", R"({"message":{"token":"tok"}})"},
      {"[1,2]", R"({"message":{"token":"tok"}})"},
      {"{not json", R"({"message":{"token":"tok"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(TFcmMessage(c.FData).ForToken("tok"), c.FExpected) << c.FData;
  EXPECT_EQ(TFcmMessage("{}").ForToken("a\"b\\c"), R"({"message":{"token":"a\"b\\c"}})");
}

TEST(FcmMessage, DeepNestingIsRefusedNotRecursedInto) {
  const std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_THROW(TFcmMessage{deep}, std::invalid_argument);
  EXPECT_THROW(GetApnsMessage(deep), std::invalid_argument);
}

TEST(ApnsMessage, MapsTheDataObjectOntoPayloadPushTypeAndPriority) {
  struct TCase {
    const char* FData;
    const char* FPayload;
    const char* FPushType;
    int FPriority;
  } cases[] = {
      {R"({"aps":{"alert":"A","badge":1},"extras":{"k":"v","n":2}})",
       R"({"aps":{"alert":"A","badge":1,"content-available":1},"k":"v","n":2})", "alert", 10},
      {R"({"aps":{"content-available":1},"extras":{"id":"7"}})", R"({"aps":{"content-available":1},"id":"7"})",
       "background", 5},
      {R"({"aps":{"sound":"ping.aiff"},"extras":{"aps":"shadow"}})",
       R"({"aps":{"sound":"ping.aiff","content-available":1}})", "alert", 10},
      // A badge or a sound alone is something the user sees or hears: alert, priority 10.
      {R"({"aps":{"badge":0}})", R"({"aps":{"badge":0,"content-available":1}})", "alert", 10},
      {R"({"aps":{"sound":"default"}})", R"({"aps":{"sound":"default","content-available":1}})", "alert", 10},
      // Numbers, true, false and null stay what they are.
      {R"({"aps":{"alert":"Ä","badge":3,"mutable-content":1,"x":null,"y":false},"extras":{"price":9.5,"ok":true}})",
       R"({"aps":{"alert":"Ä","badge":3,"mutable-content":1,"x":null,"y":false,"content-available":1},"price":9.5,"ok":true})",
       "alert", 10},
      {R"({"aps":{"badge":1e2,"n":-0,"big":123456789012345678901234567890},"extras":{"t":1.50}})",
       R"({"aps":{"badge":1e2,"n":-0,"big":123456789012345678901234567890,"content-available":1},"t":1.50})", "alert",
       10},
      // Without "aps" the data object is the aps dictionary, as it is.
      {R"({"alert":"x","extras":{"k":"v"}})", R"({"aps":{"alert":"x","extras":{"k":"v"}}})", "alert", 10},
      {R"({"hello":"x"})", R"({"aps":{"hello":"x"}})", "background", 5},
      {"", "{}", "background", 5},
      {"42", "{}", "background", 5},
  };
  for (const auto& c : cases) {
    const TApnsMessage message = GetApnsMessage(c.FData);
    EXPECT_EQ(message.FPayload, c.FPayload) << c.FData;
    EXPECT_EQ(message.FPushType, c.FPushType) << c.FData;
    EXPECT_EQ(message.FPriority, c.FPriority) << c.FData;
  }
}

TEST(ApnsMessage, DeviceTokensMustBeHexadecimal) {
  EXPECT_TRUE(IsApnsDeviceToken(std::string(64, 'a')));
  EXPECT_TRUE(IsApnsDeviceToken("00FF"));
  for (const std::string& bad : {std::string(), std::string("abc"), std::string("zz"), std::string("ab/../cd"),
                                std::string("ab?x=1"), std::string(202, 'a')})
    EXPECT_FALSE(IsApnsDeviceToken(bad)) << bad;
}

TGatewayReply Reply(long AStatus, const std::string& ABody) {
  TGatewayReply reply;
  reply.FStatus = AStatus;
  reply.FBody = ABody;
  return reply;
}

TEST(FcmDeviceResult, OnlyDeadTokensAreInvalid) {
  const std::string unregistered =
      R"({"error":{"code":404,"status":"NOT_FOUND","message":"Requested entity was not found.","details":[{"@type":"type.googleapis.com/google.firebase.fcm.v1.FcmError","errorCode":"UNREGISTERED"}]}})";
  const std::string token_violation =
      R"({"error":{"code":400,"status":"INVALID_ARGUMENT","message":"Invalid","details":[{"errorCode":"INVALID_ARGUMENT"},{"fieldViolations":[{"field":"message.token"}]}]}})";
  const std::string token_message =
      R"({"error":{"code":400,"status":"INVALID_ARGUMENT","message":"The registration token is not a valid FCM registration token"}})";
  const std::string data_violation =
      R"({"error":{"code":400,"status":"INVALID_ARGUMENT","message":"Invalid value","details":[{"fieldViolations":[{"field":"message.data[0].value"}]}]}})";
  const std::string quota = R"({"error":{"code":429,"status":"RESOURCE_EXHAUSTED","details":[{"errorCode":"QUOTA_EXCEEDED"}]}})";
  struct TCase {
    long FStatus;
    std::string FBody;
    bool FInvalid;
    const char* FReasonStart;
  } cases[] = {
      {200, R"({"name":"x"})", false, ""},
      {404, unregistered, true, "UNREGISTERED"},
      {400, token_violation, true, "INVALID_ARGUMENT"},
      {400, token_message, true, "INVALID_ARGUMENT"},
      {400, data_violation, false, "INVALID_ARGUMENT"},
      {429, quota, false, "QUOTA_EXCEEDED"},
      {500, "<html>oops</html>", false, "HTTP 500"},
      {403, R"({"error":{"status":"PERMISSION_DENIED","details":"not an array"}})", false, "PERMISSION_DENIED"},
      {0, "", false, ""},
  };
  for (const auto& c : cases) {
    const TDeviceSendResult result = FcmDeviceResult("tok", Reply(c.FStatus, c.FBody));
    EXPECT_EQ(result.Token, "tok");
    EXPECT_EQ(result.Status, c.FStatus);
    EXPECT_EQ(result.InvalidToken, c.FInvalid) << c.FBody;
    EXPECT_EQ(result.Reason.rfind(c.FReasonStart, 0), 0u) << result.Reason;
  }
}

TEST(ApnsDeviceResult, GoneAndBadTokensAreInvalid) {
  struct TCase {
    long FStatus;
    const char* FBody;
    bool FInvalid;
    const char* FReason;
  } cases[] = {
      {200, "", false, ""},
      {410, R"({"reason":"Unregistered","timestamp":1})", true, "Unregistered"},
      {410, "", true, "HTTP 410"},
      {400, R"({"reason":"BadDeviceToken"})", true, "BadDeviceToken"},
      {400, R"({"reason":"DeviceTokenNotForTopic"})", false, "DeviceTokenNotForTopic"},
      {400, R"({"reason":"BadTopic"})", false, "BadTopic"},
      {429, R"({"reason":"TooManyRequests"})", false, "TooManyRequests"},
      {500, "garbage", false, "HTTP 500"},
  };
  for (const auto& c : cases) {
    const TDeviceSendResult result = ApnsDeviceResult("ab", Reply(c.FStatus, c.FBody));
    EXPECT_EQ(result.InvalidToken, c.FInvalid) << c.FBody;
    EXPECT_EQ(result.Reason, c.FReason);
  }
}

TEST(GatewayRetry, BackOffDoublesWithinTheCapAndHonoursRetryAfter) {
  TGatewayOptions options;
  options.FFirstRetryDelay = std::chrono::milliseconds(100);
  options.FMaxRetryDelay = std::chrono::milliseconds(5000);
  const auto fixed_now = TGatewayClock::from_time_t(1'700'000'000);
  options.FNow = [fixed_now] { return fixed_now; };
  auto with_retry_after = [](const std::string& AValue) {
    TGatewayReply reply = Reply(429, "");
    reply.FHeaders.emplace_back("retry-after", AValue);
    return reply;
  };
  using std::chrono::milliseconds;
  EXPECT_EQ(RetryDelay(Reply(500, ""), 1, options), milliseconds(100));
  EXPECT_EQ(RetryDelay(Reply(500, ""), 3, options), milliseconds(400));
  EXPECT_EQ(RetryDelay(Reply(500, ""), 40, options), milliseconds(5000));
  EXPECT_EQ(RetryDelay(with_retry_after("2"), 1, options), milliseconds(2000));
  EXPECT_EQ(RetryDelay(with_retry_after("0"), 2, options), milliseconds(200));
  // An HTTP date three seconds on.
  EXPECT_EQ(RetryDelay(with_retry_after("Tue, 14 Nov 2023 22:13:23 GMT"), 1, options), milliseconds(3000));
  // Longer than we may wait, or beyond any number: give up instead of holding the thread.
  EXPECT_EQ(RetryDelay(with_retry_after("6"), 1, options), std::nullopt);
  EXPECT_EQ(RetryDelay(with_retry_after("99999999999999999999999"), 1, options), std::nullopt);
  // Garbage is no opinion.
  EXPECT_EQ(RetryDelay(with_retry_after("soon"), 1, options), milliseconds(100));
  EXPECT_EQ(RetryDelay(with_retry_after("-5"), 1, options), milliseconds(100));

  for (const long status : {0L, 429L, 500L, 503L}) EXPECT_TRUE(IsTransientReply(Reply(status, ""))) << status;
  for (const long status : {200L, 400L, 401L, 403L, 404L, 410L}) EXPECT_FALSE(IsTransientReply(Reply(status, ""))) << status;
}

TEST(PushJwt, Base64UrlHasNoPaddingAndTheUrlAlphabet) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff\xbf", "-_-_"}};
  for (const auto& [bytes, encoded] : cases) EXPECT_EQ(Base64UrlEncode(bytes), encoded);
}

std::string Base64UrlDecode(const std::string& AText) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : AText) {
    buffer = (buffer << 6) | static_cast<unsigned>(alphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

bool VerifyJwt(const std::string& AJwt, const std::string& APublicKeyFile, bool AEcdsa) {
  const size_t second_dot = AJwt.rfind('.');
  const std::string input = AJwt.substr(0, second_dot);
  std::string signature = Base64UrlDecode(AJwt.substr(second_dot + 1));
  if (AEcdsa) {
    // JWS carries r||s; OpenSSL verifies DER.
    if (signature.size() != 64) return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data()) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int der_length = i2d_ECDSA_SIG(sig, &der);
    signature.assign(reinterpret_cast<char*>(der), der_length);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
  }
  FILE* file = std::fopen(APublicKeyFile.c_str(), "r");
  EVP_PKEY* key = PEM_read_PUBKEY(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                   reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

TEST(PushJwt, SignaturesVerifyWithThePublicKeys) {
  const TPushTestKeys& keys = TPushTestKeys::Get();
  const auto rsa = LoadPrivateKeyPem(ReadTextFile(keys.FRsaKey), TJwtAlgorithm::RS256, "rsa");
  const auto ec = LoadPrivateKeyPem(ReadTextFile(keys.FEcKey), TJwtAlgorithm::ES256, "ec");
  const std::string header = R"({"alg":"ES256","kid":"K"})", claims = R"({"iss":"T","iat":1})";
  // ECDSA signatures vary and r or s may be short; several rounds catch a padding fault.
  for (int round = 0; round < 20; ++round) {
    const std::string jwt = SignJwt(header, claims, ec.get(), TJwtAlgorithm::ES256);
    EXPECT_EQ(jwt.substr(0, jwt.rfind('.')), Base64UrlEncode(header) + "." + Base64UrlEncode(claims));
    EXPECT_EQ(jwt.size() - jwt.rfind('.') - 1, 86u);  // 64 bytes in base64url
    EXPECT_TRUE(VerifyJwt(jwt, keys.FEcPublic, true));
  }
  const std::string jwt = SignJwt(R"({"alg":"RS256","typ":"JWT"})", claims, rsa.get(), TJwtAlgorithm::RS256);
  EXPECT_TRUE(VerifyJwt(jwt, keys.FRsaPublic, false));
  std::string tampered = jwt;
  tampered[tampered.find('.') + 2] ^= 1;
  EXPECT_FALSE(VerifyJwt(tampered, keys.FRsaPublic, false));
}

TEST(PushJwt, UnusableKeysAreRefusedWithTheirName) {
  const TPushTestKeys& keys = TPushTestKeys::Get();
  TTempDir dir;
  RunOpenSsl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out '" + dir.File("short.pem") + "'");
  RunOpenSsl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out '" + dir.File("p384.pem") + "'");
  RunOpenSsl("pkcs8 -topk8 -in '" + keys.FEcKey + "' -passout pass:secret -out '" + dir.File("encrypted.p8") + "'");
  struct TCase {
    std::string FPem;
    TJwtAlgorithm FAlgorithm;
    const char* FMessagePart;
  } cases[] = {
      {"", TJwtAlgorithm::ES256, "is empty"},
      {"-----BEGIN PRIVATE KEY-----\nnonsense\n-----END PRIVATE KEY-----\n", TJwtAlgorithm::ES256, "no readable"},
      {ReadTextFile(keys.FRsaKey), TJwtAlgorithm::ES256, "not an EC"},
      {ReadTextFile(keys.FEcKey), TJwtAlgorithm::RS256, "not an RSA"},
      {ReadTextFile(dir.File("short.pem")), TJwtAlgorithm::RS256, "fewer than 2048"},
      {ReadTextFile(dir.File("p384.pem")), TJwtAlgorithm::ES256, "not a P-256"},
      {ReadTextFile(dir.File("encrypted.p8")), TJwtAlgorithm::ES256, "no readable"},
      {std::string(70000, 'A'), TJwtAlgorithm::ES256, "too large"},
  };
  for (const auto& c : cases) {
    try {
      LoadPrivateKeyPem(c.FPem, c.FAlgorithm, "key X");
      ADD_FAILURE() << c.FMessagePart;
    } catch (const EPushKeyError& e) {
      EXPECT_NE(std::string(e.what()).find("key X"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.FMessagePart), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(EcdsaDerToRaw("not der", 32), EPushKeyError);
}

TEST(FcmServiceAccount, RequiresProjectEmailAndKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"not json", "not a JSON object"},
      {R"({"client_email":"e","private_key":"k"})", "\"project_id\""},
      {R"({"project_id":"p","private_key":"k"})", "\"client_email\""},
      {R"({"project_id":"p","client_email":"e","private_key":""})", "\"private_key\""},
      {R"({"project_id":"p/../x","client_email":"e","private_key":"k"})", "project id"},
  };
  for (const auto& [json, part] : cases) {
    try {
      ParseFcmServiceAccount(json, "account A");
      ADD_FAILURE() << json;
    } catch (const EPushKeyError& e) {
      EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("account A"), std::string::npos) << e.what();
    }
  }
  const auto account = ParseFcmServiceAccount(R"({"project_id":"p-1","client_email":"e","private_key":"k"})", "a");
  EXPECT_EQ(account.FTokenUri, "https://oauth2.googleapis.com/token");
}

TPushSettings Loaded(const std::string& AIni) { return TPushSettings::Read(TIniFile::FromText(AIni)); }

TEST(PushGatewaySettings, KeysSelectTheTransportsAndFillTheSettings) {
  const auto none = Loaded("[Server.Push.GCM]\nAPIKey=legacy\n[Server.Push.APNS]\nCertificateFileName=x.pem\n");
  EXPECT_FALSE(FcmPushConfigured(none));
  EXPECT_FALSE(ApnsTokenPushConfigured(none));
  EXPECT_FALSE(none.FPushDelivery.FRemoveInvalidTokens);

  const auto both = Loaded(
      "[Server.Push]\nRemoveInvalidTokens=true\n"
      "[Server.Push.GCM]\nServiceAccountFile=keys/account.json\nFCMURL=https://127.0.0.1:9/\nTokenURL=https://127.0.0.1:9/token\n"
      "CAFile=/etc/test-ca.pem\n"
      "[Server.Push.APNS]\nKeyFile=/keys/AuthKey.p8\nKeyID= K1 \nTeamID=T1\nTopic=com.example.app\nPushURL=127.0.0.1:8443\n"
      "CAFile=/etc/apns-ca.pem\n"
      "ProductionEnvironment=true\n");
  EXPECT_TRUE(FcmPushConfigured(both));
  EXPECT_TRUE(ApnsTokenPushConfigured(both));
  EXPECT_TRUE(both.FPushDelivery.FRemoveInvalidTokens);
  const TFcmPushSettings fcm = FcmPushSettingsFrom(both);
  EXPECT_EQ(fcm.FServiceAccountFile, TKelvoConfiguration::CurrentDirectory() + "keys/account.json");
  EXPECT_EQ(fcm.FSendURL, "https://127.0.0.1:9/");
  EXPECT_EQ(fcm.FTokenURL, "https://127.0.0.1:9/token");
  EXPECT_EQ(fcm.FGateway.FCAFile, "/etc/test-ca.pem");
  const TApnsTokenPushSettings apns = ApnsTokenPushSettingsFrom(both);
  EXPECT_EQ(apns.FKeyFile, "/keys/AuthKey.p8");
  EXPECT_EQ(apns.FKeyID, "K1");
  EXPECT_EQ(apns.FTopic, "com.example.app");
  EXPECT_EQ(apns.FGateway.FCAFile, "/etc/apns-ca.pem");
  EXPECT_EQ(ApnsBaseUrl(apns), "https://127.0.0.1:8443");

  TApnsTokenPushSettings defaults;
  EXPECT_EQ(ApnsBaseUrl(defaults), "https://api.sandbox.push.apple.com");
  defaults.FProductionEnvironment = true;
  EXPECT_EQ(ApnsBaseUrl(defaults), "https://api.push.apple.com");
}

TEST(PushGatewaySettings, ServicesAreMadeOnlyWhenConfiguredAndUsable) {
  const TPushTestKeys& keys = TPushTestKeys::Get();
  const auto none = Loaded("[Server.Push.GCM]\nAPIKey=legacy\n");
  EXPECT_EQ(CreateFcmPushService(none), nullptr);
  EXPECT_EQ(CreateApnsTokenPushService(none), nullptr);

  const auto both = Loaded("[Server.Push.GCM]\nServiceAccountFile=" + keys.FServiceAccountFile +
                           "\n[Server.Push.APNS]\nKeyFile=" + keys.FEcKey + "\nKeyID=K\nTeamID=T\nTopic=com.example\n");
  EXPECT_NE(CreateFcmPushService(both), nullptr);
  EXPECT_NE(CreateApnsTokenPushService(both), nullptr);

  const auto missing = Loaded("[Server.Push.GCM]\nServiceAccountFile=/nonexistent.json\n"
                              "[Server.Push.APNS]\nKeyFile=" + keys.FEcKey + "\nKeyID=K\nTeamID=T\n");
  EXPECT_THROW(CreateFcmPushService(missing), EPushKeyError);
  EXPECT_THROW(CreateApnsTokenPushService(missing), EPushKeyError);  // no Topic
}

TEST(PushGatewaySettings, ConfiguredButUnusableRaisesAClearError) {
  const TPushTestKeys& keys = TPushTestKeys::Get();
  TFcmPushSettings fcm;
  fcm.FServiceAccountFile = "/nonexistent/account.json";
  try {
    TFcmPushChannelFactory factory(fcm);
    ADD_FAILURE();
  } catch (const EPushKeyError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/account.json not found"), std::string::npos) << e.what();
  }
  fcm.FServiceAccountFile = keys.FEcKey;  // not JSON
  EXPECT_THROW(TFcmPushChannelFactory{fcm}, EPushKeyError);

  TApnsTokenPushSettings apns;
  apns.FKeyFile = keys.FEcKey;
  apns.FKeyID = "K";
  apns.FTeamID = "T";
  apns.FTopic = "com.example";
  EXPECT_NO_THROW(TApnsTokenPushChannelFactory{apns});
  const std::pair<std::string TApnsTokenPushSettings::*, const char*> breaks[] = {
      {&TApnsTokenPushSettings::FKeyFile, "/nonexistent.p8"},
      {&TApnsTokenPushSettings::FKeyFile, keys.FRsaKey.c_str()},
      {&TApnsTokenPushSettings::FKeyID, ""},
      {&TApnsTokenPushSettings::FTeamID, ""},
      {&TApnsTokenPushSettings::FTopic, "com.example\r\nX-Evil: 1"},
  };
  for (const auto& [field, value] : breaks) {
    TApnsTokenPushSettings broken = apns;
    broken.*field = value;
    EXPECT_THROW(TApnsTokenPushChannelFactory{broken}, EPushKeyError) << value;
  }
}

}  // namespace
