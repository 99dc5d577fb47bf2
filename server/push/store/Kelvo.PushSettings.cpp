/*
 * Builds TPushSettings from an INI file. The text settings of the GCM and APNS sections are read
 * in batches of key and field pairs. The boolean and numeric settings are read one by one,
 * starting from the struct's defaults and held to the limits shown.
 */
#include "push/store/Kelvo.PushSettings.h"

#include <algorithm>

TPushSettings TPushSettings::Read(const TIniFile& AIni) {
  TPushSettings s;
  TAndroidGCMPush& android = s.FAndroidGCMPush;
  // Each pair names an INI key in the section and the field that its text fills.
  ReadSettingTexts(AIni, "Server.Push.GCM",
                   {{"APIURL", &android.FApiURL}, {"APIKey", &android.FApiKey}, {"ProjectID", &android.FProjectID},
                    {"ServiceAccountFile", &android.FServiceAccountFile}, {"FCMURL", &android.FFCMURL},
                    {"TokenURL", &android.FTokenURL}, {"CAFile", &android.FCAFile}});

  TIOSPush& ios = s.FIOSPush;
  ReadSettingTexts(AIni, "Server.Push.APNS",
                   {{"CertificateFileName", &ios.FCertFile}, {"CertificateFilePassword", &ios.FCertFilePassword},
                    {"KeyFile", &ios.FKeyFile}, {"KeyID", &ios.FKeyID}, {"TeamID", &ios.FTeamID},
                    {"Topic", &ios.FTopic}, {"PushURL", &ios.FPushURL}, {"GatewayHost", &ios.FGatewayHost},
                    {"CAFile", &ios.FCAFile}});
  ios.FProductionEnvironment = AIni.ReadBool("Server.Push.APNS", "ProductionEnvironment", false);
  // When the key is absent, the port is 2195 and ProductionEnvironment is false.
  ios.FGatewayPort = static_cast<int>(AIni.ReadInteger("Server.Push.APNS", "GatewayPort", 2195));

  TPushDelivery& delivery = s.FPushDelivery;
  delivery.FRemoveInvalidTokens = AIni.ReadBool("Server.Push", "RemoveInvalidTokens", false);
  // An absent key keeps the field's default of 86400 s, and 0 or a negative value becomes 1.
  delivery.FMaxAgeSeconds =
      std::max(1, static_cast<int>(AIni.ReadInteger("Server.Push", "MaxAge", delivery.FMaxAgeSeconds)));
  // A ClaimLapse below 10 is raised to 10, so "ClaimLapse=3" gives 10 s.
  delivery.FClaimLapseSeconds =
      std::max(10, static_cast<int>(AIni.ReadInteger("Server.Push", "ClaimLapse", delivery.FClaimLapseSeconds)));
  // The value is held between 1 and 300 s, so 0 gives 1 and 600 gives 300; GatewayOptionsFrom
  // turns it into each gateway's request time-out.
  delivery.FGatewayTimeoutSeconds = std::clamp(
      static_cast<int>(AIni.ReadInteger("Server.Push", "GatewayTimeout", delivery.FGatewayTimeoutSeconds)), 1, 300);
  return s;
}
