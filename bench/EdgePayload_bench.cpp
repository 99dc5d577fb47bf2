// Edge payloads written and read per second: a forwarded request with a small JSON body, as the
// server writes it and the edge host reads it, and the answer the other way.
#include <benchmark/benchmark.h>

#include <sstream>

#include "edge/store/KelvoServer.EdgePayload.h"

namespace {

// Built once, on the first call, as a function-local static; later calls only return the
// reference, so the loops below time the payload work and not the request's construction.
const TEdgeRequest& SampleRequest() {
  static const TEdgeRequest request("POST", "127.0.0.1:8080", "/edgemodules/inventory/orders/42", "orders/42",
                                    {{"expand", "lines"}, {"limit", "20"}}, "6f1c0d4e9a8b7c6d5e4f3a2b1c0d9e8f",
                                    "74EC8A4C-3C46-49F4-A95A-71744D10A708");
  return request;
}
// The same small JSON body is written and read by all three benchmarks, so their figures compare.
const std::string kBody = R"({"item":"A-100","quantity":3,"note":"rush"})";

void BM_EdgeRequestWrite(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh stream and writer in each iteration, so their setup is part of the measured write.
    std::stringstream stream;
    TEdgeRequestWriter writer(stream);
    writer.WriteRequest(SampleRequest());
    writer.WriteContentString("application/json", kBody);
    // Taking str() copies the written bytes; that copy is timed too, and DoNotOptimize keeps the
    // whole write from being dropped.
    benchmark::DoNotOptimize(stream.str());
  }
}
BENCHMARK(BM_EdgeRequestWrite);

void BM_EdgeRequestRead(benchmark::State& state) {
  std::stringstream source;
  TEdgeRequestWriter writer(source);
  writer.WriteRequest(SampleRequest());
  writer.WriteContentString("application/json", kBody);
  // The payload is written once, outside the loop; each iteration reads a fresh stream built from
  // this copy, so only reading is timed.
  const std::string payload = source.str();
  for (auto _ : state) {
    std::stringstream stream(payload);
    auto reader = TEdgeReaderWriterFactory::Instance().CreateRequestReader(stream);
    auto request = reader->ReadRequest();
    std::string type;
    int length = 0;
    TEdgeBytes body;
    // The reads follow the order of the writes: the request, then the content type and length, and
    // only when that info is present, exactly `length` bytes of body.
    if (reader->ReadContentInfo(type, length)) reader->ReadContentBytes(length, body);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_EdgeRequestRead);

// Both writing and reading are timed here.
void BM_EdgeResponseRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    std::stringstream stream;
    TResponseWriter writer(stream);
    writer.WriteResponse(TEdgeResponse(200, "OK"));
    writer.WriteContentString("application/json", kBody);
    // The reader takes the same stringstream the writer just filled; a stringstream keeps separate
    // read and write positions, so reading starts at the first byte without a rewind.
    auto reader = TEdgeReadWriterFactoryServer::Instance().CreateResponseReader(stream);
    auto response = reader->ReadResponse();
    std::string type;
    int length = 0;
    TEdgeBytes body;
    if (reader->ReadContentInfo(type, length)) reader->ReadContentBytes(length, body);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_EdgeResponseRoundTrip);

}  // namespace
