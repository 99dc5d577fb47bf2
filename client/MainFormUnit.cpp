/*
 * Main window that lists the IDE servers found over tethering, connects to one of them, and shows
 * the form stream that server mirrors in a preview window. The constructor builds the widgets,
 * creates the tethering manager and profile with their five resources, and wires the signals.
 * FormCreate then fills in the texts and resource values, starts discovery and creates the
 * keep-awake component. Discovery results pass through AddServer into FServers, a list of
 * identifier and list-item pairs, which also drives auto-connect. ConnectTo pairs a manager, the
 * end of profile discovery connects its profile, and FStatus, through UpdateControls, sets the
 * buttons and attaches or detaches the keep-awake actions. Every way of ending a session clears
 * both the preview and the received stream.
 */
#include "MainFormUnit.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QSysInfo>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "KeepAwakeUnit.h"
#include "PreviewFormUnit.h"

Q_LOGGING_CATEGORY(lcMainForm, "formcast.main")

const char* const kApplicationTitle = "Zentro Panelview";

namespace {

const QString kVersionText = QStringLiteral("v1.00");
const QString kVersion = QStringLiteral("1.00");
const QString kCompanyName = QStringLiteral("Vantrel Technologies");
const QString kManagerText = QStringLiteral("Zentro Formcast Client");
const QString kProfileText = QStringLiteral("Zentro Formcast Client Profile");
const QString kProfileGroup = QStringLiteral("ZentroFormcast");
const QString kServerMarker = QStringLiteral("Zentro Formcast Server");
// Passed to DiscoverManagers in milliseconds on every scan.
constexpr int kDiscoveryTimeoutMs = 5000;
constexpr int kButtonMargin = 8;
constexpr int kMaxButtonWidth = 200;

// While Connecting the button stays enabled and still reads as an action, because a click in any
// state other than Disconnected disconnects.
QString ConnectText(TConnectionState state) {
  switch (state) {
    case TConnectionState::Disconnected: return QStringLiteral("Connect");
    case TConnectionState::Connected: return QStringLiteral("Disconnect");
    case TConnectionState::Connecting: return QStringLiteral("Connecting...");
    case TConnectionState::Authenticating: return QStringLiteral("Authenticating...");
  }
  return {};
}

// Every shape is sized as a fraction of `size`, so the 64-pixel window icon and the 50-pixel title
// icon share the same proportions.
QPixmap ApplicationIcon(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(0x1E, 0x5A, 0xA8));
  painter.setPen(Qt::NoPen);
  painter.drawRoundedRect(QRectF(2, 2, size - 4, size - 4), size / 5.0, size / 5.0);
  painter.setBrush(Qt::white);
  painter.drawRoundedRect(QRectF(size * 0.22, size * 0.28, size * 0.56, size * 0.44), 3, 3);
  painter.setBrush(QColor(0x1E, 0x5A, 0xA8));
  painter.drawRect(QRectF(size * 0.28, size * 0.36, size * 0.2, size * 0.08));
  painter.drawRect(QRectF(size * 0.28, size * 0.50, size * 0.44, size * 0.06));
  return pixmap;
}

// The desktop's actions: hold the screen saver off while a preview is up.
class TDesktopKeepAwakeActions : public IKeepAwakeActions {
 public:
  // The two strings are what the desktop shows as the holder of the inhibition.
  TDesktopKeepAwakeActions() : FInhibitor(QStringLiteral("Formcast"), QStringLiteral("Showing a live form preview")) {}
  void KeepAwake() override { FInhibitor.KeepAwake(); }
  void AllowSleeping() override { FInhibitor.AllowSleeping(); }

 private:
  TScreenSaverInhibitor FInhibitor;
};

}  // namespace

// Used whenever the options supply no keep-awake actions of their own.
std::unique_ptr<IKeepAwakeActions> DesktopKeepAwakeActions() { return std::make_unique<TDesktopKeepAwakeActions>(); }

bool InputQuery(QWidget* parent, const QString& caption, const QString& prompt, QString& value) {
  QInputDialog dialog(parent);
  dialog.setObjectName(QStringLiteral("InputQuery"));
  dialog.setWindowTitle(caption);
  // A prompt whose first character is below a space marks a password: that character is dropped
  // and the input is hidden. For example, "\tPassword" shows "Password" with masked echo.
  const bool masked = !prompt.isEmpty() && prompt.at(0) < QChar(' ');
  dialog.setLabelText(masked ? prompt.mid(1) : prompt);
  dialog.setTextEchoMode(masked ? QLineEdit::Password : QLineEdit::Normal);
  dialog.setTextValue(value);
  // On cancel, `value` is left as it was.
  if (dialog.exec() != QDialog::Accepted) return false;
  value = dialog.textValue();
  return true;
}

