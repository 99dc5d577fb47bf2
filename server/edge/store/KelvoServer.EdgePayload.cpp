/*
 * Writes forwarded requests and reads edge modules' responses, and provides the server-side
 * factory that picks a writer or reader by payload version. Requests go out as a version header,
 * then fixed-order fields; responses come back as a version, a status and a body. The factory's
 * constructor registers one creator of each kind, and each creator accepts only the current major
 * version. The Create methods wrap the Try methods and pass their result to RequireEdgeHandler.
 */
#include "edge/store/KelvoServer.EdgePayload.h"

void TEdgeRequestWriter::WriteRequest(const IEdgeRequest& ARequest) {
  // The order of these writes is the wire format: a reader must take the fields back in exactly
  // this order after the version.
  FWriter.WriteVersion(kEdgeCurrentVersion);
  FWriter.WriteShortString(ARequest.Method());
  FWriter.WriteShortString(ARequest.Path());
  FWriter.WriteStringKeyValues(ARequest.Query());
  FWriter.WriteShortString(ARequest.SessionToken());
  FWriter.WriteShortString(ARequest.BasePath());
  FWriter.WriteShortString(ARequest.ServerHost());
  FWriter.WriteShortString(ARequest.TenantId());
}

IEdgeResponsePtr TEdgeResponseReader::ReadResponse() {
  ReadHeaderVersion();
  // The status goes into a local first because the evaluation order of function arguments is
  // unspecified; two reads inside make_shared's argument list could consume the body before the
  // status.
  const int status = FReader.ReadShortUInt();
  return std::make_shared<TEdgeResponse>(status, FReader.ReadShortString());
}

TEdgeReadWriterFactoryServer::TEdgeReadWriterFactoryServer() {
  RegisterRequestWriter([](const TEdgeVersion& v, std::iostream& s, std::unique_ptr<IEdgeRequestWriter>& w) {
    // Any minor version of the current major version is accepted; any other major version returns
    // false and leaves w unset.
    if (v.FMajor != kEdgeCurrentVersion.FMajor) return false;
    w = std::make_unique<TEdgeRequestWriter>(s);
    return true;
  });
  RegisterResponseReader([](const TEdgeVersion& v, std::iostream& s, std::unique_ptr<IEdgeResponseReader>& r) {
    if (v.FMajor != kEdgeCurrentVersion.FMajor) return false;
    r = std::make_unique<TEdgeResponseReader>(s);
    return true;
  });
}

TEdgeReadWriterFactoryServer& TEdgeReadWriterFactoryServer::Instance() {
  // A function-local static is built once, on first call, and C++ makes that initialization
  // thread-safe.
  static TEdgeReadWriterFactoryServer factory;
  return factory;
}

std::unique_ptr<IEdgeRequestWriter> TEdgeReadWriterFactoryServer::CreateRequestWriter(
    std::iostream& AStream, const TEdgeVersion& AVersion) const {
  std::unique_ptr<IEdgeRequestWriter> writer;
  RequireEdgeHandler(TryCreateRequestWriter(AStream, writer, AVersion));
  return writer;
}

std::unique_ptr<IEdgeResponseReader> TEdgeReadWriterFactoryServer::CreateResponseReader(std::iostream& AStream) const {
  std::unique_ptr<IEdgeResponseReader> reader;
  RequireEdgeHandler(TryCreateResponseReader(AStream, reader));
  return reader;
}
