/*
 * Implements the client side of tethering: UDP discovery of IDE managers, one TCP session per
 * paired manager, and app profiles that exchange resources over those sessions. DiscoverManagers
 * sends Discover datagrams and gathers Announce replies into FRemoteManagers. A timer tagged with
 * the round's generation ends each round. PairManager opens a TSession that moves from Connecting
 * through AwaitingWelcome and AwaitingPaired to Paired as Welcome and Paired arrive. It is guarded
 * by a pairing timeout and, once paired, by keep-alive pings. Sessions are keyed by upper-cased
 * manager identifier; CloseSession removes one and tells each registered profile to forget that
 * manager.
 */
#include "TetheringManager.h"

#include <QElapsedTimer>
#include <QHostInfo>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QRegularExpression>
#include <vector>

Q_LOGGING_CATEGORY(lcTethering, "formcast.tethering")

using namespace Tethering;

namespace {

constexpr int kMaxRemoteManagers = 256;  // a flood of answers cannot grow the list without end
constexpr int kMaxText = 256;
constexpr int kMaxProfiles = 64;

// Identifiers compare without regard to case, so every map key and identifier comparison goes
// through the upper-cased form.
QString Key(const QString& identifier) { return identifier.toUpper(); }

// A text field of a peer's message, cut to a sane length.
QString Field(const QJsonObject& header, const char* name) {
  return header.value(QLatin1String(name)).toString().left(kMaxText);
}

// Expects address$port, split at the first dollar. A missing or leading dollar fails, as do a port
// of 0 or above 65535 and an address Qt cannot parse.
bool ParseConnectionString(const QString& connection, QHostAddress& address, quint16& port) {
  const qsizetype dollar = connection.indexOf('$');
  if (dollar <= 0) return false;
  bool ok = false;
  const uint value = connection.mid(dollar + 1).toUInt(&ok);
  if (!ok || value == 0 || value > 65535 || !address.setAddress(connection.left(dollar))) return false;
  port = static_cast<quint16>(value);
  return true;
}

QString AddressText(const QHostAddress& address) {
  bool is_v4 = false;
  const quint32 v4 = address.toIPv4Address(&is_v4);
  return is_v4 ? QHostAddress(v4).toString() : address.toString();
}

}  // namespace

// Per-IDE connection state. FReader splits the byte stream into messages no larger than
// kMaxStreamFrame. State Closed is set before a session is torn down, and the handlers check it so
// that late calls do nothing.
struct TTetheringManager::TSession {
  enum class TState { Connecting, AwaitingWelcome, AwaitingPaired, Paired, AuthFailed, Closed };

  TTetheringManagerInfo FManager;
  QTcpSocket* FSocket = nullptr;
  TFrameReader FReader{kMaxStreamFrame};
  TState FState = TState::Connecting;
  QTimer* FPairingTimer = nullptr;  // a child of the socket, so both go together
  QTimer* FKeepAliveTimer = nullptr;  // likewise
  QElapsedTimer FLastHeard;  // since the IDE last sent anything
  // Set when keep-alive finds the IDE silent; cleared, with RemoteManagerAnswering, on the next
  // data received.
  bool FNotAnswering = false;
  QList<TTetheringProfileInfo> FProfiles;
};

TTetheringResource::TTetheringResource(const QString& name, TResourceKind kind, TResourceType type, QObject* parent)
    : QObject(parent), FName(name), FKind(kind), FType(type) {}

// Registers with the manager on construction, so it receives Resource messages and forget notices.
TTetheringAppProfile::TTetheringAppProfile(TTetheringManager* manager, QObject* parent)
    : QObject(parent), FManager(manager), FIdentifier(NewIdentifier()) {
  manager->RegisterProfile(this);
}

TTetheringResource* TTetheringAppProfile::AddResource(const QString& name, TResourceKind kind, TResourceType type) {
  auto* resource = new TTetheringResource(name, kind, type, this);
  FResources.append(resource);
  return resource;
}

// Names match without case; when two resources share a name, the first one added wins.
TTetheringResource* TTetheringAppProfile::FindResource(const QString& name) const {
  for (auto* resource : FResources)
    if (resource->Name().compare(name, Qt::CaseInsensitive) == 0) return resource;
  return nullptr;
}

