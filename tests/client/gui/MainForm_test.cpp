// The main window with the real tethering on loopback: the IDE stand-in process, a hostile IDE
// played by the test, the state table, the list rules, and discovery across network namespaces.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QInputDialog>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QUdpSocket>
#include <memory>

#include "ChildProcess.h"
#include "FormcastTestSupport.h"
#include "KeepAwakeUnit.h"
#include "MainFormUnit.h"
#include "PreviewFormUnit.h"
#include "StandIn.h"

using namespace Tethering;

namespace {

// Servers are listed only when their text contains this marker. The entry shows the text before
// the marker, or the marker itself when nothing precedes it (see the list test).
const char* const kMarker = "Zentro Formcast Server";

// Shared through a shared_ptr because the form owns the recording actions while the test reads the
// counts; both hold them, whichever is destroyed first.
struct TActionCounts {
  int FKeepAwake = 0;
  int FAllowSleeping = 0;
};

class TRecordingActions : public IKeepAwakeActions {
 public:
  explicit TRecordingActions(std::shared_ptr<TActionCounts> counts) : FCounts(std::move(counts)) {}
  void KeepAwake() override { ++FCounts->FKeepAwake; }
  void AllowSleeping() override { ++FCounts->FAllowSleeping; }

 private:
  std::shared_ptr<TActionCounts> FCounts;
};

// A main window on loopback, with a discovery port of its own and recorded keep-awake actions.
struct TFormUnderTest {
  // Each form gets its own discovery port so concurrent tests do not hear each other's
  // announcements, and it binds to loopback only.
  explicit TFormUnderTest(quint16 discovery_port) {
    TMainFormOptions options;
    options.FDiscoveryPort = discovery_port;
    options.FBindAddress = QHostAddress::LocalHost;
    // The actions move into the options and then into the form; the test keeps only the shared
    // counts.
    options.FKeepAwakeActions = std::make_unique<TRecordingActions>(FCounts);
    FForm = std::make_unique<TMainForm>(std::move(options));
    // The form is shown so that the visibility and geometry checks reflect a laid-out window.
    FForm->show();
  }

  // Widgets are found by object name; each lookup returns nullptr when the form has no such child.
  QListWidget* List() const { return FForm->findChild<QListWidget*>("lvAvailableIDEs"); }
  QPushButton* ConnectButton() const { return FForm->findChild<QPushButton*>("btnConnect"); }
  QPushButton* AdvancedButton() const { return FForm->findChild<QPushButton*>("btnAdvancedOptions"); }
  QLabel* DiscoveringLabel() const { return FForm->findChild<QLabel*>("lblDiscovering"); }
  QStringList Entries() const {
    QStringList entries;
    for (int i = 0; i < List()->count(); ++i) entries << List()->item(i)->text();
    return entries;
  }
  void Select(int row) const { List()->setCurrentRow(row); }

  std::shared_ptr<TActionCounts> FCounts = std::make_shared<TActionCounts>();
  std::unique_ptr<TMainForm> FForm;
};

// Answers the next input dialogs: a text to confirm, or nothing to cancel. What each dialog
// showed, and the window's state while it was up, is kept for the test.
class TDialogAnswerer : public QObject {
 public:
  // A snapshot taken while the dialog is visible, including the form's state and Connect button at
  // that moment.
  struct TSeen {
    QString FCaption;
    QString FPrompt;
    bool FMasked;
    TConnectionState FState;
    QString FConnectText;
    bool FConnectEnabled;
  };

  // Clicking a button returns with FSeen already filled, so the dialogs run a nested event loop;
  // this 20 ms timer still fires inside it and answers them.
  TDialogAnswerer(TFormUnderTest& form, std::vector<std::optional<QString>> answers)
      : FForm(form), FAnswers(std::move(answers)) {
    connect(&FTimer, &QTimer::timeout, this, &TDialogAnswerer::Poll);
    FTimer.start(20);
  }
  std::vector<TSeen> FSeen;

