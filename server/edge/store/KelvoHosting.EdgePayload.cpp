/*
 * Writes and reads the edge payload fields as ASCII: the version as two decimal pairs, lengths and
 * counts as fixed-width uppercase hexadecimal, texts and bytes after their length. The reader
 * measures the stream once and checks every length against what is left before it reads or
 * allocates. Version checks, rewinding version peeks and the edge side's request reader, response
 * writer and factory build on these field routines. A reader expects the version first, then the
 * fields in the order the matching writer put them.
 */
#include "edge/store/KelvoHosting.EdgePayload.h"

#include <array>

#include "api/KelvoServerAPI.JSON.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Returns -1 unless both characters are decimal digits, so "0x.00" yields a major of -1, which
// ReadVersion refuses.
int DecimalPair(const char* ADigits) {
  if (ADigits[0] < '0' || ADigits[0] > '9' || ADigits[1] < '0' || ADigits[1] > '9') return -1;
  return (ADigits[0] - '0') * 10 + (ADigits[1] - '0');
}

}  // namespace

// --- writer ---------------------------------------------------------------------------------------

void TEdgeStreamWriter::Put(const char* AData, size_t ACount) {
  FStream.write(AData, static_cast<std::streamsize>(ACount));
  // Every write goes through here, so a stream that has failed turns into EEdgeWriteError instead
  // of a silently short payload.
  if (!FStream) throw EEdgeWriteError("Edge payload could not be written");
}

void TEdgeStreamWriter::WriteVersion(const TEdgeVersion& AVersion) {
  // Version {2, 0} becomes "02.00": tens digit, units digit, dot, then the same for the minor
  // number.
  const std::array<char, 5> text = {static_cast<char>('0' + AVersion.FMajor / 10 % 10),
                                    static_cast<char>('0' + AVersion.FMajor % 10), '.',
                                    static_cast<char>('0' + AVersion.FMinor / 10 % 10),
                                    static_cast<char>('0' + AVersion.FMinor % 10)};
  Put(text.data(), text.size());
}

void TEdgeStreamWriter::WriteShortUInt(size_t ALength) {
  if (ALength > kEdgeMaxShortUInt)
    throw EEdgeWriteError("Edge payload field too long: " + std::to_string(ALength) + " (at most 65535)");
  std::array<char, 4> text{};
  // Fills from the right, shifting four bits per digit; 300 (0x12C) becomes "012C".
  for (int i = 3; i >= 0; --i, ALength >>= 4) text[i] = kHexDigits[ALength & 15];
  Put(text.data(), text.size());
}

void TEdgeStreamWriter::WriteUInt(int64_t ALength) {
  if (ALength < 0 || ALength > kEdgeMaxContentLength)
    throw EEdgeWriteError("Edge payload content too long: " + std::to_string(ALength) + " bytes");
  std::array<char, 8> text{};
  auto value = static_cast<uint64_t>(ALength);
  for (int i = 7; i >= 0; --i, value >>= 4) text[i] = kHexDigits[value & 15];
  Put(text.data(), text.size());
}

void TEdgeStreamWriter::WriteShortString(const std::string& AValue) {
  WriteShortUInt(AValue.size());
  Put(AValue.data(), AValue.size());
}

void TEdgeStreamWriter::WriteStringKeyValues(const TEdgePairs& APairs) {
  WriteShortUInt(APairs.size());
  for (const auto& [key, value] : APairs) {
    WriteShortString(key);
    WriteShortString(value);
  }
}

void TEdgeStreamWriter::WriteBytes(const TEdgeBytes& ABytes) {
  WriteUInt(static_cast<int64_t>(ABytes.size()));
  Put(ABytes.data(), ABytes.size());
}

// Only the part after the current read position is sent, so a caller can skip a prefix before
// passing the stream.
void TEdgeStreamWriter::WriteStream(std::istream& AStream) {
  const auto start = AStream.tellg();
  AStream.seekg(0, std::ios::end);
  const auto end = AStream.tellg();
  AStream.seekg(start);
  // tellg returns -1 when the stream cannot report a position, which this check turns into a write
  // error.
  if (start < 0 || end < start) throw EEdgeWriteError("Edge payload content stream cannot be measured");
  const int64_t length = static_cast<int64_t>(end - start);
  WriteUInt(length);
  std::array<char, 16384> buffer{};
  for (int64_t left = length; left > 0;) {
    const auto chunk = static_cast<std::streamsize>(std::min<int64_t>(left, buffer.size()));
    AStream.read(buffer.data(), chunk);
    // The length was written before the data, so a short read would leave the payload
    // inconsistent; it fails rather than padding.
    if (AStream.gcount() != chunk) throw EEdgeWriteError("Edge payload content stream ended early");
    Put(buffer.data(), static_cast<size_t>(chunk));
    left -= chunk;
  }
}

// --- reader ---------------------------------------------------------------------------------------

