// Building blocks of the component classes: a visual class made of a widget factory and a table
// of property setters, plus conversions of stream values into Qt values.
#pragma once

#include <QColor>
#include <QString>
#include <QStringList>
#include <functional>
#include <initializer_list>
#include <optional>

#include "ComponentClasses.h"
#include "ControlLayout.h"

std::optional<QString> StreamText(const TStreamValue& value);  // strings and identifiers
std::optional<bool> StreamBool(const TStreamValue& value);
std::optional<double> StreamNumber(const TStreamValue& value);  // finite numbers only
std::optional<QStringList> StreamLines(const TStreamValue& value);  // a list of strings
// Named ("claWhite", "clRed"), "xAARRGGBB" and numeric colours. Numbers are alpha-RGB unless
// `bgr` says they are the older blue-green-red form.
std::optional<QColor> StreamColor(const TStreamValue& value, bool bgr = false);

// A visual class: the factory makes the widget; properties go through the class's own setters
// first, then through the ones every control has (position, size, alignment, visibility, ...).
class TControlClass : public TComponentClass {
 public:
  using TFactory = std::function<QWidget*(QWidget* parent)>;
  using TSetter = std::function<bool(QWidget* widget, const TStreamValue& value)>;

  TControlClass(std::string class_name, TFactory factory);

  QObject* CreateInstance(QWidget* parent) const override;
  bool SetProperty(QObject* instance, const std::string& name, const TStreamValue& value) const override;
  // Sizes the control to its text when AutoSize asks for it.
  void Loaded(QObject* instance) const override;

  TControlClass& On(std::initializer_list<const char*> names, TSetter setter);
  TControlClass& OnText(std::initializer_list<const char*> names, std::function<void(QWidget*, const QString&)> apply);
  TControlClass& OnBool(std::initializer_list<const char*> names, std::function<void(QWidget*, bool)> apply);
  TControlClass& OnNumber(std::initializer_list<const char*> names, std::function<void(QWidget*, double)> apply);
  TControlClass& OnLines(std::initializer_list<const char*> names, std::function<void(QWidget*, const QStringList&)> apply);
  TControlClass& OnColor(std::initializer_list<const char*> names, std::function<void(QWidget*, const QColor&)> apply,
                         bool bgr = false);
  // A container of the newer framework that draws its children also where they reach out of it.
  TControlClass& ChildrenOverflow();
  // Properties the designer writes that change nothing in a preview: taken without a word.
  TControlClass& Ignore(std::initializer_list<const char*> names);
  // Font, font colour and text alignment.
  TControlClass& WithTextSettings();
  // What a new control has before its streamed properties: the designer does not write values
  // that equal these.
  TControlClass& Defaults(const QSizeF& size, TAlignLayout align = TAlignLayout::None);

 private:
  TFactory FFactory;
  QSizeF FDefaultSize{100, 30};
  TAlignLayout FDefaultAlign = TAlignLayout::None;
  bool FChildrenOverflow = false;
  std::map<std::string, TSetter, TCaseInsensitiveLess> FSetters;
};

bool SetCommonControlProperty(QWidget* widget, const std::string& name, const TStreamValue& value);
// Set on a tool bar that shows its buttons' captions.
inline constexpr const char* kShowCaptionsProperty = "formcastShowCaptions";
// A label of either framework: its text from Text (the newer one, wrapping by default) or from
// Caption (the older one, sized to its text by default).
std::unique_ptr<TControlClass> LabelClass(const char* class_name);
class QLabel;
// A caption of the older designer on a label: "&&" is an ampersand, "&x" underlines x.
void SetLabelCaption(QLabel* label, const QString& caption);
// A form's Font.* property, which reaches every control that keeps its parent's font; false for
// any other name.
bool SetFormFontProperty(QWidget* form, const std::string& name, const TStreamValue& value);
