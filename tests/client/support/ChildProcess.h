// A helper process a test starts (Xvfb, a private D-Bus daemon, the IDE stand-in): stopped by its
// PID when the owner goes away, and by the kernel if the test process dies first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

class TChildProcess {
 public:
  // Starts `argv`; when `report_fd_name` is not empty, it is replaced in every argument by
  // the number of a pipe the child writes its first line to (what Xvfb's -displayfd and
  // dbus-daemon's --print-address expect). Throws std::runtime_error when it cannot start.
  // With `report_stdout`, the child's standard output is that pipe instead.
  TChildProcess(std::vector<std::string> argv, const std::string& report_fd_name = {}, bool report_stdout = false);
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  // The next line the child reported, waiting at most `timeout`; throws when none comes.
  std::string ReportedLine(std::chrono::milliseconds timeout);
  pid_t Pid() const { return FPid; }
  // Sends SIGTERM and waits (SIGKILL after two seconds).
  void Stop();

 private:
  pid_t FPid = -1;
  int FReportFd = -1;
};
