#include "FirebirdServerProcess.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

// A successful connect to the loopback port counts as listening; the socket is closed either way.
bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// The directory is opened to read and traverse for all users before the server is started in it.
TFirebirdServer::TFirebirdServer() {
  ::chmod(FDir.Path().c_str(), 0755);
  // A free port can be taken by another test before the server binds it; the server then
  // ends, and another port is tried.
  for (int attempt = 0; attempt < 3 && !Start(); ++attempt) {
  }
}

bool TFirebirdServer::Start() {
  FPort = FreeLoopbackPort();
  const std::string script = std::string(KELVO_SOURCE_DIR) + "/scripts/firebird-server.sh";
  const std::string port = std::to_string(FPort);
  const pid_t test_process = ::getpid();
  FPid = ::fork();
  if (FPid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the test process died before the death signal was set, the child exits with 126 and never
    // starts the server.
    if (::getppid() != test_process) ::_exit(126);
    ::execl("/bin/sh", "sh", script.c_str(), FDir.File("server").c_str(), port.c_str(), kPassword,
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Up to 100 probes 100 ms apart, about 10 s in all.
  for (int attempt = 0; attempt < 100 && !Listening(FPort); ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // After the port answers, a further 200 ms pause and then a check that the child still runs
  // (waitpid with WNOHANG returns 0) and still listens, so a script that found the port taken and
  // ended counts as a failed start.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (::waitpid(FPid, nullptr, WNOHANG) == 0 && Listening(FPort)) return true;
  ::kill(FPid, SIGTERM);
  ::waitpid(FPid, nullptr, 0);
  // Marks that no child is running after a failed start.
  FPid = -1;
  return false;
}

int TFirebirdServer::CreateKelvoDatabase() const {
  // timeout 60 bounds kelvo-setup; its output is discarded and the return is the status from
  // std::system, 0 on success.
  const std::string setup = "timeout 60 " + std::string(KELVO_BINARY_DIR) + "/bin/kelvo-setup --database " + Database() +
                            " --instance " + Instance() + " --user SYSDBA --password " + kPassword +
                            " --tenant-id TENANT-SHARED --tenant-secret s >/dev/null";
  return std::system(setup.c_str());
}

std::string TFirebirdServer::DataSection() const {
  return "[Data]\nDatabase=" + Database() + "\nInstanceName=" + Instance() + "\nUserName=SYSDBA\nPassword=" + kPassword +
         "\n";
}

TFBConnectParams TFirebirdServer::ConnectParams() const {
  TFBConnectParams params;
  params.FConnectString = Instance() + ":" + Database();
  params.FEmbedded = false;
  params.FUserName = "SYSDBA";
  params.FPassword = kPassword;
  params.FCharacterSet = "UTF8";
  return params;
}
