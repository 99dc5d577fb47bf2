// Keep-awake: life-cycle events to handlers, and the screen-saver inhibition over a private
// D-Bus session bus with a stand-in screen-saver service that records its calls.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <memory>

#include "ChildProcess.h"
#include "FormcastTestSupport.h"
#include "KeepAwakeUnit.h"

namespace {

// Registered with ExportAllSlots, so both public slots become D-Bus methods of the interface named
// in Q_CLASSINFO. Each call appends one line to FCalls, which lets the test compare the exact
// order and arguments of what arrived over the bus.
class TRecordingScreenSaver : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
 public:
  QStringList FCalls;
  // Cookies start at 41 and go up by one per Inhibit, so the first grant is 41 and the second 42;
  // the expected UnInhibit lines below rely on these numbers.
  uint FNextCookie = 41;

 public slots:
  uint Inhibit(const QString& application, const QString& reason) {
    FCalls << QStringLiteral("Inhibit %1 / %2").arg(application, reason);
    // Post-increment hands out the current cookie and then advances it for the next caller.
    return FNextCookie++;
  }
  void UnInhibit(uint cookie) { FCalls << QStringLiteral("UnInhibit %1").arg(cookie); }
};

// A session bus of the test's own, on a Unix socket in a temporary directory.
class TPrivateBus {
 public:
  TPrivateBus() {
    // The process id in the file name keeps test processes running at the same time from writing
    // one shared config file.
    const QString config_path = QDir::temp().filePath(QStringLiteral("formcast-bus-%1.conf").arg(getpid()));
    QFile config(config_path);
    config.open(QIODevice::WriteOnly | QIODevice::Truncate);
    // A session-type bus listening on a Unix socket under /tmp, with EXTERNAL authentication and a
    // default policy that lets any connection send anywhere and own any name, so the test can
    // claim the screen-saver name itself.
    config.write(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>\n"
        "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    config.close();
    // --nofork keeps the daemon a child of this process, and --print-address makes it report where
    // it listens; the line read back below, waited for up to ten seconds, becomes the bus address.
    FDaemon = std::make_unique<TChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + config_path.toStdString(), "--nofork",
                                 "--print-address=@FD@"},
        "@FD@");
    FAddress = QString::fromStdString(FDaemon->ReportedLine(std::chrono::seconds(10)));
    // The config file is deleted only after the daemon has reported its address, by which point it
    // is already running with that configuration.
    QFile::remove(config_path);
  }
  // Every named connection is dropped before the TChildProcess owning the daemon is destroyed.
  ~TPrivateBus() {
    for (const QString& name : FConnections) QDBusConnection::disconnectFromBus(name);
    FDaemon.reset();
  }

  // Qt keys bus connections by name, so the counter suffix makes each call distinct, for example
  // "service1" and then "client2". Each name is recorded so the destructor can disconnect it.
  QDBusConnection Connect(const QString& name) {
    const QString unique = name + QString::number(++FCount);
    FConnections << unique;
    return QDBusConnection::connectToBus(FAddress, unique);
  }

 private:
  std::unique_ptr<TChildProcess> FDaemon;
  QString FAddress;
  QStringList FConnections;
  int FCount = 0;
};

}  // namespace

// Each event is tried twice: once without handlers, showing that the handled result does not
// depend on handlers being set, and once with both handlers, recording which one ran.
TEST(KeepAwake, LifeCycleEventsCallTheirHandlers) {
  struct TCase {
    TApplicationEvent FEvent;
    const char* FCalled;  // "awake", "sleep" or ""
    bool FHandled;
  };
  const TCase cases[] = {
      {TApplicationEvent::FinishedLaunching, "awake", true}, {TApplicationEvent::BecameActive, "awake", true},
      {TApplicationEvent::WillBecomeForeground, "awake", true}, {TApplicationEvent::WillBecomeInactive, "sleep", true},
      {TApplicationEvent::EnteredBackground, "sleep", true},  {TApplicationEvent::WillTerminate, "sleep", true},
      {TApplicationEvent::LowMemory, "", false},               {TApplicationEvent::TimeChange, "", false},
      {TApplicationEvent::OpenURL, "", false},
  };
  for (const auto& c : cases) {
    TKeepAwake without_handlers(nullptr);
    EXPECT_EQ(without_handlers.HandleApplicationEvent(c.FEvent), c.FHandled) << static_cast<int>(c.FEvent);

    std::string called;
    TKeepAwake keep_awake(nullptr);
    keep_awake.OnKeepAwake = [&] { called += "awake"; };
    keep_awake.OnAllowSleeping = [&] { called += "sleep"; };
    EXPECT_EQ(keep_awake.HandleApplicationEvent(c.FEvent), c.FHandled) << static_cast<int>(c.FEvent);
    EXPECT_EQ(called, c.FCalled) << static_cast<int>(c.FEvent);
    // The destructor calls OnAllowSleeping when it is set, as the going-away test shows; clearing
    // it keeps that last call out of this iteration.
    keep_awake.OnAllowSleeping = nullptr;
  }
}

