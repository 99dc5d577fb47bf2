// The edge payload: the byte format of requests that the server forwards to an edge module and
// of the answers that come back. Every number travels as ASCII (decimal version, hexadecimal
// lengths), every text as UTF-8 after its byte count.
//
// This unit holds what both sides share (the field reader and writer, the request and response
// records, the reader/writer interfaces) and the edge side's reader of requests and writer of
// responses with their factory. The server side's writer and reader are in
// KelvoServer.EdgePayload.h.
//
// Payloads are hostile input on both sides: every read checks what is left of the stream before
// it reads or allocates, so a length or count field can never make a reader run past the end or
// reserve more than the payload holds.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "api/KelvoServerAPI.Exceptions.h"

class EEdgeError : public EKelvoException {
 public:
  using EKelvoException::EKelvoException;
};
/// A payload that ends early or holds something other than the format allows.
class EEdgeReadError : public EEdgeError {
 public:
  using EEdgeError::EEdgeError;
};
/// A payload of a version this reader does not read.
class EEdgeReaderVersionError : public EEdgeError {
 public:
  using EEdgeError::EEdgeError;
};
/// A value the format cannot carry (a text over 65535 bytes, content of 2 GiB or more).
class EEdgeWriteError : public EEdgeError {
 public:
  using EEdgeError::EEdgeError;
};
class EEdgeReaderWriterFactoryError : public EEdgeError {
 public:
  using EEdgeError::EEdgeError;
};

inline constexpr const char* kEdgeUnexpectedEof = "Unexpected eof in Edge payload";
inline constexpr const char* kEdgeUnexpectedContent = "Unexpected content in edge payload";
inline constexpr const char* kEdgeOlderVersion = "Unexpected older version in edge payload";
inline constexpr const char* kEdgeOtherVersion = "Unexpected version in edge payload";
inline constexpr const char* kEdgeDuplicateHandlers = "Duplicate Edge payload handlers not allowed";
inline constexpr const char* kEdgeHandlerNotFound = "Edge payload handler not found";

struct TEdgeVersion {
  uint8_t FMajor = 0;
  uint8_t FMinor = 0;
  friend bool operator==(const TEdgeVersion&, const TEdgeVersion&) = default;
};

/// What every writer writes and every reader accepts (any minor number of major 2).
inline constexpr TEdgeVersion kEdgeCurrentVersion{2, 0};
/// Recognised only to be refused with a message of its own.
inline constexpr TEdgeVersion kEdgeOlderVersion1{1, 0};

using TEdgePairs = std::vector<std::pair<std::string, std::string>>;
using TEdgeBytes = std::string;

/// Limits that follow from the field kinds.
inline constexpr size_t kEdgeMaxShortUInt = 0xFFFF;
inline constexpr int64_t kEdgeMaxContentLength = 0x7FFFFFFF;

/// Writes the field kinds at the stream's current position. The stream stays the caller's.
class TEdgeStreamWriter {
 public:
  explicit TEdgeStreamWriter(std::ostream& AStream) : FStream(AStream) {}
  std::ostream& Stream() { return FStream; }

  void WriteVersion(const TEdgeVersion& AVersion);
  /// @throws EEdgeWriteError beyond 65535.
  void WriteShortUInt(size_t ALength);
  /// @throws EEdgeWriteError beyond 2147483647.
  void WriteUInt(int64_t ALength);
  /// @throws EEdgeWriteError for a text of more than 65535 bytes.
  void WriteShortString(const std::string& AValue);
  /// @throws EEdgeWriteError for more than 65535 pairs.
  void WriteStringKeyValues(const TEdgePairs& APairs);
  void WriteBytes(const TEdgeBytes& ABytes);
  /// The rest of `AStream` from its current position, preceded by its length.
  void WriteStream(std::istream& AStream);

 private:
  void Put(const char* AData, size_t ACount);
  std::ostream& FStream;
};

/// Reads the field kinds from the stream's current position, checking what is left first.
class TEdgeStreamReader {
 public:
  explicit TEdgeStreamReader(std::istream& AStream);
  std::istream& Stream() { return FStream; }

