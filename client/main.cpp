// Formcast: shows the form a developer is editing, live, beside the IDE.
//
//   formcast                          the main window: find an IDE, connect, preview its form
//   formcast --preview FORM           show a form file (text or binary stream) in the preview window
//   formcast --preview FORM --screenshot OUT.png
//                                     the same, saving a picture of the window and exiting
//   formcast --screenshot OUT.png     the main window, saved as a picture after a moment
//   formcast --connect IDE [--password PW] [--screenshot OUT.png]
//                                     connects to IDE (its name, list entry, address or connection
//                                     string) as soon as discovery finds it; with --screenshot,
//                                     saves the preview once the first form is shown and exits
//   formcast --list-ides [TARGET]     print the IDEs that discovery finds (on TARGET, else the
//                                     local network) and exit
//
// FORMCAST_DISCOVERY_PORT and FORMCAST_BIND_ADDRESS change the UDP port discovery asks on and the
// address the program's sockets use (default: 47201, all IPv4 addresses).
#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QTimer>
#include <iostream>
#include <string_view>

#include "FormText.h"
#include "MainFormUnit.h"
#include "PreviewFormUnit.h"
#include "Regs.h"

namespace {

// Reads a form file and shows it; false (with a message) when the file cannot be shown.
bool PreviewFile(TPreviewForm& preview, const QString& file_name) {
  QFile file(file_name);
  if (!file.open(QIODevice::ReadOnly)) {
    std::cerr << "formcast: cannot open " << file_name.toStdString() << "\n";
    return false;
  }
  // A form file larger than any stream the preview takes is refused before it is read.
  if (file.size() > static_cast<qint64>(TFormStreamLimits{}.FMaxStreamSize)) {
    std::cerr << "formcast: " << file_name.toStdString() << " is too large for a form\n";
    return false;
  }
  const QByteArray contents = file.readAll();
  std::string stream;
  try {
    stream = FormFileToStream(std::string_view(contents.constData(), static_cast<size_t>(contents.size())));
  } catch (const std::exception& e) {
    std::cerr << "formcast: " << file_name.toStdString() << ": " << e.what() << "\n";
    return false;
  }
  const TLoadResult result = LoadFormStream(preview, stream);
  if (!result.FLoaded) std::cerr << "formcast: " << result.FError << "\n";
  return result.FLoaded;
}

TMainFormOptions OptionsFromEnvironment() {
  TMainFormOptions options;
  bool ok = false;
  const uint port = qEnvironmentVariable("FORMCAST_DISCOVERY_PORT").toUInt(&ok);
  if (ok && port > 0 && port <= 65535) options.FDiscoveryPort = static_cast<quint16>(port);
  const QString bind = qEnvironmentVariable("FORMCAST_BIND_ADDRESS");
  if (!bind.isEmpty() && !options.FBindAddress.setAddress(bind))
    std::cerr << "formcast: FORMCAST_BIND_ADDRESS is not an address; using all addresses\n";
  return options;
}

// Runs one discovery round and prints each IDE as the main window would list it.
int ListIdes(QApplication& application, const QString& target) {
  const TMainFormOptions options = OptionsFromEnvironment();
  TTetheringManager manager;
  manager.Enabled = true;
  manager.Text = QStringLiteral("Zentro Formcast Client");
  manager.DiscoveryPort = options.FDiscoveryPort;
  manager.BindAddress = options.FBindAddress;
  QObject::connect(&manager, &TTetheringManager::Error, [&](const QString& message) {
    std::cerr << "formcast: " << message.toStdString() << "\n";
    application.exit(1);
  });
  QObject::connect(&manager, &TTetheringManager::EndManagersDiscovery, [&](const QList<TTetheringManagerInfo>& managers) {
    for (const auto& m : managers)
      if (const auto entry = ServerEntryText(m.ManagerText, m.ConnectionString)) std::cout << entry->toStdString() << "\n";
    application.exit(0);
  });
  manager.DiscoverManagers(3000, target);
  return application.exec();
}

// Listing IDEs and printing the help or version show no window, so they need no display.
bool NeedsNoDisplay(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--list-ides" || arg == "--help" || arg == "-h" || arg == "-?" || arg == "--help-all") return true;
  }
  return false;
}

