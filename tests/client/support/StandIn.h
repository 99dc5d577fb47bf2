// The IDE stand-in process for the window tests, serving a copy of a sample form that a test may
// change, and a free UDP port for discovery.
#pragma once

#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <string>

#include "ChildProcess.h"

quint16 FreeUdpPort();

class TStandIn {
 public:
  TStandIn(quint16 discovery_port, const QString& name, const QString& password = {}, const std::string& sample = "login.txt");

  // Puts a sample in place of the served file, as an editor saves: a new file in its place.
  void CopySample(const std::string& sample);
  void WriteForm(const QByteArray& text);
  void Stop() { FProcess->Stop(); }
  // Freezes the stand-in (SIGSTOP), as a debugger or a hung IDE does, and lets it go on (SIGCONT).
  void Freeze();
  void Thaw();

 private:
  QTemporaryDir FDir;
  QString FFormFile;
  std::unique_ptr<TChildProcess> FProcess;
};