TMainForm::TMainForm(TMainFormOptions options, QWidget* parent)
    : QWidget(parent), FKeepAwakeActions(options.FKeepAwakeActions ? std::move(options.FKeepAwakeActions) : DesktopKeepAwakeActions()) {
  setObjectName(QStringLiteral("MainForm"));
  // The controls come first, because ConnectEvents connects to them and FormCreate sets their
  // texts.
  CreateControls();
  tetManager = new TTetheringManager(this);
  tetManager->setObjectName(QStringLiteral("tetManager"));
  tetManager->DiscoveryPort = options.FDiscoveryPort;
  tetManager->BindAddress = options.FBindAddress;
  tetManager->AllowedAdapters = QStringLiteral("Network");
  tetProfile = new TTetheringAppProfile(tetManager, this);
  tetProfile->setObjectName(QStringLiteral("tetProfile"));
  // FormCreate looks these resources up by name and dereferences what it finds, so a name here and
  // the name there must match.
  tetProfile->AddResource(QStringLiteral("FormStream"), TResourceKind::Mirror, TResourceType::Stream);
  tetProfile->AddResource(QStringLiteral("Version"), TResourceKind::Shared, TResourceType::String);
  tetProfile->AddResource(QStringLiteral("DeviceName"), TResourceKind::Shared, TResourceType::String);
  tetProfile->AddResource(QStringLiteral("DeviceDescription"), TResourceKind::Shared, TResourceType::String);
  tetProfile->AddResource(QStringLiteral("DevicePlatform"), TResourceKind::Shared, TResourceType::Integer);
  // The signals are connected before FormCreate starts discovery, so no early result is missed.
  ConnectEvents();
  FormCreate();
}

TMainForm::~TMainForm() {
  // FormClose runs only once, from whichever of closeEvent and the destructor comes first.
  if (!FClosed) FormClose();
  // The keep-awake component may still call the actions on its way out; it goes before they do.
  delete FKeepAwake;
  FKeepAwake = nullptr;
}

void TMainForm::CreateControls() {
  setWindowTitle(QString::fromLatin1(kApplicationTitle));
  setWindowIcon(QIcon(ApplicationIcon(64)));
  resize(360, 480);

  AppTitlePane = new QWidget(this);
  AppTitlePane->setObjectName(QStringLiteral("AppTitlePane"));
  imIcon = new QLabel(AppTitlePane);
  imIcon->setObjectName(QStringLiteral("imIcon"));
  imIcon->setFixedSize(50, 50);
  imIcon->setPixmap(ApplicationIcon(50));
  AppDataPane = new QWidget(AppTitlePane);
  AppDataPane->setObjectName(QStringLiteral("AppDataPane"));
  lblAppName = new QLabel(AppDataPane);
  lblAppName->setObjectName(QStringLiteral("lblAppName"));
  QFont title_font = lblAppName->font();
  title_font.setBold(true);
  title_font.setPointSizeF(title_font.pointSizeF() * 1.25);
  lblAppName->setFont(title_font);
  lblCompanyName = new QLabel(kCompanyName, AppDataPane);
  lblCompanyName->setObjectName(QStringLiteral("lblCompanyName"));
  auto* data_layout = new QVBoxLayout(AppDataPane);
  data_layout->setContentsMargins(0, 0, 0, 0);
  data_layout->addWidget(lblAppName);
  data_layout->addWidget(lblCompanyName);
  btnRefresh = new QToolButton(AppTitlePane);
  btnRefresh->setObjectName(QStringLiteral("btnRefresh"));
  btnRefresh->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
  btnRefresh->setIconSize(QSize(24, 24));
  btnRefresh->setToolTip(QStringLiteral("Refresh"));
  btnRefresh->setAutoRaise(true);
  auto* title_layout = new QHBoxLayout(AppTitlePane);
  title_layout->setContentsMargins(8, 8, 8, 8);
  title_layout->addWidget(imIcon);
  title_layout->addWidget(AppDataPane, 1);
  title_layout->addWidget(btnRefresh);

  lvAvailableIDEs = new QListWidget(this);
  lvAvailableIDEs->setObjectName(QStringLiteral("lvAvailableIDEs"));
  lvAvailableIDEs->setSelectionMode(QAbstractItemView::SingleSelection);
  // The overlay is a child of the list's viewport, so it covers only the list. The event filter
  // keeps its geometry equal to the viewport's rect.
  DiscoveringPane = new QWidget(lvAvailableIDEs->viewport());
  DiscoveringPane->setObjectName(QStringLiteral("DiscoveringPane"));
  lblDiscovering = new QLabel(QStringLiteral("... Discovering ..."), DiscoveringPane);
  lblDiscovering->setObjectName(QStringLiteral("lblDiscovering"));
  lblDiscovering->setAlignment(Qt::AlignCenter);
  auto* discovering_layout = new QVBoxLayout(DiscoveringPane);
  discovering_layout->addWidget(lblDiscovering);
  auto* opacity = new QGraphicsOpacityEffect(DiscoveringPane);
  DiscoveringPane->setGraphicsEffect(opacity);
  // Each discovery fades the overlay in from 0 to 0.8 over 800 ms.
  anDiscoveringPaneOpacity = new QPropertyAnimation(opacity, "opacity", this);
  anDiscoveringPaneOpacity->setObjectName(QStringLiteral("anDiscoveringPaneOpacity"));
  anDiscoveringPaneOpacity->setStartValue(0.0);
  anDiscoveringPaneOpacity->setEndValue(0.8);
  anDiscoveringPaneOpacity->setDuration(800);
  // Resize events of the viewport and of ButtonPane reach eventFilter, which lays out the overlay
  // and the buttons by hand.
  lvAvailableIDEs->viewport()->installEventFilter(this);

  ButtonPane = new QWidget(this);
  ButtonPane->setObjectName(QStringLiteral("ButtonPane"));
  ButtonPane->setFixedHeight(48);
  btnAdvancedOptions = new QPushButton(QStringLiteral("Advanced..."), ButtonPane);
  btnAdvancedOptions->setObjectName(QStringLiteral("btnAdvancedOptions"));
  btnConnect = new QPushButton(ButtonPane);
  btnConnect->setObjectName(QStringLiteral("btnConnect"));
  ButtonPane->installEventFilter(this);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(AppTitlePane);
  layout->addWidget(lvAvailableIDEs, 1);
  layout->addWidget(ButtonPane);
}

