// The component reader's hooks and its skip-and-continue rule, read into a real preview window.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "FormText.h"
#include "FormcastTestSupport.h"
#include "PreviewControls.h"
#include "PreviewFormUnit.h"
#include "StreamingUnit.h"

namespace {

// Shared by every reader test: Label1 carries an unknown property and an event handler, Gauge1 is
// of an unknown class and holds Label2, and Button1 comes after it.
const char* const kFormWithUnknownClass =
    "object Form1: TForm1\n"
    "  Caption = 'Reader'\n"
    "  object Label1: TLabel\n    Text = 'first'\n    NoSuchProperty = 5\n    OnClick = Label1Click\n  end\n"
    "  object Gauge1: TFancyGauge\n    Value = 3\n"
    "    object Label2: TLabel\n      Text = 'inside the unknown one'\n    end\n  end\n"
    "  object Button1: TButton\n    Text = 'last'\n    OnClick = Button1Click\n  end\n"
    "end\n";

}  // namespace

// With every error marked handled, the reader skips Gauge1 together with Label2 and still builds
// Button1; so the form ends with two components, Label1 and Button1. Errors come in stream order,
// the property before the class.
TEST(ComponentReader, UnknownClassIsSkippedWithItsChildrenAndReadingGoesOn) {
  const std::string stream = FormFileToStream(kFormWithUnknownClass);
  TPreviewForm form;
  TComponentReader reader(stream, 4096);
  std::vector<std::string> errors;
  reader.OnError = [&](const std::string& message, bool& handled) {
    errors.push_back(message);
    handled = true;
  };
  reader.ReadRootComponent(form);

  EXPECT_EQ(form.windowTitle(), "Reader");
  ASSERT_NE(form.findChild<QLabel*>("Label1"), nullptr);
  EXPECT_EQ(form.findChild<QLabel*>("Label1")->text(), "first");
  EXPECT_EQ(form.findChild<QObject*>("Gauge1"), nullptr);
  EXPECT_EQ(form.findChild<QObject*>("Label2"), nullptr);
  ASSERT_NE(form.findChild<QPushButton*>("Button1"), nullptr);
  EXPECT_EQ(form.ComponentCount(), 2);
  // The unknown property and the unknown class; event handlers are no errors.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("Label1.NoSuchProperty"), std::string::npos) << errors[0];
  EXPECT_EQ(errors[1], "Class TFancyGauge not found");
}

// Leaving an error unhandled throws EReadError and stops reading. Label1 was built before the
// throw and stays; Button1, further on, is never read.
TEST(ComponentReader, AnUnhandledErrorEndsReadingAndKeepsWhatWasBuilt) {
  const std::string stream = FormFileToStream(kFormWithUnknownClass);
  TPreviewForm form;
  TComponentReader reader(stream, 4096);
  reader.OnError = [](const std::string&, bool& handled) { handled = false; };
  EXPECT_THROW(reader.ReadRootComponent(form), EReadError);
  EXPECT_NE(form.findChild<QLabel*>("Label1"), nullptr);
  EXPECT_EQ(form.findChild<QPushButton*>("Button1"), nullptr);
}

// Cutting three bytes off the end makes the stream malformed. The root must be left untouched: no
// component and its designed caption.
TEST(ComponentReader, MalformedStreamLeavesTheRootUntouched) {
  std::string stream = FormFileToStream(kFormWithUnknownClass);
  stream.resize(stream.size() - 3);
  TPreviewForm form;
  TComponentReader reader(stream, 4096);
  EXPECT_THROW(reader.ReadRootComponent(form), EFormStreamError);
  EXPECT_EQ(form.ComponentCount(), 0);
  EXPECT_EQ(form.windowTitle(), "Form1");
}

// Wraps the preview reader's own method hook: it records each handler name, stores a non-empty
// method, then calls the original hook. Reading must not throw, even with an unknown property and
// class in the stream.
TEST(PreviewReader, DropsEventHandlersAndReportsEveryErrorAsHandled) {
  const std::string stream = FormFileToStream(kFormWithUnknownClass);
  TPreviewForm form;
  TPreviewReader reader(stream, 4096);
  std::vector<std::string> methods;
  const auto find_method = reader.OnFindMethodInstance;
  reader.OnFindMethodInstance = [&](const std::string& name, TMethod& method) {
    methods.push_back(name);
    method = [] {};  // whatever was there before, the preview reader's own hook empties it
    find_method(name, method);
  };
  EXPECT_NO_THROW(reader.ReadRootComponent(form));
  EXPECT_EQ(methods, (std::vector<std::string>{"Label1Click", "Button1Click"}));
  EXPECT_NE(form.findChild<QPushButton*>("Button1"), nullptr);
}

// The unknown-class hook supplies the placeholder class. The new-component hook then reports
// Gauge1's class name with the created object's meta-object class, QFrame. Label2 is built inside
// the placeholder, no longer skipped with its parent.
TEST(PreviewReader, UnknownClassEventsSupplyAStandIn) {
  const std::string stream = FormFileToStream(kFormWithUnknownClass);
  TPreviewForm form;
  TPreviewReader reader(stream, 4096);
  std::vector<std::string> asked, created;
  reader.OnUnknownClass = [&](const std::string& name, const TComponentClass*& component_class) {
    asked.push_back(name);
    component_class = TClassRegistry::Global().FindClass(kPlaceholderClassName);
  };
  reader.OnNewUnknownComponent = [&](const std::string& name, QObject* component) {
    created.push_back(name + ":" + component->metaObject()->className());
  };
  reader.ReadRootComponent(form);
  EXPECT_EQ(asked, std::vector<std::string>{"TFancyGauge"});
  EXPECT_EQ(created, std::vector<std::string>{"TFancyGauge:QFrame"});
  auto* gauge = dynamic_cast<TPlaceholderFrame*>(form.findChild<QWidget*>("Gauge1"));
  ASSERT_NE(gauge, nullptr);
  EXPECT_NE(gauge->findChild<QLabel*>("Label2"), nullptr);
}

// An unknown class left unknown must not make the next, known component look unknown.
TEST(PreviewReader, AKnownClassAfterAnUnknownOneIsNotReportedAsUnknown) {
  const std::string stream = FormFileToStream(kFormWithUnknownClass);
  TPreviewForm form;
  TPreviewReader reader(stream, 4096);
  std::vector<std::string> created;
  // This hook leaves component_class as it was, so Gauge1 stays unknown and is skipped with
  // Label2. No new unknown component may be reported, not even for Button1 after it.
  reader.OnUnknownClass = [](const std::string&, const TComponentClass*&) {};
  reader.OnNewUnknownComponent = [&](const std::string& name, QObject*) { created.push_back(name); };
  reader.ReadRootComponent(form);
  EXPECT_TRUE(created.empty());
  EXPECT_NE(form.findChild<QPushButton*>("Button1"), nullptr);
  EXPECT_EQ(form.findChild<QObject*>("Label2"), nullptr);
}
