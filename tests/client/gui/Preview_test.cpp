// The preview window: sample forms as their designer drew them, reloads, closing, bad streams.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QTabBar>
#include <QTabWidget>
#include <cstdlib>
#include <string>

#include "FormText.h"
#include "FormcastTestSupport.h"
#include "PreviewControls.h"
#include "PreviewFormUnit.h"

namespace {

// One child the loaded preview must have, found by object name; an empty FGeometry or a null FText
// skips that check, as ExpectWidgets shows.
struct TExpectedWidget {
  const char* FName;
  const char* FClass;  // Qt class name, or one of ours
  QRect FGeometry;     // relative to the parent; empty: not checked
  const char* FText;   // label, button, edit, check box text; null: not checked
};

// Picks the text a person would read for each kind of widget, or an empty string for any other
// kind. QAbstractButton covers push buttons, check boxes and radio buttons alike. An empty line
// edit falls back to its placeholder text, so the expected text of an edit can be either. A
// placeholder frame answers with the class it stands for, so "MapView1" reads as "TMapView".
QString TextOf(QWidget* w) {
  if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
  if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text();
  if (auto* edit = qobject_cast<QLineEdit*>(w)) return edit->text().isEmpty() ? edit->placeholderText() : edit->text();
  if (auto* combo = qobject_cast<QComboBox*>(w)) return combo->currentText();
  if (auto* placeholder = dynamic_cast<TPlaceholderFrame*>(w)) return placeholder->MissingClassName();
  return {};
}

// Our own widgets are tested first by dynamic_cast because their meta-object reports a Qt base
// class; the reader test sees a placeholder's className() as "QFrame". Every other widget is named
// by its meta-object.
const char* ClassOf(QWidget* w) {
  if (dynamic_cast<TPlaceholderFrame*>(w)) return "TPlaceholderFrame";
  if (dynamic_cast<TShapeWidget*>(w)) return "TShapeWidget";
  if (dynamic_cast<TSwitchWidget*>(w)) return "TSwitchWidget";
  return w->metaObject()->className();
}

// ASSERT_NE inside a void helper returns from this helper only, so one missing widget ends the
// checks for the rest of that sample's list while the caller goes on to the next sample.
void ExpectWidgets(TPreviewForm& form, const std::vector<TExpectedWidget>& expected, const std::string& sample) {
  for (const auto& e : expected) {
    auto* w = form.findChild<QWidget*>(e.FName);
    ASSERT_NE(w, nullptr) << sample << ": " << e.FName;
    EXPECT_STREQ(ClassOf(w), e.FClass) << sample << ": " << e.FName;
    if (!e.FGeometry.isEmpty()) {
      EXPECT_EQ(w->geometry(), e.FGeometry) << sample << ": " << e.FName;
    }
    if (e.FText) {
      EXPECT_EQ(TextOf(w), QString::fromUtf8(e.FText)) << sample << ": " << e.FName;
    }
  }
}

// After loading, waits until the window is visible and processes pending events, so sizes and
// geometries have been laid out before the caller checks them.
TLoadResult LoadSample(TPreviewForm& form, const std::string& name) {
  const TLoadResult result = LoadFormStream(form, SampleStream(name));
  form.activateWindow();
  WaitFor([&] { return form.isVisible(); });
  QCoreApplication::processEvents();
  return result;
}

}  // namespace

// Before any stream arrives, the window keeps its designed caption and size and stays hidden.
TEST(PreviewForm, StartsAsDesignedAndHidden) {
  TPreviewForm form;
  EXPECT_EQ(form.windowTitle(), "Form1");
  EXPECT_EQ(form.size(), QSize(542, 493));
  EXPECT_FALSE(form.isVisible());
}

