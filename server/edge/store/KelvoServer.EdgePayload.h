// The server's side of the edge payload: it writes the requests it forwards and reads the
// answers of edge modules. The format itself is in KelvoHosting.EdgePayload.h.
#pragma once

#include <memory>

#include "edge/store/KelvoHosting.EdgePayload.h"

class TEdgeRequestWriter : public TEdgeContentWriterBase<IEdgeRequestWriter> {
 public:
  using TEdgeContentWriterBase::TEdgeContentWriterBase;
  void WriteRequest(const IEdgeRequest& ARequest) override;
};

class TEdgeResponseReader : public TEdgeContentReaderBase<IEdgeResponseReader> {
 public:
  using TEdgeContentReaderBase::TEdgeContentReaderBase;
  IEdgeResponsePtr ReadResponse() override;
};

/// The server side's factory: request writers and response readers by version. Filled at
/// construction with the handlers of major version 2, then only read, from any thread.
class TEdgeReadWriterFactoryServer {
 public:
  using TRequestWriterCreator = TEdgeCreatorRegistry<IEdgeRequestWriter>::TCreator;
  using TResponseReaderCreator = TEdgeCreatorRegistry<IEdgeResponseReader>::TCreator;

  TEdgeReadWriterFactoryServer();
  /// The process-wide instance.
  static TEdgeReadWriterFactoryServer& Instance();

  int RegisterRequestWriter(TRequestWriterCreator ACreator) { return FRequestWriters.Register(std::move(ACreator)); }
  int RegisterResponseReader(TResponseReaderCreator ACreator) {
    return FResponseReaders.Register(std::move(ACreator));
  }
  void UnregisterRequestWriter(int AId) { FRequestWriters.Unregister(AId); }
  void UnregisterResponseReader(int AId) { FResponseReaders.Unregister(AId); }

  bool TryCreateRequestWriter(std::iostream& AStream, std::unique_ptr<IEdgeRequestWriter>& AWriter,
                              const TEdgeVersion& AVersion = kEdgeCurrentVersion) const {
    return FRequestWriters.TryCreate(AVersion, AStream, AWriter);
  }
  /// @throws EEdgeReaderWriterFactoryError "Edge payload handler not found".
  std::unique_ptr<IEdgeRequestWriter> CreateRequestWriter(std::iostream& AStream,
                                                          const TEdgeVersion& AVersion = kEdgeCurrentVersion) const;
  /// Chooses by the version at the start of the stream and leaves the stream at position 0.
  /// @throws EEdgeReadError when the stream does not start with a version.
  bool TryCreateResponseReader(std::iostream& AStream, std::unique_ptr<IEdgeResponseReader>& AReader) const {
    return FResponseReaders.TryCreateFromStream(AStream, AReader);
  }
  std::unique_ptr<IEdgeResponseReader> CreateResponseReader(std::iostream& AStream) const;

 private:
  int FCounter = 0;
  TEdgeCreatorRegistry<IEdgeRequestWriter> FRequestWriters{FCounter};
  TEdgeCreatorRegistry<IEdgeResponseReader> FResponseReaders{FCounter};
};
