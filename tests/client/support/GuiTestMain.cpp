// Main of the window tests: a private Xvfb display (no TCP listener) and one QApplication for the
// whole run. The display is started only when tests run, not when CTest lists them.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <memory>

#include "ChildProcess.h"
#include "Regs.h"

namespace {

class TGuiEnvironment : public ::testing::Environment {
 public:
  TGuiEnvironment(int& argc, char** argv) : FArgc(argc), FArgv(argv) {}

  void SetUp() override {
    FXvfb = std::make_unique<TChildProcess>(
        std::vector<std::string>{"Xvfb", "-displayfd", "@FD@", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, "@FD@");
    const std::string display = ":" + FXvfb->ReportedLine(std::chrono::seconds(20));
    setenv("DISPLAY", display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");  // tests that need a bus start their own
    FApplication = std::make_unique<QApplication>(FArgc, FArgv);
    RegisterPreviewClasses();
  }

  void TearDown() override {
    FApplication.reset();
    FXvfb.reset();
  }

 private:
  int& FArgc;
  char** FArgv;
  std::unique_ptr<TChildProcess> FXvfb;
  std::unique_ptr<QApplication> FApplication;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new TGuiEnvironment(argc, argv));
  return RUN_ALL_TESTS();
}