// Feeds Qt application states into the singleton service and checks which life-cycle events each
// one emits. A return to Active after Hidden or Suspended yields two events, the foreground one
// first.
TEST(KeepAwake, ApplicationStatesBecomeLifeCycleEvents) {
  TApplicationEventService* service = TApplicationEventService::Instance();
  ASSERT_NE(service, nullptr);
  std::vector<TApplicationEvent> events;
  const auto connection = QObject::connect(service, &TApplicationEventService::ApplicationEvent,
                                           [&](TApplicationEvent event) { events.push_back(event); });
  using E = TApplicationEvent;
  struct TCase {
    Qt::ApplicationState FState;
    std::vector<E> FEvents;
  };
  const TCase walk[] = {
      {Qt::ApplicationActive, {E::BecameActive}},
      {Qt::ApplicationInactive, {E::WillBecomeInactive}},
      {Qt::ApplicationHidden, {E::EnteredBackground}},
      {Qt::ApplicationSuspended, {E::EnteredBackground}},
      {Qt::ApplicationActive, {E::WillBecomeForeground, E::BecameActive}},
  };
  for (const auto& step : walk) {
    events.clear();
    service->ApplicationStateChanged(step.FState);
    EXPECT_EQ(events, step.FEvents) << step.FState;
  }
  // The service is a singleton that outlives this test, so the lambda capturing the local vector
  // must be disconnected before the function returns.
  QObject::disconnect(connection);

  // A keep-awake component follows them, connected or not.
  int awake = 0;
  // The component is built without being wired to anything. The Hidden state set before the
  // handler exists puts the service in the background, so the Active that follows emits
  // WillBecomeForeground and BecameActive, each calling OnKeepAwake, for a count of 2.
  TKeepAwake keep_awake(nullptr);
  service->ApplicationStateChanged(Qt::ApplicationHidden);
  keep_awake.OnKeepAwake = [&] { ++awake; };
  service->ApplicationStateChanged(Qt::ApplicationActive);
  EXPECT_EQ(awake, 2);  // back to the foreground, then active
  keep_awake.OnKeepAwake = nullptr;
}

// Destruction calls OnAllowSleeping exactly once. The second block checks that destruction with no
// handler set runs without calling anything.
TEST(KeepAwake, GoingAwayLetsTheDeviceSleepOnce) {
  int sleeps = 0;
  {
    TKeepAwake keep_awake(nullptr);
    keep_awake.OnAllowSleeping = [&] { ++sleeps; };
  }
  EXPECT_EQ(sleeps, 1);
  { TKeepAwake keep_awake(nullptr); }  // no handler: nothing to call
}

// The service and the inhibitor use separate connections to the same private daemon, so every call
// travels through the bus.
TEST(ScreenSaverInhibitor, InhibitsAndReleasesThroughTheSessionBus) {
  TPrivateBus bus;
  QDBusConnection service_bus = bus.Connect(QStringLiteral("service"));
  ASSERT_TRUE(service_bus.isConnected());
  TRecordingScreenSaver screen_saver;
  // The well-known name is claimed first and the recording object is then exported at the path the
  // inhibitor calls.
  ASSERT_TRUE(service_bus.registerService(QStringLiteral("org.freedesktop.ScreenSaver")));
  ASSERT_TRUE(service_bus.registerObject(QStringLiteral("/org/freedesktop/ScreenSaver"), &screen_saver,
                                         QDBusConnection::ExportAllSlots));

  TScreenSaverInhibitor inhibitor(QStringLiteral("Formcast"), QStringLiteral("Previewing a form"),
                                  bus.Connect(QStringLiteral("client")));
  inhibitor.KeepAwake();
  inhibitor.KeepAwake();  // a second call while the first is on its way asks nothing more
  // IsInhibited only turns true once the asynchronous Inhibit reply has come back, so it is polled
  // here.
  ASSERT_TRUE(WaitFor([&] { return inhibitor.IsInhibited(); }));
  inhibitor.AllowSleeping();
  ASSERT_TRUE(WaitFor([&] { return screen_saver.FCalls.size() == 2; }));
  // One Inhibit despite two KeepAwake calls, and the release carries 41, the cookie that reply
  // granted.
  EXPECT_EQ(screen_saver.FCalls, (QStringList{"Inhibit Formcast / Previewing a form", "UnInhibit 41"}));

  // Allow-sleeping that overtakes the pending request still releases what the reply grants.
  inhibitor.KeepAwake();
  // AllowSleeping arrives before the Inhibit reply. The inhibitor still releases cookie 42 once
  // the reply comes in, and it ends not inhibited.
  inhibitor.AllowSleeping();
  ASSERT_TRUE(WaitFor([&] { return screen_saver.FCalls.size() == 4; }));
  EXPECT_EQ(screen_saver.FCalls.mid(2), (QStringList{"Inhibit Formcast / Previewing a form", "UnInhibit 42"}));
  EXPECT_FALSE(inhibitor.IsInhibited());
}

// No connection owns the screen-saver name on this private bus, so the asynchronous call fails and
// ServiceUnavailable fires once, with a message that names the service.
TEST(ScreenSaverInhibitor, SaysSoWhenNoServiceIsThere) {
  TPrivateBus bus;
  TScreenSaverInhibitor inhibitor(QStringLiteral("Formcast"), QStringLiteral("Previewing"), bus.Connect(QStringLiteral("c")));
  QSignalSpy unavailable(&inhibitor, &TScreenSaverInhibitor::ServiceUnavailable);
  inhibitor.KeepAwake();
  ASSERT_TRUE(WaitFor([&] { return unavailable.count() == 1; }));
  EXPECT_TRUE(unavailable.at(0).at(0).toString().contains("org.freedesktop.ScreenSaver"));
  EXPECT_FALSE(inhibitor.IsInhibited());
  // AllowSleeping is called here with nothing held.
  inhibitor.AllowSleeping();

  TScreenSaverInhibitor without_bus(QStringLiteral("Formcast"), QStringLiteral("Previewing"),
                                    QDBusConnection(QStringLiteral("no such connection")));
  QSignalSpy no_bus(&without_bus, &TScreenSaverInhibitor::ServiceUnavailable);
  without_bus.KeepAwake();
  ASSERT_EQ(no_bus.count(), 1);
  EXPECT_TRUE(no_bus.at(0).at(0).toString().contains("no D-Bus session bus"));
}

#include "KeepAwake_test.moc"
