/*
 * Turns a parsed form stream into live Qt objects. Parse checks the signature in the first
 * buffer_size bytes and caches the tree. ReadRootComponent walks that tree: it applies properties
 * to the root, then recurses through ReadChildren and ReadComponent. Each child is created, owned,
 * named and filled, then its class's Loaded and its parent's ChildLoaded run. Every failure goes
 * through Error, which lets OnError mark it handled and otherwise throws EReadError.
 * TPreviewReader fills all four hooks: it logs and swallows errors and binds no event handlers. It
 * uses FClassName to carry an unknown class name from the class lookup to the creation step of the
 * same component.
 */
#include "StreamingUnit.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcReader, "formcast.reader")

namespace {

// Uses the object's objectName when it has one; a null instance or an empty name gives the
// fallback, so error messages never name an empty owner.
std::string ComponentPath(const QObject* instance, const std::string& fallback) {
  const std::string name = instance ? instance->objectName().toStdString() : std::string();
  return name.empty() ? fallback : name;
}

}  // namespace

// Takes the text after the last dot, or the whole name when there is none. It then needs an
// identifier value and the letters On followed by an uppercase letter. For example,
// Button1.OnClick with value ButtonClick qualifies; Once and Onclick do not, and On alone fails
// the size check.
bool IsEventProperty(const TStreamProperty& property) {
  const auto dot = property.FName.rfind('.');
  const std::string last = dot == std::string::npos ? property.FName : property.FName.substr(dot + 1);
  return property.FValue.FType == TValueType::vaIdent && last.size() > 2 && last[0] == 'O' && last[1] == 'n' &&
         last[2] >= 'A' && last[2] <= 'Z';
}

TComponentReader::TComponentReader(std::string_view stream, size_t buffer_size, const TClassRegistry& registry)
    : FStream(stream), FBufferSize(buffer_size), FRegistry(registry) {}

// Parses once and caches the result in FTree, so later calls return the same tree. If
// ParseFormStream throws, FTree stays empty and the next call parses again. The signature check
// sees only the first min(FBufferSize, stream size) bytes.
const TStreamedComponent& TComponentReader::Parse() {
  if (!FTree) {
    // The signature decides before anything else whether this is a stream at all.
    if (!HasFormStreamSignature(FStream.substr(0, std::min(FBufferSize, FStream.size()))))
      throw EFormStreamError("Invalid stream format: the signature TPF0 is missing", 0);
    FTree = ParseFormStream(FStream);
  }
  return *FTree;
}

// The root's own properties are set before any child is built, and the root's Loaded runs only
// after the whole tree is read; an EReadError thrown midway leaves it uncalled.
void TComponentReader::ReadRootComponent(TRootComponent& root) {
  const TStreamedComponent& tree = Parse();
  ReadProperties(root.RootInstance(), root.RootClass(), tree);
  ReadChildren(root, root.RootInstance(), root.RootClass(), tree);
  root.RootClass().Loaded(root.RootInstance());
}

// OnError starts with handled false; only when the hook sets it true does the call return, and
// each caller then decides what to skip.
void TComponentReader::Error(const std::string& message) {
  bool handled = false;
  if (OnError) OnError(message, handled);
  if (!handled) throw EReadError(message);
}

// The hook sees the registry's answer, possibly null, and may replace it through the reference;
// the hook's result is what is returned.
const TComponentClass* TComponentReader::FindComponentClass(const std::string& class_name) {
  const TComponentClass* component_class = FRegistry.FindClass(class_name);
  if (OnFindComponentClass) OnFindComponentClass(class_name, component_class);
  return component_class;
}

void TComponentReader::ReadProperties(QObject* instance, const TComponentClass& component_class,
                                      const TStreamedComponent& streamed) {
  // Messages name the component by its objectName, else its streamed name, else its class name.
  const std::string owner = ComponentPath(instance, streamed.FName.empty() ? streamed.FClassName : streamed.FName);
  for (const TStreamProperty& property : streamed.FProperties) {
    // An event property goes only to SetEvent. When there is no hook, or the hook leaves method
    // empty, the event is skipped without any error.
    if (IsEventProperty(property)) {
      TMethod method;
      if (OnFindMethodInstance) OnFindMethodInstance(property.FValue.FText, method);
      if (!method) continue;  // no handler of that name here: the event stays unbound
      if (!component_class.SetEvent(instance, property.FName, method))
        Error("Error reading " + owner + "." + property.FName + ": Property " + property.FName + " does not exist");
      continue;
    }
    // A false return from SetProperty covers both an unknown property and a value of the wrong
    // type, so the message names both possibilities.
    if (!component_class.SetProperty(instance, property.FName, property.FValue))
      Error("Error reading " + owner + "." + property.FName + ": Property " + property.FName +
            " does not exist or its value of type " + ValueTypeName(property.FValue.FType) + " is invalid");
  }
}

