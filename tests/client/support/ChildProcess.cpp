/*
 * Starts a helper program with fork and execvp and reads what it reports through a pipe. The child
 * gets the pipe's write end either as a descriptor number written into its arguments or as its
 * standard output, and the parent keeps the read end for ReportedLine. Stop closes that read end,
 * then ends and reaps the child, first with SIGTERM and then with SIGKILL. The destructor calls
 * Stop. PR_SET_PDEATHSIG also ends the child if the test process dies first.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

TChildProcess::TChildProcess(std::vector<std::string> argv, const std::string& report_fd_name, bool report_stdout) {
  int fds[2] = {-1, -1};
  // The pipe is made only when something will use it; otherwise both descriptors stay -1, so
  // FReportFd is -1 and ReportedLine throws at once.
  if ((report_stdout || !report_fd_name.empty()) && pipe(fds) != 0) throw std::runtime_error("pipe failed");
  for (auto& arg : argv)
    if (const auto at = report_fd_name.empty() ? std::string::npos : arg.find(report_fd_name); at != std::string::npos)
      arg.replace(at, report_fd_name.size(), std::to_string(fds[1]));
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  // The parent's PID is read before fork. If the parent dies before prctl runs, no death signal
  // would ever arrive, but getppid then differs and the child exits.
  const pid_t parent = getpid();
  FPid = fork();
  if (FPid < 0) throw std::runtime_error("fork failed");
  if (FPid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    if (fds[0] >= 0) close(fds[0]);
    const int null_fd = open("/dev/null", O_RDWR);
    // Standard input comes from /dev/null, so the helper never waits on the test's terminal;
    // standard error is inherited.
    if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
    if (report_stdout) dup2(fds[1], STDOUT_FILENO);
    execvp(args[0], args.data());
    // _exit, not exit, when execvp fails: the forked copy must not run the parent's atexit
    // handlers or flush its buffers.
    _exit(127);
  }
  // The parent closes its copy of the write end, so read returns end of file once the child closes
  // its own, instead of waiting for the timeout.
  if (fds[1] >= 0) close(fds[1]);
  FReportFd = fds[0];
}

TChildProcess::~TChildProcess() { Stop(); }

std::string TChildProcess::ReportedLine(std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Reads one byte at a time so that nothing past the newline is consumed; the next call gets the
  // next line. The remaining time is recomputed for each byte, so the whole call waits at most
  // `timeout`. A timeout, end of file or read error throws with the partial line.
  while (FReportFd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{FReportFd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    if (read(FReportFd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  throw std::runtime_error("the helper process reported nothing: " + line);
}

void TChildProcess::Stop() {
  if (FReportFd >= 0) close(FReportFd), FReportFd = -1;
  // A PID of -1 means never started or already reaped, so a second Stop, or the destructor after
  // Stop, does nothing.
  if (FPid <= 0) return;
  kill(FPid, SIGTERM);
  // 200 checks 10 ms apart give the child about two seconds; a blocking waitpid reaps it after
  // SIGKILL.
  for (int i = 0; i < 200; ++i) {
    if (waitpid(FPid, nullptr, WNOHANG) == FPid) {
      FPid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(FPid, SIGKILL);
  waitpid(FPid, nullptr, 0);
  FPid = -1;
}
