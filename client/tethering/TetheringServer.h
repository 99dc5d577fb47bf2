// The IDE side of tethering, for the IDE stand-in: answers discovery, pairs clients (checking the
// password proof when it has a password), connects their profiles to its own and publishes stream
// resources to them.
#pragma once

#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <map>
#include <memory>

#include "TetheringProtocol.h"

class QTcpServer;
class QTcpSocket;
class QUdpSocket;

class TTetheringServer : public QObject {
  Q_OBJECT
 public:
  struct TSettings {
    QString FManagerName;
    QString FManagerText;
    QString FProfileText;
    QString FProfileGroup;
    QString FPassword;  // empty: any client may pair
    QHostAddress FBindAddress = QHostAddress::AnyIPv4;
    quint16 FDiscoveryPort = Tethering::kDefaultDiscoveryPort;
    quint16 FTcpPort = 0;  // 0: any free port
  };

  explicit TTetheringServer(TSettings settings, QObject* parent = nullptr);
  ~TTetheringServer() override;

  // Opens the discovery and connection sockets; false with `error` when it cannot.
  bool Start(QString* error);
  // Tells every client this manager is going away and closes their connections.
  void Shutdown();

  quint16 TcpPort() const;
  QString ManagerIdentifier() const { return FManagerIdentifier; }
  int ConnectedClients() const;

  // Sets a stream resource and sends it to every connected client profile.
  void PublishStream(const QString& name, const QByteArray& bytes);

 signals:
  void ClientConnected(const QString& description);
  void ClientDisconnected(const QString& description);
  void PasswordRefused(const QString& peer);
  void ProtocolError(const QString& peer, const QString& error);

 private:
  struct TClient;

  void ReadDiscovery();
  void Accept();
  void ClientReadable(TClient* client);
  void ClientMessage(TClient* client, const Tethering::TMessage& message);
  void DropClient(TClient* client);
  void SendStream(TClient* client, const QString& name, const QByteArray& bytes);

  TSettings FSettings;
  QString FManagerIdentifier;
  QString FProfileIdentifier;
  QUdpSocket* FDiscovery = nullptr;
  QTcpServer* FServer = nullptr;
  std::map<QTcpSocket*, std::unique_ptr<TClient>> FClients;
  std::map<QString, QByteArray> FStreams;
};