// Sends only when enabled, in the same group, and over a Paired session. Only Shared resources of
// String or Integer type go in the header. The remote profile counts as connected as soon as the
// message is queued, without waiting for a reply.
bool TTetheringAppProfile::Connect(const TTetheringProfileInfo& profile) {
  if (!Enabled || profile.ProfileGroup != Group) return false;
  TTetheringManager::TSession* session = FManager->FindSession(profile.ManagerIdentifier);
  if (!session || session->FState != TTetheringManager::TSession::TState::Paired) return false;
  QJsonObject resources;
  for (const auto* resource : FResources) {
    if (resource->Kind() != TResourceKind::Shared) continue;
    if (resource->Type() == TResourceType::String) resources[resource->Name()] = resource->AsString();
    else if (resource->Type() == TResourceType::Integer) resources[resource->Name()] = resource->AsInteger();
  }
  const QJsonObject header{{"profile", profile.ProfileIdentifier},
                           {"from", QJsonObject{{"manager", FManager->Identifier()},
                                                {"profile", FIdentifier},
                                                {"text", Text},
                                                {"group", Group}}},
                           {"resources", resources}};
  if (!FManager->Send(profile.ManagerIdentifier, TMessageType::ConnectProfile, header)) return false;
  FConnected.append(profile);
  return true;
}

// Walks backwards so removeAt keeps the remaining indexes valid. Every entry with that profile
// identifier is told and removed.
void TTetheringAppProfile::Disconnect(const TTetheringProfileInfo& profile) {
  for (qsizetype i = FConnected.size() - 1; i >= 0; --i) {
    if (FConnected[i].ProfileIdentifier.compare(profile.ProfileIdentifier, Qt::CaseInsensitive) != 0) continue;
    FManager->Send(FConnected[i].ManagerIdentifier, TMessageType::DisconnectProfile,
                   QJsonObject{{"profile", FConnected[i].ProfileIdentifier}});
    FConnected.removeAt(i);
  }
}

void TTetheringAppProfile::ReceiveResource(const TMessage& message) {
  TTetheringResource* resource = FindResource(Field(message.FHeader, "name"));
  // Only a mirror takes values from the IDE; everything else the IDE has is of no use here.
  if (!resource || resource->Kind() != TResourceKind::Mirror) return;
  const QString type = Field(message.FHeader, "type");
  // The resource's own type must agree with the message's type field; otherwise the method returns
  // without emitting.
  if (resource->Type() == TResourceType::Stream && type == QLatin1String("stream")) resource->SetStream(message.FBody);
  else if (resource->Type() == TResourceType::String && type == QLatin1String("string"))
    resource->SetString(message.FHeader.value("value").toString());
  else if (resource->Type() == TResourceType::Integer && type == QLatin1String("integer"))
    resource->SetInteger(message.FHeader.value("value").toInteger());
  else return;
  emit ResourceReceived(resource);
}

// tell is false when called from CloseSession, so no signal fires from there. SessionClosed emits
// the signals itself after closing.
void TTetheringAppProfile::ForgetManager(const QString& manager_identifier, bool tell) {
  for (qsizetype i = FConnected.size() - 1; i >= 0; --i) {
    if (FConnected[i].ManagerIdentifier.compare(manager_identifier, Qt::CaseInsensitive) != 0) continue;
    const TTetheringProfileInfo profile = FConnected.takeAt(i);
    if (tell) emit RemoteProfileDisconnected(profile);
  }
}

TTetheringManager::TTetheringManager(QObject* parent) : QObject(parent), FIdentifier(NewIdentifier()) {
  qRegisterMetaType<TTetheringManagerInfo>();
  qRegisterMetaType<TTetheringProfileInfo>();
}

TTetheringManager::~TTetheringManager() {
  // Each socket's signals to this manager are cut before the abort, so no session slot runs on a
  // manager being destroyed.
  for (auto& [key, session] : FSessions) {
    session->FState = TSession::TState::Closed;
    session->FSocket->disconnect(this);
    session->FSocket->abort();
  }
}

QString TTetheringManager::Name() const { return QHostInfo::localHostName(); }

