// Component classes that a form stream can name, and the registry that finds them by name.
//
// A class knows how to create its Qt object, how to take each streamed property, and where its
// streamed children go. The visual classes register themselves with the global registry on its
// first use (StandardControls.cpp); `Regs` adds the non-visual ones the preview needs.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "FormStream.h"

// An event handler bound to a streamed event property; the preview never binds any.
using TMethod = std::function<void()>;

class TComponentClass {
 public:
  explicit TComponentClass(std::string class_name) : FClassName(std::move(class_name)) {}
  virtual ~TComponentClass() = default;

  const std::string& ClassName() const { return FClassName; }

  // A new instance inside `parent` (the container of the streamed parent, never null).
  virtual QObject* CreateInstance(QWidget* parent) const = 0;
  // Takes one streamed property; false when the class has no such property or cannot use the value.
  virtual bool SetProperty(QObject* instance, const std::string& name, const TStreamValue& value) const = 0;
  // Binds an event handler; false when the class has no such event.
  virtual bool SetEvent(QObject* instance, const std::string& name, const TMethod& method) const { return false; }
  // The widget that holds the instance's streamed children; null when it takes none.
  virtual QWidget* ChildContainer(QObject* instance) const { return qobject_cast<QWidget*>(instance); }
  // True for a component without a face whose children are its data (the actions of an action
  // list, the items of a pop-up menu): they are taken without a word and never built.
  virtual bool ChildrenAreData() const { return false; }
  // Called once a child has all its properties (a tab control turns a tab item into a page).
  virtual void ChildLoaded(QObject* instance, QObject* child, const TComponentClass& child_class) const {}
  // Called after the instance's own properties and children.
  virtual void Loaded(QObject* instance) const {}

 private:
  std::string FClassName;
};

// Class names are matched ignoring case, as the designer's own registry does.
struct TCaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

class TClassRegistry {
 public:
  // The process-wide registry, holding the standard visual classes.
  static TClassRegistry& Global();

  void RegisterClass(std::unique_ptr<TComponentClass> component_class);
  const TComponentClass* FindClass(const std::string& class_name) const;

 private:
  std::map<std::string, std::unique_ptr<TComponentClass>, TCaseInsensitiveLess> FClasses;
};

// The visual classes of StandardControls.cpp, the older designer's everyday controls
// (OlderControls.cpp) and the components without a face (NonVisualComponents.cpp).
void RegisterStandardClasses(TClassRegistry& registry);
void RegisterOlderDesignerClasses(TClassRegistry& registry);
void RegisterNonVisualClasses(TClassRegistry& registry);
// A class whose components have no face: its streamed data is taken and not shown.
void RegisterNonVisualClass(TClassRegistry& registry, const char* class_name);

// What the reader needs of the component a stream is read into: it takes the root's streamed
// properties, holds the children and owns every component created from the stream.
class TRootComponent {
 public:
  virtual ~TRootComponent() = default;
  virtual QObject* RootInstance() = 0;
  virtual const TComponentClass& RootClass() const = 0;
  virtual QWidget* RootContainer() = 0;
  virtual void InsertComponent(QObject* component) = 0;
};

// The class of a component placed in the preview as a stand-in for a class the client lacks.
inline constexpr const char* kPlaceholderClassName = "TUnknownComponentPlaceholder";
