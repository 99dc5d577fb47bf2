// Forms of our own (tests/client/forms), each showing one way in which real forms came out other
// than their designer drew them, previewed and compared with a reference picture beside the form
// that was looked at and judged right. With FORMCAST_UPDATE_REFERENCES=1 the pictures are written
// as the new references instead (look at each before committing it). Every picture is also kept
// under build/test-artifacts/formcast/forms/.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QMenuBar>
#include <algorithm>
#include <ostream>
#include <string>

#include "FormText.h"
#include "FormcastTestSupport.h"
#include "PreviewControls.h"
#include "PreviewFormUnit.h"

namespace {

std::string FormPath(const std::string& name) { return std::string(KELVO_SOURCE_DIR) + "/tests/client/forms/" + name; }

// The preview of a form of tests/client/forms, as the window shows it.
QImage PreviewPicture(TPreviewForm& form, const std::string& name) {
  const TLoadResult result = LoadFormStream(form, FormFileToStream(ReadFileBytes(FormPath(name + ".txt"))));
  EXPECT_TRUE(result.FLoaded) << name << ": " << result.FError;
  WaitFor([&] { return form.isVisible(); });
  WaitFor([] { return false; }, std::chrono::milliseconds(300));
  const QImage picture = form.grab().toImage();
  const QString dir = QStringLiteral(KELVO_BINARY_DIR "/test-artifacts/formcast/forms");
  QDir().mkpath(dir);
  picture.save(dir + "/" + QString::fromStdString(name) + ".png", "PNG");
  return picture;
}

struct TFaultForm {
  const char* FName;
  const char* FFault;  // what came out wrong before
};

const TFaultForm kFaultForms[] = {
    {"nonvisual-older", "a main menu, actions, a timer, dialogs, an image list, a pop-up menu, data access, a tray icon and "
                        "an unknown component without a face were drawn as boxes; the main menu is a bar"},
    {"nonvisual-newer", "a style book, an animation, an effect, a timer, actions and a notification centre were drawn as boxes"},
    {"controls-older", "bitmap and speed buttons (with their glyphs), static text, a masked edit, a spin edit, an up-down, a "
                       "radio group, bevels, a string grid, a list view, a tree view, a splitter, a rich edit, a tab set and a "
                       "scroll bar were placeholders"},
    {"pictures-older", "pictures of the older designer (PNG, bitmap, icon; placed, centered, stretched) never showed"},
    {"layout-hidden-aligned", "a hidden panel aligned to the top kept its strip"},
    {"layout-panel-colour", "a panel's colour spread to the edit, combo box and button inside it"},
    {"layout-top-order", "controls aligned to the top and bottom were stacked in file order, not by their designed place"},
    {"layout-right-label", "right-justified labels sized to their text grew to the right and were cut"},
    {"layout-newer-wrap", "labels of the newer framework did not wrap by default"},
    {"layout-newer-overflow", "children of the newer framework outside their parent's bounds disappeared (the "
                              "framework clips them only when asked)"},
    {"layout-newer-grid", "a grid layout of the newer framework put all its cards in one place"},
    {"translucent-newer", "translucent controls past the layer budget (40 siblings the size of the window, 16 nested) "
                          "must still be drawn at their opacity"},
};

void PrintTo(const TFaultForm& form, std::ostream* out) { *out << form.FName; }

class FormFaults : public ::testing::TestWithParam<TFaultForm> {};

TEST_P(FormFaults, LooksAsDesigned) {
  const TFaultForm& form = GetParam();
  TPreviewForm preview;
  const QImage picture = PreviewPicture(preview, form.FName);
  const QString reference = QString::fromStdString(FormPath(std::string(form.FName) + ".png"));
  if (qEnvironmentVariableIntValue("FORMCAST_UPDATE_REFERENCES") == 1) {
    picture.save(reference, "PNG");
    GTEST_SKIP() << "wrote " << reference.toStdString();
  }
  ExpectSamePicture(picture, QImage(reference), std::string(form.FName) + ": " + form.FFault);
}

INSTANTIATE_TEST_SUITE_P(Forms, FormFaults, ::testing::ValuesIn(kFaultForms), [](const auto& info) {
  std::string name = info.param.FName;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

// No box stands for a component without a face, and the main menu's visible items are its bar.
TEST(FormFaultsDetail, ComponentsWithoutAFaceAreNotDrawnAndTheMainMenuIsABar) {
  for (const char* name : {"nonvisual-older", "nonvisual-newer", "controls-older"}) {
    TPreviewForm preview;
    PreviewPicture(preview, name);
    // The placeholder frame has no meta-object of its own: it is told from other frames by its type.
    for (auto* frame : preview.findChildren<QFrame*>()) {
      if (auto* placeholder = dynamic_cast<TPlaceholderFrame*>(frame)) {
        EXPECT_FALSE(placeholder->isVisible()) << name << ": " << placeholder->MissingClassName().toStdString();
      }
    }
  }
  TPreviewForm preview;
  PreviewPicture(preview, "nonvisual-older");
  auto* bar = preview.findChild<QMenuBar*>();
  ASSERT_NE(bar, nullptr);
  QStringList shown;
  for (QAction* action : bar->actions())
    if (action->isVisible()) shown << action->text();
  EXPECT_EQ(shown, (QStringList{"&File", "&Edit", "&Help"}));
  // The designed client area is below the bar.
  EXPECT_EQ(preview.height(), 180 + bar->height());
  EXPECT_EQ(preview.findChild<QWidget*>("btnRefresh")->y(), 44 + bar->height());
}

}  // namespace