 private:
  void Poll() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<QInputDialog*>(widget);
      // Hidden dialogs are skipped. Once the answers run out, further dialogs are left open.
      if (!dialog || !dialog->isVisible() || FNext >= FAnswers.size()) continue;
      FSeen.push_back({dialog->windowTitle(), dialog->labelText(), dialog->textEchoMode() == QLineEdit::Password,
                       FForm.FForm->Status(), FForm.ConnectButton()->text(), FForm.ConnectButton()->isEnabled()});
      // FNext advances once per dialog answered, so each answer is used for exactly one dialog, in
      // order.
      const auto& answer = FAnswers[FNext++];
      // An answer sets the text and accepts; std::nullopt rejects, which is a cancel.
      if (answer) {
        dialog->setTextValue(*answer);
        dialog->accept();
      } else {
        dialog->reject();
      }
    }
  }

  TFormUnderTest& FForm;
  std::vector<std::optional<QString>> FAnswers;
  size_t FNext = 0;
  QTimer FTimer;
};

// Returns the first visible top-level message box, or nullptr. Tests close each box after reading
// it so a later lookup does not find a stale one.
QMessageBox* ShownMessage() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) return box;
  return nullptr;
}

}  // namespace

TEST(MainForm, StartsAsDesigned) {
  TFormUnderTest t(FreeUdpPort());
  EXPECT_EQ(t.FForm->windowTitle(), "Zentro Panelview");
  EXPECT_EQ(t.FForm->findChild<QLabel*>("lblAppName")->text(), "Zentro Panelview v1.00");
  EXPECT_EQ(t.FForm->findChild<QLabel*>("lblCompanyName")->text(), "Vantrel Technologies");
  EXPECT_EQ(t.AdvancedButton()->text(), "Advanced...");
  EXPECT_EQ(t.ConnectButton()->text(), "Connect");
  EXPECT_EQ(t.DiscoveringLabel()->text(), "Scanning the local network");
  EXPECT_EQ(t.FForm->Status(), TConnectionState::Disconnected);
  EXPECT_FALSE(t.FForm->PreviewForm()->isVisible());
  EXPECT_EQ(t.FForm->findChild<QLabel*>("imIcon")->size(), QSize(50, 50));
  // Both buttons share the pane's width less their margins, each at most 200 wide.
  QWidget* pane = t.FForm->findChild<QWidget*>("ButtonPane");
  // Worked example with the 32 pixels of margins: at 360 the buttons are (360 - 32) / 2 = 164
  // wide, at 420 they are 194, and at 700 the 334 is capped to 200.
  for (int width : {360, 420, 700}) {
    t.FForm->resize(width, 480);
    // The resize is applied asynchronously, so the pane width is polled before it is measured.
    WaitFor([&] { return pane->width() == width; });
    const int expected = std::min((pane->width() - 32) / 2, 200);
    EXPECT_EQ(t.ConnectButton()->width(), expected) << width;
    EXPECT_EQ(t.AdvancedButton()->width(), expected) << width;
    EXPECT_EQ(t.AdvancedButton()->x(), 8) << width;
    // QRect::right() is x + width - 1, so a right edge at width - 9 leaves an 8-pixel margin
    // matching the Advanced button's x of 8.
    EXPECT_EQ(t.ConnectButton()->geometry().right(), pane->width() - 9) << width;
  }
}

