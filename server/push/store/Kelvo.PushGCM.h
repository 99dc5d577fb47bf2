// Android delivery over the HTTP messaging interface: the message built from a push request's
// "data" object, and the channel that posts it with the server key and reads the answer.
#pragma once

#include <memory>
#include <string>

#include "push/store/Kelvo.PushCommon.h"

class TGcmNotification : public TTokenNotification {
 public:
  const char* ClassName() const override { return "TGcmNotification"; }
  /// {"registration_ids": [...], "data": {...}, "notification": {...}} as ASCII-escaped JSON.
  std::string GetJSONMsg() const;
};

struct TGcmPushSettings {
  /// The messaging endpoint used when none is configured.
  static constexpr const char* kDefaultURL = "https://fcm.googleapis.com/fcm/send";
  TGcmPushSettings() = default;
  TGcmPushSettings(std::string AAPIKey, std::string AGCMURL, std::string ACAFile = {});
  std::string FAPIKey;
  std::string FGCMURL;
  /// Trusted certificates for the endpoint; empty: the system's store.
  std::string FCAFile;
};

class TGcmPushChannel : public IPushChannel {
 public:
  explicit TGcmPushChannel(TGcmPushSettings ASettings) : FSettings(std::move(ASettings)) {}
  /// One POST of the whole message. The result fails when no answer came or the answer's status
  /// is 400 or more; the per-device "results" of a 200 answer become device results.
  void Send(TPushNotification& ANotification, const TCallback& ACallback) override;

 private:
  TGcmPushSettings FSettings;
};

class TGcmPushChannelFactory : public IPushChannelFactory {
 public:
  explicit TGcmPushChannelFactory(TGcmPushSettings ASettings) : FSettings(std::move(ASettings)) {}
  std::unique_ptr<IPushChannel> CreateChannel() override { return std::make_unique<TGcmPushChannel>(FSettings); }

 private:
  TGcmPushSettings FSettings;
};

class TGcmPushService : public TPushServiceBase {
 public:
  explicit TGcmPushService(const TGcmPushSettings& ASettings)
      : TPushServiceBase(std::make_unique<TGcmPushChannelFactory>(ASettings)) {}
};
