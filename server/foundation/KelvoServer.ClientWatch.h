// Work for a client that has gone is work nobody reads, and it holds a request slot that a client
// still waiting could use. A request tells the watch how to see that its client has gone; while
// a statement runs, the data layer tells it how to stop that statement. One watcher thread per
// process looks at the requests that have run for longer than a moment and stops the statement
// of each whose client has gone. The request then fails as a failed statement does: nothing it
// had begun is committed.
#pragma once

#include <functional>

class TClientWatch {
 public:
  /// True when the client of the request is known to have gone.
  using TClientGone = std::function<bool()>;
  /// Stops what the request is doing now (a running statement); may be called from any thread.
  using TStop = std::function<void()>;

  /// The request handled on this thread for as long as the scope lives.
  class TRequestScope {
   public:
    explicit TRequestScope(TClientGone AClientGone);
    ~TRequestScope();
    TRequestScope(const TRequestScope&) = delete;
    TRequestScope& operator=(const TRequestScope&) = delete;
  };

  /// Work of the current request that can be stopped, for as long as the scope lives. Outside a
  /// watched request (start-up, background workers, tests) the scope does nothing.
  class TStoppable {
   public:
    explicit TStoppable(TStop AStop);
    ~TStoppable();
    TStoppable(const TStoppable&) = delete;
    TStoppable& operator=(const TStoppable&) = delete;

   private:
    bool FWatched = false;
  };

  /// How many statements the watch has stopped in this process.
  static long Stopped();
  /// Whether the watch has stopped work of the request handled on this thread: its failure is
  /// then the client's leaving, not a fault of the server.
  static bool CurrentRequestStopped();
};