void TComponentReader::ReadChildren(TRootComponent& root, QObject* parent, const TComponentClass& parent_class,
                                    const TStreamedComponent& streamed) {
  for (const TStreamedComponent& child : streamed.FChildren) ReadComponent(root, parent, parent_class, child);
}

void TComponentReader::ReadComponent(TRootComponent& root, QObject* parent, const TComponentClass& parent_class,
                                     const TStreamedComponent& streamed) {
  // Children of the root go into the root's container; deeper children go into the container the
  // parent's class offers. A class without one whose children are data skips them quietly;
  // otherwise the child and its subtree are reported and dropped.
  QWidget* container = parent == root.RootInstance() ? root.RootContainer() : parent_class.ChildContainer(parent);
  if (!container && parent_class.ChildrenAreData()) return;
  if (!container) {
    Error("Error reading " + streamed.FName + ": " + ComponentPath(parent, parent_class.ClassName()) +
          " cannot hold child components");
    return;
  }
  const TComponentClass* component_class = FindComponentClass(streamed.FClassName);
  QObject* instance = nullptr;
  // The hook may build the object itself; it gets the class that was found, which may be null, and
  // the container.
  if (OnCreateComponent) OnCreateComponent(component_class, container, instance);
  if (!component_class && !instance) {
    // The component and everything inside it is skipped; reading goes on with the next one.
    Error("Class " + streamed.FClassName + " not found");
    return;
  }
  // The root takes each object through InsertComponent before it is named, so even an object that
  // then gets no properties is owned by the root.
  if (!instance) instance = component_class->CreateInstance(container);
  root.InsertComponent(instance);
  instance->setObjectName(QString::fromStdString(streamed.FName));
  if (!component_class) return;  // supplied by the hook with no class to read it: nothing more to read
  ReadProperties(instance, *component_class, streamed);
  ReadChildren(root, instance, *component_class, streamed);
  component_class->Loaded(instance);
  // The child's Loaded runs after its whole subtree is read, and the parent's ChildLoaded comes
  // last, so the parent sees a fully read child.
  parent_class.ChildLoaded(parent, instance, *component_class);
}

TPreviewReader::TPreviewReader(std::string_view stream, size_t buffer_size, const TClassRegistry& registry)
    : TComponentReader(stream, buffer_size, registry) {
  OnFindComponentClass = [this](const std::string& class_name, const TComponentClass*& component_class) {
    // Remember the name only while it is unknown, so that a later component of a known class is
    // never taken for an unknown one.
    FClassName.clear();
    // A class already found needs no unknown-class handling. Without OnUnknownClass the class
    // stays null and ReadComponent reports it as not found.
    if (component_class || !OnUnknownClass) return;
    OnUnknownClass(class_name, component_class);
    // The name is kept even when OnUnknownClass supplied nothing; the creation hook below then
    // does nothing and the component is reported and skipped.
    FClassName = class_name;
  };
  OnCreateComponent = [this](const TComponentClass* component_class, QWidget* container, QObject*& component) {
    // Acts only for a component whose class was unknown and then supplied. It creates the object
    // so OnNewUnknownComponent can see it, and clears the name so it serves one component only.
    if (!OnNewUnknownComponent || FClassName.empty() || !component_class) return;
    component = component_class->CreateInstance(container);
    OnNewUnknownComponent(FClassName, component);
    FClassName.clear();
  };
  // Every error is logged to formcast.reader and marked handled, so this reader never throws
  // EReadError and reading continues past each failure.
  OnError = [](const std::string& message, bool& handled) {
    qCInfo(lcReader).noquote() << "Skipped:" << QString::fromStdString(message);
    handled = true;
  };
  // Always answers with no method, so every event property is skipped.
  OnFindMethodInstance = [](const std::string&, TMethod& method) { method = nullptr; };
}