TEdgeStreamReader::TEdgeStreamReader(std::istream& AStream) : FStream(AStream) {
  // The size is measured once here; Remaining subtracts the current position from it, so every
  // later check depends on this value.
  const auto here = FStream.tellg();
  FStream.seekg(0, std::ios::end);
  FSize = FStream.tellg();
  FStream.seekg(here);
  // A stream that cannot report its end counts as empty, so every read is then refused as end of
  // file.
  if (FSize < 0) FSize = 0;
}

int64_t TEdgeStreamReader::Remaining() {
  const auto here = FStream.tellg();
  // A failed stream reports -1 from tellg; counting nothing as left makes every further read
  // throw.
  return here < 0 ? 0 : FSize - static_cast<int64_t>(here);
}

bool TEdgeStreamReader::CanRead(int64_t ACount) { return ACount >= 0 && ACount <= Remaining(); }

void TEdgeStreamReader::ReadExact(char* ABuffer, size_t ACount) {
  if (!CanRead(static_cast<int64_t>(ACount))) throw EEdgeReadError(kEdgeUnexpectedEof);
  FStream.read(ABuffer, static_cast<std::streamsize>(ACount));
  if (static_cast<size_t>(FStream.gcount()) != ACount) throw EEdgeReadError(kEdgeUnexpectedEof);
}

// At most 8 digits fit the buffer; callers ask for 4 or 8.
int64_t TEdgeStreamReader::ReadHex(size_t ADigits) {
  std::array<char, 8> text{};
  ReadExact(text.data(), ADigits);
  int64_t value = 0;
  for (size_t i = 0; i < ADigits; ++i) {
    const int digit = HexValue(text[i]);
    if (digit < 0)
      throw EEdgeReadError("Invalid hexadecimal number in edge payload: \"" +
                           ValidUTF8(std::string(text.data(), ADigits)) + "\"");
    value = value * 16 + digit;
  }
  return value;
}

TEdgeVersion TEdgeStreamReader::ReadVersion() {
  std::array<char, 5> text{};
  try {
    ReadExact(text.data(), text.size());
  } catch (const EEdgeReadError&) {
    throw EEdgeReadError(kEdgeUnexpectedContent);
  }
  const int major = DecimalPair(text.data());
  const int minor = DecimalPair(text.data() + 3);
  if (text[2] != '.' || major < 1 || major > 255 || minor < 0 || minor > 255)
    throw EEdgeReadError(kEdgeUnexpectedContent);
  return {static_cast<uint8_t>(major), static_cast<uint8_t>(minor)};
}

int TEdgeStreamReader::ReadShortUInt() { return static_cast<int>(ReadHex(4)); }

// Eight hex digits can exceed INT32_MAX; "80000000" comes back negative, which ReadContentInfo
// refuses.
int32_t TEdgeStreamReader::ReadUInt() { return static_cast<int32_t>(static_cast<uint32_t>(ReadHex(8))); }

std::string TEdgeStreamReader::ReadShortString() {
  std::string text = ReadBytes(ReadShortUInt());
  CheckEdgeText(text);
  return text;
}

TEdgePairs TEdgeStreamReader::ReadStringKeyValues() {
  const int count = ReadShortUInt();
  // Two empty texts take 8 bytes: a count the rest cannot hold is a truncated payload.
  if (!CanRead(int64_t{count} * 8)) throw EEdgeReadError(kEdgeUnexpectedEof);
  TEdgePairs pairs;
  pairs.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    // The key is read into its own variable first because the evaluation order of function
    // arguments is unspecified; reading both inside emplace_back could swap key and value.
    std::string key = ReadShortString();
    pairs.emplace_back(std::move(key), ReadShortString());
  }
  return pairs;
}

TEdgeBytes TEdgeStreamReader::ReadBytes(int64_t ACount) {
  if (!CanRead(ACount)) throw EEdgeReadError(kEdgeUnexpectedEof);
  TEdgeBytes bytes(static_cast<size_t>(ACount), '\0');
  // A zero count returns an empty string without touching the stream.
  if (ACount > 0) ReadExact(bytes.data(), bytes.size());
  return bytes;
}

void TEdgeStreamReader::ReadStream(std::ostream& AStream, int64_t ACount) {
  // The whole count is checked up front, so nothing is written to AStream when the payload is too
  // short.
  if (!CanRead(ACount)) throw EEdgeReadError(kEdgeUnexpectedEof);
  std::array<char, 16384> buffer{};
  for (int64_t left = ACount; left > 0;) {
    const auto chunk = static_cast<size_t>(std::min<int64_t>(left, buffer.size()));
    ReadExact(buffer.data(), chunk);
    AStream.write(buffer.data(), static_cast<std::streamsize>(chunk));
    left -= static_cast<int64_t>(chunk);
  }
}

// --- shared checks --------------------------------------------------------------------------------

void CheckEdgeVersion(const TEdgeVersion& AVersion) {
  // Any minor number is accepted; only the major number decides.
  if (AVersion.FMajor == kEdgeCurrentVersion.FMajor) return;
  if (AVersion.FMajor == kEdgeOlderVersion1.FMajor) throw EEdgeReaderVersionError(kEdgeOlderVersion);
  throw EEdgeReaderVersionError(kEdgeOtherVersion);
}