TEST(PreviewForm, SampleFormsLookAsDesigned) {
  struct TSample {
    const char* FFile;
    QString FCaption;
    QSize FSize;
    std::vector<TExpectedWidget> FWidgets;
  };
  // Geometries are relative to the parent: btnCancel at (24, 0) lies inside ButtonBar, which sits
  // at y 300 of the 360-pixel-high form. An empty QRect checks only the class and text, as for the
  // widgets on the settings tabs.
  const TSample samples[] = {
      {"login.txt", "Sign in", QSize(320, 360),
       {{"HeaderRect", "TShapeWidget", QRect(0, 0, 320, 64), nullptr},
        {"lblTitle", "QLabel", QRect(0, 0, 320, 64), "Welcome back"},
        {"lblUser", "QLabel", QRect(24, 88, 272, 20), "User name"},
        {"edUser", "QLineEdit", QRect(24, 110, 272, 28), "name@example.com"},
        {"edPassword", "QLineEdit", QRect(24, 172, 272, 28), "secret"},
        {"cbRemember", "QCheckBox", QRect(24, 214, 200, 20), "Remember me"},
        {"ButtonBar", "QWidget", QRect(0, 300, 320, 60), nullptr},
        {"btnCancel", "QPushButton", QRect(24, 0, 120, 44), "Cancel"},
        {"btnSignIn", "QPushButton", QRect(176, 0, 120, 44), "Sign in"}}},
      {"settings.txt", "Settings", QSize(400, 420),
       {{"ToolBar1", "QFrame", QRect(0, 0, 400, 44), nullptr},
        {"lblHeader", "QLabel", QRect(0, 0, 400, 44), "Settings"},
        {"TabControl1", "QTabWidget", QRect(8, 52, 384, 360), nullptr},
        {"edName", "QLineEdit", QRect(16, 40, 352, 28), "Studio tablet"},
        {"swDarkMode", "TSwitchWidget", QRect(16, 88, 60, 27), nullptr},
        {"tbVolume", "QSlider", QRect(16, 160, 352, 20), nullptr},
        {"cbLanguage", "QComboBox", QRect(16, 200, 200, 26), "Fran\xC3\xA7" "ais"},
        {"lbAccounts", "QListWidget", QRect(), nullptr},
        {"rbPersonal", "QRadioButton", QRect(), "Personal"},
        {"memAbout", "QPlainTextEdit", QRect(), nullptr}}},
      {"unknown-component.txt", "Store finder", QSize(360, 320),
       {{"lblTitle", "QLabel", QRect(0, 0, 360, 32), "Stores near you"},
        {"MapView1", "TPlaceholderFrame", QRect(0, 32, 360, 240), "TMapView"},
        {"MarkerLabel", "QLabel", QRect(10, 10, 120, 17), "Inside the map"},
        {"pnlFooter", "QFrame", QRect(0, 272, 360, 48), nullptr},
        {"btnRoute", "QPushButton", QRect(110, 8, 140, 32), "Plan a route"}}},
  };
  // Each sample gets a fresh window, so no widget is left over from the sample before. The saved
  // screenshot must read back as an image.
  for (const auto& sample : samples) {
    TPreviewForm form;
    const TLoadResult result = LoadSample(form, sample.FFile);
    EXPECT_TRUE(result.FLoaded) << sample.FFile << ": " << result.FError;
    EXPECT_TRUE(form.isVisible()) << sample.FFile;
    EXPECT_EQ(form.windowTitle(), sample.FCaption) << sample.FFile;
    EXPECT_EQ(form.size(), sample.FSize) << sample.FFile;
    ExpectWidgets(form, sample.FWidgets, sample.FFile);
    const std::string shot = SaveScreenshot(form, std::string("preview-") + sample.FFile);
    EXPECT_FALSE(QImage(QString::fromStdString(shot)).isNull()) << shot;
  }
}

// Values beyond geometry: tab count and titles, the first tab current, slider position, combo
// items, list items, the switch state and the read-only memo.
TEST(PreviewForm, SettingsFormKeepsItsValues) {
  TPreviewForm form;
  LoadSample(form, "settings.txt");
  auto* tabs = form.findChild<QTabWidget*>("TabControl1");
  ASSERT_NE(tabs, nullptr);
  ASSERT_EQ(tabs->count(), 3);
  EXPECT_EQ(tabs->tabText(1), "Accounts");
  EXPECT_EQ(tabs->currentIndex(), 0);
  EXPECT_EQ(form.findChild<QSlider*>("tbVolume")->value(), 65);
  EXPECT_EQ(form.findChild<QComboBox*>("cbLanguage")->count(), 3);
  auto* accounts = form.findChild<QListWidget*>("lbAccounts");
  ASSERT_EQ(accounts->count(), 2);
  EXPECT_EQ(accounts->item(1)->text(), "bob@example.com");
  EXPECT_TRUE(dynamic_cast<TSwitchWidget*>(form.findChild<QWidget*>("swDarkMode"))->FChecked);
  EXPECT_TRUE(form.findChild<QPlainTextEdit*>("memAbout")->isReadOnly());
  // The style book is registered as a component without a face: no placeholder for it.
  EXPECT_NE(form.findChild<QObject*>("StyleBook1"), nullptr);
  // Found as a QObject but not as a QWidget: it is a child with no widget of its own.
  EXPECT_EQ(form.findChild<QWidget*>("StyleBook1"), nullptr);
}