void TTetheringManager::DiscoverManagers(int timeout_ms, const QString& target) {
  if (!Enabled) {
    emit Error(QStringLiteral("The tethering manager is not enabled"));
    return;
  }
  if (!FDiscoverySocket) {
    FDiscoverySocket = new QUdpSocket(this);
    // Port 0 lets the system pick the source port that answers come back to.
    if (!FDiscoverySocket->bind(BindAddress, 0)) {
      emit Error(QStringLiteral("Cannot open the discovery socket: %1").arg(FDiscoverySocket->errorString()));
      delete FDiscoverySocket;
      FDiscoverySocket = nullptr;
      return;
    }
    connect(FDiscoverySocket, &QUdpSocket::readyRead, this, &TTetheringManager::ReadDatagrams);
  }
  // A new round forgets the managers that no longer answer, except those we are paired with.
  FRemoteManagers = FPairedManagers;
  // Each round bumps the generation. Timers and host lookups from earlier rounds compare it and do
  // nothing, so only the latest round ends with EndManagersDiscovery.
  const int generation = ++FDiscoveryGeneration;

  // A socket bound to this machine only reaches this machine: ask nowhere else.
  const bool loopback_only = BindAddress.isLoopback();
  // With no target, a loopback-bound socket asks only this machine. Otherwise the limited
  // broadcast goes out, then each up, broadcast-capable interface's broadcast address, then
  // localhost.
  if (target.trimmed().isEmpty() && loopback_only) {
    SendDiscover(QHostAddress::LocalHost);
  } else if (target.trimmed().isEmpty()) {
    SendDiscover(QHostAddress::Broadcast);
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
      if (!(interface.flags() & QNetworkInterface::IsUp) || !(interface.flags() & QNetworkInterface::CanBroadcast))
        continue;
      for (const QNetworkAddressEntry& entry : interface.addressEntries())
        if (!entry.broadcast().isNull()) SendDiscover(entry.broadcast());
    }
    SendDiscover(QHostAddress::LocalHost);  // an IDE on this very machine
  } else {
    // The target is split on commas, semicolons or whitespace. Literal addresses are asked
    // directly; names are resolved asynchronously and only their IPv4 addresses are asked. A
    // loopback bind filters out every non-loopback address.
    for (QString host : target.split(QRegularExpression(QStringLiteral("[,;\\s]+")), Qt::SkipEmptyParts)) {
      QHostAddress address;
      if (address.setAddress(host)) {
        if (!loopback_only || address.isLoopback()) SendDiscover(address);
        continue;
      }
      QHostInfo::lookupHost(host, this, [this, generation, loopback_only](const QHostInfo& info) {
        if (generation != FDiscoveryGeneration) return;
        for (const QHostAddress& address : info.addresses())
          if (address.protocol() == QAbstractSocket::IPv4Protocol && (!loopback_only || address.isLoopback()))
            SendDiscover(address);
      });
    }
  }
  // A negative timeout becomes 0, so the round ends on a later pass of the event loop.
  QTimer::singleShot(std::max(timeout_ms, 0), this, [this, generation] { FinishDiscovery(generation); });
}

void TTetheringManager::SendDiscover(const QHostAddress& address) {
  if (!FDiscoverySocket) return;
  const QByteArray datagram =
      EncodeMessage(TMessageType::Discover, QJsonObject{{"manager", FIdentifier}, {"name", Name()}, {"text", Text}});
  // Unreachable addresses (a broadcast from a socket bound to loopback) fail here; that is fine.
  FDiscoverySocket->writeDatagram(datagram, address, DiscoveryPort);
}

void TTetheringManager::ReadDatagrams() {
  while (FDiscoverySocket->hasPendingDatagrams()) {
    const qint64 size = FDiscoverySocket->pendingDatagramSize();
    QByteArray datagram;
    QHostAddress sender;
    // A datagram of unknown size or above kMaxDatagram is discarded by a zero-length read. Of the
    // rest, only Announce messages are acted on.
    if (size < 0 || size > kMaxDatagram) {
      FDiscoverySocket->readDatagram(nullptr, 0);  // drop it unread
      continue;
    }
    datagram.resize(size);
    FDiscoverySocket->readDatagram(datagram.data(), size, &sender);
    QString error;
    const auto message = DecodeDatagram(datagram, &error);
    if (!message) {
      qCDebug(lcTethering) << "Ignored a datagram from" << sender.toString() << ":" << error;
      continue;
    }
    if (message->FType == TMessageType::Announce) Announced(*message, sender);
  }
}