void CheckEdgeText(const std::string& AText) {
  if (!IsValidUTF8(AText)) throw EEdgeReadError("Invalid UTF-8 text in edge payload");
}

TEdgeVersion PeekEdgeVersion(std::istream& AStream) {
  // The state flags are cleared first because seekg fails on a stream whose eofbit or failbit is
  // set.
  AStream.clear();
  AStream.seekg(0);
  struct TRewind {
    std::istream& FStream;
    // The destructor also runs when ReadVersion throws, so the stream is always back at 0 with its
    // flags cleared.
    ~TRewind() {
      FStream.clear();
      FStream.seekg(0);
    }
  } rewind{AStream};
  TEdgeStreamReader reader(AStream);
  return reader.ReadVersion();
}

void RequireEdgeHandler(bool AFound) {
  if (!AFound) throw EEdgeReaderWriterFactoryError(kEdgeHandlerNotFound);
}

// --- records --------------------------------------------------------------------------------------

TEdgeRequest::TEdgeRequest(std::string AMethod, std::string AServerhost, const std::string& ABasePath,
                           std::string APath, TEdgePairs AQuery, std::string ASessionToken, std::string ATenantId)
    : FMethod(std::move(AMethod)),
      FPath(std::move(APath)),
      FBasePath(ABasePath),
      FServerHost(std::move(AServerhost)),
      FSessionToken(std::move(ASessionToken)),
      FTenantId(std::move(ATenantId)),
      FQuery(std::move(AQuery)) {
  // An empty path would match at every position, so the base path is then kept unchanged.
  if (FPath.empty()) return;
  // Each occurrence of the path is removed, and the search resumes where that occurrence was
  // removed; base "/api/m/items" with path "/items" leaves "/api/m".
  for (size_t at = FBasePath.find(FPath); at != std::string::npos; at = FBasePath.find(FPath, at))
    FBasePath.erase(at, FPath.size());
}

// --- the edge side --------------------------------------------------------------------------------

IEdgeRequestPtr TRequestReader::ReadRequest() {
  // The fields must be read in this exact order: version, method, path, query, token, base path,
  // server host, tenant.
  ReadHeaderVersion();
  std::string method = FReader.ReadShortString();
  std::string path = FReader.ReadShortString();
  TEdgePairs query = FReader.ReadStringKeyValues();
  std::string token = FReader.ReadShortString();
  std::string base_path = FReader.ReadShortString();
  std::string server_host = FReader.ReadShortString();
  std::string tenant = FReader.ReadShortString();
  // The constructor takes the server host before the base path, unlike their order in the payload.
  return std::make_shared<TEdgeRequest>(std::move(method), std::move(server_host), base_path, std::move(path),
                                        std::move(query), std::move(token), std::move(tenant));
}

void TResponseWriter::WriteResponse(const IEdgeResponse& AResponse) {
  FWriter.WriteVersion(kEdgeCurrentVersion);
  if (AResponse.StatusCode() < 0) throw EEdgeWriteError("Negative status code");
  // The status code goes out as four hex digits, so a code above 65535 throws in WriteShortUInt.
  FWriter.WriteShortUInt(static_cast<size_t>(AResponse.StatusCode()));
  FWriter.WriteShortString(AResponse.StatusText());
}

TEdgeReaderWriterFactory::TEdgeReaderWriterFactory() {
  RegisterRequestReader([](const TEdgeVersion& v, std::iostream& s, std::unique_ptr<IEdgeRequestReader>& r) {
    // Any minor version of the current major is handled; a second creator accepting the same
    // version would make TryCreate throw.
    if (v.FMajor != kEdgeCurrentVersion.FMajor) return false;
    r = std::make_unique<TRequestReader>(s);
    return true;
  });
  RegisterResponseWriter([](const TEdgeVersion& v, std::iostream& s, std::unique_ptr<IEdgeResponseWriter>& w) {
    if (v.FMajor != kEdgeCurrentVersion.FMajor) return false;
    w = std::make_unique<TResponseWriter>(s);
    return true;
  });
}

TEdgeReaderWriterFactory& TEdgeReaderWriterFactory::Instance() {
  // A function-local static, built on first call with both version 2 creators already registered.
  static TEdgeReaderWriterFactory factory;
  return factory;
}

std::unique_ptr<IEdgeRequestReader> TEdgeReaderWriterFactory::CreateRequestReader(std::iostream& AStream) const {
  std::unique_ptr<IEdgeRequestReader> reader;
  // The reader is chosen by the version at the start of the stream, which is left at position 0,
  // so ReadRequest reads the version again.
  RequireEdgeHandler(TryCreateRequestReader(AStream, reader));
  return reader;
}

std::unique_ptr<IEdgeResponseWriter> TEdgeReaderWriterFactory::CreateResponseWriter(
    std::iostream& AStream, const TEdgeVersion& AVersion) const {
  std::unique_ptr<IEdgeResponseWriter> writer;
  RequireEdgeHandler(TryCreateResponseWriter(AStream, writer, AVersion));
  return writer;
}