// Login is designed at 320 by 360; growing it to 480 by 400 adds 160 to the width and 40 to the
// height. edUser, anchored left and right, grows from 272 to 432. ButtonBar moves from y 300 to
// 340 and btnSignIn from x 176 to 336, both following the bottom and right edges. lblUser stays as
// designed. The wait lets the relayout reach the header before anything is checked.
TEST(PreviewForm, ResizingKeepsAlignmentAndAnchors) {
  TPreviewForm form;
  LoadSample(form, "login.txt");
  form.resize(480, 400);
  WaitFor([&] { return form.findChild<QWidget*>("HeaderRect")->width() == 480; });
  EXPECT_EQ(form.findChild<QWidget*>("HeaderRect")->geometry(), QRect(0, 0, 480, 64));
  EXPECT_EQ(form.findChild<QWidget*>("edUser")->geometry(), QRect(24, 110, 432, 28));  // left and right anchors
  EXPECT_EQ(form.findChild<QWidget*>("lblUser")->geometry(), QRect(24, 88, 272, 20));  // left and top only
  EXPECT_EQ(form.findChild<QWidget*>("ButtonBar")->geometry(), QRect(0, 340, 480, 60));
  EXPECT_EQ(form.findChild<QWidget*>("btnSignIn")->geometry(), QRect(336, 0, 120, 44));
}

// A second stream removes every widget of the first one. Clear() then leaves no component and no
// widget behind.
TEST(PreviewForm, EachStreamReplacesTheLastOne) {
  TPreviewForm form;
  LoadSample(form, "login.txt");
  ASSERT_NE(form.findChild<QWidget*>("edUser"), nullptr);
  LoadSample(form, "settings.txt");
  EXPECT_EQ(form.findChild<QWidget*>("edUser"), nullptr);
  EXPECT_EQ(form.findChild<QWidget*>("HeaderRect"), nullptr);
  EXPECT_NE(form.findChild<QWidget*>("TabControl1"), nullptr);
  EXPECT_EQ(form.windowTitle(), "Settings");
  form.Clear();
  EXPECT_EQ(form.ComponentCount(), 0);
  EXPECT_EQ(form.findChild<QWidget*>("TabControl1"), nullptr);
}

// close() hides the window and keeps its children; loading the next stream shows it again.
TEST(PreviewForm, ClosingHidesAndTheNextStreamShowsAgain) {
  TPreviewForm form;
  LoadSample(form, "login.txt");
  EXPECT_TRUE(form.close());
  EXPECT_FALSE(form.isVisible());
  EXPECT_NE(form.findChild<QWidget*>("edUser"), nullptr);  // hidden, not freed
  LoadSample(form, "unknown-component.txt");
  EXPECT_TRUE(form.isVisible());
}

// With no stream at all, loading succeeds, the window is shown, and it holds no component.
TEST(PreviewForm, NoStreamShowsTheWindowAsItIs) {
  TPreviewForm form;
  const TLoadResult result = LoadFormStream(form, std::nullopt);
  EXPECT_TRUE(result.FLoaded);
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(form.ComponentCount(), 0);
}

// A broken stream must not wipe the form the developer is looking at.
TEST(PreviewForm, BrokenStreamsAreRefusedAndTheShownFormStays) {
  // Four refused inputs: the first half of a good stream, a good stream with its first four bytes
  // changed, form text instead of a stream, and nothing. Each must fail with "refused" in the
  // error and leave login's widgets and caption in place.
  TPreviewForm form;
  LoadSample(form, "login.txt");
  const std::string good = SampleStream("settings.txt");
  const std::vector<std::pair<const char*, std::string>> broken = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"no signature", "XPF0" + good.substr(4)},
      {"text, not a stream", "object Form1: TForm1\nend\n"},
      {"empty", ""},
  };
  for (const auto& [name, stream] : broken) {
    const TLoadResult result = LoadFormStream(form, stream);
    EXPECT_FALSE(result.FLoaded) << name;
    EXPECT_NE(result.FError.find("refused"), std::string::npos) << name << ": " << result.FError;
    EXPECT_NE(form.findChild<QWidget*>("edUser"), nullptr) << name;
    EXPECT_EQ(form.windowTitle(), "Sign in") << name;
  }
}

