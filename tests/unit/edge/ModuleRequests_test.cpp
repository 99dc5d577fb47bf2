// Pieces of forwarding that need no server: the protocol registry and the reading of a module's "http" properties, which whoever registers a module controls.
#include <gtest/gtest.h>

#include "edge/http/KelvoServer.ModuleHTTPProtocol.h"
#include "api/KelvoServerAPI.HTTPError.h"
#include "api/KelvoServerAPI.JSON.h"

namespace {

// Never creates a connection; it exists only as a value to register, because the test checks names
// alone.
class TNullProtocol : public IKelvoModuleRequestProtocol {
 public:
  IKelvoModuleConnectionPtr CreateConnection(const std::string&, const rapidjson::Value&) override { return nullptr; }
};

TEST(ModuleRequestProtocols, NamesIgnoreCaseAndAreUnique) {
  TKelvoModuleRequestProtocols protocols;
  // Names are looked up without regard to case: "Http" is found as "HTTP" and "http", "hTTp"
  // counts as a duplicate, and removal by "HTTP" removes it.
  protocols.AddProtocol("Http", std::make_shared<TNullProtocol>());
  IKelvoModuleRequestProtocolPtr found;
  EXPECT_TRUE(protocols.TryGetValue("HTTP", found));
  EXPECT_TRUE(protocols.TryGetValue("http", found));
  EXPECT_THROW(protocols.AddProtocol("hTTp", std::make_shared<TNullProtocol>()), EKelvoException);
  protocols.RemoveProtocol("HTTP");
  EXPECT_FALSE(protocols.TryGetValue("Http", found));
  EXPECT_EQ(protocols.Count(), 0);
}

TEST(ModuleHTTPTarget, PropertiesBecomeAURLOrA502) {
  struct TCase {
    const char* FProperties;
    const char* FUrl;  // null: refused with 502
  };
  const TCase cases[] = {
      {R"({"host":"127.0.0.1","port":8080})", "http://127.0.0.1:8080/"},
      {R"({"host":"127.0.0.1","port":"8080","path":"/edge"})", "http://127.0.0.1:8080/edge"},
      {R"({"host":"::1","port":9})", "http://[::1]:9/"},
      {R"({"host":"localhost","port":9,"timeout":500,"connecttimeout":100})", "http://localhost:9/"},
      {R"({"port":8080})", nullptr},
      {R"({"host":"127.0.0.1"})", nullptr},
      {R"({"host":"127.0.0.1","port":0})", nullptr},
      {R"({"host":"127.0.0.1","port":65536})", nullptr},
      {R"({"host":"127.0.0.1","port":"80x"})", nullptr},
      {R"({"host":"user@evil","port":80})", nullptr},
      {R"({"host":"a/b","port":80})", nullptr},
      {R"({"host":"127.0.0.1","port":80,"path":"x"})", nullptr},
      {R"({"host":"127.0.0.1","port":80,"path":"/a b"})", nullptr},
      {R"({"host":"127.0.0.1","port":80,"timeout":0})", nullptr},
      {R"({"host":"127.0.0.1","port":80,"timeout":"5"})", nullptr},
      {R"({"host":"127.0.0.1","port":80,"timeout":-5})", nullptr},
      // A path may not add a query or a fragment to the module's URL.
      {R"({"host":"127.0.0.1","port":80,"path":"/a?b=1"})", nullptr},
      {R"({"host":"127.0.0.1","port":80,"path":"/a#frag"})", nullptr},
      {R"({"host":"127.0.0.1","port":80,"path":"/?"})", nullptr},
      {R"({"host":"127.0.0.1","port":80,"path":"/#"})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.FProperties);
    rapidjson::Document properties;
    ASSERT_TRUE(ParseJSON(c.FProperties, properties));
    // Every refusal must arrive as EKelvoHTTPError with code 502, not as some other exception.
    try {
      const auto target = TModuleHTTPTarget::FromProperties(properties);
      // Fails when a case meant to be refused was accepted, printing the URL it produced.
      EXPECT_TRUE(c.FUrl) << "accepted as " << target.FUrl;
      if (c.FUrl) {
        EXPECT_EQ(target.FUrl, c.FUrl);
      }
    } catch (const EKelvoHTTPError& e) {
      EXPECT_FALSE(c.FUrl) << e.GetDescription();
      EXPECT_EQ(e.GetCode(), 502);
    }
  }
  rapidjson::Document timeouts;
  ParseJSON(R"({"host":"h","port":1,"timeout":500,"connecttimeout":100})", timeouts);
  // Without a cap, both timeouts come through in milliseconds exactly as given.
  const auto target = TModuleHTTPTarget::FromProperties(timeouts);
  EXPECT_EQ(target.FTimeoutMs, 500);
  EXPECT_EQ(target.FConnectTimeoutMs, 100);
  // A module cannot hold a request longer than the administrator's cap, whatever it asks for.
  ParseJSON(R"({"host":"h","port":1,"timeout":999999999,"connecttimeout":90000})", timeouts);
  // The second argument caps both timeouts: 999999999 and 90000 both become 60000, and a cap of
  // 2000 gives 2000.
  const auto capped = TModuleHTTPTarget::FromProperties(timeouts, 60000);
  EXPECT_EQ(capped.FTimeoutMs, 60000);
  EXPECT_EQ(capped.FConnectTimeoutMs, 60000);
  EXPECT_EQ(TModuleHTTPTarget::FromProperties(timeouts, 2000).FTimeoutMs, 2000);
  ParseJSON(R"({"host":"h","port":1})", timeouts);
  EXPECT_EQ(TModuleHTTPTarget::FromProperties(timeouts, 1000).FTimeoutMs, 1000) << "the default is capped too";
}

}  // namespace
