// Push's settings: the Android and iOS gateways and what delivery does with their answers, each
// read from its own section. The module reads them at start and hands them over
// (`KelvoSettings<TPushSettings>()`); until then every setting has its default.
#pragma once

#include <string>

#include "foundation/KelvoServer.Config.h"

/// `[Server.Push.GCM]`.
struct TAndroidGCMPush {
  std::string FApiURL;
  std::string FApiKey;
  std::string FProjectID;
  /// FCM HTTP v1: the service-account JSON file; set, it selects the FCM transport.
  std::string FServiceAccountFile;
  /// FCM HTTP v1: base URL of the send endpoint (empty: FCM's own).
  std::string FFCMURL;
  /// FCM HTTP v1: the OAuth 2.0 token endpoint (empty: the service account's "token_uri").
  std::string FTokenURL;
  /// Certificates trusted for the gateway instead of the system's (a private gateway, tests).
  std::string FCAFile;
};

/// `[Server.Push]`.
struct TPushDelivery {
  /// Removes an installation whose token a gateway reports as never valid again.
  bool FRemoveInvalidTokens = false;
  /// Seconds an entry that keeps failing for a passing reason is tried again before it is
  /// given up as expired.
  int FMaxAgeSeconds = 24 * 60 * 60;
  /// Seconds after which a claim is taken to belong to a process that died: its entries are
  /// delivered by another. Longer than the longest send.
  int FClaimLapseSeconds = 5 * 60;
  /// Seconds one request to a gateway may take in all (a hung or trickling gateway).
  int FGatewayTimeoutSeconds = 30;
};

/// `[Server.Push.APNS]`.
struct TIOSPush {
  std::string FCertFile;
  std::string FCertFilePassword;
  bool FProductionEnvironment = false;
  /// APNs with token authentication: the .p8 signing key; set, it selects that transport.
  std::string FKeyFile;
  std::string FKeyID;
  std::string FTeamID;
  /// The app's bundle id, sent as apns-topic.
  std::string FTopic;
  /// Base URL or host:port of the gateway (empty: Apple's production or sandbox gateway).
  std::string FPushURL;
  /// Where the binary gateway is; empty host: Apple's gateway of the environment.
  std::string FGatewayHost;
  int FGatewayPort = 2195;
  /// Certificates trusted for the gateway instead of the system's (a private gateway, tests).
  std::string FCAFile;
};

struct TPushSettings {
  TAndroidGCMPush FAndroidGCMPush;
  TIOSPush FIOSPush;
  TPushDelivery FPushDelivery;

  static TPushSettings Read(const TIniFile& AIni);
};