// Out-of-range values must still load, within these bounds: a width of 99999999 ends at 8000 or
// less, a height of -5 ends at 1 or more, and the label's position, height and font stay bounded.
// A PNG with a broken header still yields the image widget "I". A non-text Text, an unknown Align
// and an item index of 1e12 must not refuse the stream.
TEST(PreviewForm, HostileValuesAreKeptWithinReason) {
  TPreviewForm form;
  const std::string stream = FormFileToStream(
      "object F: TForm\n ClientWidth = 99999999\n ClientHeight = -5\n"
      " object L: TLabel\n  Position.X = 1e308\n  Size.Width = -1e308\n  Size.Height = 1e300\n"
      "  TextSettings.Font.Size = 1e9\n  Opacity = 7.5\n  Text = 123\n  Align = Bogus\n end\n"
      " object I: TImage\n  Bitmap.PNG = {89504E470D0A1A0A0000000D49484452FFFFFFFFFFFFFFFF0806000000}\n end\n"
      " object C: TComboBox\n  ItemIndex = 1e12\n end\n"
      "end\n");
  const TLoadResult result = LoadFormStream(form, stream);
  EXPECT_TRUE(result.FLoaded) << result.FError;
  EXPECT_LE(form.width(), 8000);
  EXPECT_GE(form.height(), 1);
  auto* label = form.findChild<QLabel*>("L");
  ASSERT_NE(label, nullptr);
  EXPECT_LE(label->x(), 20000);
  EXPECT_LE(label->height(), 20000);
  EXPECT_LE(label->font().pixelSize(), 400);
  EXPECT_NE(form.findChild<QWidget*>("I"), nullptr);
}

// Labels far larger than any window, far outside it and half transparent: the preview loads them
// within the window's bounds and paints what little of them shows.
TEST(PreviewForm, FarAndHugeHalfTransparentLabelsStayBounded) {
  struct TCase {
    const char* FY;
    const char* FSize;
  };
  // Y positions far above, far below, moderately above and at zero, each paired with a huge width
  // and height.
  const TCase cases[] = {{"-1e300", "1e12"}, {"1e300", "1e12"}, {"-100000", "1000000"}, {"0", "1e308"}};
  for (const auto& c : cases) {
    std::string text = "object F: TForm\n ClientWidth = 320\n ClientHeight = 200\n";
    // 400 half-transparent labels spread along X by i * 1000003 mod 2000000000; label 399, for
    // instance, sits at X 399001197, far outside the 320-pixel window.
    for (long long i = 0; i < 400; ++i)
      text += "object L" + std::to_string(i) + ": TLabel\n Position.X = " + std::to_string(i * 1000003 % 2000000000) +
              "\n Position.Y = " + c.FY + "\n Size.Width = " + c.FSize + "\n Size.Height = " + c.FSize +
              "\n Text = 'x'\n Opacity = 0.5\nend\n";
    text += "end\n";
    TPreviewForm form;
    const TLoadResult result = LoadFormStream(form, FormFileToStream(text));
    EXPECT_TRUE(result.FLoaded) << c.FY << ": " << result.FError;
    // The window keeps its designed client size. Each label is held within 4096 pixels in Y and
    // width, and a grab paints at the window's own size.
    EXPECT_EQ(form.size(), QSize(320, 200)) << c.FY;
    for (auto* label : form.findChildren<QLabel*>()) {
      EXPECT_LE(std::abs(label->y()), 4096) << c.FY;
      EXPECT_LE(label->width(), 4096) << c.FY;
    }
    EXPECT_EQ(form.grab().size(), QSize(320, 200)) << c.FY;
  }
}

// Many tabs: every one of them is there and shown on the bar, and the tab the stream selects is
// the current one.
TEST(PreviewForm, ManyTabsAreAllShownWithTheSelectedOneCurrent) {
  // A client-aligned tab control with 300 tabs, only tab 150 marked IsSelected.
  std::string text = "object F: TForm\n ClientWidth = 400\n ClientHeight = 300\n object T: TTabControl\n  Align = Client\n";
  for (int i = 0; i < 300; ++i)
    text += "  object Tab" + std::to_string(i) + ": TTabItem\n   Text = 'Tab " + std::to_string(i) + "'\n" +
            (i == 150 ? "   IsSelected = True\n" : "") + "  end\n";
  text += " end\nend\n";
  TPreviewForm form;
  ASSERT_TRUE(LoadFormStream(form, FormFileToStream(text)).FLoaded);
  WaitFor([&] { return form.isVisible(); });
  QCoreApplication::processEvents();
  auto* tabs = form.findChild<QTabWidget*>("T");
  ASSERT_NE(tabs, nullptr);
  ASSERT_EQ(tabs->count(), 300);
  EXPECT_EQ(tabs->currentIndex(), 150);
  EXPECT_TRUE(tabs->widget(150)->isVisible());
  for (int i = 0; i < tabs->count(); ++i) {
    EXPECT_TRUE(tabs->isTabVisible(i)) << i;
    EXPECT_FALSE(tabs->tabBar()->tabRect(i).isEmpty()) << i;
    EXPECT_EQ(tabs->tabText(i), QString("Tab %1").arg(i));
  }
  // Tabs follow each other along the bar, none skipped.
  for (int i = 1; i < tabs->count(); ++i) EXPECT_EQ(tabs->tabBar()->tabRect(i).left(), tabs->tabBar()->tabRect(i - 1).right() + 1) << i;
}