void TTetheringManager::Announced(const TMessage& message, const QHostAddress& sender) {
  TTetheringManagerInfo info;
  info.ManagerIdentifier = Field(message.FHeader, "manager");
  info.ManagerName = Field(message.FHeader, "name");
  info.ManagerText = Field(message.FHeader, "text");
  const int port = message.FHeader.value("port").toInt();
  // An announce without an identifier, or with a port outside 1 to 65535, is ignored. The
  // connection string pairs the datagram's sender address with the announced port.
  if (info.ManagerIdentifier.isEmpty() || port <= 0 || port > 65535) return;
  info.ConnectionString = AddressText(sender) + "$" + QString::number(port);
  for (auto& known : FRemoteManagers) {
    if (Key(known.ManagerIdentifier) != Key(info.ManagerIdentifier)) continue;
    known = info;  // the same manager again: its details are refreshed, it is not new
    return;
  }
  // Once the cap is reached, new managers are dropped without a signal, while known ones still
  // refresh above.
  if (FRemoteManagers.size() >= kMaxRemoteManagers) return;
  FRemoteManagers.append(info);
  emit NewManager(info);
}

void TTetheringManager::FinishDiscovery(int generation) {
  if (generation != FDiscoveryGeneration) return;
  emit EndManagersDiscovery(FRemoteManagers);
}

// Throws ETetheringError when disabled or when the connection string does not parse. Any existing
// session for that identifier is aborted first, so pairing again restarts from Connecting.
void TTetheringManager::PairManager(const TTetheringManagerInfo& manager) {
  if (!Enabled) throw ETetheringError("The tethering manager is not enabled");
  QHostAddress address;
  quint16 port = 0;
  if (!ParseConnectionString(manager.ConnectionString, address, port))
    throw ETetheringError("Manager " + manager.ManagerText.toStdString() + " has no usable connection string");
  CloseSession(manager.ManagerIdentifier, false);

  auto session = std::make_unique<TSession>();
  session->FManager = manager;
  session->FSocket = new QTcpSocket(this);
  // Qt buffers no more than this before we take it, whatever the peer sends.
  session->FSocket->setReadBufferSize(1 << 20);
  // raw stays usable inside the lambdas because CloseSession cuts the socket's signals and stops
  // both timers before the session object is destroyed.
  TSession* raw = session.get();
  FSessions[Key(manager.ManagerIdentifier)] = std::move(session);

  connect(raw->FSocket, &QTcpSocket::connected, this, [raw] { raw->FState = TSession::TState::AwaitingWelcome; });
  connect(raw->FSocket, &QTcpSocket::readyRead, this, [this, raw] { SessionReadable(raw); });
  connect(raw->FSocket, &QTcpSocket::disconnected, this, [this, raw] { SessionClosed(raw); });
  connect(raw->FSocket, &QTcpSocket::errorOccurred, this, [this, raw](QAbstractSocket::SocketError error) {
    if (error == QAbstractSocket::RemoteHostClosedError) return;  // handled as a close
    SessionFailed(raw, raw->FSocket->errorString());
  });
  raw->FPairingTimer = new QTimer(raw->FSocket);
  raw->FPairingTimer->setSingleShot(true);
  connect(raw->FPairingTimer, &QTimer::timeout, this, [this, raw] { SessionFailed(raw, QStringLiteral("pairing timed out")); });
  // The whole handshake, from connecting to Paired, must finish within PairingTimeoutMs, or the
  // session fails.
  raw->FPairingTimer->start(PairingTimeoutMs);
  raw->FKeepAliveTimer = new QTimer(raw->FSocket);
  connect(raw->FKeepAliveTimer, &QTimer::timeout, this, [this, raw] { KeepAlive(raw); });
  raw->FSocket->connectToHost(address, port);
}

void TTetheringManager::UnPairManager(const TTetheringManagerInfo& manager) {
  CloseSession(manager.ManagerIdentifier, true);
}

TTetheringManager::TSession* TTetheringManager::FindSession(const QString& manager_identifier) const {
  const auto found = FSessions.find(Key(manager_identifier));
  return found == FSessions.end() ? nullptr : found->second.get();
}

bool TTetheringManager::Send(const QString& manager_identifier, TMessageType type, const QJsonObject& header,
                             const QByteArray& body) {
  TSession* session = FindSession(manager_identifier);
  // Refuses only a missing or closed session; it does not check that the session is Paired.
  if (!session || session->FState == TSession::TState::Closed) return false;
  session->FSocket->write(EncodeMessage(type, header, body));
  return true;
}

