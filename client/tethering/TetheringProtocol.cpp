/*
 * Frames and unframes the tethering messages for both transports. EncodeMessage builds one frame:
 * a big-endian length, then magic, version, type, header length, a compact JSON header and the
 * body. A TCP stream feeds TFrameReader, which collects bytes with Append and hands out whole
 * messages from Next. A UDP packet goes to DecodeDatagram, which accepts exactly one frame. Both
 * use ParseFrame for the checks after the length field. PasswordProof and NewIdentifier give the
 * values that pairing and identity compare.
 */
#include "TetheringProtocol.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QUuid>
#include <QtEndian>

namespace Tethering {

namespace {

constexpr char kMagic[2] = {'F', 'T'};
constexpr int kLengthSize = 4;
// The 6 bytes every frame has after its length field.
constexpr int kFixedSize = 2 + 1 + 1 + 2;  // magic, version, type, header length

// Accepts exactly the values of TMessageType: 1–2 for UDP and 10–20 for TCP.
bool KnownType(quint8 type) {
  return (type >= 1 && type <= 2) || (type >= 10 && type <= 20);
}

// Parses the part of a frame after its length field.
std::optional<TMessage> ParseFrame(const QByteArray& frame, QString& error) {
  if (frame.size() < kFixedSize) {
    error = QStringLiteral("frame too short");
    return std::nullopt;
  }
  if (frame[0] != kMagic[0] || frame[1] != kMagic[1]) {
    error = QStringLiteral("not a tethering frame");
    return std::nullopt;
  }
  const auto version = static_cast<quint8>(frame[2]);
  if (version != kProtocolVersion) {
    error = QStringLiteral("protocol version %1 is not supported (this side speaks %2)").arg(version).arg(kProtocolVersion);
    return std::nullopt;
  }
  const auto type = static_cast<quint8>(frame[3]);
  if (!KnownType(type)) {
    error = QStringLiteral("unknown message type %1").arg(type);
    return std::nullopt;
  }
  const quint16 header_size = qFromBigEndian<quint16>(frame.constData() + 4);
  // Checked against the bytes present, so a header of 10 in a 12-byte frame (6 after the fixed
  // part) is refused, not read short.
  if (header_size > kMaxHeader || header_size > frame.size() - kFixedSize) {
    error = QStringLiteral("header length %1 runs past the frame").arg(header_size);
    return std::nullopt;
  }
  QJsonParseError parse_error;
  const QJsonDocument header = QJsonDocument::fromJson(frame.mid(kFixedSize, header_size), &parse_error);
  if (parse_error.error != QJsonParseError::NoError || !header.isObject()) {
    error = QStringLiteral("header is not a JSON object");
    return std::nullopt;
  }
  TMessage message;
  message.FType = static_cast<TMessageType>(type);
  message.FHeader = header.object();
  // Whatever follows the header is the body, possibly empty.
  message.FBody = frame.mid(kFixedSize + header_size);
  return message;
}

}  // namespace

// The length field counts everything after itself. With the header {} (2 bytes) and no body, that
// is 6 + 2 = 8, and the whole frame is 12 bytes.
QByteArray EncodeMessage(TMessageType type, const QJsonObject& header, const QByteArray& body) {
  const QByteArray json = QJsonDocument(header).toJson(QJsonDocument::Compact);
  QByteArray frame;
  frame.reserve(kLengthSize + kFixedSize + json.size() + body.size());
  char length[4];
  qToBigEndian<quint32>(static_cast<quint32>(kFixedSize + json.size() + body.size()), length);
  frame.append(length, 4);
  frame.append(kMagic, 2);
  frame.append(static_cast<char>(kProtocolVersion));
  frame.append(static_cast<char>(type));
  char header_length[2];
  qToBigEndian<quint16>(static_cast<quint16>(json.size()), header_length);
  frame.append(header_length, 2);
  frame.append(json);
  frame.append(body);
  return frame;
}

// Emptying the buffer means a failed reader keeps no peer data. The non-empty error makes Failed()
// true, so every later Append and Next gives nothing.
bool TFrameReader::Fail(const QString& error) {
  FError = error;
  FBuffer.clear();
  return false;
}

bool TFrameReader::Append(const QByteArray& bytes) {
  if (Failed()) return false;
  FBuffer.append(bytes);
  // A frame's size is judged as soon as its 4 length bytes arrive, so an oversized frame is
  // refused before its bytes pile up.
  if (FBuffer.size() >= kLengthSize) {
    const quint32 length = qFromBigEndian<quint32>(FBuffer.constData());
    if (length > FMaxFrame) return Fail(QStringLiteral("frame of %1 bytes is over the limit of %2").arg(length).arg(FMaxFrame));
  }
  return true;
}

std::optional<TMessage> TFrameReader::Next() {
  if (Failed() || FBuffer.size() < kLengthSize) return std::nullopt;
  const quint32 length = qFromBigEndian<quint32>(FBuffer.constData());
  if (length > FMaxFrame) {
    Fail(QStringLiteral("frame of %1 bytes is over the limit of %2").arg(length).arg(FMaxFrame));
    return std::nullopt;
  }
  // Waits for the rest: with 10 bytes buffered and a length of 8, only 6 of the frame are here, so
  // nothing is returned yet.
  if (FBuffer.size() - kLengthSize < static_cast<qint64>(length)) return std::nullopt;
  const QByteArray frame = FBuffer.mid(kLengthSize, length);
  // Removes only this frame; bytes of the next one stay for the next call.
  FBuffer.remove(0, kLengthSize + length);
  QString error;
  auto message = ParseFrame(frame, error);
  // A malformed frame fails the whole reader, so the connection is expected to be dropped rather
  // than resynchronised.
  if (!message) Fail(error);
  // A frame after this one may already be complete; check its length now.
  if (message && FBuffer.size() >= kLengthSize && qFromBigEndian<quint32>(FBuffer.constData()) > FMaxFrame)
    Fail(QStringLiteral("frame over the limit"));
  return message;
}

std::optional<TMessage> DecodeDatagram(const QByteArray& datagram, QString* error) {
  QString reason;
  std::optional<TMessage> message;
  // No frame can be shorter than its 4-byte length field.
  if (datagram.size() > kMaxDatagram || datagram.size() < kLengthSize) {
    reason = QStringLiteral("datagram of %1 bytes").arg(datagram.size());
  } else if (qFromBigEndian<quint32>(datagram.constData()) != static_cast<quint32>(datagram.size() - kLengthSize)) {
    reason = QStringLiteral("datagram length does not match its frame");
  } else {
    message = ParseFrame(datagram.mid(kLengthSize), reason);
  }
  // The reason is reported only on failure and only to a caller that asked for it.
  if (!message && error) *error = reason;
  return message;
}

QByteArray PasswordProof(const QString& password, const QByteArray& challenge) {
  // The challenge is the message and the password is the key. The result is lowercase hex, which
  // the server compares byte for byte with the proof a client sends.
  return QMessageAuthenticationCode::hash(challenge, password.toUtf8(), QCryptographicHash::Sha256).toHex();
}

// Upper-case with braces, the form the client keys its sessions by.
QString NewIdentifier() { return QUuid::createUuid().toString(QUuid::WithBraces).toUpper(); }

}  // namespace Tethering
