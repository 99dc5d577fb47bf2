#include "push/store/Kelvo.PushSettings.h"

#include <algorithm>

TPushSettings TPushSettings::Read(const TIniFile& AIni) {
  TPushSettings s;
  TAndroidGCMPush& android = s.FAndroidGCMPush;
  android.FApiURL = ReadSettingText(AIni, "Server.Push.GCM", "APIURL", "");
  android.FApiKey = ReadSettingText(AIni, "Server.Push.GCM", "APIKey", "");
  android.FProjectID = ReadSettingText(AIni, "Server.Push.GCM", "ProjectID", "");
  android.FServiceAccountFile = ReadSettingText(AIni, "Server.Push.GCM", "ServiceAccountFile", "");
  android.FFCMURL = ReadSettingText(AIni, "Server.Push.GCM", "FCMURL", "");
  android.FTokenURL = ReadSettingText(AIni, "Server.Push.GCM", "TokenURL", "");
  android.FCAFile = ReadSettingText(AIni, "Server.Push.GCM", "CAFile", "");

  TIOSPush& ios = s.FIOSPush;
  ios.FCertFile = ReadSettingText(AIni, "Server.Push.APNS", "CertificateFileName", "");
  ios.FCertFilePassword = ReadSettingText(AIni, "Server.Push.APNS", "CertificateFilePassword", "");
  ios.FProductionEnvironment = AIni.ReadBool("Server.Push.APNS", "ProductionEnvironment", false);
  ios.FKeyFile = ReadSettingText(AIni, "Server.Push.APNS", "KeyFile", "");
  ios.FKeyID = ReadSettingText(AIni, "Server.Push.APNS", "KeyID", "");
  ios.FTeamID = ReadSettingText(AIni, "Server.Push.APNS", "TeamID", "");
  ios.FTopic = ReadSettingText(AIni, "Server.Push.APNS", "Topic", "");
  ios.FPushURL = ReadSettingText(AIni, "Server.Push.APNS", "PushURL", "");
  ios.FGatewayHost = ReadSettingText(AIni, "Server.Push.APNS", "GatewayHost", "");
  ios.FGatewayPort = static_cast<int>(AIni.ReadInteger("Server.Push.APNS", "GatewayPort", 2195));
  ios.FCAFile = ReadSettingText(AIni, "Server.Push.APNS", "CAFile", "");

  TPushDelivery& delivery = s.FPushDelivery;
  delivery.FRemoveInvalidTokens = AIni.ReadBool("Server.Push", "RemoveInvalidTokens", false);
  delivery.FMaxAgeSeconds =
      std::max(1, static_cast<int>(AIni.ReadInteger("Server.Push", "MaxAge", delivery.FMaxAgeSeconds)));
  delivery.FClaimLapseSeconds =
      std::max(10, static_cast<int>(AIni.ReadInteger("Server.Push", "ClaimLapse", delivery.FClaimLapseSeconds)));
  delivery.FGatewayTimeoutSeconds = std::clamp(
      static_cast<int>(AIni.ReadInteger("Server.Push", "GatewayTimeout", delivery.FGatewayTimeoutSeconds)), 1, 300);
  return s;
}