void TMainForm::ConnectEvents() {
  connect(btnConnect, &QPushButton::clicked, this, &TMainForm::btnConnectClick);
  connect(btnAdvancedOptions, &QPushButton::clicked, this, &TMainForm::btnAdvancedOptionsClick);
  connect(btnRefresh, &QToolButton::clicked, this, &TMainForm::btnRefreshClick);
  connect(lvAvailableIDEs, &QListWidget::itemDoubleClicked, this, &TMainForm::lvAvailableIDEsDblClick);
  connect(tetManager, &TTetheringManager::NewManager, this, &TMainForm::tetManagerNewManager);
  connect(tetManager, &TTetheringManager::EndManagersDiscovery, this, &TMainForm::tetManagerEndManagersDiscovery);
  connect(tetManager, &TTetheringManager::EndProfilesDiscovery, this, &TMainForm::tetManagerEndProfilesDiscovery);
  connect(tetManager, &TTetheringManager::AuthErrorFromRemote, this, &TMainForm::tetManagerAuthErrorFromRemote);
  connect(tetManager, &TTetheringManager::RemoteManagerShutdown, this, &TMainForm::tetManagerRemoteManagerShutdown);
  connect(tetManager, &TTetheringManager::RemoteManagerNotAnswering, this, &TMainForm::tetManagerRemoteManagerNotAnswering);
  connect(tetManager, &TTetheringManager::RemoteManagerAnswering, this, &TMainForm::tetManagerRemoteManagerAnswering);
  connect(tetManager, &TTetheringManager::Error, this, &TMainForm::tetManagerError);
  connect(tetManager, &TTetheringManager::CommError, this, &TMainForm::tetManagerCommError);
  connect(tetProfile, &TTetheringAppProfile::RemoteProfileDisconnected, this, &TMainForm::tetProfileDisconnect);
  connect(tetProfile, &TTetheringAppProfile::ResourceReceived, this, &TMainForm::TetheringAppProfileResources0ResourceReceived);
}

void TMainForm::FormCreate() {
  FLastTarget.clear();
  DiscoveringPane->hide();
  FServers.clear();
  btnConnect->setText(ConnectText(TConnectionState::Disconnected));
  lblAppName->setText(QStringLiteral("%1 %2").arg(QString::fromLatin1(kApplicationTitle), kVersionText));

  // The preview lives until FormClose resets it; after that LoadFormStream returns false.
  FPreviewForm = std::make_unique<TPreviewForm>();
  FConnectingToManager.clear();
  FConnectedToManager.clear();

  tetManager->Text = kManagerText;
  tetProfile->Text = kProfileText;
  tetProfile->Group = kProfileGroup;
  tetManager->Enabled = true;
  tetProfile->Enabled = true;

  // The mirror resource is kept for ReceivedFormStream, ShowReceivedForm and ForgetReceivedForm.
  FTetResource = tetProfile->FindResource(QStringLiteral("FormStream"));
  tetProfile->FindResource(QStringLiteral("DeviceName"))->SetString(GetDeviceName());
  tetProfile->FindResource(QStringLiteral("DeviceDescription"))->SetString(GetDeviceDescription());
  tetProfile->FindResource(QStringLiteral("DevicePlatform"))->SetInteger(DevicePlatform());
  tetProfile->FindResource(QStringLiteral("Version"))->SetString(kVersion);

  // UpdateControls only sets the buttons until FKeepAwake exists, so the keep-awake component is
  // created after discovery starts and then updated.
  StartDiscovery(QString());
  FKeepAwake = new TKeepAwake(this);
  UpdateControls();
}