void TTetheringManager::CloseSession(const QString& manager_identifier, bool graceful) {
  const auto found = FSessions.find(Key(manager_identifier));
  if (found == FSessions.end()) return;
  // The session is moved out and erased first, so FindSession no longer finds it while the calls
  // below run; the session object is destroyed when this method returns.
  std::unique_ptr<TSession> session = std::move(found->second);
  FSessions.erase(found);
  session->FState = TSession::TState::Closed;
  session->FPairingTimer->stop();
  session->FKeepAliveTimer->stop();
  session->FSocket->disconnect(this);
  if (graceful) {
    session->FSocket->flush();  // what was written still goes out
    session->FSocket->disconnectFromHost();
  } else {
    session->FSocket->abort();
  }
  session->FSocket->deleteLater();  // with the pairing timer, its child
  // Leaving FPairedManagers means the next discovery round drops this manager unless it answers
  // again.
  FPairedManagers.removeIf([&](const TTetheringManagerInfo& m) { return Key(m.ManagerIdentifier) == Key(manager_identifier); });
  for (const auto& profile : FProfiles)
    if (profile) profile->ForgetManager(manager_identifier, false);
}

void TTetheringManager::SessionReadable(TSession* session) {
  // A framing error or an overflow in the reader fails the session before any message is
  // delivered.
  if (!session->FReader.Append(session->FSocket->readAll())) {
    SessionFailed(session, session->FReader.Error());
    return;
  }
  const QString key = Key(session->FManager.ManagerIdentifier);
  session->FLastHeard.start();
  if (session->FNotAnswering) {
    session->FNotAnswering = false;
    emit RemoteManagerAnswering(session->FManager.ManagerIdentifier);
    // The RemoteManagerAnswering handler may close or replace the session, so the session is
    // looked up again by key before continuing.
    if (FindSession(key) != session || session->FState == TSession::TState::Closed) return;
  }
  while (auto message = session->FReader.Next()) {
    SessionMessage(session, *message);
    // A handler may have closed or replaced the session.
    if (FindSession(key) != session || session->FState == TSession::TState::Closed) return;
  }
  // The loop also ends when the reader stops on a bad frame; that case fails the session.
  if (session->FReader.Failed()) SessionFailed(session, session->FReader.Error());
}

void TTetheringManager::SessionMessage(TSession* session, const TMessage& message) {
  using TState = TSession::TState;
  const QString manager_id = session->FManager.ManagerIdentifier;
  switch (message.FType) {
    case TMessageType::Welcome: {
      // Accepted while Connecting or AwaitingWelcome. A Welcome carrying another manager
      // identifier means a different IDE now answers at that address.
      if (session->FState != TState::AwaitingWelcome && session->FState != TState::Connecting) break;
      if (Key(Field(message.FHeader, "manager")) != Key(manager_id)) {
        SessionFailed(session, QStringLiteral("the IDE at that address is another one"));
        return;
      }
      // The base64 challenge and Password go through PasswordProof; only the proof is sent, never
      // Password itself.
      const QByteArray challenge = QByteArray::fromBase64(message.FHeader.value("challenge").toString().toLatin1());
      session->FState = TState::AwaitingPaired;
      session->FSocket->write(EncodeMessage(TMessageType::Pair, QJsonObject{{"manager", FIdentifier},
                                                                            {"name", Name()},
                                                                            {"text", Text},
                                                                            {"proof", QString::fromLatin1(PasswordProof(Password, challenge))}}));
      return;
    }
    case TMessageType::Paired: {
      // Paired is valid only after Pair was sent; in any other state it falls through to the
      // unexpected-message failure.
      if (session->FState != TState::AwaitingPaired) break;
      session->FPairingTimer->stop();
      session->FState = TState::Paired;
      QList<TTetheringProfileInfo> profiles;
      for (const QJsonValue& value : message.FHeader.value("profiles").toArray()) {
        // At most 64 profiles are kept, entries with no profile identifier are dropped, and a
        // missing version counts as 1.
        if (profiles.size() >= kMaxProfiles) break;
        const QJsonObject object = value.toObject();
        TTetheringProfileInfo profile;
        profile.ManagerIdentifier = Field(object, "manager");
        profile.ProfileIdentifier = Field(object, "profile");
        profile.ProfileText = Field(object, "text");
        profile.ProfileGroup = Field(object, "group");
        profile.ProfileVersion = object.value("version").toInt(1);
        if (!profile.ProfileIdentifier.isEmpty()) profiles.append(profile);
      }
      session->FProfiles = profiles;
      // Recording the manager as paired keeps it in FRemoteManagers across later discovery rounds.
      FPairedManagers.append(session->FManager);
      session->FLastHeard.start();
      session->FKeepAliveTimer->start(KeepAliveIntervalMs);
      emit EndProfilesDiscovery(profiles);
      return;
    }
    case TMessageType::AuthError:
      if (session->FState != TState::AwaitingPaired) break;
      session->FPairingTimer->stop();
      session->FState = TState::AuthFailed;
      // The session is removed before the signal, so a handler that calls PairManager again starts
      // with no session for this manager.
      CloseSession(manager_id, false);
      emit AuthErrorFromRemote(manager_id);
      return;
    case TMessageType::ProfileConnected: return;
    case TMessageType::Pong: return;  // being heard from is all it says
    case TMessageType::Resource:
      // Resources are taken only on a Paired session. They go to each profile that has at least
      // one connected remote profile.
      if (session->FState != TState::Paired) break;
      for (const auto& profile : FProfiles)
        if (profile && !profile->ConnectedProfiles().isEmpty()) profile->ReceiveResource(message);
      return;
    case TMessageType::DisconnectProfile:
      for (const auto& profile : FProfiles)
        if (profile) profile->ForgetManager(manager_id, true);
      return;
    case TMessageType::Shutdown:
      // Shutdown only drops the manager from the discovered list and signals it; the session stays
      // open until the socket closes or fails.
      FRemoteManagers.removeIf([&](const TTetheringManagerInfo& m) { return Key(m.ManagerIdentifier) == Key(manager_id); });
      emit RemoteManagerShutdown(manager_id);
      return;
    default: break;
  }
  // Every break above lands here, so a message in the wrong state or of an unhandled type fails
  // the session.
  SessionFailed(session, QStringLiteral("unexpected message %1").arg(static_cast<int>(message.FType)));
}

