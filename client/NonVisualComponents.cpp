// Components without a face: menus, actions, timers, dialogs, image lists, data access,
// animations, effects, tray icons. The designer never draws them on the form, so neither does the
// preview: each is taken, logged and left out of the picture. The one exception is the form's main
// menu, which the running form shows as a menu bar with its items' captions.
#include <QLoggingCategory>
#include <QMenu>
#include <QMenuBar>

#include "ComponentClasses.h"
#include "StandardControls.h"

Q_LOGGING_CATEGORY(lcFaceless, "formcast.preview")

namespace {

class TNonVisualClass : public TComponentClass {
 public:
  using TComponentClass::TComponentClass;
  QObject* CreateInstance(QWidget* parent) const override { return new QObject(parent); }
  bool SetProperty(QObject*, const std::string&, const TStreamValue&) const override { return true; }
  QWidget* ChildContainer(QObject*) const override { return nullptr; }
  bool ChildrenAreData() const override { return true; }
  void Loaded(QObject* instance) const override {
    qCInfo(lcFaceless).noquote() << "Left out of the picture, a component without a face:" << instance->objectName()
                                 << QStringLiteral("(%1)").arg(QString::fromStdString(ClassName()));
  }
};

// The classes of both frameworks whose components have no face.
const char* const kNonVisualClassNames[] = {
    // menus and actions
    "TPopupMenu", "TActionList", "TAction", "TActionManager", "TPopupActionBar",
    "TApplicationEvents", "TTimer", "TTrayIcon", "TXPManifest", "TTaskbar", "TJumpList",
    // dialogs
    "TOpenDialog", "TSaveDialog", "TOpenPictureDialog", "TSavePictureDialog", "TOpenTextFileDialog",
    "TSaveTextFileDialog", "TFontDialog", "TColorDialog", "TPrintDialog", "TPrinterSetupDialog",
    "TPageSetupDialog", "TFindDialog", "TReplaceDialog", "TFileOpenDialog", "TFileSaveDialog", "TTaskDialog",
    // images and styles
    "TImageList", "TPngImageList", "TVirtualImageList", "TImageCollection", "TStyleBook",
    // data access and live bindings
    "TDataSource", "TClientDataSet", "TDataSetProvider", "TFDConnection", "TFDQuery", "TFDTable", "TFDMemTable",
    "TFDStoredProc", "TFDTransaction", "TFDGUIxWaitCursor", "TFDPhysSQLiteDriverLink", "TFDPhysMySQLDriverLink",
    "TADOConnection", "TADOQuery", "TADOTable", "TADODataSet", "TTable", "TQuery", "TDatabase",
    "TSQLConnection", "TSQLQuery", "TBindingsList", "TBindSourceDB", "TPrototypeBindSource", "TBindNavigator",
    "TLinkPropertyToField", "TLinkPropertyToFieldText", "TLinkListControlToField", "TLinkControlToField",
    "TLinkGridToDataSourceBindSourceDB", "TRESTClient", "TRESTRequest", "TRESTResponse",
    "TRESTResponseDataSetAdapter", "TNetHTTPClient", "TNetHTTPRequest",
    // animations and effects of the newer framework
    "TFloatAnimation", "TColorAnimation", "TBitmapAnimation", "TBitmapListAnimation", "TRectAnimation",
    "TGradientAnimation", "TPathAnimation", "TIntAnimation", "TFloatKeyAnimation", "TColorKeyAnimation",
    "TShadowEffect", "TGlowEffect", "TInnerGlowEffect", "TBlurEffect", "TBevelEffect", "TReflectionEffect",
    // services of the newer framework
    "TMediaPlayer", "TNotificationCenter", "TLocationSensor", "TMotionSensor", "TOrientationSensor",
    "TCameraComponent", "TGestureManager", "TLang", "TTetheringManager", "TTetheringAppProfile",
};

// The form's main menu: a menu bar above the client area, showing its items' captions. A form
// shows one main menu; another one in the stream stays hidden.
class TMainMenuClass : public TComponentClass {
 public:
  using TComponentClass::TComponentClass;
  QObject* CreateInstance(QWidget* parent) const override {
    const bool has_bar = parent->findChild<QMenuBar*>(QString(), Qt::FindDirectChildrenOnly) != nullptr;
    auto* bar = new QMenuBar(parent);
    bar->setNativeMenuBar(false);
    if (has_bar) bar->hide();
    return bar;
  }
  // Images, owner drawing and the like change nothing a preview shows.
  bool SetProperty(QObject*, const std::string&, const TStreamValue&) const override { return true; }
  void ChildLoaded(QObject* instance, QObject* child, const TComponentClass&) const override {
    if (auto* item = qobject_cast<QMenu*>(child)) qobject_cast<QMenuBar*>(instance)->addAction(item->menuAction());
  }
};

bool SameName(const std::string& a, const char* b) {
  return QString::fromStdString(a).compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// A menu item: a menu whose action is the entry its parent shows; its own items are its menu's.
class TMenuItemClass : public TComponentClass {
 public:
  using TComponentClass::TComponentClass;
  QObject* CreateInstance(QWidget* parent) const override { return new QMenu(parent); }
  bool SetProperty(QObject* instance, const std::string& name, const TStreamValue& value) const override {
    QAction* entry = qobject_cast<QMenu*>(instance)->menuAction();
    if (SameName(name, "Caption") || SameName(name, "Text")) {
      const auto text = StreamText(value);
      if (!text) return false;
      if (*text == QLatin1String("-")) entry->setSeparator(true);
      else qobject_cast<QMenu*>(instance)->setTitle(*text);
      return true;
    }
    const auto flag = StreamBool(value);
    if (SameName(name, "Visible") && flag) entry->setVisible(*flag);
    else if (SameName(name, "Enabled") && flag) entry->setEnabled(*flag);
    else if ((SameName(name, "Checked") || SameName(name, "IsChecked")) && flag) entry->setCheckable(true), entry->setChecked(*flag);
    return true;  // shortcuts, images, hints, groups: nothing the menu bar shows
  }
  void ChildLoaded(QObject* instance, QObject* child, const TComponentClass&) const override {
    if (auto* item = qobject_cast<QMenu*>(child)) qobject_cast<QMenu*>(instance)->addAction(item->menuAction());
  }
};

}  // namespace

void RegisterNonVisualClass(TClassRegistry& registry, const char* class_name) {
  registry.RegisterClass(std::make_unique<TNonVisualClass>(class_name));
}

void RegisterNonVisualClasses(TClassRegistry& registry) {
  for (const char* name : kNonVisualClassNames) RegisterNonVisualClass(registry, name);
  registry.RegisterClass(std::make_unique<TMainMenuClass>("TMainMenu"));
  registry.RegisterClass(std::make_unique<TMenuItemClass>("TMenuItem"));
}
