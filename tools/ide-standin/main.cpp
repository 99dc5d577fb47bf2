// ide-standin: plays the IDE's part for Formcast. It announces itself on the network under a
// name, asks for a password when given one, and publishes a form file (text or binary) as the
// "FormStream" resource, again every time the file changes, so the preview follows your edits.
//
//   ide-standin [--name NAME] [--password PW] [--bind ADDRESS] [--discovery-port N] FORM
//
// It prints what happens on standard output, one line per event. SIGINT or SIGTERM tells every
// connected Formcast that the IDE is going away, then ends the program.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHostInfo>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include "FormText.h"
#include "TetheringServer.h"

namespace {

const QString kServerMarker = QStringLiteral("Zentro Formcast Server");
const QString kProfileText = QStringLiteral("Zentro Formcast Server Profile");
const QString kProfileGroup = QStringLiteral("ZentroFormcast");
const QString kFormResource = QStringLiteral("FormStream");

int gSignalPipe[2] = {-1, -1};

void OnSignal(int) {
  const char byte = 1;
  (void)!write(gSignalPipe[1], &byte, 1);
}

void Say(const QString& line) {
  std::fprintf(stdout, "%s\n", line.toUtf8().constData());
  std::fflush(stdout);
}

// Publishes the form whenever its contents change; a version that does not convert is reported
// and the last good one stays published.
class TFormPublisher : public QObject {
 public:
  TFormPublisher(const QString& path, TTetheringServer& server) : FPath(path), FServer(server) {
    connect(&FWatcher, &QFileSystemWatcher::fileChanged, this, &TFormPublisher::Check);
    connect(&FWatcher, &QFileSystemWatcher::directoryChanged, this, &TFormPublisher::Check);
    FWatcher.addPath(QFileInfo(path).absolutePath());
    // Editors that replace the file on save can slip past the watcher; a slow poll catches them.
    connect(&FPoll, &QTimer::timeout, this, &TFormPublisher::Check);
    FPoll.start(1000);
  }

  void Check() {
    if (!FWatcher.files().contains(FPath) && QFileInfo::exists(FPath)) FWatcher.addPath(FPath);
    QFile file(FPath);
    if (!file.open(QIODevice::ReadOnly)) return;
    if (file.size() > static_cast<qint64>(TFormStreamLimits{}.FMaxStreamSize)) {
      ReportOnce(QStringLiteral("Not published: %1 is larger than a form may be").arg(FPath));
      return;
    }
    const QByteArray contents = file.readAll();
    const QByteArray digest = QCryptographicHash::hash(contents, QCryptographicHash::Sha256);
    if (digest == FLastDigest) return;
    FLastDigest = digest;
    try {
      const std::string stream = FormFileToStream(std::string_view(contents.constData(), static_cast<size_t>(contents.size())));
      FServer.PublishStream(kFormResource, QByteArray(stream.data(), static_cast<qsizetype>(stream.size())));
      Say(QStringLiteral("Published %1 (%2 bytes)").arg(FPath).arg(stream.size()));
      FLastError.clear();
    } catch (const std::exception& e) {
      ReportOnce(QStringLiteral("Not published: %1: %2").arg(FPath, QString::fromUtf8(e.what())));
    }
  }

 private:
  void ReportOnce(const QString& message) {
    if (message != FLastError) Say(message);
    FLastError = message;
  }

  QString FPath;
  TTetheringServer& FServer;
  QFileSystemWatcher FWatcher;
  QTimer FPoll;
  QByteArray FLastDigest;
  QString FLastError;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("ide-standin"));
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Publishes a form to Formcast the way an IDE does."));
  parser.addHelpOption();
  const QCommandLineOption name_option(QStringLiteral("name"), QStringLiteral("Name to announce (default: this computer's name)."),
                                       QStringLiteral("NAME"), QHostInfo::localHostName());
  const QCommandLineOption password_option(QStringLiteral("password"), QStringLiteral("Password Formcast must give."),
                                           QStringLiteral("PW"));
  const QCommandLineOption bind_option(QStringLiteral("bind"), QStringLiteral("Address to listen on (default: all)."),
                                       QStringLiteral("ADDRESS"), QStringLiteral("0.0.0.0"));
  const QCommandLineOption port_option(QStringLiteral("discovery-port"), QStringLiteral("UDP port of discovery."),
                                       QStringLiteral("N"), QString::number(Tethering::kDefaultDiscoveryPort));
  parser.addOptions({name_option, password_option, bind_option, port_option});
  parser.addPositionalArgument(QStringLiteral("FORM"), QStringLiteral("The form file (text or binary) to publish."));
  parser.process(application);
  if (parser.positionalArguments().size() != 1) parser.showHelp(2);

  TTetheringServer::TSettings settings;
  settings.FManagerName = parser.value(name_option);
  settings.FManagerText = settings.FManagerName + " " + kServerMarker;
  settings.FProfileText = kProfileText;
  settings.FProfileGroup = kProfileGroup;
  settings.FPassword = parser.value(password_option);
  bool port_ok = false;
  const uint port = parser.value(port_option).toUInt(&port_ok);
  if (!settings.FBindAddress.setAddress(parser.value(bind_option)) || !port_ok || port == 0 || port > 65535) {
    std::fprintf(stderr, "ide-standin: bad --bind or --discovery-port\n");
    return 2;
  }
  settings.FDiscoveryPort = static_cast<quint16>(port);

  TTetheringServer server(settings);
  QString error;
  if (!server.Start(&error)) {
    std::fprintf(stderr, "ide-standin: %s\n", error.toUtf8().constData());
    return 1;
  }
  QObject::connect(&server, &TTetheringServer::ClientConnected, [](const QString& who) { Say("Connected: " + who); });
  QObject::connect(&server, &TTetheringServer::ClientDisconnected, [](const QString& who) { Say("Disconnected: " + who); });
  QObject::connect(&server, &TTetheringServer::PasswordRefused, [](const QString& who) { Say("Wrong password from " + who); });
  QObject::connect(&server, &TTetheringServer::ProtocolError,
                   [](const QString& who, const QString& what) { Say("Dropped " + who + ": " + what); });

  const QString form = QFileInfo(parser.positionalArguments().first()).absoluteFilePath();
  TFormPublisher publisher(form, server);
  Say(QStringLiteral("Serving %1 as \"%2\" on %3 (connections on port %4, discovery on port %5%6)")
          .arg(form, settings.FManagerName, settings.FBindAddress.toString())
          .arg(server.TcpPort())
          .arg(settings.FDiscoveryPort)
          .arg(settings.FPassword.isEmpty() ? QString() : QStringLiteral(", password required")));
  publisher.Check();

  // Signals arrive through a pipe so the shut-down runs in the event loop, not in the handler.
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, gSignalPipe) != 0) return 1;
  QSocketNotifier notifier(gSignalPipe[0], QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
    server.Shutdown();
    Say(QStringLiteral("Stopped"));
    application.quit();
  });
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  return application.exec();
}