void TMainForm::FormClose() {
  // Set first, so a queued AskForPassword that runs after closing neither connects nor changes the
  // status.
  FClosed = true;
  // Runs while the profile and manager are still enabled.
  Disconnect();
  // Called directly, because Disconnect returns early when already disconnected and would then
  // release nothing.
  FKeepAwakeActions->AllowSleeping();
  tetProfile->Enabled = false;
  tetManager->Enabled = false;
  FPreviewForm.reset();
  FServers.clear();
}

void TMainForm::closeEvent(QCloseEvent* event) {
  if (!FClosed) FormClose();
  event->accept();
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize) {
    if (watched == ButtonPane) ButtonPaneResize();
    if (watched == lvAvailableIDEs->viewport()) DiscoveringPane->setGeometry(lvAvailableIDEs->viewport()->rect());
  }
  // The event is passed on, never consumed.
  return QWidget::eventFilter(watched, event);
}

void TMainForm::ButtonPaneResize() {
  // With a pane 360 wide and 48 high, each button is min((360-32)/2, 200) = 164 wide and 32 high;
  // Advanced sits at x = 8 and Connect at 360-8-164 = 188.
  const int width = std::min((ButtonPane->width() - 4 * kButtonMargin) / 2, kMaxButtonWidth);
  const int height = ButtonPane->height() - 2 * kButtonMargin;
  btnAdvancedOptions->setGeometry(kButtonMargin, kButtonMargin, width, height);
  btnConnect->setGeometry(ButtonPane->width() - kButtonMargin - width, kButtonMargin, width, height);
}

// With no mirror resource there is no stream.
std::optional<QByteArray> TMainForm::ReceivedFormStream() const { return FTetResource ? FTetResource->AsStream() : std::nullopt; }

QStringList TMainForm::ServerIdentifiers() const {
  QStringList identifiers;
  for (const auto& [identifier, item] : FServers) identifiers << identifier;
  return identifiers;
}

// Each status change passes through UpdateControls, which keeps the buttons and keep-awake in
// step.
void TMainForm::SetStatus(TConnectionState state) {
  FStatus = state;
  UpdateControls();
}

void TMainForm::UpdateControls() {
  btnConnect->setText(ConnectText(FStatus));
  // Disabled only while the password prompt is up.
  btnConnect->setEnabled(FStatus != TConnectionState::Authenticating);
  btnAdvancedOptions->setEnabled(FStatus == TConnectionState::Disconnected || FStatus == TConnectionState::Connected);
  if (!FKeepAwake) return;
  // Whether OnKeepAwake is set shows whether the actions are attached. They are attached on
  // reaching Connected and detached on Disconnected, while Connecting and Authenticating leave
  // them as they are. The actions are also called directly, because TKeepAwake calls them only on
  // life-cycle events.
  if (FStatus == TConnectionState::Disconnected && FKeepAwake->OnKeepAwake) {
    FKeepAwake->OnKeepAwake = nullptr;
    FKeepAwake->OnAllowSleeping = nullptr;
    FKeepAwakeActions->AllowSleeping();
  } else if (FStatus == TConnectionState::Connected && !FKeepAwake->OnKeepAwake) {
    IKeepAwakeActions* actions = FKeepAwakeActions.get();
    // The lambdas hold a raw pointer owned by FKeepAwakeActions.
    FKeepAwake->OnKeepAwake = [actions] { actions->KeepAwake(); };
    FKeepAwake->OnAllowSleeping = [actions] { actions->AllowSleeping(); };
    actions->KeepAwake();
  }
}

void TMainForm::StartDiscovery(const QString& target) {
  lblDiscovering->setText(target.isEmpty() ? QStringLiteral("Scanning the local network") : QStringLiteral("Scaning %1").arg(target));
  // The fade starts again from zero on every scan.
  static_cast<QGraphicsOpacityEffect*>(DiscoveringPane->graphicsEffect())->setOpacity(0);
  DiscoveringPane->setGeometry(lvAvailableIDEs->viewport()->rect());
  DiscoveringPane->show();
  anDiscoveringPaneOpacity->stop();
  anDiscoveringPaneOpacity->start();
  // An empty target scans the whole local network.
  tetManager->DiscoverManagers(kDiscoveryTimeoutMs, target);
}

