// Helpers shared by the Formcast tests.
#pragma once

#include <QImage>
#include <QWidget>
#include <chrono>
#include <functional>
#include <string>

std::string ReadFileBytes(const std::string& path);
std::string SamplePath(const std::string& name);  // samples/forms/<name>
// The binary stream of a sample form (text samples go through the converter).
std::string SampleStream(const std::string& name);
// Saves a picture of `widget` under the build's test-artifacts/formcast directory.
std::string SaveScreenshot(QWidget& widget, const std::string& name);
// Two pictures of one form: the same size and the same pixels, but for a caret or focus frame
// and anti-aliasing (at most 1% of the pixels may differ noticeably); and a form, not a blank
// window: a picture of one colour, or of a few, is no form.
void ExpectSamePicture(const QImage& actual, const QImage& expected, const std::string& what);
int DistinctColours(const QImage& image);
// Runs the event loop until `condition` holds or `timeout` passes; the condition's last value.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));