// How long --connect with --screenshot waits for the first form before giving up.
constexpr int kConnectedScreenshotTimeoutMs = 30000;
// Time for the window manager and the first paint once a form is shown.
constexpr int kSettleMs = 300;

// Saves a picture of `window` and ends the program with its outcome.
void SaveAndExit(QWidget& window, const QString& target) {
  const bool saved = window.grab().save(target, "PNG");
  if (!saved) std::cerr << "formcast: cannot write " << target.toStdString() << "\n";
  QCoreApplication::exit(saved ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (NeedsNoDisplay(argc, argv)) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Formcast"));
  RegisterPreviewClasses();

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Shows the form a developer is editing, live, beside the IDE."));
  parser.addHelpOption();
  const QCommandLineOption preview_option(QStringLiteral("preview"), QStringLiteral("Show a form file (text or binary)."),
                                          QStringLiteral("FORM"));
  const QCommandLineOption screenshot_option(QStringLiteral("screenshot"),
                                             QStringLiteral("Save a picture of the window to a PNG file and exit."),
                                             QStringLiteral("PNG"));
  const QCommandLineOption list_option(QStringLiteral("list-ides"),
                                       QStringLiteral("Print the IDEs discovery finds and exit; a TARGET argument names where to look."));
  const QCommandLineOption connect_option(QStringLiteral("connect"),
                                          QStringLiteral("Connect to this IDE as soon as it is found: its name, list entry, "
                                                         "address or connection string."),
                                          QStringLiteral("IDE"));
  const QCommandLineOption password_option(QStringLiteral("password"),
                                           QStringLiteral("With --connect: the password, if the IDE asks for one "
                                                          "(otherwise, or when it is refused, Formcast prompts)."),
                                           QStringLiteral("PW"));
  parser.addOption(preview_option);
  parser.addOption(screenshot_option);
  parser.addOption(connect_option);
  parser.addOption(password_option);
  parser.addOption(list_option);
  parser.addPositionalArgument(QStringLiteral("TARGET"), QStringLiteral("With --list-ides: hosts to ask, separated by commas."));
  parser.process(application);

  if (parser.isSet(list_option)) return ListIdes(application, parser.positionalArguments().join(','));
  if (!parser.isSet(preview_option)) {
    // No application display name: Qt would add it to every window title, and the preview window
    // is titled with the form's caption alone.
    TMainForm main_form(OptionsFromEnvironment());
    main_form.show();
    const QString target = parser.value(screenshot_option);
    if (parser.isSet(connect_option)) {
      std::optional<QString> password;
      if (parser.isSet(password_option)) password = parser.value(password_option);
      main_form.AutoConnect(parser.value(connect_option), password);
      if (!target.isEmpty()) {
        // The picture is of the preview, once the IDE's first form is in it.
        QObject::connect(&main_form, &TMainForm::FormShown, &application, [&] {
          QTimer::singleShot(kSettleMs, &application, [&] { SaveAndExit(*main_form.PreviewForm(), target); });
        }, Qt::SingleShotConnection);
        QObject::connect(&main_form, &TMainForm::ConnectionLost, &application, [](const QString& message) {
          std::cerr << "formcast: " << message.toStdString() << "\n";
          QCoreApplication::exit(1);
        });
        QTimer::singleShot(kConnectedScreenshotTimeoutMs, &application, [] {
          std::cerr << "formcast: no form arrived from the IDE\n";
          QCoreApplication::exit(1);
        });
      }
    } else if (!target.isEmpty()) {
      QTimer::singleShot(1500, &application, [&] { SaveAndExit(main_form, target); });
    }
    return application.exec();
  }
  TPreviewForm preview;
  if (!PreviewFile(preview, parser.value(preview_option))) return 1;
  if (parser.isSet(screenshot_option)) {
    const QString target = parser.value(screenshot_option);
    // Once the window has been laid out and painted.
    QTimer::singleShot(kSettleMs, &application, [&] { SaveAndExit(preview, target); });
  }
  return application.exec();
}
