// The wire format of Formcast's tethering: framed, versioned messages over UDP (discovery) and
// TCP (pairing, profiles, resources). See PROTOCOL.md beside this file.
//
// Every message read from the network is hostile: `TFrameReader` checks lengths before it waits
// for or keeps any bytes, refuses frames over its limit, other versions and unreadable headers,
// and never holds more than one frame's worth of data.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <optional>

namespace Tethering {

inline constexpr quint8 kProtocolVersion = 1;
inline constexpr quint16 kDefaultDiscoveryPort = 47201;
inline constexpr qint64 kMaxStreamFrame = 16 * 1024 * 1024;  // a form stream and its header
inline constexpr qint64 kMaxDatagram = 8 * 1024;
inline constexpr int kMaxHeader = 16 * 1024;

enum class TMessageType : quint8 {
  Discover = 1,          // UDP, client -> everyone: who is there?
  Announce = 2,          // UDP, IDE -> client: me, and my TCP port
  Welcome = 10,          // TCP, IDE -> client on accept: identity and a password challenge
  Pair = 11,             // client -> IDE: identity and the password proof
  Paired = 12,           // IDE -> client: the IDE's profiles
  AuthError = 13,        // IDE -> client: the password proof was wrong
  ConnectProfile = 14,   // client -> IDE: connect my profile to yours, with my shared resources
  ProfileConnected = 15, // IDE -> client
  Resource = 16,         // either way: a new value of a shared resource
  DisconnectProfile = 17,
  Shutdown = 18,         // IDE -> client: the IDE's manager is going away
  Ping = 19,             // client -> IDE, while paired: are you still there?
  Pong = 20,             // IDE -> client: the answer to a ping
};

struct TMessage {
  TMessageType FType{};
  QJsonObject FHeader;
  QByteArray FBody;
};

// One frame: length, magic, version, type, header length, JSON header, body.
QByteArray EncodeMessage(TMessageType type, const QJsonObject& header, const QByteArray& body = {});

class TFrameReader {
 public:
  explicit TFrameReader(qint64 max_frame) : FMaxFrame(max_frame) {}

  // Adds received bytes; call Next() until it gives nothing. Returns false (with Error()) once the
  // peer sent something that is not our protocol: the connection should then be dropped.
  bool Append(const QByteArray& bytes);
  std::optional<TMessage> Next();
  const QString& Error() const { return FError; }
  bool Failed() const { return !FError.isEmpty(); }

 private:
  bool Fail(const QString& error);

  qint64 FMaxFrame;
  QByteArray FBuffer;
  QString FError;
};

// A datagram holds exactly one frame; anything else gives nothing.
std::optional<TMessage> DecodeDatagram(const QByteArray& datagram, QString* error = nullptr);

// The password proof: HMAC-SHA256 of the challenge, keyed with the password, in hex.
QByteArray PasswordProof(const QString& password, const QByteArray& challenge);

QString NewIdentifier();

}  // namespace Tethering