TEST(MainForm, StatesDriveButtonsAndKeepAwake) {
  struct TStep {
    TConnectionState FState;
    const char* FConnectText;
    bool FConnectEnabled;
    bool FAdvancedEnabled;
    bool FHandlersSet;
    int FKeepAwakeCalls;
    int FAllowSleepingCalls;
  };
  // One walk through every transition the table has, with the running counts of the actions.
  const TStep steps[] = {
      {TConnectionState::Connecting, "Connecting...", true, false, false, 0, 0},
      {TConnectionState::Authenticating, "Authenticating...", false, false, false, 0, 0},
      {TConnectionState::Disconnected, "Connect", true, true, false, 0, 0},      // handlers were not set
      {TConnectionState::Connected, "Disconnect", true, true, true, 1, 0},
      {TConnectionState::Connected, "Disconnect", true, true, true, 1, 0},       // already set: not again
      {TConnectionState::Connecting, "Connecting...", true, false, true, 1, 0},  // unchanged
      {TConnectionState::Disconnected, "Connect", true, true, false, 1, 1},
      {TConnectionState::Disconnected, "Connect", true, true, false, 1, 1},
  };
  // One form serves the whole walk, so the action counts accumulate from step to step. Entering
  // Connected sets both handlers and calls KeepAwake once; going to Disconnected clears them and
  // calls AllowSleeping.
  TFormUnderTest t(FreeUdpPort());
  for (size_t i = 0; i < std::size(steps); ++i) {
    const TStep& s = steps[i];
    t.FForm->SetStatus(s.FState);
    EXPECT_EQ(t.ConnectButton()->text(), s.FConnectText) << "step " << i;
    EXPECT_EQ(t.ConnectButton()->isEnabled(), s.FConnectEnabled) << "step " << i;
    EXPECT_EQ(t.AdvancedButton()->isEnabled(), s.FAdvancedEnabled) << "step " << i;
    EXPECT_EQ(static_cast<bool>(t.FForm->KeepAwakeComponent()->OnKeepAwake), s.FHandlersSet) << "step " << i;
    EXPECT_EQ(static_cast<bool>(t.FForm->KeepAwakeComponent()->OnAllowSleeping), s.FHandlersSet) << "step " << i;
    EXPECT_EQ(t.FCounts->FKeepAwake, s.FKeepAwakeCalls) << "step " << i;
    EXPECT_EQ(t.FCounts->FAllowSleeping, s.FAllowSleepingCalls) << "step " << i;
  }
  // Connected again, then back in the foreground: the keep-awake action runs again.
  t.FForm->SetStatus(TConnectionState::Connected);
  // The handlers set on Connected make BecameActive handled. The count is 3: one from the first
  // Connected in the walk, one from the SetStatus just above, and one from this event.
  EXPECT_TRUE(t.FForm->KeepAwakeComponent()->HandleApplicationEvent(TApplicationEvent::BecameActive));
  EXPECT_EQ(t.FCounts->FKeepAwake, 3);
  // Closing the window lets the device sleep.
  const int sleeps = t.FCounts->FAllowSleeping;
  // Closing counts as going away, so at least one more AllowSleeping is recorded.
  t.FForm->close();
  EXPECT_GT(t.FCounts->FAllowSleeping, sleeps);
}

// AddServer takes an identifier, a name, a text and an address of the form host$port. The host
// comes from before '$', so "no-port" gives an empty host and the entry "Build box at ". The entry
// without the marker is left out.
TEST(MainForm, ListShowsOnlyFormcastServersByNameAndAddress) {
  TFormUnderTest t(FreeUdpPort());
  const QString marker = kMarker;
  t.FForm->AddServer("{A}", "a", marker, "10.1.2.3$2020");
  t.FForm->AddServer("{B}", "b", "STUDIO-PC " + marker, "192.168.0.7$51000");
  t.FForm->AddServer("{C}", "c", "Some other program", "10.1.2.4$2020");
  t.FForm->AddServer("{D}", "d", "Build box " + marker, "no-port");
  EXPECT_EQ(t.Entries(), (QStringList{"Zentro Formcast Server at 10.1.2.3", "STUDIO-PC at 192.168.0.7", "Build box at "}));
  // The same manager again (identifier compared ignoring case): one entry, refreshed.
  t.FForm->AddServer("{b}", "b", "RENAMED " + marker, "192.168.0.8$51000");
  // The refreshed entry keeps its second row while its text and address change.
  EXPECT_EQ(t.Entries(), (QStringList{"Zentro Formcast Server at 10.1.2.3", "RENAMED at 192.168.0.8", "Build box at "}));
  // Removal compares identifiers exactly.
  t.FForm->RemoveServer("{a}");
  EXPECT_EQ(t.List()->count(), 3);
  t.FForm->RemoveServer("{A}");
  EXPECT_EQ(t.Entries(), (QStringList{"RENAMED at 192.168.0.8", "Build box at "}));
}

// The dialog's answer becomes the last target and the label names it. Refresh goes back to
// scanning the whole network but keeps the last target.
TEST(MainForm, RefreshAfterAdvancedOptionsScansTheLocalNetwork) {
  TFormUnderTest t(FreeUdpPort());
  TDialogAnswerer answers(t, {QString("127.0.0.1")});
  t.AdvancedButton()->click();
  ASSERT_EQ(answers.FSeen.size(), 1u);
  EXPECT_EQ(answers.FSeen[0].FCaption, "Advanced options");
  EXPECT_EQ(answers.FSeen[0].FPrompt, "Discover Targets at");
  EXPECT_FALSE(answers.FSeen[0].FMasked);
  EXPECT_EQ(t.FForm->LastTarget(), "127.0.0.1");
  EXPECT_EQ(t.DiscoveringLabel()->text(), "Scaning 127.0.0.1");
  t.FForm->findChild<QToolButton*>("btnRefresh")->click();
  EXPECT_EQ(t.DiscoveringLabel()->text(), "Scanning the local network");
  EXPECT_EQ(t.FForm->LastTarget(), "127.0.0.1");
}