void TMainForm::tetManagerNewManager(const TTetheringManagerInfo& manager) {
  AddServer(manager.ManagerIdentifier, manager.ManagerName, manager.ManagerText, manager.ConnectionString);
}

void TMainForm::tetManagerEndManagersDiscovery(const QList<TTetheringManagerInfo>& managers) {
  // AddServer updates entries it already knows, so managers already announced by NewManager are
  // not listed twice.
  for (const auto& manager : managers)
    AddServer(manager.ManagerIdentifier, manager.ManagerName, manager.ManagerText, manager.ConnectionString);
  DiscoveringPane->hide();
}

void TMainForm::tetManagerRemoteManagerShutdown(const QString& manager_identifier) { RemoveServer(manager_identifier); }

// A connected IDE that stops answering (stopped, or its machine gone without a word) keeps its
// form on screen, and the user is told it does not answer; the message goes once it answers again.
void TMainForm::tetManagerRemoteManagerNotAnswering(const QString& manager_identifier) {
  // Only the connected manager counts, compared without regard to case.
  if (FStatus != TConnectionState::Connected || manager_identifier.compare(FConnectedToManager, Qt::CaseInsensitive) != 0) return;
  const QString text = QStringLiteral("%1 does not answer").arg(FConnectedEntryText.isEmpty() ? QStringLiteral("The IDE") : FConnectedEntryText);
  // The message carries a fixed object name so that tetManagerRemoteManagerAnswering can find it.
  ShowMessage(QString::fromLatin1(kNotAnsweringMessageName), text);
  emit NotAnswering(text);
}

void TMainForm::tetManagerRemoteManagerAnswering(const QString& manager_identifier) {
  if (manager_identifier.compare(FConnectedToManager, Qt::CaseInsensitive) != 0) return;
  // Each not-answering event opens another box, and all of them are closed here.
  for (auto* message : findChildren<QMessageBox*>(QString::fromLatin1(kNotAnsweringMessageName))) message->close();
}

// Example: manager text "Desk" plus a space plus the marker, with connection string "host$rest",
// gives "Desk at host". Text without the marker gives nullopt, so that manager is never listed.
// With no '$' the address is empty.
std::optional<QString> ServerEntryText(const QString& manager_text, const QString& connection_string) {
  const qsizetype marker = manager_text.indexOf(kServerMarker);
  if (marker < 0) return std::nullopt;
  // "PC Zentro Formcast Server" is listed as "PC": the text before the marker less its separator.
  const QString display_name = marker == 0 ? manager_text : manager_text.left(marker).chopped(1);
  const qsizetype dollar = connection_string.indexOf('$');
  const QString address = dollar < 0 ? QString() : connection_string.left(dollar);
  return QStringLiteral("%1 at %2").arg(display_name, address);
}

void TMainForm::AddServer(const QString& identifier, const QString& name, const QString& text,
                          const QString& connection_string) {
  const std::optional<QString> entry = ServerEntryText(text, connection_string);
  if (!entry) return;
  QListWidgetItem* item = nullptr;
  // Matching ignores case, and the last match wins. A known identifier has its text updated in
  // place.
  for (const auto& [known, known_item] : FServers)
    if (known.compare(identifier, Qt::CaseInsensitive) == 0) item = known_item;
  if (!item) {
    item = new QListWidgetItem(lvAvailableIDEs);
    FServers.emplace_back(identifier, item);
  }
  item->setText(*entry);
  // Auto-connect happens only while disconnected and only when a target is set.
  if (!FAutoConnectTarget.isEmpty() && FStatus == TConnectionState::Disconnected &&
      MatchesAutoConnect(name, *entry, connection_string)) {
    FAutoConnectTarget.clear();  // once: after a failure or a disconnect the user decides
    lvAvailableIDEs->setCurrentItem(item);
    // ConnectTo throws when the manager has left RemoteManagers. The failure is reported and the
    // entry removed, and it is not rethrown out of a discovery signal.
    try {
      ConnectTo(identifier, QString());
    } catch (const std::exception& e) {
      qCWarning(lcMainForm) << "Cannot connect:" << e.what();
      ConnectFailed(identifier, *entry);
    }
  }
}

void TMainForm::AutoConnect(const QString& target, const std::optional<QString>& password) {
  // The password is kept for the first authentication refusal, which AskForPassword handles.
  FAutoConnectTarget = target.trimmed();
  FAutoPassword = password;
  // An IDE already listed is connected to at once; the others when discovery finds them.
  for (const auto& manager : tetManager->RemoteManagers())
    AddServer(manager.ManagerIdentifier, manager.ManagerName, manager.ManagerText, manager.ConnectionString);
}

