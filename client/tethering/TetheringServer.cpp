/*
 * Runs the IDE side of tethering. A UDP socket answers each valid Discover with an Announce that
 * gives this side's TCP port. A TCP server accepts up to kMaxClients clients, each tracked in
 * FClients by its socket. Every client gets a Welcome with a random challenge and must answer with
 * a Pair that carries a matching password proof, then ConnectProfile to the single profile, before
 * it receives streams. PublishStream keeps the latest bytes under each name in FStreams, sends
 * them to connected clients, and replays them to each client that connects later. Start must
 * succeed first; Shutdown ends every client.
 */
#include "TetheringServer.h"

#include <QJsonArray>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>

using namespace Tethering;

namespace {

// Caps both the pending queue and the clients held at once.
constexpr int kMaxClients = 16;
constexpr int kPairingTimeoutMs = 15000;
// Clients send small messages only. This is also the socket read buffer size, so no single client
// can make the server buffer more than this.
constexpr qint64 kMaxClientFrame = 64 * 1024;  // clients send small messages only

QString PeerText(const QTcpSocket* socket) {
  return socket->peerAddress().toString() + ":" + QString::number(socket->peerPort());
}

}  // namespace

// Per-connection state. FPaired is set once the password proof is accepted, FProfileConnected once
// ConnectProfile names this side's profile, and FDescription is the text given in signals.
struct TTetheringServer::TClient {
  QTcpSocket* FSocket = nullptr;
  TFrameReader FReader{kMaxClientFrame};
  QByteArray FChallenge;
  bool FPaired = false;
  bool FProfileConnected = false;
  QString FDescription;
};

TTetheringServer::TTetheringServer(TSettings settings, QObject* parent)
    : QObject(parent), FSettings(std::move(settings)), FManagerIdentifier(NewIdentifier()), FProfileIdentifier(NewIdentifier()) {}

// Cuts each socket's connections to this server before the server's members and children go away,
// so neither lambda runs against a server being destroyed.
TTetheringServer::~TTetheringServer() {
  for (auto& [socket, client] : FClients) socket->disconnect(this);
}

// The UDP port is bound shared and with address reuse, so other processes can listen on it too. On
// failure the error is filled only when asked for. If FTcpPort is 0 the system picks a port, and
// TcpPort() reports it.
bool TTetheringServer::Start(QString* error) {
  FDiscovery = new QUdpSocket(this);
  if (!FDiscovery->bind(FSettings.FBindAddress, FSettings.FDiscoveryPort, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)) {
    if (error) *error = QStringLiteral("cannot listen for discovery on port %1: %2").arg(FSettings.FDiscoveryPort).arg(FDiscovery->errorString());
    return false;
  }
  connect(FDiscovery, &QUdpSocket::readyRead, this, &TTetheringServer::ReadDiscovery);
  FServer = new QTcpServer(this);
  FServer->setMaxPendingConnections(kMaxClients);
  if (!FServer->listen(FSettings.FBindAddress, FSettings.FTcpPort)) {
    if (error) *error = QStringLiteral("cannot listen for connections: %1").arg(FServer->errorString());
    return false;
  }
  connect(FServer, &QTcpServer::newConnection, this, &TTetheringServer::Accept);
  return true;
}

quint16 TTetheringServer::TcpPort() const { return FServer ? FServer->serverPort() : 0; }

// Counts clients whose profile is connected, not those merely paired.
int TTetheringServer::ConnectedClients() const {
  int count = 0;
  for (const auto& [socket, client] : FClients) count += client->FProfileConnected ? 1 : 0;
  return count;
}

