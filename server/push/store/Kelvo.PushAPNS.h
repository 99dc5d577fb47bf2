// iOS delivery over the binary provider interface: the payload built from a push request's
// "data" object, the frames (one per device), and the channel that writes them over TLS with the
// client certificate and reads the gateway's error answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "push/store/Kelvo.PushCommon.h"

class TApnsNotification : public TTokenNotification {
 public:
  /// Largest payload the binary interface takes, in bytes.
  static constexpr size_t kMaxPayloadBytes = 255;
  const char* ClassName() const override { return "TApnsNotification"; }
  /// {"aps": {..., "content-available": 1}, extras...} as ASCII-escaped JSON.
  std::string GetJSONMsg() const;
  /// The frames of all devices, in token order.
  /// @throws EKelvoException "Payload exceeds maximum of 255 bytes", or for a token that is not
  /// hexadecimal digits in pairs.
  std::vector<uint8_t> GetFrames() const;
};

/// The payload that `data` gives (see `TApnsNotification::GetJSONMsg`).
std::string ApnsPayload(const std::string& ADataJSON);

struct TApnsPushSettings {
  static constexpr const char* kProductionHost = "gateway.push.apple.com";
  static constexpr const char* kSandboxHost = "gateway.sandbox.push.apple.com";
  static constexpr int kPort = 2195;

  std::string FCertFile;
  std::string FCertFilePassword;
  bool FProductionEnvironment = false;
  /// Where to connect; empty host: Apple's gateway of the environment.
  std::string FHost;
  int FPort = kPort;
  /// Trusted certificates for the gateway; empty: the system's store.
  std::string FCAFile;
  /// How long to wait for the gateway's error answer after the frames are written.
  int FAnswerWaitMs = 1000;

  std::string GatewayHost() const;
};

class TApnsPushChannel : public IPushChannel {
 public:
  explicit TApnsPushChannel(TApnsPushSettings ASettings);
  ~TApnsPushChannel() override;
  /// Connects (TLS 1.2 or newer, the gateway's certificate verified), writes every frame at
  /// once, then reads the gateway's answer for a bounded time: an error answer names the device
  /// it refused, silence means all were taken.
  void Send(TPushNotification& ANotification, const TCallback& ACallback) override;

 private:
  struct TConnection;
  TApnsPushSettings FSettings;
  std::unique_ptr<TConnection> FTCPClient;
};

class TApnsPushChannelFactory : public IPushChannelFactory {
 public:
  explicit TApnsPushChannelFactory(TApnsPushSettings ASettings) : FSettings(std::move(ASettings)) {}
  std::unique_ptr<IPushChannel> CreateChannel() override { return std::make_unique<TApnsPushChannel>(FSettings); }

 private:
  TApnsPushSettings FSettings;
};

class TApnsPushService : public TPushServiceBase {
 public:
  explicit TApnsPushService(const TApnsPushSettings& ASettings)
      : TPushServiceBase(std::make_unique<TApnsPushChannelFactory>(ASettings)) {}
};