bool TMainForm::MatchesAutoConnect(const QString& name, const QString& entry, const QString& connection_string) const {
  const auto same = [this](const QString& candidate) {
    return !candidate.isEmpty() && candidate.compare(FAutoConnectTarget, Qt::CaseInsensitive) == 0;
  };
  // The name is the entry's text before the last " at ". With no " at ", left(-1) gives the whole
  // entry, just as a connection string without '$' stays whole.
  const QString display_name = entry.left(entry.lastIndexOf(QStringLiteral(" at ")));
  const QString address = connection_string.left(connection_string.indexOf('$'));
  // Any of five forms can match, and empty candidates never do. For example, target "desk" matches
  // an entry "Desk at host" through its name.
  return same(entry) || same(display_name) || same(name) || same(connection_string) || same(address);
}

void TMainForm::RemoveServer(const QString& identifier) {
  // Identifiers are compared exactly here. Deleting the item also removes it from the list widget.
  const auto found = std::find_if(FServers.begin(), FServers.end(), [&](const auto& pair) { return pair.first == identifier; });
  if (found == FServers.end()) return;
  delete found->second;
  FServers.erase(found);
}

QListWidgetItem* TMainForm::FindServerItem(const QString& identifier) const {
  for (const auto& [known, item] : FServers)
    if (known == identifier) return item;
  return nullptr;
}

QString TMainForm::SelectedServer() const {
  QListWidgetItem* selected = lvAvailableIDEs->currentItem();
  // The current item counts only if it is also selected; otherwise nothing is connected.
  if (!selected || !selected->isSelected()) return {};
  for (const auto& [identifier, item] : FServers)
    if (item == selected) return identifier;
  return {};
}

void TMainForm::btnRefreshClick() {
  // clear() deletes the items, so the pointers in FServers must be dropped with them.
  lvAvailableIDEs->clear();
  FServers.clear();
  StartDiscovery(QString());
}

void TMainForm::btnAdvancedOptionsClick() {
  QString target = FLastTarget;
  // Cancel or an empty target does nothing. The last target given is offered as the default next
  // time.
  if (!InputQuery(this, QStringLiteral("Advanced options"), QStringLiteral("Discover Targets at"), target) || target.isEmpty())
    return;
  FLastTarget = target;
  StartDiscovery(FLastTarget);
}

void TMainForm::ConnectFailed(const QString& identifier, const QString& entry_text) {
  FConnectedToManager.clear();
  SetStatus(TConnectionState::Disconnected);
  ShowMessage(QStringLiteral("ConnectErrorMessage"), QStringLiteral("Cannot connect to ") + entry_text);
  // The failed entry leaves the list; a later discovery can list it again.
  RemoveServer(identifier);
}

void TMainForm::ShowMessage(const QString& object_name, const QString& text) {
  auto* message = new QMessageBox(QMessageBox::Warning, QString::fromLatin1(kApplicationTitle), text, QMessageBox::Ok, this);
  message->setObjectName(object_name);
  message->setAttribute(Qt::WA_DeleteOnClose);
  message->open();  // not modal to the event loop: tethering events go on while it is shown
}

void TMainForm::btnConnectClick() {
  // Any state other than Disconnected, Connecting included, makes the click a disconnect.
  if (FStatus != TConnectionState::Disconnected) {
    Disconnect();
  } else if (const QString identifier = SelectedServer(); !identifier.isEmpty()) {
    const QString entry_text = FindServerItem(identifier)->text();
    try {
      ConnectTo(identifier, QString());
    } catch (const std::exception& e) {
      qCWarning(lcMainForm) << "Cannot connect:" << e.what();
      ConnectFailed(identifier, entry_text);
    }
  }
  UpdateControls();
}

// Like the Connect button, a failure here is answered, never left to end the program.
void TMainForm::lvAvailableIDEsDblClick() {
  const QString identifier = SelectedServer();
  if (identifier.isEmpty()) return;
  const QString entry_text = FindServerItem(identifier)->text();
  // Disconnects first, even from the same server, before pairing again.
  if (FStatus != TConnectionState::Disconnected) Disconnect();
  try {
    ConnectTo(identifier, QString());
  } catch (const std::exception& e) {
    qCWarning(lcMainForm) << "Cannot connect:" << e.what();
    ConnectFailed(identifier, entry_text);
  }
}

