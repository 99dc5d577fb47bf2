// The main window: finds IDEs on the network, lists them, pairs with the one the user picks
// (asking for a password when the IDE wants one), and shows each form the IDE sends in the
// preview window.
#pragma once

#include <QHostAddress>
#include <QList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "TetheringManager.h"

class QLabel;
class QListWidget;
class QListWidgetItem;
class QPropertyAnimation;
class QPushButton;
class QToolButton;
class TKeepAwake;
class TPreviewForm;

enum class TConnectionState { Disconnected, Connected, Connecting, Authenticating };

// What the form does to keep the device awake while connected, and to let it sleep again.
class IKeepAwakeActions {
 public:
  virtual ~IKeepAwakeActions() = default;
  virtual void KeepAwake() = 0;
  virtual void AllowSleeping() = 0;
};

// The screen-saver inhibition of the desktop session, the actions the program uses.
std::unique_ptr<IKeepAwakeActions> DesktopKeepAwakeActions();

struct TMainFormOptions {
  quint16 FDiscoveryPort = Tethering::kDefaultDiscoveryPort;
  QHostAddress FBindAddress = QHostAddress::AnyIPv4;
  std::unique_ptr<IKeepAwakeActions> FKeepAwakeActions;  // null: the desktop's
};

extern const char* const kApplicationTitle;  // "Zentro Panelview"
// The object name of the message that says the connected IDE does not answer.
inline constexpr const char* kNotAnsweringMessageName = "NotAnsweringMessage";

class TMainForm : public QWidget {
  Q_OBJECT
 public:
  explicit TMainForm(TMainFormOptions options = {}, QWidget* parent = nullptr);
  ~TMainForm() override;

  TConnectionState Status() const { return FStatus; }
  QString LastTarget() const { return FLastTarget; }
  QString ConnectingToManager() const { return FConnectingToManager; }
  QString ConnectedToManager() const { return FConnectedToManager; }
  QStringList ServerIdentifiers() const;
  TPreviewForm* PreviewForm() const { return FPreviewForm.get(); }
  TKeepAwake* KeepAwakeComponent() const { return FKeepAwake; }
  TTetheringManager* TetheringManager() const { return tetManager; }
  // The copy of the IDE's "FormStream" resource; none before the IDE sends one.
  std::optional<QByteArray> ReceivedFormStream() const;

  void SetStatus(TConnectionState state);
  void UpdateControls();
  void StartDiscovery(const QString& target);
  void AddServer(const QString& identifier, const QString& name, const QString& text, const QString& connection_string);
  void RemoveServer(const QString& identifier);
  // Throws ETetheringError when the manager cannot be paired with.
  void ConnectTo(const QString& identifier, const QString& password);
  void Disconnect();
  // True when the stream was shown; a refused stream leaves the form that was shown.
  bool LoadFormStream(const std::optional<QByteArray>& stream);

  // Connects, without a click, to the IDE that discovery lists under `target`: its name, its
  // list entry ("name at address"), its address or its connection string. `password` answers the
  // IDE's first demand for one; after that (or without it) the password prompt asks.
  void AutoConnect(const QString& target, const std::optional<QString>& password);

 signals:
  // The preview window shows a form that came from the IDE.
  void FormShown();
  // The connection ended other than by the user's Disconnect; `message` says what happened.
  void ConnectionLost(const QString& message);
  // The connected IDE has not answered for a while; the connection and its form stay.
  void NotAnswering(const QString& message);

 public:

  static QString GetDeviceName();
  static QString GetDeviceDescription();
  static int DevicePlatform();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateControls();
  void ConnectEvents();
  void FormCreate();
  void FormClose();
  void ButtonPaneResize();
  void btnConnectClick();
  void btnAdvancedOptionsClick();
  void btnRefreshClick();
  void lvAvailableIDEsDblClick();
  void tetManagerNewManager(const TTetheringManagerInfo& manager);
  void tetManagerEndManagersDiscovery(const QList<TTetheringManagerInfo>& managers);
  void tetManagerEndProfilesDiscovery(const QList<TTetheringProfileInfo>& profiles);
  void tetManagerAuthErrorFromRemote(const QString& manager_identifier);
  void tetManagerRemoteManagerShutdown(const QString& manager_identifier);
  void tetManagerRemoteManagerNotAnswering(const QString& manager_identifier);
  void tetManagerRemoteManagerAnswering(const QString& manager_identifier);
  void tetManagerError(const QString& message);
  void tetManagerCommError(const TTetheringManagerInfo& manager, const TTetheringProfileInfo& profile);
  void tetProfileDisconnect(const TTetheringProfileInfo& profile);
  void TetheringAppProfileResources0ResourceReceived(TTetheringResource* resource);

  void AskForPassword();
  // A failed attempt to connect: back to Disconnected, a message, and the entry leaves the list.
  void ConnectFailed(const QString& identifier, const QString& entry_text);
  void ClosePreview();
  // Forgets the IDE's form: the received copy and the last good one.
  void ForgetReceivedForm();
  // Shows the form the resource holds and keeps it as the last good one; a refused stream is
  // taken out of the resource again.
  void ShowReceivedForm(TTetheringResource* resource);
  void ShowMessage(const QString& object_name, const QString& text);
  bool MatchesAutoConnect(const QString& name, const QString& entry, const QString& connection_string) const;
  QListWidgetItem* FindServerItem(const QString& identifier) const;
  QString SelectedServer() const;

  TConnectionState FStatus = TConnectionState::Disconnected;
  QString FConnectingToManager;
  QString FConnectedToManager;
  QString FConnectedEntryText;  // how the list showed the connected IDE
  std::vector<std::pair<QString, QListWidgetItem*>> FServers;
  QString FLastTarget;
  std::unique_ptr<TPreviewForm> FPreviewForm;
  TTetheringResource* FTetResource = nullptr;
  TKeepAwake* FKeepAwake = nullptr;
  std::unique_ptr<IKeepAwakeActions> FKeepAwakeActions;
  bool FClosed = false;
  std::optional<QByteArray> FLastGoodStream;
  QString FAutoConnectTarget;  // empty: none pending
  std::optional<QString> FAutoPassword;

  QWidget* AppTitlePane = nullptr;
  QLabel* imIcon = nullptr;
  QWidget* AppDataPane = nullptr;
  QLabel* lblAppName = nullptr;
  QLabel* lblCompanyName = nullptr;
  QToolButton* btnRefresh = nullptr;
  QListWidget* lvAvailableIDEs = nullptr;
  QWidget* DiscoveringPane = nullptr;
  QLabel* lblDiscovering = nullptr;
  QPropertyAnimation* anDiscoveringPaneOpacity = nullptr;
  QWidget* ButtonPane = nullptr;
  QPushButton* btnAdvancedOptions = nullptr;
  QPushButton* btnConnect = nullptr;
  TTetheringManager* tetManager = nullptr;
  TTetheringAppProfile* tetProfile = nullptr;
};

// How the list shows an IDE: "name at address", the name taken from the manager's text; nothing
// when the text lacks the marker of an IDE that serves Formcast.
std::optional<QString> ServerEntryText(const QString& manager_text, const QString& connection_string);

// The platform's one-field input dialog: a prompt whose first character is below a space masks
// the entry (that character is not shown). True when the user confirmed.
bool InputQuery(QWidget* parent, const QString& caption, const QString& prompt, QString& value);
