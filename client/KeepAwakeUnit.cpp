/*
 * Turns the GUI application's state changes into life-cycle events, maps those events onto
 * keep-awake and allow-sleeping handlers, and asks the desktop's screen-saver service over D-Bus
 * to hold off blanking. TApplicationEventService is created once, as a child of the GUI
 * application, and remembers the last state so that a return from the background is reported
 * before the new state's own event. TKeepAwake listens to that service and calls whichever handler
 * its owner has set. TScreenSaverInhibitor sends an asynchronous Inhibit call and keeps the cookie
 * it returns until UnInhibit is sent. FWanted records the latest request, so a reply that arrives
 * after AllowSleeping is given back at once.
 */
#include "KeepAwakeUnit.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QPointer>
#include <QLoggingCategory>
#include <QTimer>

Q_LOGGING_CATEGORY(lcKeepAwake, "formcast.keepawake")

namespace {

const QString kScreenSaverService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kScreenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString kScreenSaverInterface = QStringLiteral("org.freedesktop.ScreenSaver");

// Hidden and suspended both count as background, but inactive does not, so a change from inactive
// to active brings no WillBecomeForeground.
bool IsBackground(Qt::ApplicationState state) {
  return state == Qt::ApplicationHidden || state == Qt::ApplicationSuspended;
}

}  // namespace

TApplicationEventService* TApplicationEventService::Instance() {
  // A QPointer turns null if the application deletes the service with its other children, so a
  // later call builds a new one instead of returning a dangling pointer.
  static QPointer<TApplicationEventService> instance;
  auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  // A core-only application has no state changes to report, so null is returned and TKeepAwake
  // then connects to nothing.
  if (!application) return nullptr;
  if (!instance) instance = new TApplicationEventService(application);
  return instance;
}

TApplicationEventService::TApplicationEventService(QObject* parent)
    : QObject(parent), FState(QGuiApplication::applicationState()) {
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &TApplicationEventService::ApplicationStateChanged);
  connect(qGuiApp, &QCoreApplication::aboutToQuit, this, [this] { emit ApplicationEvent(TApplicationEvent::WillTerminate); });
  // Queued: it arrives once the event loop runs, which is when the program has finished launching.
  QTimer::singleShot(0, this, [this] { emit ApplicationEvent(TApplicationEvent::FinishedLaunching); });
}

void TApplicationEventService::ApplicationStateChanged(Qt::ApplicationState state) {
  // The old state is kept for the background test. For example, Suspended to Active emits
  // WillBecomeForeground and then BecameActive, while Hidden to Suspended emits only
  // EnteredBackground.
  const Qt::ApplicationState previous = FState;
  FState = state;
  if (IsBackground(previous) && !IsBackground(state)) emit ApplicationEvent(TApplicationEvent::WillBecomeForeground);
  switch (state) {
    case Qt::ApplicationActive: emit ApplicationEvent(TApplicationEvent::BecameActive); break;
    case Qt::ApplicationInactive: emit ApplicationEvent(TApplicationEvent::WillBecomeInactive); break;
    case Qt::ApplicationHidden:
    case Qt::ApplicationSuspended: emit ApplicationEvent(TApplicationEvent::EnteredBackground); break;
  }
}

TKeepAwake::TKeepAwake(QObject* owner) : QObject(owner) {
  if (auto* service = TApplicationEventService::Instance())
    connect(service, &TApplicationEventService::ApplicationEvent, this, &TKeepAwake::HandleApplicationEvent);
}

// If the handler is set, an inhibition it requested does not outlive this object.
TKeepAwake::~TKeepAwake() {
  if (OnAllowSleeping) OnAllowSleeping();
}