TEST(MainForm, DiscoversConnectsAndFollowsTheStandIn) {
  const quint16 port = FreeUdpPort();
  // The TStandIn object announces on the same discovery port the form listens on, so it is found
  // over loopback.
  TStandIn stand_in(port, "Studio");
  TFormUnderTest t(port);
  ASSERT_TRUE(WaitFor([&] { return t.List()->count() == 1; }));
  EXPECT_EQ(t.Entries(), QStringList{"Studio at 127.0.0.1"});

  t.Select(0);
  t.ConnectButton()->click();
  EXPECT_EQ(t.FForm->Status(), TConnectionState::Connecting);
  EXPECT_EQ(t.ConnectButton()->text(), "Connecting...");
  ASSERT_TRUE(WaitFor([&] { return t.FForm->Status() == TConnectionState::Connected; }));
  EXPECT_EQ(t.ConnectButton()->text(), "Disconnect");
  EXPECT_EQ(t.FCounts->FKeepAwake, 1);
  TPreviewForm* preview = t.FForm->PreviewForm();
  ASSERT_TRUE(WaitFor([&] { return preview->findChild<QWidget*>("edUser") != nullptr; }));
  EXPECT_TRUE(preview->isVisible());
  // Once discovery has ended its pane is gone from over the list.
  ASSERT_TRUE(WaitFor([&] { return !t.FForm->findChild<QWidget*>("DiscoveringPane")->isVisible(); }));
  // A predicate that is never true makes WaitFor a fixed 300 ms pause, letting the window settle
  // before the screenshots.
  WaitFor([] { return false; }, std::chrono::milliseconds(300));
  SaveScreenshot(*t.FForm, "main-connected");
  SaveScreenshot(*preview, "main-connected-preview");

  // An edit of the form file reaches the preview.
  stand_in.CopySample("settings.txt");
  // The new form replaces the old one: TabControl1 appears and edUser is gone.
  ASSERT_TRUE(WaitFor([&] { return preview->findChild<QWidget*>("TabControl1") != nullptr; }));
  EXPECT_EQ(preview->findChild<QWidget*>("edUser"), nullptr);

  // A version that does not convert is not published; the last good form stays up.
  stand_in.WriteForm("object Broken: TForm\n  Caption = 'unterminated\nend\n");
  // A fixed 1.5-second pause gives the broken version time to arrive and be refused before the old
  // form is checked.
  WaitFor([] { return false; }, std::chrono::milliseconds(1500));
  EXPECT_NE(preview->findChild<QWidget*>("TabControl1"), nullptr);
  EXPECT_EQ(t.FForm->Status(), TConnectionState::Connected);

  // The IDE going away: Disconnected, the preview hidden, the IDE gone from the list, and the
  // message names the IDE, though its entry left the list before the connection ended.
  stand_in.Stop();
  ASSERT_TRUE(WaitFor([&] { return t.FForm->Status() == TConnectionState::Disconnected; }));
  ASSERT_TRUE(WaitFor([&] { return t.List()->count() == 0; }));
  EXPECT_FALSE(preview->isVisible());
  EXPECT_EQ(preview->ComponentCount(), 0);
  EXPECT_EQ(t.FCounts->FAllowSleeping, 1);
  ASSERT_TRUE(WaitFor([] { return ShownMessage() != nullptr; }));
  EXPECT_EQ(ShownMessage()->text(), "The connection to Studio at 127.0.0.1 ended");
  ShownMessage()->close();
}

