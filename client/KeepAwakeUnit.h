// Keeping the device awake while a preview is up.
//
// `TKeepAwake` turns the application's life-cycle events into two notifications, keep awake and
// allow sleeping, which its owner connects to its own actions while a preview connection is up.
// `TScreenSaverInhibitor` is what those actions do on a Linux desktop: it asks the desktop's
// screen-saver service on the D-Bus session bus not to blank the screen, and lets it go again.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

enum class TApplicationEvent {
  FinishedLaunching, BecameActive, WillBecomeInactive, EnteredBackground, WillBecomeForeground,
  WillTerminate, LowMemory, TimeChange, OpenURL,
};

// The application's life-cycle events as the GUI application reports them: activation changes,
// hiding and suspension, the start of the event loop and the end of the program.
class TApplicationEventService : public QObject {
  Q_OBJECT
 public:
  // The service, or null when there is no GUI application to report events.
  static TApplicationEventService* Instance();

  // What a change of the application's state means as life-cycle events; connected to the GUI
  // application's own notification.
  void ApplicationStateChanged(Qt::ApplicationState state);

 signals:
  void ApplicationEvent(TApplicationEvent event);

 private:
  explicit TApplicationEventService(QObject* parent);

  Qt::ApplicationState FState;
};

using TOnAwakeEvent = std::function<void()>;

class TKeepAwake : public QObject {
  Q_OBJECT
 public:
  // Listens to the application-event service when there is one.
  explicit TKeepAwake(QObject* owner);
  // Lets the device sleep again when the allow-sleeping handler is set.
  ~TKeepAwake() override;

  TOnAwakeEvent OnKeepAwake;
  TOnAwakeEvent OnAllowSleeping;

  // Calls the handler the event asks for, if set; true when the event is one of those handled.
  bool HandleApplicationEvent(TApplicationEvent event);
};

class TScreenSaverInhibitor : public QObject {
  Q_OBJECT
 public:
  // `application_name` and `reason` are what the desktop shows as the holder of the inhibition.
  TScreenSaverInhibitor(const QString& application_name, const QString& reason,
                        const QDBusConnection& bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
  ~TScreenSaverInhibitor() override;

  // Both calls are asynchronous and never block the window; repeating one is harmless.
  void KeepAwake();
  void AllowSleeping();

  bool IsInhibited() const { return FCookie.has_value(); }

 signals:
  // Emitted when the service answers or fails, for whoever waits on it.
  void InhibitionChanged(bool inhibited);
  void ServiceUnavailable(const QString& message);

 private:
  void Release();
  void ReportUnavailable(const QString& detail);

  QString FApplicationName;
  QString FReason;
  QDBusConnection FBus;
  std::optional<uint> FCookie;  // given by the service while it holds the inhibition
  bool FRequestPending = false;
  bool FWanted = false;         // what the last call asked for; a late reply follows it
  bool FReportedUnavailable = false;
};
