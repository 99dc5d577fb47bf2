// The client side of tethering: a manager that discovers IDE managers on the network and pairs
// with them, and an application profile that connects to an IDE's profile and shares resources
// with it. The names follow the platform's tethering service the program was designed around.
//
// Everything runs on the thread that owns the objects (the UI thread); no call blocks on the
// network. Events are Qt signals.
#pragma once

#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include "TetheringProtocol.h"

class QTcpSocket;
class QUdpSocket;

struct TTetheringManagerInfo {
  QString ManagerIdentifier;
  QString ManagerName;
  QString ManagerText;
  QString ConnectionString;  // "address$port"
};

struct TTetheringProfileInfo {
  QString ManagerIdentifier;
  QString ProfileIdentifier;
  QString ProfileText;
  QString ProfileGroup;
  int ProfileVersion = 1;
};

class ETetheringError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class TResourceType { String, Integer, Stream };
enum class TResourceKind { Shared, Mirror };  // ours to publish, or a copy of the IDE's

class TTetheringResource : public QObject {
  Q_OBJECT
 public:
  TTetheringResource(const QString& name, TResourceKind kind, TResourceType type, QObject* parent);

  QString Name() const { return FName; }
  TResourceKind Kind() const { return FKind; }
  TResourceType Type() const { return FType; }

  QString AsString() const { return FString; }
  qint64 AsInteger() const { return FInteger; }
  // The stream; none until the IDE has sent one.
  const std::optional<QByteArray>& AsStream() const { return FStream; }

  void SetString(const QString& value) { FString = value; }
  void SetInteger(qint64 value) { FInteger = value; }
  void SetStream(const QByteArray& value) { FStream = value; }
  void ClearStream() { FStream.reset(); }

 private:
  QString FName;
  TResourceKind FKind;
  TResourceType FType;
  QString FString;
  qint64 FInteger = 0;
  std::optional<QByteArray> FStream;
};

class TTetheringManager;

class TTetheringAppProfile : public QObject {
  Q_OBJECT
 public:
  TTetheringAppProfile(TTetheringManager* manager, QObject* parent = nullptr);

  bool Enabled = false;
  QString Text;
  QString Group;
  QString Identifier() const { return FIdentifier; }

  TTetheringResource* AddResource(const QString& name, TResourceKind kind, TResourceType type);
  TTetheringResource* FindResource(const QString& name) const;
  const QList<TTetheringResource*>& Resources() const { return FResources; }

  // Connects to a profile of a paired IDE in the same group; false when that cannot be.
  bool Connect(const TTetheringProfileInfo& profile);
  void Disconnect(const TTetheringProfileInfo& profile);
  const QList<TTetheringProfileInfo>& ConnectedProfiles() const { return FConnected; }

 signals:
  // The IDE's profile went away (its side closed or it disconnected us).
  void RemoteProfileDisconnected(const TTetheringProfileInfo& profile);
  void ResourceReceived(TTetheringResource* resource);

 private:
  friend class TTetheringManager;
  void ReceiveResource(const Tethering::TMessage& message);
  void ForgetManager(const QString& manager_identifier, bool tell);

  TTetheringManager* FManager;
  QString FIdentifier;
  QList<TTetheringResource*> FResources;
  QList<TTetheringProfileInfo> FConnected;
};

class TTetheringManager : public QObject {
  Q_OBJECT
 public:
  explicit TTetheringManager(QObject* parent = nullptr);
  ~TTetheringManager() override;

  bool Enabled = false;
  QString Text;
  QString AllowedAdapters = QStringLiteral("Network");
  QString Password;  // sent, as a proof, to the IDE being paired
  // Where discovery requests go and where this side listens for answers.
  quint16 DiscoveryPort = Tethering::kDefaultDiscoveryPort;
  QHostAddress BindAddress = QHostAddress::AnyIPv4;
  // How long a TCP connection and the pairing after it may take.
  int PairingTimeoutMs = 10000;
  // A paired IDE is asked every KeepAliveIntervalMs whether it is still there; one that has sent
  // nothing for AnswerTimeoutMs does not answer (it may be stopped, or its machine gone).
  int KeepAliveIntervalMs = 2000;
  int AnswerTimeoutMs = 6000;

  QString Identifier() const { return FIdentifier; }
  QString Name() const;

  // Asks who is there: on the local network (every interface's broadcast address and this
  // machine) when `target` is empty, otherwise at the hosts it lists (separated by , or ;).
  // Raises NewManager for each answer and EndManagersDiscovery after `timeout_ms`.
  void DiscoverManagers(int timeout_ms, const QString& target = {});
  // Starts pairing; raises EndProfilesDiscovery when the IDE accepted, AuthErrorFromRemote when
  // it refused the password, CommError when it cannot be reached. Throws ETetheringError when
  // the manager is not one that discovery found or its connection string is unusable.
  void PairManager(const TTetheringManagerInfo& manager);
  void UnPairManager(const TTetheringManagerInfo& manager);

  const QList<TTetheringManagerInfo>& RemoteManagers() const { return FRemoteManagers; }
  const QList<TTetheringManagerInfo>& PairedManagers() const { return FPairedManagers; }

 signals:
  void NewManager(const TTetheringManagerInfo& manager);
  void EndManagersDiscovery(const QList<TTetheringManagerInfo>& managers);
  void EndProfilesDiscovery(const QList<TTetheringProfileInfo>& profiles);
  void AuthErrorFromRemote(const QString& manager_identifier);
  void RemoteManagerShutdown(const QString& manager_identifier);
  // A paired IDE has sent nothing, not even the answer to a ping, for AnswerTimeoutMs; and, later,
  // it is heard from again. The connection stays up meanwhile.
  void RemoteManagerNotAnswering(const QString& manager_identifier);
  void RemoteManagerAnswering(const QString& manager_identifier);
  void Error(const QString& message);
  void CommError(const TTetheringManagerInfo& manager, const TTetheringProfileInfo& profile);

 private:
  friend class TTetheringAppProfile;
  struct TSession;

  void ReadDatagrams();
  void SendDiscover(const QHostAddress& address);
  void Announced(const Tethering::TMessage& message, const QHostAddress& sender);
  void FinishDiscovery(int generation);

  TSession* FindSession(const QString& manager_identifier) const;
  void SessionReadable(TSession* session);
  void SessionMessage(TSession* session, const Tethering::TMessage& message);
  void SessionClosed(TSession* session);
  void SessionFailed(TSession* session, const QString& reason);
  void KeepAlive(TSession* session);
  // Forgets the session; `graceful` lets what was written go out first, otherwise it is cut.
  void CloseSession(const QString& manager_identifier, bool graceful);
  bool Send(const QString& manager_identifier, Tethering::TMessageType type, const QJsonObject& header,
            const QByteArray& body = {});
  void RegisterProfile(TTetheringAppProfile* profile) { FProfiles.append(profile); }

  QString FIdentifier;
  QUdpSocket* FDiscoverySocket = nullptr;
  int FDiscoveryGeneration = 0;
  QList<TTetheringManagerInfo> FRemoteManagers;
  QList<TTetheringManagerInfo> FPairedManagers;
  std::map<QString, std::unique_ptr<TSession>> FSessions;  // by upper-case manager identifier
  QList<QPointer<TTetheringAppProfile>> FProfiles;
};

Q_DECLARE_METATYPE(TTetheringManagerInfo)
Q_DECLARE_METATYPE(TTetheringProfileInfo)
