#include "FormcastTestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <fstream>
#include <sstream>

#include "FormText.h"

std::string ReadFileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << file.rdbuf();
  return buffer.str();
}

std::string SamplePath(const std::string& name) { return std::string(KELVO_SOURCE_DIR) + "/samples/forms/" + name; }

std::string SampleStream(const std::string& name) { return FormFileToStream(ReadFileBytes(SamplePath(name))); }

std::string SaveScreenshot(QWidget& widget, const std::string& name) {
  const QString dir = QStringLiteral(KELVO_BINARY_DIR "/test-artifacts/formcast");
  QDir().mkpath(dir);
  const QString path = dir + "/" + QString::fromStdString(name) + ".png";
  widget.grab().save(path, "PNG");
  return path.toStdString();
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > timeout.count()) return condition();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}