  /// @throws EEdgeReadError "Unexpected content in edge payload" for anything but "dd.dd" with a
  /// major number of 1 to 255.
  TEdgeVersion ReadVersion();
  /// @throws EEdgeReadError at the end of the payload or for characters that are not
  /// hexadecimal digits.
  int ReadShortUInt();
  /// Read back as a signed 32-bit number, as the format defines it.
  int32_t ReadUInt();
  /// @throws EEdgeReadError for text that is not valid UTF-8.
  std::string ReadShortString();
  /// Each pair needs at least 8 bytes: a count that the rest of the payload cannot hold is
  /// refused before anything is reserved.
  TEdgePairs ReadStringKeyValues();
  /// Exactly `ACount` bytes. @throws EEdgeReadError when fewer are left (nothing is allocated
  /// then).
  TEdgeBytes ReadBytes(int64_t ACount);
  void ReadStream(std::ostream& AStream, int64_t ACount);
  bool CanRead(int64_t ACount);
  bool CanReadShortString() { return CanRead(4); }

 private:
  int64_t Remaining();
  void ReadExact(char* ABuffer, size_t ACount);
  int64_t ReadHex(size_t ADigits);
  std::istream& FStream;
  int64_t FSize = 0;
};

class IEdgeRequest {
 public:
  virtual ~IEdgeRequest() = default;
  virtual std::string Method() const = 0;
  virtual std::string Path() const = 0;
  virtual std::string SessionToken() const = 0;
  virtual TEdgePairs Query() const = 0;
  virtual std::string BasePath() const = 0;
  virtual std::string ServerHost() const = 0;
  virtual std::string TenantId() const = 0;
};
using IEdgeRequestPtr = std::shared_ptr<IEdgeRequest>;

class TEdgeRequest : public IEdgeRequest {
 public:
  /// The base path is kept without any occurrence of the path, so that the edge side sees the
  /// part of the full path that precedes the resource path.
  TEdgeRequest(std::string AMethod, std::string AServerhost, const std::string& ABasePath, std::string APath,
               TEdgePairs AQuery, std::string ASessionToken, std::string ATenantId);
  std::string Method() const override { return FMethod; }
  std::string Path() const override { return FPath; }
  std::string SessionToken() const override { return FSessionToken; }
  TEdgePairs Query() const override { return FQuery; }
  std::string BasePath() const override { return FBasePath; }
  std::string ServerHost() const override { return FServerHost; }
  std::string TenantId() const override { return FTenantId; }

 private:
  std::string FMethod;
  std::string FPath;
  std::string FBasePath;
  std::string FServerHost;
  std::string FSessionToken;
  std::string FTenantId;
  TEdgePairs FQuery;
};

class IEdgeResponse {
 public:
  virtual ~IEdgeResponse() = default;
  virtual int StatusCode() const = 0;
  virtual std::string StatusText() const = 0;
};
using IEdgeResponsePtr = std::shared_ptr<IEdgeResponse>;

class TEdgeResponse : public IEdgeResponse {
 public:
  TEdgeResponse(int AStatusCode, std::string AStatusText)
      : FStatusCode(AStatusCode), FStatusText(std::move(AStatusText)) {}
  int StatusCode() const override { return FStatusCode; }
  std::string StatusText() const override { return FStatusText; }

 private:
  int FStatusCode;
  std::string FStatusText;
};

/// Content operations shared by both writers: content type, then the body with its length.
class IEdgeContentWriter {
 public:
  virtual ~IEdgeContentWriter() = default;
  virtual void WriteContentString(const std::string& AContentType, const std::string& AText) = 0;
  virtual void WriteContentStream(const std::string& AContentType, std::istream& AStream) = 0;
  virtual void WriteContentBytes(const std::string& AContentType, const TEdgeBytes& ABytes) = 0;
};