void TTetheringServer::ReadDiscovery() {
  while (FDiscovery->hasPendingDatagrams()) {
    const qint64 size = FDiscovery->pendingDatagramSize();
    // A packet that is too big, or whose size cannot be read, is discarded by reading it into no
    // buffer, so the loop moves on.
    if (size < 0 || size > kMaxDatagram) {
      FDiscovery->readDatagram(nullptr, 0);
      continue;
    }
    QByteArray datagram(size, Qt::Uninitialized);
    QHostAddress sender;
    quint16 sender_port = 0;
    FDiscovery->readDatagram(datagram.data(), size, &sender, &sender_port);
    const auto message = DecodeDatagram(datagram);
    // Anything other than a valid Discover is dropped without an answer. The Announce goes back to
    // the sender's own address and port.
    if (!message || message->FType != TMessageType::Discover) continue;
    FDiscovery->writeDatagram(EncodeMessage(TMessageType::Announce, QJsonObject{{"manager", FManagerIdentifier},
                                                                              {"name", FSettings.FManagerName},
                                                                              {"text", FSettings.FManagerText},
                                                                              {"port", TcpPort()}}),
                              sender, sender_port);
  }
}

// Drains every pending connection. Those over the limit are aborted at once and never tracked.
void TTetheringServer::Accept() {
  while (QTcpSocket* socket = FServer->nextPendingConnection()) {
    if (static_cast<int>(FClients.size()) >= kMaxClients) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    socket->setReadBufferSize(kMaxClientFrame);
    auto client = std::make_unique<TClient>();
    client->FSocket = socket;
    client->FChallenge.resize(32);
    // Eight 32-bit words fill the 32 bytes of the challenge.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(client->FChallenge.data()), 8);
    client->FDescription = PeerText(socket);
    // The raw pointer captured below stays valid as long as the entry stays in FClients;
    // DropClient erases it.
    TClient* raw = client.get();
    FClients[socket] = std::move(client);
    connect(socket, &QTcpSocket::readyRead, this, [this, raw] { ClientReadable(raw); });
    connect(socket, &QTcpSocket::disconnected, this, [this, raw] { DropClient(raw); });
    // A peer that never finishes pairing does not keep its place.
    QTimer::singleShot(kPairingTimeoutMs, socket, [socket] { socket->property("paired").toBool() ? void() : socket->abort(); });
    socket->write(EncodeMessage(TMessageType::Welcome, QJsonObject{{"manager", FManagerIdentifier},
                                                                  {"name", FSettings.FManagerName},
                                                                  {"text", FSettings.FManagerText},
                                                                  {"challenge", QString::fromLatin1(raw->FChallenge.toBase64())}}));
  }
}

// ClientMessage may abort the socket, which runs DropClient and frees the client. That is why the
// loop checks FClients before every step and never touches the client once its entry is gone.
void TTetheringServer::ClientReadable(TClient* client) {
  QTcpSocket* socket = client->FSocket;
  if (!client->FReader.Append(socket->readAll())) {
    emit ProtocolError(client->FDescription, client->FReader.Error());
    socket->abort();
    return;
  }
  while (FClients.count(socket)) {
    const auto message = client->FReader.Next();
    if (!message) break;
    ClientMessage(client, *message);
  }
  // Next can fail the reader after handing out a good message, so the check is repeated after the
  // loop.
  if (FClients.count(socket) && client->FReader.Failed()) {
    emit ProtocolError(client->FDescription, client->FReader.Error());
    socket->abort();
  }
}

