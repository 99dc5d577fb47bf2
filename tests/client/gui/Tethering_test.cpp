// The tethering wire format: frames as they arrive, and what a peer's malformed frames get.
#include <gtest/gtest.h>

#include <QJsonObject>
#include <QtEndian>

#include "TetheringProtocol.h"

using namespace Tethering;

namespace {

QByteArray Frame(const QByteArray& after_length) {
  char length[4];
  qToBigEndian<quint32>(static_cast<quint32>(after_length.size()), length);
  return QByteArray(length, 4) + after_length;
}

QByteArray Raw(std::initializer_list<int> bytes) {
  QByteArray raw;
  for (int b : bytes) raw.append(static_cast<char>(b));
  return raw;
}

}  // namespace

TEST(TetheringFrames, ArriveWholeSplitOrTogether) {
  const QByteArray first = EncodeMessage(TMessageType::Welcome, QJsonObject{{"manager", "{A}"}}, "");
  const QByteArray second = EncodeMessage(TMessageType::Resource, QJsonObject{{"name", "FormStream"}}, QByteArray("TPF0\0x", 6));

  TFrameReader byte_by_byte(kMaxStreamFrame);
  std::vector<TMessage> messages;
  for (char c : first + second) {
    ASSERT_TRUE(byte_by_byte.Append(QByteArray(1, c)));
    while (auto message = byte_by_byte.Next()) messages.push_back(*message);
  }
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].FType, TMessageType::Welcome);
  EXPECT_EQ(messages[0].FHeader.value("manager").toString(), "{A}");
  EXPECT_EQ(messages[1].FBody, QByteArray("TPF0\0x", 6));

  TFrameReader together(kMaxStreamFrame);
  ASSERT_TRUE(together.Append(first + second));
  EXPECT_TRUE(together.Next().has_value());
  EXPECT_TRUE(together.Next().has_value());
  EXPECT_FALSE(together.Next().has_value());
}

TEST(TetheringFrames, MalformedFramesAreRefused) {
  struct TCase {
    const char* FName;
    QByteArray FBytes;
    const char* FError;
  };
  const QByteArray header = "{}";
  const TCase cases[] = {
      {"over the limit", Raw({0x7F, 0xFF, 0xFF, 0xFF}), "over the limit"},
      {"wrong magic", Frame("XX" + Raw({1, 10, 0, 2}) + header), "not a tethering frame"},
      {"other version", Frame("FT" + Raw({2, 10, 0, 2}) + header), "version 2"},
      {"unknown type", Frame("FT" + Raw({1, 99, 0, 2}) + header), "unknown message type 99"},
      {"header past the frame", Frame("FT" + Raw({1, 10, 0x10, 0}) + header), "runs past"},
      {"header not an object", Frame("FT" + Raw({1, 10, 0, 2}) + "[]"), "JSON object"},
      {"header not JSON", Frame("FT" + Raw({1, 10, 0, 3}) + "{x}"), "JSON object"},
      {"too short", Frame("FT"), "too short"},
  };
  for (const auto& c : cases) {
    TFrameReader reader(1024);
    const bool appended = reader.Append(c.FBytes);
    if (appended) {
      EXPECT_FALSE(reader.Next().has_value()) << c.FName;
    }
    EXPECT_TRUE(reader.Failed()) << c.FName;
    EXPECT_TRUE(reader.Error().contains(QLatin1String(c.FError))) << c.FName << ": " << reader.Error().toStdString();
    EXPECT_FALSE(reader.Append(EncodeMessage(TMessageType::Paired, {}))) << c.FName << ": a failed reader stays failed";
  }
}

TEST(TetheringFrames, DatagramsHoldExactlyOneFrame) {
  const QByteArray announce = EncodeMessage(TMessageType::Announce, QJsonObject{{"port", 5}});
  EXPECT_TRUE(DecodeDatagram(announce).has_value());
  QString error;
  EXPECT_FALSE(DecodeDatagram(announce + "x", &error).has_value());
  EXPECT_TRUE(error.contains("does not match"));
  EXPECT_FALSE(DecodeDatagram(announce.left(6)).has_value());
  EXPECT_FALSE(DecodeDatagram(EncodeMessage(TMessageType::Announce, {}, QByteArray(kMaxDatagram, 'x'))).has_value());
}

TEST(TetheringFrames, PasswordProofDependsOnPasswordAndChallenge) {
  const QByteArray proof = PasswordProof("secret", "challenge-1");
  EXPECT_EQ(proof.size(), 64);
  EXPECT_EQ(proof, PasswordProof("secret", "challenge-1"));
  EXPECT_NE(proof, PasswordProof("secret", "challenge-2"));
  EXPECT_NE(proof, PasswordProof("Secret", "challenge-1"));
}
