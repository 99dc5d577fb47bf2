// Reading a form stream into a root component.
//
// `TComponentReader` builds components from a stream: the root's streamed properties go to the
// given root; children are created by class name from the class registry, owned by the root, named
// and given their streamed properties. Four hooks let its user steer it: find-component-class,
// create-component, error and find-method-instance. A component that cannot be created is skipped
// together with everything inside it and reported to the error hook; when the hook says handled,
// reading goes on with the next component. A stream that is not well formed is refused as a whole
// (EFormStreamError) before the root is touched.
//
// `TPreviewReader` is the reader of the preview window: it reports every error as handled, drops
// every event handler, and offers the unknown-class events through which its user may put a
// stand-in where a class is missing.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ComponentClasses.h"
#include "FormStream.h"

// Raised when an error the error hook did not handle ends the reading.
class EReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TComponentReader {
 public:
  using TFindComponentClassEvent = std::function<void(const std::string& class_name, const TComponentClass*& component_class)>;
  // Called before the reader creates a component of `component_class` inside `container`; may
  // create it instead.
  using TCreateComponentEvent =
      std::function<void(const TComponentClass* component_class, QWidget* container, QObject*& component)>;
  using TReaderErrorEvent = std::function<void(const std::string& message, bool& handled)>;
  using TFindMethodInstanceEvent = std::function<void(const std::string& method_name, TMethod& method)>;

  // `buffer_size` is how much of the stream the reader looks at first to check it before parsing
  // the rest; `registry` is where classes are found.
  TComponentReader(std::string_view stream, size_t buffer_size, const TClassRegistry& registry = TClassRegistry::Global());
  virtual ~TComponentReader() = default;

  TFindComponentClassEvent OnFindComponentClass;
  TCreateComponentEvent OnCreateComponent;
  TReaderErrorEvent OnError;
  TFindMethodInstanceEvent OnFindMethodInstance;

  // Parses the whole stream; throws EFormStreamError when it is not well formed. Called by
  // ReadRootComponent; call it first to refuse a bad stream before changing anything.
  const TStreamedComponent& Parse();
  // Reads the stream into `root`. Throws EFormStreamError for a malformed stream (root untouched)
  // and EReadError for an error the error hook left unhandled (what was built so far stays).
  void ReadRootComponent(TRootComponent& root);

 private:
  void ReadProperties(QObject* instance, const TComponentClass& component_class, const TStreamedComponent& streamed);
  void ReadChildren(TRootComponent& root, QObject* parent, const TComponentClass& parent_class, const TStreamedComponent& streamed);
  void ReadComponent(TRootComponent& root, QObject* parent, const TComponentClass& parent_class, const TStreamedComponent& streamed);
  const TComponentClass* FindComponentClass(const std::string& class_name);
  // Reports an error to the hook; throws EReadError when it stays unhandled.
  void Error(const std::string& message);

  std::string_view FStream;
  size_t FBufferSize;
  const TClassRegistry& FRegistry;
  std::optional<TStreamedComponent> FTree;
};

class TPreviewReader : public TComponentReader {
 public:
  using TUnknownClassEvent = std::function<void(const std::string& class_name, const TComponentClass*& component_class)>;
  using TNewUnknownComponentEvent = std::function<void(const std::string& class_name, QObject* component)>;

  TPreviewReader(std::string_view stream, size_t buffer_size, const TClassRegistry& registry = TClassRegistry::Global());

  // Asked when the registry has no class of a name; may supply a stand-in class.
  TUnknownClassEvent OnUnknownClass;
  // Told of each component created for a class the registry did not have.
  TNewUnknownComponentEvent OnNewUnknownComponent;

 private:
  std::string FClassName;  // the class the unknown-class event was last raised for
};

// A property whose name ends in On<Event> and whose value is an identifier names an event handler.
bool IsEventProperty(const TStreamProperty& property);