void TMainForm::ConnectTo(const QString& identifier, const QString& password) {
  // The first attempt uses an empty password. AskForPassword calls again with the one entered.
  tetManager->Password = password;
  FConnectingToManager = identifier;
  FConnectedToManager.clear();
  SetStatus(TConnectionState::Connecting);
  // Only starts the pairing. The outcome arrives later through EndProfilesDiscovery,
  // AuthErrorFromRemote or CommError.
  for (const auto& manager : tetManager->RemoteManagers())
    if (manager.ManagerIdentifier.compare(identifier, Qt::CaseInsensitive) == 0) {
      tetManager->PairManager(manager);
      return;
    }
  // Every caller catches this and turns it into a Disconnected status.
  throw ETetheringError("The IDE is no longer on the network");
}

void TMainForm::tetManagerEndProfilesDiscovery(const QList<TTetheringProfileInfo>& profiles) {
  bool connected = false;
  // Only profiles of the manager being connected are tried, each in turn, and `connected` holds
  // the result of the last one tried.
  if (!FConnectingToManager.isEmpty()) {
    for (const auto& profile : profiles) {
      if (profile.ManagerIdentifier.compare(FConnectingToManager, Qt::CaseInsensitive) != 0) continue;
      connected = tetProfile->Connect(profile);
      if (connected) {
        FConnectedToManager = profile.ManagerIdentifier;
        const QListWidgetItem* item = FindServerItem(profile.ManagerIdentifier);
        FConnectedEntryText = item ? item->text() : profile.ProfileText;
      }
    }
  }
  // Cleared in both outcomes, so a later profile discovery connects nothing.
  FConnectingToManager.clear();
  if (connected) {
    SetStatus(TConnectionState::Connected);
    // The mirror may already hold the IDE's form.
    ShowReceivedForm(FTetResource);
  } else {
    SetStatus(TConnectionState::Disconnected);
  }
}

void TMainForm::TetheringAppProfileResources0ResourceReceived(TTetheringResource* resource) { ShowReceivedForm(resource); }

void TMainForm::ShowReceivedForm(TTetheringResource* resource) {
  // A stream the preview accepts becomes the one to fall back on.
  if (LoadFormStream(resource->AsStream())) {
    FLastGoodStream = resource->AsStream();
    return;
  }
  // The received copy holds what is shown, never a stream that was refused.
  if (FLastGoodStream) resource->SetStream(*FLastGoodStream);
  else resource->ClearStream();
}

void TMainForm::tetManagerAuthErrorFromRemote(const QString&) {
  // Not inside the tethering event: the prompt comes once the event has returned.
  QMetaObject::invokeMethod(this, &TMainForm::AskForPassword, Qt::QueuedConnection);
}

void TMainForm::AskForPassword() {
  // Authenticating disables the Connect button while the prompt is up.
  SetStatus(TConnectionState::Authenticating);
  QString password;
  bool confirmed = false;
  if (FAutoPassword) {
    // The password given on the command line is tried once; a refusal brings the prompt.
    password = *FAutoPassword;
    FAutoPassword.reset();
    confirmed = true;
  } else {
    confirmed = InputQuery(this, QStringLiteral("Private Server"), QStringLiteral("\tPassword"), password);
  }
  // The prompt runs its own event loop, so the window may have closed or Disconnect may have
  // cleared the pending manager meanwhile. Both are checked afterwards.
  if (!confirmed || FConnectingToManager.isEmpty() || FClosed) {
    // After closing, the status is left alone.
    if (!FClosed) SetStatus(TConnectionState::Disconnected);
    return;
  }
  try {
    ConnectTo(FConnectingToManager, password);
  } catch (const std::exception& e) {
    qCWarning(lcMainForm) << "Cannot connect:" << e.what();
    FConnectingToManager.clear();
    SetStatus(TConnectionState::Disconnected);
  }
}

void TMainForm::ClosePreview() {
  // The stream is forgotten even when the preview is already gone.
  ForgetReceivedForm();
  if (!FPreviewForm) return;
  FPreviewForm->close();
  FPreviewForm->Clear();
}

// A form of one session is never shown in the next: the next IDE (or the same one, edited
// since) sends its own.
void TMainForm::ForgetReceivedForm() {
  if (FTetResource) FTetResource->ClearStream();
  FLastGoodStream.reset();
}

void TMainForm::Disconnect() {
  // Already disconnected: nothing to close or unpair.
  if (FStatus == TConnectionState::Disconnected) return;
  ClosePreview();
  for (const auto& profile : tetProfile->ConnectedProfiles()) tetProfile->Disconnect(profile);
  for (const auto& manager : tetManager->PairedManagers()) tetManager->UnPairManager(manager);
  // A pairing still under way is given up too, or its late answer would connect us after all.
  if (!FConnectingToManager.isEmpty()) {
    TTetheringManagerInfo pending;
    pending.ManagerIdentifier = FConnectingToManager;
    // The pairing in progress has only its identifier to name it.
    tetManager->UnPairManager(pending);
    FConnectingToManager.clear();
  }
  FConnectedToManager.clear();
  SetStatus(TConnectionState::Disconnected);
}