// An IDE that stops (a debugger, a hang) keeps its connection open and says nothing: within a
// bounded time the window says it does not answer and keeps its form; once the IDE goes on, the
// message goes and the next edit arrives.
TEST(MainForm, AFrozenIDEIsSaidNotToAnswerAndItsFormStays) {
  const quint16 port = FreeUdpPort();
  TStandIn stand_in(port, "Studio");
  TFormUnderTest t(port);
  // Pings go out every 200 ms and are declared unanswered after 1.5 s, so a freeze is reported
  // well within the 5-second wait below.
  t.FForm->TetheringManager()->KeepAliveIntervalMs = 200;
  t.FForm->TetheringManager()->AnswerTimeoutMs = 1500;
  ASSERT_TRUE(WaitFor([&] { return t.List()->count() == 1; }));
  t.Select(0);
  t.ConnectButton()->click();
  TPreviewForm* preview = t.FForm->PreviewForm();
  ASSERT_TRUE(WaitFor([&] { return preview->findChild<QWidget*>("edUser") != nullptr; }));

  // Answering pings, it is never reported, however long it is idle.
  WaitFor([] { return false; }, std::chrono::milliseconds(2500));
  // While the IDE answers pings, no message appears after 2.5 s of idleness.
  EXPECT_EQ(ShownMessage(), nullptr);

  // The frozen IDE keeps its socket open but stops answering, so the window reports it while
  // staying Connected and keeping its form.
  stand_in.Freeze();
  ASSERT_TRUE(WaitFor([] { return ShownMessage() != nullptr; }, std::chrono::seconds(5)));
  EXPECT_EQ(ShownMessage()->text(), "Studio at 127.0.0.1 does not answer");
  EXPECT_EQ(t.FForm->Status(), TConnectionState::Connected);
  EXPECT_TRUE(preview->isVisible());
  EXPECT_NE(preview->findChild<QWidget*>("edUser"), nullptr);

  stand_in.Thaw();
  // The window closes its own message once the IDE answers again; the test does not close it.
  ASSERT_TRUE(WaitFor([] { return ShownMessage() == nullptr; }, std::chrono::seconds(5)));
  stand_in.CopySample("settings.txt");
  ASSERT_TRUE(WaitFor([&] { return preview->findChild<QWidget*>("TabControl1") != nullptr; }));
  EXPECT_EQ(t.FForm->Status(), TConnectionState::Connected);
}

// Disconnect clears the pairing but keeps the discovered entry, and a double click on it connects
// again.
TEST(MainForm, DisconnectButtonEndsTheConnection) {
  const quint16 port = FreeUdpPort();
  TStandIn stand_in(port, "Studio");
  TFormUnderTest t(port);
  ASSERT_TRUE(WaitFor([&] { return t.List()->count() == 1; }));
  t.Select(0);
  t.ConnectButton()->click();
  ASSERT_TRUE(WaitFor([&] { return t.FForm->Status() == TConnectionState::Connected; }));
  t.ConnectButton()->click();
  EXPECT_EQ(t.FForm->Status(), TConnectionState::Disconnected);
  EXPECT_FALSE(t.FForm->PreviewForm()->isVisible());
  // No paired managers remain after the click, so nothing is left to reconnect silently.
  EXPECT_TRUE(t.FForm->TetheringManager()->PairedManagers().isEmpty());
  EXPECT_EQ(t.List()->count(), 1);  // still there to connect to again
  // Double click connects again.
  emit t.List()->itemDoubleClicked(t.List()->item(0));
  ASSERT_TRUE(WaitFor([&] { return t.FForm->Status() == TConnectionState::Connected; }));
}

TEST(MainForm, PasswordIsAskedUntilRightOrCancelled) {
  const quint16 port = FreeUdpPort();
  TStandIn stand_in(port, "Locked", "open sesame");
  TFormUnderTest t(port);
  ASSERT_TRUE(WaitFor([&] { return t.List()->count() == 1; }));

  {
    // Wrong and empty passwords bring the dialog back; the third one is accepted. Every dialog was
    // seen while Authenticating, with Connect disabled and reading "Authenticating...".
    TDialogAnswerer answers(t, {QString("wrong"), QString(""), QString("open sesame")});
    t.Select(0);
    t.ConnectButton()->click();
    ASSERT_TRUE(WaitFor([&] { return t.FForm->Status() == TConnectionState::Connected; }));
    ASSERT_EQ(answers.FSeen.size(), 3u);
    for (const auto& seen : answers.FSeen) {
      EXPECT_EQ(seen.FCaption, "Private Server");
      EXPECT_EQ(seen.FPrompt, "Password");
      EXPECT_TRUE(seen.FMasked);
      EXPECT_EQ(seen.FState, TConnectionState::Authenticating);
      EXPECT_EQ(seen.FConnectText, "Authenticating...");
      EXPECT_FALSE(seen.FConnectEnabled);
    }
    ASSERT_TRUE(WaitFor([&] { return t.FForm->PreviewForm()->findChild<QWidget*>("edUser") != nullptr; }));
  }
  // Disconnects before the cancel case, so it starts from Disconnected.
  t.ConnectButton()->click();
  ASSERT_EQ(t.FForm->Status(), TConnectionState::Disconnected);

  // A cancelled password dialog ends in Disconnected, with both buttons enabled again.
  TDialogAnswerer cancel(t, {std::nullopt});
  t.Select(0);
  t.ConnectButton()->click();
  ASSERT_TRUE(WaitFor([&] { return cancel.FSeen.size() == 1 && t.FForm->Status() == TConnectionState::Disconnected; }));
  EXPECT_EQ(t.ConnectButton()->text(), "Connect");
  EXPECT_TRUE(t.ConnectButton()->isEnabled());
  EXPECT_TRUE(t.AdvancedButton()->isEnabled());
}