/// Content operations shared by both readers.
class IEdgeContentReader {
 public:
  virtual ~IEdgeContentReader() = default;
  /// False (reading nothing) when fewer than 4 bytes are left.
  virtual bool ReadContentInfo(std::string& AContentType, int& ALength) = 0;
  virtual void ReadContentString(int ALength, std::string& AText) = 0;
  virtual void ReadContentBytes(int ALength, TEdgeBytes& ABytes) = 0;
  virtual void ReadContentStream(int ALength, std::ostream& AStream) = 0;
};

class IEdgeRequestWriter : public IEdgeContentWriter {
 public:
  virtual void WriteRequest(const IEdgeRequest& ARequest) = 0;
};
class IEdgeRequestReader : public IEdgeContentReader {
 public:
  virtual IEdgeRequestPtr ReadRequest() = 0;
};
class IEdgeResponseWriter : public IEdgeContentWriter {
 public:
  virtual void WriteResponse(const IEdgeResponse& AResponse) = 0;
};
class IEdgeResponseReader : public IEdgeContentReader {
 public:
  virtual IEdgeResponsePtr ReadResponse() = 0;
};

/// The content writing of both writers.
template <class I>
class TEdgeContentWriterBase : public I {
 public:
  explicit TEdgeContentWriterBase(std::ostream& AStream) : FWriter(AStream) {}
  void WriteContentString(const std::string& AContentType, const std::string& AText) override {
    WriteContentBytes(AContentType, AText);
  }
  void WriteContentStream(const std::string& AContentType, std::istream& AStream) override {
    FWriter.WriteShortString(AContentType);
    FWriter.WriteStream(AStream);
  }
  void WriteContentBytes(const std::string& AContentType, const TEdgeBytes& ABytes) override {
    FWriter.WriteShortString(AContentType);
    FWriter.WriteBytes(ABytes);
  }

 protected:
  TEdgeStreamWriter FWriter;
};

/// The content reading of both readers.
template <class I>
class TEdgeContentReaderBase : public I {
 public:
  explicit TEdgeContentReaderBase(std::istream& AStream) : FReader(AStream) {}
  bool ReadContentInfo(std::string& AContentType, int& ALength) override {
    if (!FReader.CanReadShortString()) return false;
    AContentType = FReader.ReadShortString();
    ALength = FReader.ReadUInt();
    if (ALength < 0) throw EEdgeReadError(kEdgeUnexpectedContent);
    return true;
  }
  void ReadContentString(int ALength, std::string& AText) override;
  void ReadContentBytes(int ALength, TEdgeBytes& ABytes) override { ABytes = FReader.ReadBytes(ALength); }
  void ReadContentStream(int ALength, std::ostream& AStream) override { FReader.ReadStream(AStream, ALength); }

 protected:
  /// Reads and checks the version of a header.
  void ReadHeaderVersion();
  TEdgeStreamReader FReader;
};

/// @throws EEdgeReaderVersionError unless the major number is 2.
void CheckEdgeVersion(const TEdgeVersion& AVersion);
/// @throws EEdgeReadError unless `AText` is valid UTF-8.
void CheckEdgeText(const std::string& AText);

template <class I>
void TEdgeContentReaderBase<I>::ReadContentString(int ALength, std::string& AText) {
  AText = FReader.ReadBytes(ALength);
  CheckEdgeText(AText);
}

template <class I>
void TEdgeContentReaderBase<I>::ReadHeaderVersion() {
  CheckEdgeVersion(FReader.ReadVersion());
}

/// Reads the version at position 0 and puts the stream back at 0, also when reading fails.
/// @throws EEdgeReadError as `ReadVersion`.
TEdgeVersion PeekEdgeVersion(std::istream& AStream);

/// A registry of creators of one role (request writer, response reader...): each creator is
/// asked with a version and makes a reader or writer on the stream when it handles it. Ids are
/// drawn from a counter that the factory shares between its two registries.
template <class TProduct>
class TEdgeCreatorRegistry {
 public:
  using TCreator = std::function<bool(const TEdgeVersion&, std::iostream&, std::unique_ptr<TProduct>&)>;