bool TKeepAwake::HandleApplicationEvent(TApplicationEvent event) {
  switch (event) {
    case TApplicationEvent::FinishedLaunching:
    case TApplicationEvent::BecameActive:
    case TApplicationEvent::WillBecomeForeground:
      if (OnKeepAwake) OnKeepAwake();
      return true;
    case TApplicationEvent::WillBecomeInactive:
    case TApplicationEvent::EnteredBackground:
    case TApplicationEvent::WillTerminate:
      if (OnAllowSleeping) OnAllowSleeping();
      return true;
    case TApplicationEvent::LowMemory:
    case TApplicationEvent::TimeChange:
    // These events are recognised but are not handled, so the caller gets false.
    case TApplicationEvent::OpenURL: return false;
  }
  // Reached only for a value outside the enumerators.
  return false;
}

TScreenSaverInhibitor::TScreenSaverInhibitor(const QString& application_name, const QString& reason,
                                             const QDBusConnection& bus, QObject* parent)
    : QObject(parent), FApplicationName(application_name), FReason(reason), FBus(bus) {}

TScreenSaverInhibitor::~TScreenSaverInhibitor() {
  // Release sends UnInhibit only while a cookie is held; a request still waiting for its reply has
  // no cookie yet.
  FWanted = false;
  Release();
}

void TScreenSaverInhibitor::ReportUnavailable(const QString& detail) {
  const QString message =
      QStringLiteral("Keep-awake: %1; the screen may blank or lock while a form is previewed").arg(detail);
  // The warning is logged only the first time, but the signal is emitted on every failure so that
  // listeners hear each one.
  if (!FReportedUnavailable) qCWarning(lcKeepAwake).noquote() << message;  // once, not on every connect
  FReportedUnavailable = true;
  emit ServiceUnavailable(message);
}

void TScreenSaverInhibitor::KeepAwake() {
  FWanted = true;
  // While a cookie is held or a request is pending, nothing more is sent, so repeated calls do not
  // stack inhibitions. FWanted is still set so that a pending reply is kept.
  if (FCookie || FRequestPending) return;
  if (!FBus.isConnected()) {
    ReportUnavailable(QStringLiteral("no D-Bus session bus to reach the screen-saver service"));
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(kScreenSaverService, kScreenSaverPath, kScreenSaverInterface,
                                                     QStringLiteral("Inhibit"));
  // Inhibit takes the application name and then the reason, in that order.
  call << FApplicationName << FReason;
  FRequestPending = true;
  // The call times out after 5000 ms. The watcher is a child of this object, so it goes away with
  // the inhibitor.
  auto* watcher = new QDBusPendingCallWatcher(FBus.asyncCall(call, 5000), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
    // The watcher is inside its own signal, so it is deleted later and not at once.
    finished->deleteLater();
    FRequestPending = false;
    const QDBusPendingReply<uint> reply = *finished;
    if (reply.isError()) {
      ReportUnavailable(QStringLiteral("no screen-saver inhibit service (%1) on the session bus: %2")
                            .arg(kScreenSaverService, reply.error().message()));
      emit InhibitionChanged(false);
      return;
    }
    FCookie = reply.value();
    qCInfo(lcKeepAwake) << "Keep-awake: screen saver inhibited";
    // Here Release sends UnInhibit and emits false, and the next line emits false again.
    if (!FWanted) Release();  // allow-sleeping came while the request was on its way
    emit InhibitionChanged(FCookie.has_value());
  });
}

void TScreenSaverInhibitor::AllowSleeping() {
  FWanted = false;
  Release();
}

// Returns at once when no cookie is held, so AllowSleeping and the destructor can call it freely.
void TScreenSaverInhibitor::Release() {
  if (!FCookie) return;
  QDBusMessage call = QDBusMessage::createMethodCall(kScreenSaverService, kScreenSaverPath, kScreenSaverInterface,
                                                     QStringLiteral("UnInhibit"));
  call << *FCookie;
  // The cookie is cleared before the send, so a second Release does nothing. The send waits for no
  // reply.
  FCookie.reset();
  FBus.send(call);
  qCInfo(lcKeepAwake) << "Keep-awake: screen saver allowed again";
  emit InhibitionChanged(false);
}