void TMainForm::tetProfileDisconnect(const TTetheringProfileInfo& profile) {
  // Taken before SetStatus changes FStatus.
  const bool was_connected = FStatus == TConnectionState::Connected;
  // An IDE that shuts down has left the list before its profile is disconnected: the entry it had
  // when we connected names it.
  const QListWidgetItem* item = FindServerItem(profile.ManagerIdentifier);
  const QString entry_text = item ? item->text() : FConnectedEntryText;
  // The status goes first, so UpdateControls releases keep-awake before the preview closes.
  SetStatus(TConnectionState::Disconnected);
  ClosePreview();
  // The IDE closed the connection, cleanly or in the middle of a form: the user is told.
  if (was_connected) {
    const QString text = QStringLiteral("The connection to %1 ended").arg(entry_text.isEmpty() ? QStringLiteral("the IDE") : entry_text);
    ShowMessage(QStringLiteral("ConnectionLostMessage"), text);
    emit ConnectionLost(text);
  }
}

void TMainForm::tetManagerCommError(const TTetheringManagerInfo& manager, const TTetheringProfileInfo& profile) {
  // The state before the error decides which message is shown.
  const TConnectionState state = FStatus;
  const QListWidgetItem* item = FindServerItem(manager.ManagerIdentifier);
  const QString entry_text = item ? item->text() : manager.ManagerText;
  SetStatus(TConnectionState::Disconnected);
  ClosePreview();
  if (FConnectingToManager.compare(manager.ManagerIdentifier, Qt::CaseInsensitive) == 0) FConnectingToManager.clear();
  // The manager leaves the list; a later discovery can bring it back.
  RemoveServer(manager.ManagerIdentifier);
  // Cut off, say mid-stream, or refused before the pairing finished: the user is told, not left
  // to wonder why the preview went away.
  if (state == TConnectionState::Connected) {
    const QString text = QStringLiteral("The connection to %1 was lost").arg(entry_text);
    ShowMessage(QStringLiteral("ConnectionLostMessage"), text);
    emit ConnectionLost(text);
  } else if (state != TConnectionState::Disconnected) {
    ShowMessage(QStringLiteral("ConnectErrorMessage"), QStringLiteral("Cannot connect to ") + entry_text);
    emit ConnectionLost(QStringLiteral("Cannot connect to ") + entry_text);
  }
}

// Any tethering error ends the session.
void TMainForm::tetManagerError(const QString& message) {
  qCWarning(lcMainForm).noquote() << "Tethering:" << message;
  Disconnect();
}

bool TMainForm::LoadFormStream(const std::optional<QByteArray>& stream) {
  if (!FPreviewForm) return false;
  std::optional<std::string> bytes;
  // A missing stream is passed on as missing, not as empty bytes.
  if (stream) bytes = std::string(stream->constData(), static_cast<size_t>(stream->size()));
  // Calls the free function of that name, which loads into the preview form.
  const bool loaded = ::LoadFormStream(*FPreviewForm, bytes).FLoaded;
  // FormShown is emitted only for an actual stream that loaded.
  if (loaded && stream) emit FormShown();
  return loaded;
}

// The host name is capped at 260 characters.
QString TMainForm::GetDeviceName() { return QSysInfo::machineHostName().left(260); }

QString TMainForm::GetDeviceDescription() {
  // The kernel version is split on dots and dashes, and missing or non-numeric parts become 0. For
  // example, "6.8.0-45" gives "Version 6.8, Build 0".
  const QStringList kernel = QSysInfo::kernelVersion().split(QRegularExpression(QStringLiteral("[.-]")));
  const auto number = [&kernel](int index) { return index < kernel.size() ? kernel[index].toInt() : 0; };
  const QString edition = QSysInfo::WordSize == 64 ? QStringLiteral("64-bit Edition") : QStringLiteral("32-bit Edition");
  return QStringLiteral("%1 (Version %2.%3, Build %4, %5)")
      .arg(QSysInfo::prettyProductName())
      .arg(number(0))
      .arg(number(1))
      .arg(number(2))
      .arg(edition);
}

// Sent through the DevicePlatform resource; every platform not listed gets 5.
int TMainForm::DevicePlatform() {
#if defined(Q_OS_WIN)
  return 0;
#elif defined(Q_OS_MACOS)
  return 1;
#elif defined(Q_OS_IOS)
  return 2;
#elif defined(Q_OS_ANDROID)
  return 3;
#else
  return 5;
#endif
}
