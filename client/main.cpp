// Formcast: shows the form a developer is editing, live, beside the IDE.
//
//   formcast                          the main window: find an IDE, connect, preview its form
//   formcast --preview FORM           show a form file (text or binary stream) in the preview window
//   formcast --preview FORM --screenshot OUT.png
//                                     the same, saving a picture of the window and exiting
#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QTimer>
#include <iostream>

#include "FormText.h"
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

}  // namespace

int main(int argc, char** argv) {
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
  parser.addOption(preview_option);
  parser.addOption(screenshot_option);
  parser.process(application);

  if (!parser.isSet(preview_option)) {
    std::cerr << "formcast: give a form with --preview FORM\n";
    return 2;
  }
  TPreviewForm preview;
  if (!PreviewFile(preview, parser.value(preview_option))) return 1;
  if (parser.isSet(screenshot_option)) {
    const QString target = parser.value(screenshot_option);
    // Once the window has been laid out and painted.
    QTimer::singleShot(300, &application, [&] {
      const bool saved = preview.grab().save(target, "PNG");
      if (!saved) std::cerr << "formcast: cannot write " << target.toStdString() << "\n";
      application.exit(saved ? 0 : 1);
    });
  }
  return application.exec();
}
