// libFuzzer target: random bytes as a request payload (the edge's reader) and as a response
// payload (the server's reader), directly and through the factories. Nothing may crash, read past
// the input or allocate without bound; what a reader accepts must write back and read again to
// the same values.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "edge/store/KelvoServer.EdgePayload.h"

namespace {

void ReadContent(IEdgeContentReader& AReader) {
  std::string type;
  int length = 0;
  if (!AReader.ReadContentInfo(type, length)) return;
  TEdgeBytes bytes;
  AReader.ReadContentBytes(length, bytes);
}

void FuzzRequest(const std::string& AInput) {
  std::stringstream stream(AInput);
  try {
    std::unique_ptr<IEdgeRequestReader> reader;
    if (!TEdgeReaderWriterFactory::Instance().TryCreateRequestReader(stream, reader)) return;
    const IEdgeRequestPtr request = reader->ReadRequest();
    ReadContent(*reader);
    std::stringstream copy;
    TEdgeRequestWriter(copy).WriteRequest(*request);
    const IEdgeRequestPtr again = TRequestReader(copy).ReadRequest();
    if (again->Method() != request->Method() || again->Path() != request->Path() ||
        again->Query() != request->Query() || again->SessionToken() != request->SessionToken() ||
        again->TenantId() != request->TenantId() || again->ServerHost() != request->ServerHost())
      std::abort();
  } catch (const EEdgeError&) {
  }
}

void FuzzResponse(const std::string& AInput) {
  std::stringstream stream(AInput);
  try {
    TEdgeResponseReader reader(stream);
    const IEdgeResponsePtr response = reader.ReadResponse();
    ReadContent(reader);
    std::stringstream copy;
    TResponseWriter(copy).WriteResponse(*response);
    const IEdgeResponsePtr again = TEdgeResponseReader(copy).ReadResponse();
    if (again->StatusCode() != response->StatusCode() || again->StatusText() != response->StatusText()) std::abort();
  } catch (const EEdgeError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  FuzzRequest(input);
  FuzzResponse(input);
  return 0;
}
