// Input the database cannot take is the client's mistake: refused before the database sees it,
// with a 400 in our own words, and nothing stored. What fails inside the server answers 500
// with a fixed text; the database engine's words (tables, columns, the database file) stay in
// the diagnostic log.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include "api/KelvoServerAPI.JSON.h"
#include "KelvoServerTestSupport.h"

namespace {

using TS = TKelvoTestServer;

std::string Describe(const THttpReply& reply) { return std::to_string(reply.FStatus) + " " + reply.FBody; }

std::string URLEncoded(const std::string& text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string Where(const std::string& json) { return "?where=" + URLEncoded(json); }

// Words of the database engine and of the data-access layer that no reply may carry.
std::vector<std::string> EngineWords(const std::string& run_dir) {
  return {"SQL", "Dynamic", "Database request failure", "truncation", "Malformed", "conversion error",
          "kelvoserver.tvl", run_dir};
}

}  // namespace

TEST(ApacheBadInput, RefusedWithOurOwnWordsAndNothingStored) {
  TKelvoTestServer server;
  const auto ann = server.Signup("ann", "pw", 0, ",\"city\":\"Oslo\"");
  const std::string me_before = server.Send("GET", "/users/me", "", {TS::Token(ann.FToken)}).FBody;
  ASSERT_EQ(server.Send("POST", "/groups", "{\"groupname\":\"crew\"}").FStatus, 201);

  const std::string bad = "\xC3\x28";  // a lead byte without its continuation
  const std::string long_name(256, 'n');
  const std::string long_value(4001, 'v');
  const std::string id51(51, 'a');
  const std::string not_utf8_body = "400 Request body is not valid UTF-8";
  struct TCase {
    const char* FMethod;
    std::string FPath;
    std::string FBody;
    std::vector<std::string> FHeaders;
    std::string FReply;  // status and description
  };
  const TCase cases[] = {
      // Text that is not UTF-8, wherever it comes from.
      {"POST", "/users/signup", "{\"username\":\"u1\",\"password\":\"p\",\"city\":\"" + bad + "\"}", {}, not_utf8_body},
      {"POST", "/users/signup", "{\"username\":\"u" + bad + "\",\"password\":\"p\"}", {}, not_utf8_body},
      {"POST", "/users", "{\"username\":\"u2\",\"" + bad + "\":\"x\"}", {}, not_utf8_body},
      {"PUT", "/users/" + ann.FId, "{\"city\":\"" + bad + "\"}", {TS::Token(ann.FToken)}, not_utf8_body},
      {"POST", "/groups", "{\"groupname\":\"g" + bad + "\"}", {}, not_utf8_body},
      {"GET", "/users/me", "", {TS::Token("t" + bad)}, "400 Request header X-Vantrel-Session-Token is not valid UTF-8"},
      {"GET", "/users/" + URLEncoded(bad), "", {}, "400 Request path is not valid UTF-8"},
      {"GET", "/groups/" + URLEncoded(bad), "", {}, "400 Request path is not valid UTF-8"},
      {"GET", "/users" + Where("{\"city\":\"" + bad + "\"}"), "", {}, "400 Request query is not valid UTF-8"},
      // Names and values longer than their columns.
      {"POST", "/users/signup", "{\"username\":\"u3\",\"password\":\"p\",\"" + long_name + "\":\"x\"}", {},
       "400 Field name longer than 255 characters"},
      {"POST", "/users", "{\"username\":\"u4\",\"city\":\"" + long_value + "\"}", {},
       "400 Value of field \"city\" longer than 4000 characters"},
      {"POST", "/users/signup", "{\"username\":\"" + long_name + "\",\"password\":\"p\"}", {},
       "400 User name longer than 255 characters"},
      {"PUT", "/users/" + ann.FId, "{\"city\":\"" + long_value + "\",\"password\":\"new\"}", {TS::Token(ann.FToken)},
       "400 Value of field \"city\" longer than 4000 characters"},
      {"POST", "/groups", "{\"groupname\":\"g2\",\"" + long_name + "\":\"x\"}", {}, "400 Field name longer than 255 characters"},
      {"PUT", "/groups/crew", "{\"motto\":\"" + long_value + "\"}", {}, "400 Value of field \"motto\" longer than 4000 characters"},
      // A user id longer than any id.
      {"GET", "/users/" + id51, "", {}, "400 User id longer than 50 characters"},
      {"PUT", "/users/" + id51, "{\"a\":\"b\"}", {}, "400 User id longer than 50 characters"},
      {"DELETE", "/users/" + id51, "", {}, "400 User id longer than 50 characters"},
      {"GET", "/users/" + id51 + "/groups", "", {}, "400 User id longer than 50 characters"},
      // Queries the database could not run.
      {"GET", "/users" + Where("{\"$or\":[]}"), "", {}, "400 $or needs at least one filter"},
      {"GET", "/groups" + Where("{\"$and\":[{}]}"), "", {}, "400 $and needs at least one filter"},
      {"GET", "/users" + Where("{\"a\":1,\"$or\":[{\"$and\":[]}]}"), "", {}, "400 $and needs at least one filter"},
      {"GET", "/users" + Where("{\"TID\":\"x\"}"), "", {}, "400 TID expects a whole number"},
      {"GET", "/users" + Where("{\"TID\":99999999999}"), "", {}, "400 TID expects a whole number"},
      {"GET", "/groups" + Where("{\"tid\":{\"$in\":[1,\"x\"]}}"), "", {}, "400 tid expects a whole number"},
      {"GET", "/users" + Where("{\"ISACTIVE\":70000}"), "", {}, "400 ISACTIVE expects a whole number"},
      {"GET", "/users" + Where("{\"CREATED\":\"2024-02-30\"}"), "", {}, 
       "400 CREATED expects a valid date such as 2024-02-29 or 2024-02-29T10:30:00Z"},
      {"GET", "/groups" + Where("{\"lastmodified\":{\"$gt\":\"2024-01-01\",\"$lt\":7}}"), "", {},
       "400 lastmodified expects a valid date such as 2024-02-29 or 2024-02-29T10:30:00Z"},
      {"GET", "/users" + Where("{\"creator\":\"" + std::string(256, 'c') + "\"}"), "", {},
       "400 Value for creator longer than 255 characters"},
      {"GET", "/users" + Where("{\"city\":{\"$like\":\"" + long_value + "\"}}"), "", {},
       "400 Value for city longer than 4000 characters"},
      {"GET", "/users" + Where("{\"" + long_name + "\":{\"$exists\":true}}"), "", {},
       "400 Field name longer than 255 characters"},
      {"GET", "/users?order=" + long_name, "", {}, "400 Field name longer than 255 characters"},
      // Bodies that are not JSON objects.
      {"POST", "/users/signup", "{\"username\":", {}, "400 Unexpected request body"},
      {"POST", "/users/login", "[\"ann\"]", {}, "400 Unexpected request body"},
  };
  const auto forbidden = EngineWords(server.Apache().RunDir());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.FMethod) + " " + c.FPath.substr(0, 80) + " " + c.FBody.substr(0, 60));
    const auto reply = server.Send(c.FMethod, c.FPath, c.FBody, c.FHeaders);
    rapidjson::Document body;
    ASSERT_TRUE(ParseJSON(reply.FBody, body) && body.IsObject()) << Describe(reply);
    const std::string description = body.HasMember("description") ? body["description"].GetString() : "";
    EXPECT_EQ(std::to_string(reply.FStatus) + " " + description, c.FReply);
    for (const auto& word : forbidden) EXPECT_EQ(reply.FBody.find(word), std::string::npos) << word << ": " << reply.FBody;
  }

  // Nothing of the refused requests was stored: ann as she was, no other user, no new field,
  // the one group unchanged, and ann's password is still hers.
  EXPECT_EQ(server.Send("GET", "/users/me", "", {TS::Token(ann.FToken)}).FBody, me_before);
  EXPECT_EQ(Describe(server.Send("GET", "/users/fields")),
            "200 [{\"name\":\"username\"},{\"name\":\"_id\"},{\"name\":\"_meta\",\"fields\":[{\"name\":\"creator\"},"
            "{\"name\":\"created\"},{\"name\":\"updated\"}]},{\"name\":\"city\",\"custom\":true}]");
  rapidjson::Document users;
  ASSERT_TRUE(ParseJSON(server.Send("GET", "/users").FBody, users));
  EXPECT_EQ(users.Size(), 1u);
  rapidjson::Document groups;
  ASSERT_TRUE(ParseJSON(server.Send("GET", "/groups").FBody, groups));
  ASSERT_EQ(groups.Size(), 1u);
  EXPECT_EQ(groups[0].MemberCount(), 2u) << JSONToText(groups);  // groupname and _meta only
  EXPECT_FALSE(server.Login("ann", "pw").empty());
}