// An entry whose IDE discovery no longer knows: a message, Disconnected, the entry removed, and
// for a double click as for the button, the program goes on.
TEST(MainForm, ConnectingToAnIDEThatIsGoneIsAnsweredWithAMessage) {
  // The entry is added by hand, so discovery never knew this identifier. The message is already up
  // right after the click, and the entry is removed, so it is added again on each pass.
  TFormUnderTest t(FreeUdpPort());
  for (bool double_click : {false, true}) {
    t.FForm->AddServer("{GONE}", "gone", QString("Old ") + kMarker, "127.0.0.1$9");
    t.Select(0);
    if (double_click) emit t.List()->itemDoubleClicked(t.List()->item(0));
    else t.ConnectButton()->click();
    QMessageBox* message = ShownMessage();
    ASSERT_NE(message, nullptr) << double_click;
    EXPECT_EQ(message->text(), "Cannot connect to Old at 127.0.0.1");
    message->close();
    EXPECT_EQ(t.FForm->Status(), TConnectionState::Disconnected);
    EXPECT_EQ(t.List()->count(), 0);
  }
}

namespace {

// Plays a misbehaving IDE: it answers discovery properly, then sends `reply` to whoever connects.
class THostileIDE : public QObject {
 public:
  // A TCP server listens on an ephemeral loopback port. Each discovery datagram is answered with
  // an Announce carrying that port, and whoever connects is sent FReply, optionally followed by an
  // abort.
  THostileIDE(quint16 discovery_port, QByteArray reply, bool close_after) : FReply(std::move(reply)), FCloseAfter(close_after) {
    FServer.listen(QHostAddress::LocalHost, 0);
    FDiscovery.bind(QHostAddress::LocalHost, discovery_port);
    connect(&FDiscovery, &QUdpSocket::readyRead, this, [this] {
      while (FDiscovery.hasPendingDatagrams()) {
        // Each datagram is read only to drain the queue and learn the sender; its content is
        // ignored.
        QByteArray datagram(FDiscovery.pendingDatagramSize(), Qt::Uninitialized);
        QHostAddress sender;
        quint16 port = 0;
        FDiscovery.readDatagram(datagram.data(), datagram.size(), &sender, &port);
        FDiscovery.writeDatagram(EncodeMessage(TMessageType::Announce, QJsonObject{{"manager", kManager},
                                                                                 {"name", "bad"},
                                                                                 {"text", QString("Bad ") + kMarker},
                                                                                 {"port", FServer.serverPort()}}),
                                 sender, port);
      }
    });
    connect(&FServer, &QTcpServer::newConnection, this, [this] {
      QTcpSocket* socket = FServer.nextPendingConnection();
      // QPointer entries become null once a socket is deleted, which is why the late-answer test
      // checks the first one before writing.
      FSockets.append(socket);
      socket->write(FReply);
      socket->flush();
      // abort() drops the connection right after the reply has been flushed, so the client sees
      // data followed by an abrupt end.
      if (FCloseAfter) socket->abort();
    });
  }
  static constexpr const char* kManager = "{BAD-IDE}";
  QList<QPointer<QTcpSocket>> FSockets;

 private:
  QTcpServer FServer;
  QUdpSocket FDiscovery;
  QByteArray FReply;
  bool FCloseAfter;
};

QByteArray WelcomeFrom(const char* manager) {
  // A Welcome carrying the given manager identity and a fixed challenge.
  return EncodeMessage(TMessageType::Welcome, QJsonObject{{"manager", manager}, {"challenge", "AAAA"}});
}

}  // namespace

