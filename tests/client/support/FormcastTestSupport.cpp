/*
 * Helpers for the Formcast tests: reading sample forms from the source tree, saving screenshots
 * under the build tree, waiting on the Qt event loop and comparing pictures. ExpectSamePicture
 * first uses DistinctColours to reject nearly blank pictures, then counts the pixels that differ
 * noticeably.
 */
#include "FormcastTestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "FormText.h"

std::string ReadFileBytes(const std::string& path) {
  // Binary mode keeps the bytes exactly as they are; a file that cannot be opened gives an empty
  // string.
  std::ifstream file(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << file.rdbuf();
  return buffer.str();
}

std::string SamplePath(const std::string& name) { return std::string(KELVO_SOURCE_DIR) + "/samples/forms/" + name; }

std::string SampleStream(const std::string& name) { return FormFileToStream(ReadFileBytes(SamplePath(name))); }

std::string SaveScreenshot(QWidget& widget, const std::string& name) {
  // The literal is joined with KELVO_BINARY_DIR at compile time. mkpath creates missing parents
  // and succeeds when the directory exists. A failed save is not reported, and the path is
  // returned anyway.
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
    // After the deadline the condition is checked once more, so a state reached during the last
    // round still counts.
    if (timer.elapsed() > timeout.count()) return condition();
    // Up to 20 ms of event handling and then a 5 ms sleep, so that queued signals and timers run
    // between checks.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

int DistinctColours(const QImage& image) {
  std::set<QRgb> colours;
  // RGB32 fixes alpha, so colours differ only in red, green and blue.
  const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
  // Samples every second pixel in each direction, a quarter of them: a 100x100 picture gives 2500
  // samples.
  for (int y = 0; y < rgb.height(); y += 2)
    for (int x = 0; x < rgb.width(); x += 2) colours.insert(rgb.pixel(x, y));
  return static_cast<int>(colours.size());
}

void ExpectSamePicture(const QImage& actual, const QImage& expected, const std::string& what) {
  ASSERT_FALSE(actual.isNull()) << what;
  ASSERT_FALSE(expected.isNull()) << what;
  EXPECT_GT(DistinctColours(actual), 16) << what << ": the picture is (nearly) one colour";
  EXPECT_GT(DistinctColours(expected), 16) << what << ": the expected picture is (nearly) one colour";
  ASSERT_EQ(actual.size(), expected.size()) << what;
  const QImage a = actual.convertToFormat(QImage::Format_RGB32), b = expected.convertToFormat(QImage::Format_RGB32);
  int differing = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      // The largest single-channel difference: (200,100,50) against (180,100,90) gives 40, which
      // is within the 48 allowed.
      const int delta = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
      if (delta > 48) ++differing;
    }
  // Integer division: for 640x480, 307200 / 100 = 3072 pixels may differ.
  EXPECT_LE(differing, a.width() * a.height() / 100) << what << ": " << differing << " pixels differ";
}