TEST(ApacheBadInput, ValuesThatFitStillFind) {
  // The checks refuse only what cannot fit: values at the limits and the spellings the engine
  // converts keep working.
  TKelvoTestServer server;
  const std::string name255(255, 'n');
  const std::string value4000(4000, 'v');
  const auto ann = server.Signup("ann", "pw", 0, ",\"" + name255 + "\":\"" + value4000 + "\"");
  ASSERT_FALSE(ann.FId.empty());
  const std::string found = "200 1";
  const auto Count = [&](const std::string& query) {
    const auto reply = server.Send("GET", "/users" + query);
    rapidjson::Document list;
    if (reply.FStatus != 200 || !ParseJSON(reply.FBody, list) || !list.IsArray()) return Describe(reply);
    return std::to_string(reply.FStatus) + " " + std::to_string(list.Size());
  };
  EXPECT_EQ(Count(Where("{\"" + name255 + "\":\"" + value4000 + "\"}")), found);
  EXPECT_EQ(Count(Where("{\"TID\":{\"$gt\":\"0\"}}")), found);
  EXPECT_EQ(Count(Where("{\"ISACTIVE\":true}")), found);
  EXPECT_EQ(Count(Where("{\"CREATED\":{\"$gt\":\"2000-01-01\",\"$lt\":\"2999-12-31T23:59:59Z\"}}")), found);
  EXPECT_EQ(Count(Where("{\"username\":{\"$like\":\"a%\"},\"USERID\":\"" + ann.FId + "\"}")), found);
  EXPECT_EQ(Count(Where("{\"$or\":[{\"username\":\"ann\"},{\"username\":\"bob\"}]}")), found);
  EXPECT_EQ(Count("?order=" + name255), found);
}

TEST(ApacheBadInput, InternalFailuresKeepTheirDetailInTheLog) {
  // The database file cannot be opened: every request that needs it fails inside the server.
  TApacheServer server("[Data]\nDatabase=missing/kelvoserver.tvl\n[Server.Logging]\nFileName=kelvoserver.log\n");
  const auto reply = HttpGet(server.Url("/users"));
  EXPECT_EQ(Describe(reply), "500 {\"error\":\"Error\",\"description\":\"The server could not complete the request\"}");
  server.Stop();
  // The administrator finds what failed in the diagnostic log.
  rapidjson::Document log;
  const std::string text = ReadTextFile(server.RunDir() + "/kelvoserver.log");
  ASSERT_TRUE(ParseJSON(text, log)) << text;
  std::string detail;
  for (const auto& entry : log["Log"].GetArray())
    if (entry.HasMember("Error") && std::string(entry["Error"]["Type"].GetString()) == "Other" &&
        entry["Error"].HasMember("Message"))
      detail += entry["Error"]["Message"].GetString();
  EXPECT_NE(detail.find("kelvoserver.tvl"), std::string::npos) << text;
}