  explicit TEdgeCreatorRegistry(int& ACounter) : FCounter(ACounter) {}
  int Register(TCreator ACreator) {
    FCreators.emplace(++FCounter, std::move(ACreator));
    return FCounter;
  }
  void Unregister(int AId) { FCreators.erase(AId); }
  /// @throws EEdgeReaderWriterFactoryError when two creators accept the version.
  bool TryCreate(const TEdgeVersion& AVersion, std::iostream& AStream, std::unique_ptr<TProduct>& AProduct) const {
    AProduct.reset();
    for (const auto& [id, creator] : FCreators) {
      std::unique_ptr<TProduct> candidate;
      if (!creator(AVersion, AStream, candidate)) continue;
      if (AProduct) throw EEdgeReaderWriterFactoryError(kEdgeDuplicateHandlers);
      AProduct = std::move(candidate);
    }
    return AProduct != nullptr;
  }
  /// A reader's choice: by the version at the start of the stream, which is left at 0.
  bool TryCreateFromStream(std::iostream& AStream, std::unique_ptr<TProduct>& AProduct) const {
    return TryCreate(PeekEdgeVersion(AStream), AStream, AProduct);
  }

 private:
  int& FCounter;
  std::map<int, TCreator> FCreators;
};

/// The edge side's request reader.
class TRequestReader : public TEdgeContentReaderBase<IEdgeRequestReader> {
 public:
  using TEdgeContentReaderBase::TEdgeContentReaderBase;
  IEdgeRequestPtr ReadRequest() override;
};

/// The edge side's response writer.
class TResponseWriter : public TEdgeContentWriterBase<IEdgeResponseWriter> {
 public:
  using TEdgeContentWriterBase::TEdgeContentWriterBase;
  void WriteResponse(const IEdgeResponse& AResponse) override;
};

/// The edge side's factory: request readers and response writers by version.
class TEdgeReaderWriterFactory {
 public:
  using TRequestReaderCreator = TEdgeCreatorRegistry<IEdgeRequestReader>::TCreator;
  using TResponseWriterCreator = TEdgeCreatorRegistry<IEdgeResponseWriter>::TCreator;

  /// Registers the readers and writers of major version 2.
  TEdgeReaderWriterFactory();
  /// The process-wide instance.
  static TEdgeReaderWriterFactory& Instance();

  int RegisterRequestReader(TRequestReaderCreator ACreator) { return FRequestReaders.Register(std::move(ACreator)); }
  int RegisterResponseWriter(TResponseWriterCreator ACreator) {
    return FResponseWriters.Register(std::move(ACreator));
  }
  void UnregisterRequestReader(int AId) { FRequestReaders.Unregister(AId); }
  void UnregisterResponseWriter(int AId) { FResponseWriters.Unregister(AId); }

  bool TryCreateRequestReader(std::iostream& AStream, std::unique_ptr<IEdgeRequestReader>& AReader) const {
    return FRequestReaders.TryCreateFromStream(AStream, AReader);
  }
  /// @throws EEdgeReaderWriterFactoryError "Edge payload handler not found".
  std::unique_ptr<IEdgeRequestReader> CreateRequestReader(std::iostream& AStream) const;
  bool TryCreateResponseWriter(std::iostream& AStream, std::unique_ptr<IEdgeResponseWriter>& AWriter,
                               const TEdgeVersion& AVersion = kEdgeCurrentVersion) const {
    return FResponseWriters.TryCreate(AVersion, AStream, AWriter);
  }
  std::unique_ptr<IEdgeResponseWriter> CreateResponseWriter(std::iostream& AStream,
                                                            const TEdgeVersion& AVersion = kEdgeCurrentVersion) const;

 private:
  int FCounter = 0;
  TEdgeCreatorRegistry<IEdgeRequestReader> FRequestReaders{FCounter};
  TEdgeCreatorRegistry<IEdgeResponseWriter> FResponseWriters{FCounter};
};

/// Throws `kEdgeHandlerNotFound` when `AFound` is false.
void RequireEdgeHandler(bool AFound);
