// Replies that are read often and change rarely, kept as their text for a second. A kept reply
// is served again only while no request of this process that may change data has run since it
// was read (see TChangeCount); a change made through another process shows within the second,
// as with the session memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

class TKeptReplies {
 public:
  using TClock = std::chrono::steady_clock;

  /// What a reply about to be read is kept with: taken before the read, so that a change that
  /// ends while the reply is read leaves it unkept.
  struct TStamp {
    uint64_t FChanges = 0;
    TClock::time_point FMade;
  };
  static TStamp Now();

  explicit TKeptReplies(size_t AMaxBytes) : FMaxBytes(AMaxBytes) {}

  std::optional<std::string> Find(const std::string& AKey);
  void Keep(const std::string& AKey, std::string AText, const TStamp& AStamp);

 private:
  static constexpr auto kLifetime = std::chrono::seconds(1);

  struct TReply {
    std::string FText;
    TStamp FStamp;
  };

  void Forget(std::unordered_map<std::string, TReply>::iterator AIt);

  const size_t FMaxBytes;
  std::mutex FLock;
  std::unordered_map<std::string, TReply> FReplies;
  size_t FBytes = 0;
};
