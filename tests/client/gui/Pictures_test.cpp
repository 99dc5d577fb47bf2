// What a person sees: the live preview, fed by the IDE stand-in, against `formcast --preview` of
// the same form, picture against picture. Both pictures of every comparison are kept under
// build/test-artifacts/formcast/pictures/.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QPushButton>
#include <QListWidget>

#include "FormcastTestSupport.h"
#include "MainFormUnit.h"
#include "PreviewFormUnit.h"
#include "StandIn.h"

namespace {

struct TSampleForm {
  const char* FFile;
  const char* FCaption;
};
// Every sample form, with the caption that tells the live window has it.
const TSampleForm kSamples[] = {
    {"login.txt", "Sign in"},
    {"settings.txt", "Settings"},
    {"unknown-component.txt", "Store finder"},
    {"customer.txt", "Customer"},
    {"nested-tabs.txt", "Project options"},
};

QString PictureDir() {
  const QString dir = QStringLiteral(KELVO_BINARY_DIR "/test-artifacts/formcast/pictures");
  QDir().mkpath(dir);
  return dir;
}

// Runs the formcast program with `arguments` on the test's display; its exit code.
int RunFormcast(const QStringList& arguments, const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
                QByteArray* output = nullptr) {
  QProcess process;
  process.setProcessEnvironment(environment);
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(QStringLiteral(FORMCAST_PATH), arguments);
  if (!process.waitForFinished(60000)) {
    process.kill();
    process.waitForFinished();
    return -1;
  }
  if (output) *output = process.readAll();
  return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// `formcast --preview FORM --screenshot`: the picture the live window must match.
QImage ReferencePicture(const std::string& sample) {
  const QString path = PictureDir() + "/" + QString::fromStdString(sample) + "-preview.png";
  QFile::remove(path);
  EXPECT_EQ(RunFormcast({"--preview", QString::fromStdString(SamplePath(sample)), "--screenshot", path}), 0) << sample;
  return QImage(path);
}

QImage SaveLivePicture(TPreviewForm& preview, const std::string& name) {
  const QString path = PictureDir() + "/" + QString::fromStdString(name) + "-live.png";
  preview.grab().save(path, "PNG");
  return QImage(path);
}

// A connected main window on loopback.
struct TConnectedWindow {
  explicit TConnectedWindow(quint16 port) {
    TMainFormOptions options;
    options.FDiscoveryPort = port;
    options.FBindAddress = QHostAddress::LocalHost;
    FForm = std::make_unique<TMainForm>(std::move(options));
    FForm->show();
  }
  bool Connect() {
    auto* list = FForm->findChild<QListWidget*>("lvAvailableIDEs");
    if (!WaitFor([&] { return list->count() == 1; })) return false;
    list->setCurrentRow(0);
    FForm->findChild<QPushButton*>("btnConnect")->click();
    return WaitFor([&] { return FForm->Status() == TConnectionState::Connected; });
  }
  // Waits until the preview shows the form with `caption`, then lets it paint.
  bool WaitForForm(const char* caption) {
    TPreviewForm* preview = FForm->PreviewForm();
    const bool shown = WaitFor([&] { return preview->isVisible() && preview->windowTitle() == caption; });
    WaitFor([] { return false; }, std::chrono::milliseconds(300));
    return shown;
  }
  std::unique_ptr<TMainForm> FForm;
};

}  // namespace

// Every sample in turn, as the IDE publishes edits: the first one, each later one while the
// window is shown, and some while it is closed (hidden). Then a new session after a disconnect
// shows its own form, not the last one of the old session.
TEST(Pictures, LivePreviewShowsWhatThePreviewOptionShows) {
  const quint16 port = FreeUdpPort();
  TStandIn stand_in(port, "Studio", {}, kSamples[0].FFile);
  TConnectedWindow window(port);
  ASSERT_TRUE(window.Connect());
  TPreviewForm* preview = window.FForm->PreviewForm();
  for (size_t i = 0; i < std::size(kSamples); ++i) {
    const TSampleForm& sample = kSamples[i];
    if (i > 0) {
      if (i % 2 == 0) preview->close();  // the next form arrives while the window is hidden
      stand_in.CopySample(sample.FFile);
    }
    ASSERT_TRUE(window.WaitForForm(sample.FCaption)) << sample.FFile;
    const std::string name = std::string(sample.FFile) + (i % 2 == 0 && i > 0 ? "-after-hidden" : "-after-shown");
    ExpectSamePicture(SaveLivePicture(*preview, name), ReferencePicture(sample.FFile), name);
  }

  // Disconnected, the IDE's form edited meanwhile: the new session shows the new form.
  window.FForm->findChild<QPushButton*>("btnConnect")->click();
  ASSERT_EQ(window.FForm->Status(), TConnectionState::Disconnected);
  EXPECT_FALSE(window.FForm->ReceivedFormStream().has_value());
  stand_in.CopySample("login.txt");
  WaitFor([] { return false; }, std::chrono::milliseconds(1200));
  ASSERT_TRUE(window.Connect());
  ASSERT_TRUE(window.WaitForForm("Sign in"));
  ExpectSamePicture(SaveLivePicture(*preview, "login.txt-reconnected"), ReferencePicture("login.txt"), "reconnected");
}

// The whole live path without a pointer: `formcast --connect` finds the IDE, gives the password,
// and `--screenshot` saves the preview once the form is in it.
TEST(Pictures, ConnectOptionShowsTheFormAndTakesItsPicture) {
  const quint16 port = FreeUdpPort();
  TStandIn stand_in(port, "Locked Studio", "open sesame", "customer.txt");
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("FORMCAST_DISCOVERY_PORT", QString::number(port));
  environment.insert("FORMCAST_BIND_ADDRESS", "127.0.0.1");
  struct TTarget {
    const char* FTarget;
    const char* FName;
  };
  // By name, and by the entry the list shows.
  for (const TTarget& target : {TTarget{"Locked Studio", "by-name"}, TTarget{"Locked Studio at 127.0.0.1", "by-entry"}}) {
    const QString path = PictureDir() + "/customer.txt-connect-" + target.FName + ".png";
    QFile::remove(path);
    QByteArray output;
    EXPECT_EQ(RunFormcast({"--connect", target.FTarget, "--password", "open sesame", "--screenshot", path}, environment, &output), 0)
        << output.toStdString();
    ExpectSamePicture(QImage(path), ReferencePicture("customer.txt"), std::string("--connect ") + target.FName);
  }
}

// Help is text: it needs no display.
TEST(Pictures, HelpNeedsNoDisplay) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.remove("DISPLAY");
  environment.remove("QT_QPA_PLATFORM");
  QByteArray output;
  EXPECT_EQ(RunFormcast({"--help"}, environment, &output), 0) << output.toStdString();
  EXPECT_NE(output.indexOf("--connect"), -1) << output.toStdString();
  EXPECT_NE(output.indexOf("--screenshot"), -1) << output.toStdString();
}
