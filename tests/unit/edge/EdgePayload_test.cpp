// The edge payload, byte for byte: field kinds, both headers in both directions, content, the
// version rules, the factories, and a table of hostile payloads that must be refused cleanly.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <sstream>

#include "edge/store/KelvoServer.EdgePayload.h"

namespace {

// Runs the callback against a writer over a fresh stringstream and returns every byte it wrote, so
// each expectation below compares the exact encoding of one write call.
std::string Written(const std::function<void(TEdgeStreamWriter&)>& write) {
  std::stringstream stream;
  TEdgeStreamWriter writer(stream);
  write(writer);
  return stream.str();
}

TEST(EdgeStreamWriter, WritesTheFieldKindsAsTheFormatSays) {
  // A short string is a four-digit hex byte count followed by the bytes, so the empty string is
  // just "0000" and "GET" is "0003GET".
  EXPECT_EQ(Written([](auto& w) { w.WriteShortString(""); }), "0000");
  EXPECT_EQ(Written([](auto& w) { w.WriteShortString("GET"); }), "0003GET");
  // Key-values are a four-digit hex pair count, then each key and each value as a short string:
  // one pair of "a" and "b" gives "0001" "0001a" "0001b".
  EXPECT_EQ(Written([](auto& w) { w.WriteStringKeyValues({{"a", "b"}}); }), "00010001a0001b");
  EXPECT_EQ(Written([](auto& w) { w.WriteShortString("\xC3\xA9"); }), "0002\xC3\xA9");  // bytes, not characters
  // A version is two decimal digits, a dot and two decimal digits; kEdgeCurrentVersion comes out
  // as major 2, minor 0.
  EXPECT_EQ(Written([](auto& w) { w.WriteVersion(kEdgeCurrentVersion); }), "02.00");
  EXPECT_EQ(Written([](auto& w) { w.WriteVersion({12, 34}); }), "12.34");
  // A short uint is four upper-case hex digits, a uint eight, and bytes carry an eight-digit hex
  // length, so empty bytes are eight zeros.
  EXPECT_EQ(Written([](auto& w) { w.WriteShortUInt(0xBEEF); }), "BEEF");
  EXPECT_EQ(Written([](auto& w) { w.WriteUInt(0x7FFFFFFF); }), "7FFFFFFF");
  EXPECT_EQ(Written([](auto& w) { w.WriteBytes(""); }), "00000000");
}

// The limits follow from the digit counts: four hex digits hold at most 0xFFFF = 65535, so a
// 65536-byte string or 65536 pairs cannot be written, while 65535 bytes still fit.
TEST(EdgeStreamWriter, RefusesWhatTheFormatCannotCarry) {
  EXPECT_THROW(Written([](auto& w) { w.WriteShortString(std::string(65536, 'x')); }), EEdgeWriteError);
  EXPECT_NO_THROW(Written([](auto& w) { w.WriteShortString(std::string(65535, 'x')); }));
  EXPECT_THROW(Written([](auto& w) { w.WriteStringKeyValues(TEdgePairs(65536)); }), EEdgeWriteError);
  // 1 << 31 is 2147483648, one past 0x7FFFFFFF, the largest uint the writer accepts.
  EXPECT_THROW(Written([](auto& w) { w.WriteUInt(int64_t{1} << 31); }), EEdgeWriteError);
}

TEST(EdgePayload, RequestIsWrittenByteExactAndReadBack) {
  // The full URL minus the relative path "orders/7" gives the base path "/api/edgemodules/m/",
  // which is 19 bytes, hence "0013" in the expected payload.
  TEdgeRequest request("POST", "example.test", "/api/edgemodules/m/orders/7", "orders/7", {{"q", "1"}, {"k", ""}},
                       "tok", "T1");
  EXPECT_EQ(request.BasePath(), "/api/edgemodules/m/");
  std::stringstream stream;
  auto writer = TEdgeReadWriterFactoryServer::Instance().CreateRequestWriter(stream);
  writer->WriteRequest(request);
  writer->WriteContentString("application/json", "{\"a\":1}");
  // The wire order is version, method, path, query pairs, session token, base path, host, tenant,
  // then content; it differs from the constructor's argument order, with the host after the base
  // path. "example.test" is 12 bytes (000C), "application/json" 16 (0010), and the body 7 bytes.
  const std::string expected =
      "02.00" "0004POST" "0008orders/7" "0002" "0001q00011" "0001k0000" "0003tok" "0013/api/edgemodules/m/"
      "000Cexample.test" "0002T1" "0010application/json" "00000007{\"a\":1}";
  EXPECT_EQ(stream.str(), expected);

  // The payload is written through one factory and read back through the other, so both must agree
  // on the format; reading starts at offset 0 because a stringstream keeps its get position apart
  // from the put position.
  auto reader = TEdgeReaderWriterFactory::Instance().CreateRequestReader(stream);
  auto read = reader->ReadRequest();
  EXPECT_EQ(read->Method(), "POST");
  EXPECT_EQ(read->Path(), "orders/7");
  EXPECT_EQ(read->Query(), (TEdgePairs{{"q", "1"}, {"k", ""}}));
  EXPECT_EQ(read->SessionToken(), "tok");
  EXPECT_EQ(read->BasePath(), "/api/edgemodules/m/");
  EXPECT_EQ(read->ServerHost(), "example.test");
  EXPECT_EQ(read->TenantId(), "T1");
  std::string type, text;
  int length = -1;
  ASSERT_TRUE(reader->ReadContentInfo(type, length));
  EXPECT_EQ(type, "application/json");
  reader->ReadContentString(length, text);
  EXPECT_EQ(text, "{\"a\":1}");
  // With the stream fully consumed, ReadContentInfo answers false rather than raising, which is
  // how a reader learns there is no further content block.
  EXPECT_FALSE(reader->ReadContentInfo(type, length));
}

TEST(EdgePayload, ResponseRoundTripsWithAndWithoutContent) {
  for (const bool with_content : {false, true}) {
    std::stringstream stream;
    auto writer = TEdgeReaderWriterFactory::Instance().CreateResponseWriter(stream);
    writer->WriteResponse(TEdgeResponse(404, "Not Found"));
    // The explicit length of 8 keeps the leading NUL byte, which the C-string constructor alone
    // would stop at, so binary content is carried byte for byte.
    std::stringstream body(std::string("\0\xFF" "binary", 8));
    if (with_content) writer->WriteContentStream("application/octet-stream", body);
    // Status 404 is 0x194, written as the short uint "0194"; with "02.00" and "0009Not Found" that
    // makes the 22 bytes compared, whether or not content follows.
    EXPECT_EQ(stream.str().substr(0, 22), "02.000194" "0009Not Found");
    auto reader = TEdgeReadWriterFactoryServer::Instance().CreateResponseReader(stream);
    auto response = reader->ReadResponse();
    EXPECT_EQ(response->StatusCode(), 404);
    EXPECT_EQ(response->StatusText(), "Not Found");
    std::string type;
    int length = 0;
    // Without content nothing follows the header, so ReadContentInfo must return false; with
    // content it must return true and give the length.
    ASSERT_EQ(reader->ReadContentInfo(type, length), with_content);
    if (!with_content) continue;
    std::ostringstream copy;
    reader->ReadContentStream(length, copy);
    EXPECT_EQ(copy.str(), std::string("\0\xFF" "binary", 8));
  }
}

TEST(EdgePayload, EmptyContentIsTypeAndZeroLength) {
  std::stringstream stream;
  TResponseWriter writer(stream);
  writer.WriteResponse(TEdgeResponse(200, "OK"));
  writer.WriteContentBytes("text/plain", "");
  // 200 is 0xC8 and "text/plain" is 10 bytes (000A); empty content is still written as a type and
  // an eight-digit zero length, not left out.
  EXPECT_EQ(stream.str(), "02.0000C80002OK" "000Atext/plain" "00000000");
  TEdgeResponseReader reader(stream);
  reader.ReadResponse();
  std::string type;
  int length = -1;
  ASSERT_TRUE(reader.ReadContentInfo(type, length));
  // Pre-filling the buffer shows that reading zero bytes replaces its contents instead of leaving
  // the old "x" behind.
  TEdgeBytes bytes = "x";
  reader.ReadContentBytes(length, bytes);
  EXPECT_EQ(length, 0);
  EXPECT_TRUE(bytes.empty());
}

// --- version rules and factories ------------------------------------------------------------------

struct TVersionCase {
  // The leading bytes of the payload; a valid 200 OK header is appended to them.
  const char* FStart;
  const char* FError;  // null: accepted
};

// A reader accepts any minor under the same major (02.09 passes); a lower major is "older", a
// higher one "other", and anything that is not two decimal digits, a dot and two decimal digits,
// including "00.00", a sign or an empty payload, is unexpected content.
TEST(EdgePayload, VersionRules) {
  const TVersionCase cases[] = {
      {"02.00", nullptr},
      {"02.09", nullptr},
      {"01.07", kEdgeOlderVersion},
      {"03.00", kEdgeOtherVersion},
      {"0200x", kEdgeUnexpectedContent},
      {"AB.00", kEdgeUnexpectedContent},
      {"00.00", kEdgeUnexpectedContent},
      {"", kEdgeUnexpectedContent},
      {"+2.00", kEdgeUnexpectedContent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.FStart);
    std::stringstream stream(std::string(c.FStart) + "00C80002OK");
    TEdgeResponseReader reader(stream);
    if (!c.FError) {
      EXPECT_EQ(reader.ReadResponse()->StatusCode(), 200);
      continue;
    }
    try {
      reader.ReadResponse();
      ADD_FAILURE() << "accepted";
    } catch (const EEdgeError& e) {
      // The message itself is compared, so each rejection must raise the specific constant, not
      // merely some edge error.
      EXPECT_STREQ(e.what(), c.FError);
    }
  }
}

TEST(EdgeFactory, ReaderChoiceLeavesTheStreamAtTheStart) {
  // Only the "02" payload may get a reader; "03.00" is a well-formed version no handler takes, and
  // "xx" is not a version at all.
  for (const std::string payload : {"02.0000C80002OK", "03.00", "xx"}) {
    SCOPED_TRACE(payload);
    std::stringstream stream(payload);
    // Starting at offset 3 proves the factory rewinds to the beginning of the payload rather than
    // back to wherever the caller left the stream, and it must do so even when it raises.
    stream.seekg(3);
    std::unique_ptr<IEdgeResponseReader> reader;
    try {
      TEdgeReadWriterFactoryServer::Instance().TryCreateResponseReader(stream, reader);
    } catch (const EEdgeReadError&) {
      // "xx" is no version at all.
    }
    EXPECT_EQ(stream.tellg(), 0);
    EXPECT_EQ(reader != nullptr, payload.starts_with("02"));
  }
}

TEST(EdgeFactory, NoHandlerAndDuplicateHandlersAreRefused) {
  // A factory of its own rather than the shared instance, so registering and unregistering here
  // leaves the other tests untouched.
  TEdgeReadWriterFactoryServer factory;
  std::stringstream stream("03.00");
  try {
    // No handler accepts major 3, so creation fails with kEdgeHandlerNotFound instead of returning
    // null.
    factory.CreateResponseReader(stream);
    ADD_FAILURE();
  } catch (const EEdgeReaderWriterFactoryError& e) {
    EXPECT_STREQ(e.what(), kEdgeHandlerNotFound);
  }
  // Ids count on across both registries of one factory.
  const int id = factory.RegisterResponseReader([](const TEdgeVersion&, std::iostream& s, auto& r) {
    // This handler ignores the version and always accepts, so for "02.00" it competes with the
    // built-in reader.
    r = std::make_unique<TEdgeResponseReader>(s);
    return true;
  });
  // The new id is 3, so lower ids in this factory are already taken by handlers it registers
  // itself.
  EXPECT_EQ(id, 3);
  std::stringstream v2("02.00");
  try {
    // Two handlers accepting the same version is an error, not a choice of the first one found.
    factory.CreateResponseReader(v2);
    ADD_FAILURE();
  } catch (const EEdgeReaderWriterFactoryError& e) {
    EXPECT_STREQ(e.what(), kEdgeDuplicateHandlers);
  }
  // Removing the handler by its id leaves a single match, so creation succeeds again.
  factory.UnregisterResponseReader(id);
  EXPECT_NO_THROW(factory.CreateResponseReader(v2));
}

// --- hostile payloads -----------------------------------------------------------------------------

struct TMalformedCase {
  const char* FName;
  std::string FPayload;
  const char* FError;  // the exact message, or null for "any EEdgeError"
};

// Request payloads as the edge reads them: every one must be refused with an edge error, without
// reading past the buffer and without reserving what the payload does not hold.
TEST(EdgePayload, MalformedRequestsAreRefused) {
  // A valid version, method "GET" and path "x"; the cases append the query section and what
  // follows it.
  const std::string head = "02.000003GET0001x";
  const TMalformedCase cases[] = {
      {"empty", "", kEdgeUnexpectedContent},
      {"version only", "02.00", kEdgeUnexpectedEof},
      {"truncated length", "02.00000", kEdgeUnexpectedEof},
      {"length past the end", "02.00FFFFGET", kEdgeUnexpectedEof},
      {"non-hex length", "02.000G03GET", nullptr},
      {"length with a sign", "02.00-003GET", nullptr},
      {"65535 pairs announced", head + "FFFF0001a0001b", kEdgeUnexpectedEof},
      {"pair cut in its value", head + "00010001a00", kEdgeUnexpectedEof},
      {"ends before the token", head + "0000", kEdgeUnexpectedEof},
      {"invalid UTF-8 in the method", std::string("02.000002\xC3\x28"), nullptr},
      {"overlong UTF-8", std::string("02.000002\xC0\xAF"), nullptr},
      {"older version", "01.000003GET", kEdgeOlderVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.FName);
    std::stringstream stream(c.FPayload);
    TRequestReader reader(stream);
    try {
      reader.ReadRequest();
      ADD_FAILURE() << "accepted";
    } catch (const EEdgeError& e) {
      // A null message accepts any exception derived from EEdgeError; a non-null one must match
      // exactly.
      if (c.FError) {
        EXPECT_STREQ(e.what(), c.FError);
      }
    }
  }
}

TEST(EdgePayload, MalformedContentIsRefused) {
  // A valid 200 OK response header; every tail below follows it as the content section.
  const std::string header = "02.0000C80002OK";
  struct TContentCase {
    const char* FName;
    std::string FTail;
    bool FInfo;          // what ReadContentInfo answers (when it does not raise)
    bool FInfoRaises;
    bool FBodyRaises;
  };
  const TContentCase cases[] = {
      {"1 byte of content", "0", false, false, false},
      {"3 bytes of content", "000", false, false, false},
      {"ends inside the type", "000Atext", false, true, false},
      {"length field cut", "0000" "0000", false, true, false},
      {"length past the end", "0000" "7FFFFFFF" "abc", true, false, true},
      {"negative length", "0000" "FFFFFFFF", false, true, false},
      {"non-hex length", "0000" "0000000Z", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.FName);
    std::stringstream stream(header + c.FTail);
    TEdgeResponseReader reader(stream);
    reader.ReadResponse();
    std::string type;
    int length = 0;
    if (c.FInfoRaises) {
      EXPECT_THROW(reader.ReadContentInfo(type, length), EEdgeReadError);
      continue;
    }
    ASSERT_EQ(reader.ReadContentInfo(type, length), c.FInfo);
    if (!c.FInfo) continue;
    TEdgeBytes bytes;
    if (c.FBodyRaises) {
      try {
        reader.ReadContentBytes(length, bytes);
        ADD_FAILURE();
      } catch (const EEdgeReadError& e) {
        EXPECT_STREQ(e.what(), kEdgeUnexpectedEof);
      }
    }
  }
}

// A length that the payload cannot hold is refused before anything is reserved: run with an
// address space of 256 MiB over what the process uses, a reader that reserved the 2 GiB the
// length claims would fail with bad_alloc (exit 2), never with the end-of-payload error.
TEST(EdgePayloadDeathTest, AHugeLengthReservesNothing) {
  // The threadsafe style makes the child re-run the test binary instead of continuing from a fork
  // of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in the child: it lowers the address-space limit, reads the oversized content and reports
  // by exit code: 0 end-of-payload error, 2 bad_alloc, 3 limit not set, 4 other read error, 5
  // nothing raised.
  const auto read_huge = [](auto read) {
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    long pages = 0;
    // The first field of /proc/self/statm is the process size in pages; if it cannot be read,
    // pages stays 0 and the limit is only 256 MiB.
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    // With 50,000 pages of 4096 bytes the limit is 204,800,000 + 268,435,456 = 473,235,456 bytes,
    // far below the 2 GiB the length claims.
    limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{256} << 20);
    // A refused limit gets its own code, so it cannot pass as the expected exit 0.
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
    try {
      std::stringstream stream("02.0000C80002OK0000" "7FFFFFFF" "abc");
      TEdgeResponseReader reader(stream);
      reader.ReadResponse();
      read(reader);
    } catch (const EEdgeReadError& e) {
      // std::_Exit skips destructors and exit handlers, so the child ends with exactly this code.
      std::_Exit(std::string(e.what()) == kEdgeUnexpectedEof ? 0 : 4);
    } catch (const std::bad_alloc&) {
      std::_Exit(2);
    }
    // Reaching here means a read of 0x7FFFFFFF bytes succeeded with three present, which fails the
    // death test.
    std::_Exit(5);
  };
  // Reading into bytes and reading into a string are separate paths, so each is run in its own
  // child.
  const auto by_bytes = [](TEdgeResponseReader& reader) {
    std::string type;
    int length = 0;
    reader.ReadContentInfo(type, length);
    TEdgeBytes bytes;
    reader.ReadContentBytes(length, bytes);
  };
  const auto by_string = [](TEdgeResponseReader& reader) {
    std::string type, text;
    int length = 0;
    reader.ReadContentInfo(type, length);
    reader.ReadContentString(length, text);
  };
  // The empty pattern matches any output on stderr; only the exit code decides.
  EXPECT_EXIT(read_huge(by_bytes), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(read_huge(by_string), ::testing::ExitedWithCode(0), "");
}

}  // namespace