// The IDE closed the connection: a connected profile is told it was disconnected; a pairing that
// had not finished is a communication error.
void TTetheringManager::SessionClosed(TSession* session) {
  // A session that is already closed is ignored; only an unexpected close of a paired session
  // reaches the profiles.
  if (session->FState == TSession::TState::Closed) return;
  if (session->FState != TSession::TState::Paired) {
    SessionFailed(session, QStringLiteral("the IDE closed the connection while pairing"));
    return;
  }
  const QString manager_id = session->FManager.ManagerIdentifier;
  // Pairs are gathered before closing because CloseSession makes each profile forget this
  // manager's entries. QPointer skips a profile deleted by an earlier handler.
  std::vector<std::pair<QPointer<TTetheringAppProfile>, TTetheringProfileInfo>> disconnected;
  for (const auto& profile : FProfiles)
    if (profile)
      for (const auto& connected : profile->ConnectedProfiles())
        if (Key(connected.ManagerIdentifier) == Key(manager_id)) disconnected.emplace_back(profile, connected);
  // The link is gone before the profiles hear of it, so their handlers see it closed.
  CloseSession(manager_id, false);
  for (const auto& [profile, info] : disconnected)
    if (profile) emit profile->RemoteProfileDisconnected(info);
}

// Asks a paired IDE whether it is still there, and says so once when it has not answered in time.
// A stopped IDE keeps its connection open but sends nothing; without this the client would wait
// on it for ever.
void TTetheringManager::KeepAlive(TSession* session) {
  if (session->FState != TSession::TState::Paired) return;
  // A ping goes out on every tick, while the not-answering signal fires only once per silence,
  // after nothing has been heard for AnswerTimeoutMs.
  session->FSocket->write(EncodeMessage(TMessageType::Ping, QJsonObject{}));
  if (!session->FNotAnswering && session->FLastHeard.hasExpired(AnswerTimeoutMs)) {
    session->FNotAnswering = true;
    emit RemoteManagerNotAnswering(session->FManager.ManagerIdentifier);
  }
}

void TTetheringManager::SessionFailed(TSession* session, const QString& reason) {
  if (session->FState == TSession::TState::Closed) return;
  const TTetheringManagerInfo manager = session->FManager;
  // Holds the last connected remote profile of this manager, or an empty one when there is none;
  // it is taken before CloseSession clears them.
  TTetheringProfileInfo profile;
  for (const auto& p : FProfiles)
    if (p)
      for (const auto& connected : p->ConnectedProfiles())
        if (Key(connected.ManagerIdentifier) == Key(manager.ManagerIdentifier)) profile = connected;
  qCWarning(lcTethering).noquote() << "Connection to" << manager.ManagerText << "failed:" << reason;
  // The session pointer is invalid once CloseSession returns, which is why the manager's details
  // were copied above before closing.
  CloseSession(manager.ManagerIdentifier, false);
  emit CommError(manager, profile);
}
