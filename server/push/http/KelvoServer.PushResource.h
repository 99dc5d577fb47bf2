// The built-in resource "Push": a push request selects installations of the caller's tenant,
// groups their devices by platform and stores one work item per group in the persistent queue;
// the queue's worker hands each item to the broker, which delivers it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "push/store/KelvoServer.InstallationAPI.h"
#include "push/store/KelvoServer.PushQueue.h"

/// Devices of one platform and the push request's "data", stored as one queue entry.
class TWorkItem {
 public:
  TWorkItem(std::vector<TInstallationDevice> ADevices, const rapidjson::Value& AJSONData, std::string ATenantId);
  /// Rebuilds an item from its stored text; every device gets `ADeviceType`.
  /// @throws EKelvoException when the text is not a stored item.
  TWorkItem(const std::string& AData, const std::string& ADeviceType);
  virtual ~TWorkItem() = default;

  /// {"devices": [tokens], "data": {...}, "tenant": id} as ASCII-escaped JSON.
  std::string ToString() const;
  /// Builds the platform notification and hands it to the broker; `AFinished` runs once
  /// delivery is over.
  virtual void Send(TPushQueue::TFinished AFinished) const = 0;
  /// The stored text `AStored` of an item with `ATokens` as its devices.
  static std::string WithDevices(const std::string& AStored, const std::vector<std::string>& ATokens);

  const std::vector<TInstallationDevice>& Devices() const { return FDevices; }
  const std::string& TenantId() const { return FTenantId; }
  std::string DataText() const;

 protected:
  std::vector<TInstallationDevice> FDevices;
  rapidjson::Document FJSONData;
  std::string FTenantId;
};

class TGCMWorkItem : public TWorkItem {
 public:
  static constexpr const char* kItemType = "pushgcm";
  using TWorkItem::TWorkItem;
  explicit TGCMWorkItem(const std::string& AData) : TWorkItem(AData, "android") {}
  void Send(TPushQueue::TFinished AFinished) const override;
  /// Registers the Android service (when configured) and the item type.
  static void Register();
  static void Unregister();
};

class TApnsWorkItem : public TWorkItem {
 public:
  static constexpr const char* kItemType = "pushapns";
  using TWorkItem::TWorkItem;
  explicit TApnsWorkItem(const std::string& AData) : TWorkItem(AData, "ios") {}
  void Send(TPushQueue::TFinished AFinished) const override;
  /// Registers the iOS service (when configured; a missing certificate file raises) and the
  /// item type.
  static void Register();
  static void Unregister();
};

class TQueueHelper {
 public:
  struct TCounts {
    int IOSCount = 0;
    int AndroidCount = 0;
  };
  /// Selects the targets of the push request `AJSON` in the tenant, groups them by device type
  /// and stores one work item per group, all in one transaction.
  /// @throws EKelvoHTTPError 400/404 for a request that cannot be queued,
  /// EKelvoConfigurationError for a platform without delivery settings.
  static void Queue(const rapidjson::Value& AJSON, const std::string& ATenantId, TCounts& ACounts);
};

class TPushResource {
 public:
  static void Register();
};

/// Registers the resource, creates the broker with the configured services and connects the
/// item types to the queue.
void RegisterPushResource();
/// Stops delivery: waits for the sends under way, stops the queue's worker (giving back what it
/// claimed and did not deliver), and releases the broker.
void ShutdownPushResource();