TEST(MainForm, MisbehavingIDEsEndInDisconnected) {
  QByteArray other_version = WelcomeFrom(THostileIDE::kManager);
  // Overwriting one header byte of a valid Welcome gives the case the table names another protocol
  // version.
  other_version[6] = 9;
  QByteArray oversized = WelcomeFrom(THostileIDE::kManager);
  // Overwriting the first byte of a valid Welcome gives the case the table names a frame over the
  // limit.
  oversized[0] = 0x7F;
  // A Welcome followed by a Paired message with one profile is enough for the form to reach
  // Connected before the misbehaviour starts.
  const QByteArray paired = WelcomeFrom(THostileIDE::kManager) +
                            EncodeMessage(TMessageType::Paired, QJsonObject{{"profiles", QJsonArray{QJsonObject{
                                                                                 {"manager", THostileIDE::kManager},
                                                                                 {"profile", "{P}"},
                                                                                 {"group", "ZentroFormcast"}}}}});
  QByteArray half_resource = EncodeMessage(TMessageType::Resource, QJsonObject{{"name", "FormStream"}, {"type", "stream"}},
                                           QByteArray(100000, 'x'));
  // Cutting a frame with a 100000-byte payload to 5000 bytes leaves a frame that can never
  // complete before the IDE closes.
  half_resource.truncate(5000);
  struct TCase {
    const char* FName;
    QByteArray FReply;
    bool FCloseAfter;
    bool FConnectsFirst;  // the IDE pairs properly before it misbehaves
  };
  const TCase cases[] = {
      {"garbage", QByteArray("HTTP/1.1 400 Bad Request\r\n\r\n"), false, false},
      {"other protocol version", other_version, false, false},
      {"frame over the limit", oversized, false, false},
      {"another manager's identity", WelcomeFrom("{SOMEONE-ELSE}"), false, false},
      {"closes before pairing", QByteArray(), true, false},
      {"half a frame, then gone", WelcomeFrom(THostileIDE::kManager).left(7), true, false},
      {"vanishes in the middle of a form", paired + half_resource, true, true},
      {"sends a stream that is no form", paired + EncodeMessage(TMessageType::Resource,
                                                                  QJsonObject{{"name", "FormStream"}, {"type", "stream"}},
                                                                  "TPF0\x05garbage"), false, true},
  };
  // Each case gets a fresh port, IDE and form, so no state carries from one case to the next.
  for (const auto& c : cases) {
    const quint16 port = FreeUdpPort();
    THostileIDE ide(port, c.FReply, c.FCloseAfter);
    TFormUnderTest t(port);
    ASSERT_TRUE(WaitFor([&] { return t.List()->count() == 1; })) << c.FName;
    t.Select(0);
    t.ConnectButton()->click();
    if (c.FConnectsFirst) {
      // The pairing worked; what follows it must not take the window down.
      WaitFor([&] { return t.FForm->Status() != TConnectionState::Connecting; });
    }
    // Only this case stays Connected: the preview is shown but empty, and the refused stream is
    // not stored.
    if (std::string(c.FName) == "sends a stream that is no form") {
      ASSERT_TRUE(WaitFor([&] { return t.FForm->Status() == TConnectionState::Connected; })) << c.FName;
      ASSERT_TRUE(WaitFor([&] { return t.FForm->PreviewForm()->isVisible(); })) << c.FName;
      EXPECT_EQ(t.FForm->PreviewForm()->ComponentCount(), 0) << c.FName;
      // The refused stream is not kept as the IDE's form.
      WaitFor([] { return false; }, std::chrono::milliseconds(300));
      EXPECT_FALSE(t.FForm->ReceivedFormStream().has_value()) << c.FName;
      continue;
    }
    // Disconnected is waited for up to 15 seconds, since some failures surface only through
    // timeouts.
    ASSERT_TRUE(WaitFor([&] { return t.FForm->Status() == TConnectionState::Disconnected; }, std::chrono::seconds(15)))
        << c.FName;
    EXPECT_TRUE(t.ConnectButton()->isEnabled()) << c.FName;
    EXPECT_EQ(t.ConnectButton()->text(), "Connect") << c.FName;
    EXPECT_FALSE(t.FForm->PreviewForm()->isVisible()) << c.FName;
    EXPECT_FALSE(t.FForm->ReceivedFormStream().has_value()) << c.FName;
    // The user is told: a connection cut once it was up is lost, any other failure is a connect
    // that did not work.
    QMessageBox* message = nullptr;
    WaitFor([&] { return (message = ShownMessage()) != nullptr; }, std::chrono::seconds(2));
    ASSERT_NE(message, nullptr) << c.FName;
    // Only the case that was cut after pairing is reported as a lost connection; every other case
    // reads as a failed connect.
    const bool cut = std::string(c.FName) == "vanishes in the middle of a form";
    EXPECT_TRUE(message->text().startsWith(cut ? "The connection to " : "Cannot connect to ")) << c.FName << ": "
                                                                                               << message->text().toStdString();
    message->close();
  }
}

