#include "StandIn.h"

#include <QFile>
#include <QUdpSocket>
#include <signal.h>

#include <stdexcept>

#include "FormcastTestSupport.h"

quint16 FreeUdpPort() {
  QUdpSocket probe;
  probe.bind(QHostAddress::LocalHost, 0);
  return probe.localPort();
}

TStandIn::TStandIn(quint16 discovery_port, const QString& name, const QString& password, const std::string& sample) {
  FFormFile = FDir.filePath("form.txt");
  // The sample is in place before the process starts, so it is served from the first request.
  CopySample(sample);
  std::vector<std::string> argv = {IDE_STANDIN_PATH, "--name", name.toStdString(), "--bind", "127.0.0.1",
                                   "--discovery-port", std::to_string(discovery_port)};
  if (!password.isEmpty()) argv.insert(argv.end(), {"--password", password.toStdString()});
  argv.push_back(FFormFile.toStdString());
  FProcess = std::make_unique<TChildProcess>(argv, std::string(), true);
  const std::string first = FProcess->ReportedLine(std::chrono::seconds(10));
  // rfind at position 0 is a prefix test; any other first line, such as an error, throws with its
  // text.
  if (first.rfind("Serving", 0) != 0) throw std::runtime_error("stand-in said: " + first);
}

void TStandIn::CopySample(const std::string& sample) {
  // QFile::copy and QFile::rename both fail when the target exists, hence the removals first.
  QFile::remove(FFormFile + ".new");
  QFile::copy(QString::fromStdString(SamplePath(sample)), FFormFile + ".new");
  QFile::remove(FFormFile);
  QFile::rename(FFormFile + ".new", FFormFile);
}

void TStandIn::WriteForm(const QByteArray& text) {
  QFile file(FFormFile);
  file.open(QIODevice::WriteOnly | QIODevice::Truncate);
  file.write(text);
}

// SIGSTOP cannot be caught or ignored; only Thaw's SIGCONT resumes the process.
void TStandIn::Freeze() { kill(FProcess->Pid(), SIGSTOP); }
void TStandIn::Thaw() { kill(FProcess->Pid(), SIGCONT); }