void TTetheringServer::ClientMessage(TClient* client, const TMessage& message) {
  QTcpSocket* socket = client->FSocket;
  switch (message.FType) {
    case TMessageType::Pair: {
      const QByteArray proof = message.FHeader.value("proof").toString().toLatin1();
      // With no password set, any proof is accepted. A refused client is told so, and a graceful
      // disconnect lets the AuthError go out first.
      if (!FSettings.FPassword.isEmpty() && proof != PasswordProof(FSettings.FPassword, client->FChallenge)) {
        emit PasswordRefused(client->FDescription);
        socket->write(EncodeMessage(TMessageType::AuthError, QJsonObject{{"manager", FManagerIdentifier}}));
        socket->disconnectFromHost();
        return;
      }
      client->FPaired = true;
      socket->setProperty("paired", true);
      // The client's text is cut to 256 characters before it is shown.
      client->FDescription = message.FHeader.value("text").toString().left(256) + " (" + PeerText(socket) + ")";
      const QJsonObject profile{{"manager", FManagerIdentifier},
                                {"profile", FProfileIdentifier},
                                {"text", FSettings.FProfileText},
                                {"group", FSettings.FProfileGroup},
                                {"version", 1}};
      socket->write(EncodeMessage(TMessageType::Paired, QJsonObject{{"profiles", QJsonArray{profile}}}));
      return;
    }
    case TMessageType::ConnectProfile: {
      // Connecting before pairing, or to another profile, falls through to the protocol error
      // below.
      if (!client->FPaired || message.FHeader.value("profile").toString() != FProfileIdentifier) break;
      client->FProfileConnected = true;
      const QJsonObject resources = message.FHeader.value("resources").toObject();
      const QString device = resources.value("DeviceName").toString().left(256);
      // The device details replace the description only when the client names a device.
      if (!device.isEmpty()) {
        client->FDescription = QStringLiteral("%1, %2, platform %3, version %4")
                                   .arg(device, resources.value("DeviceDescription").toString().left(256))
                                   .arg(resources.value("DevicePlatform").toInt())
                                   .arg(resources.value("Version").toString().left(32));
      }
      socket->write(EncodeMessage(TMessageType::ProfileConnected, QJsonObject{{"profile", FProfileIdentifier}}));
      emit ClientConnected(client->FDescription);
      // A newly connected client gets every stream published so far, each as its latest value.
      for (const auto& [name, bytes] : FStreams) SendStream(client, name, bytes);
      return;
    }
    // Only the profile link ends; the client stays paired and can connect again.
    case TMessageType::DisconnectProfile:
      if (client->FProfileConnected) emit ClientDisconnected(client->FDescription);
      client->FProfileConnected = false;
      return;
    case TMessageType::Resource: return;  // the client's shared values: nothing to mirror here
    case TMessageType::Ping:
      if (!client->FPaired) break;
      socket->write(EncodeMessage(TMessageType::Pong, QJsonObject{}));
      return;
    default: break;
  }
  // Any message not handled above, including a Ping before pairing, ends the connection.
  emit ProtocolError(client->FDescription, QStringLiteral("unexpected message %1").arg(static_cast<int>(message.FType)));
  socket->abort();
}

// Runs from the socket's own disconnected signal, so the socket is deleted later rather than here.
// Erasing the entry frees the TClient, and the lambdas' raw pointer with it.
void TTetheringServer::DropClient(TClient* client) {
  QTcpSocket* socket = client->FSocket;
  if (client->FProfileConnected) emit ClientDisconnected(client->FDescription);
  socket->disconnect(this);
  socket->deleteLater();
  FClients.erase(socket);
}

void TTetheringServer::SendStream(TClient* client, const QString& name, const QByteArray& bytes) {
  client->FSocket->write(EncodeMessage(TMessageType::Resource, QJsonObject{{"name", name}, {"type", "stream"}}, bytes));
}

// Stores the value even when no client is connected, for replay at ConnectProfile.
void TTetheringServer::PublishStream(const QString& name, const QByteArray& bytes) {
  FStreams[name] = bytes;
  for (auto& [socket, client] : FClients)
    if (client->FProfileConnected) SendStream(client.get(), name, bytes);
}

// Each socket is detached from this server first, so no DropClient erases map entries during this
// loop. Each one may block for up to a second while it disconnects.
void TTetheringServer::Shutdown() {
  for (auto& [socket, client] : FClients) {
    socket->disconnect(this);
    socket->write(EncodeMessage(TMessageType::Shutdown, QJsonObject{{"manager", FManagerIdentifier}}));
    socket->flush();
    socket->disconnectFromHost();
    if (socket->state() != QAbstractSocket::UnconnectedState) socket->waitForDisconnected(1000);
    socket->deleteLater();
  }
  FClients.clear();
  if (FServer) FServer->close();
  if (FDiscovery) FDiscovery->close();
}