TEST(MainForm, ConnectPressedWhileConnectingGivesUpThePairing) {
  const quint16 port = FreeUdpPort();
  // An IDE that accepts the connection and answers only later.
  THostileIDE ide(port, QByteArray(), false);
  TFormUnderTest t(port);
  ASSERT_TRUE(WaitFor([&] { return t.List()->count() == 1; }));
  t.Select(0);
  t.ConnectButton()->click();
  ASSERT_TRUE(WaitFor([&] { return !ide.FSockets.isEmpty(); }));
  EXPECT_EQ(t.FForm->Status(), TConnectionState::Connecting);
  // A second click while Connecting gives up the pairing at once, without waiting for the IDE.
  t.ConnectButton()->click();
  EXPECT_EQ(t.FForm->Status(), TConnectionState::Disconnected);
  // Its late answer finds nobody waiting for it.
  if (ide.FSockets.first()) {
    ide.FSockets.first()->write(WelcomeFrom(THostileIDE::kManager));
    ide.FSockets.first()->flush();
  }
  WaitFor([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(t.FForm->Status(), TConnectionState::Disconnected);
  EXPECT_TRUE(t.FForm->TetheringManager()->PairedManagers().isEmpty());
}

// Two network namespaces joined by a virtual link: the IDE stand-in in one, `formcast
// --list-ides` in the other, which finds it by broadcast alone.
TEST(MainForm, DiscoveryByBroadcastAcrossNetworkNamespaces) {
  // The process id keeps the namespace and link names unique per test process; substr(0, 6) keeps
  // the interface names short, within the kernel's length limit.
  const std::string suffix = std::to_string(getpid());
  const std::string ide_ns = "fc-ide-" + suffix, client_ns = "fc-cli-" + suffix;
  const auto run = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; };
  if (!run("ip netns add " + ide_ns)) GTEST_SKIP() << "cannot create network namespaces here (needs root and iproute2)";
  const bool made = run("ip netns add " + client_ns) &&
                    run("ip link add fcv0-" + suffix.substr(0, 6) + " netns " + ide_ns + " type veth peer name fcv1-" +
                        suffix.substr(0, 6) + " netns " + client_ns) &&
                    run("ip -n " + ide_ns + " addr add 10.231.77.1/24 broadcast 10.231.77.255 dev fcv0-" + suffix.substr(0, 6)) &&
                    run("ip -n " + client_ns + " addr add 10.231.77.2/24 broadcast 10.231.77.255 dev fcv1-" + suffix.substr(0, 6)) &&
                    run("ip -n " + ide_ns + " link set fcv0-" + suffix.substr(0, 6) + " up") &&
                    run("ip -n " + client_ns + " link set fcv1-" + suffix.substr(0, 6) + " up") &&
                    run("ip -n " + ide_ns + " link set lo up") && run("ip -n " + client_ns + " link set lo up");
  // The cleanup runs on every exit path, including GTEST_SKIP and failed assertions, and deletes
  // both namespaces. It is declared only after the first namespace exists.
  struct TCleanUp {
    std::function<void()> FRun;
    ~TCleanUp() { FRun(); }
  } clean_up{[&] {
    run("ip netns del " + ide_ns);
    run("ip netns del " + client_ns);
  }};
  if (!made) GTEST_SKIP() << "cannot set up a virtual link between network namespaces here";

  // The IDE process runs inside its namespace on discovery port 47201. rfind with position 0
  // checks that its first reported line starts with "Serving".
  TChildProcess ide({"ip", "netns", "exec", ide_ns, IDE_STANDIN_PATH, "--name", "Remote", "--discovery-port", "47201",
                     SamplePath("login.txt")},
                    std::string(), true);
  ASSERT_EQ(ide.ReportedLine(std::chrono::seconds(10)).rfind("Serving", 0), 0u);
  TChildProcess client({"ip", "netns", "exec", client_ns, "env", "-u", "DISPLAY", FORMCAST_PATH, "--list-ides"},
                       std::string(), true);
  EXPECT_EQ(client.ReportedLine(std::chrono::seconds(15)), "Remote at 10.231.77.1");
}
