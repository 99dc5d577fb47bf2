// A count of the requests in this process that may have changed stored data. A reply kept for a
// moment (the group list) is served again only while the count is what it was when the reply
// was made. Requests that may change data (every method but GET, HEAD and OPTIONS) count once
// as they start and once as they end, so that a reply read while one ran is never kept past
// its end. Changes made by another process are not counted: kept replies live a second at
// most, as the session memory does.
#pragma once

#include <cstdint>

class TChangeCount {
 public:
  static uint64_t Current();
  static void Count();

  /// Counts at construction and at destruction.
  class TChangingRequest {
   public:
    TChangingRequest() { Count(); }
    ~TChangingRequest() { Count(); }
    TChangingRequest(const TChangingRequest&) = delete;
    TChangingRequest& operator=(const TChangingRequest&) = delete;
  };
};
