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

// Joins the status and the body into one string, so a failed expectation shows both and a status
// with its body can be compared in one check, as in "500 {...}".
std::string Describe(const THttpReply& reply) { return std::to_string(reply.FStatus) + " " + reply.FBody; }

// Percent-encodes every byte that is not a letter or digit, including ones like '-' or '_', so
// invalid UTF-8 reaches the server byte for byte inside a path or query.
std::string URLEncoded(const std::string& text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high and low four bits give the two hex digits: '(' (0x28) becomes "%28", and the
      // stray lead byte 0xC3 becomes "%C3".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Builds a where query parameter from JSON text, encoded so braces, quotes and raw bytes survive
// the URL.
std::string Where(const std::string& json) { return "?where=" + URLEncoded(json); }

// Words of the database engine and of the data-access layer that no reply may carry.
std::vector<std::string> EngineWords(const std::string& run_dir) {
  // The run directory is in the list so that no reply may reveal where the server keeps its files.
  return {"SQL", "Dynamic", "Database request failure", "truncation", "Malformed", "conversion error",
          "kelvoserver.tvl", run_dir};
}

}  // namespace

TEST(ApacheBadInput, RefusedWithOurOwnWordsAndNothingStored) {
  TKelvoTestServer server;
  // The signup gives ann one custom field, city, so the refused updates below have a field to
  // change, and her profile has a known shape to compare at the end.
  const auto ann = server.Signup("ann", "pw", 0, ",\"city\":\"Oslo\"");
  const std::string me_before = server.Send("GET", "/users/me", "", {TS::Token(ann.FToken)}).FBody;
  // The one group the PUT /groups/crew cases target; the end of the test checks that it is still
  // the only group and is unchanged.
  ASSERT_EQ(server.Send("POST", "/groups", "{\"groupname\":\"crew\"}").FStatus, 201);

  const std::string bad = "\xC3\x28";  // a lead byte without its continuation
  // Each length is one past the limit the expected replies name: 256 over 255 for names, 4001 over
  // 4000 for values, 51 over 50 for user ids.
  const std::string long_name(256, 'n');
  const std::string long_value(4001, 'v');
  const std::string id51(51, 'a');
  const std::string not_utf8_body = "400 Request body is not valid UTF-8";
  // Builds the expected reply for a lone surrogate, naming where the string came from, such as
  // "query filter" or "request body".
  const auto lone_surrogate = [](const std::string& where) {
    return "400 A string of the " + where +
           " is not valid Unicode: a \\u escape of a lone surrogate (\\ud800 to \\udfff without its pair)";
  };
  struct TCase {
    const char* FMethod;
    std::string FPath;
    std::string FBody;
    std::vector<std::string> FHeaders;
    std::string FReply;  // status and description
  };
  // Each case expects a status followed by the reply's description, checked as one string.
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
      // A \u escape of a lone surrogate is valid JSON text that decodes to no Unicode text:
      // wherever a decoded string goes (a query, a stored name or value, a gateway).
      {"GET", "/users" + Where(R"({"city":"\udc00"})"), "", {}, lone_surrogate("query filter")},
      {"GET", "/groups" + Where(R"({"$or":[{"a":"x"},{"b":"\ud800"}]})"), "", {}, lone_surrogate("query filter")},
      {"GET", "/users" + Where(R"({"\udfff":"x"})"), "", {}, lone_surrogate("query filter")},
      {"PUT", "/users/" + ann.FId, R"({"city":"a\udc00b"})", {TS::Token(ann.FToken)}, lone_surrogate("request body")},
      {"POST", "/users/signup", R"({"username":"\udc00","password":"p"})", {}, lone_surrogate("request body")},
      {"POST", "/groups", R"({"groupname":"\udc00"})", {}, lone_surrogate("request body")},
      {"PUT", "/groups/crew", R"({"motto":"\ud83d"})", {}, lone_surrogate("request body")},
      {"POST", "/installations", R"({"deviceType":"ios","deviceToken":"t","channels":["\udc00"]})", {},
       lone_surrogate("request body")},
      {"POST", "/installations", R"({"deviceType":"ios","deviceToken":"t","\udc00":"x"})", {},
       lone_surrogate("request body")},
      {"POST", "/edgemodules", R"({"modulename":"m\udc00","protocol":"http","protocolprops":{}})", {TS::Master()},
       lone_surrogate("request body")},
      {"POST", "/push", R"({"data":{"aps":{"alert":"\udc00"}}})", {TS::Master()}, lone_surrogate("request body")},
      // A pair is one character and is stored: see below.
      // Objects and arrays have no stored form: refused, naming the member.
      {"POST", "/users/signup", R"({"username":"u5","password":"p","obj":{"x":1}})", {},
       "400 The value of \"obj\" is a JSON object: a stored value is a string, a number, true, false or null"},
      {"PUT", "/users/" + ann.FId, R"({"list":[1,2]})", {TS::Token(ann.FToken)},
       "400 The value of \"list\" is a JSON array: a stored value is a string, a number, true, false or null"},
      {"POST", "/groups", R"({"groupname":"g3","meta":{"a":"b"}})", {},
       "400 The value of \"meta\" is a JSON object: a stored value is a string, a number, true, false or null"},
      {"POST", "/groups", R"({"groupname":{"a":"b"}})", {},
       "400 The value of \"groupname\" is a JSON object: a stored value is a string, a number, true, false or null"},
      {"PUT", "/groups/crew", R"({"users":[{"id":"x"}]})", {},
       "400 The value of \"users\" is a JSON object: a stored value is a string, a number, true, false or null"},
      {"POST", "/installations", R"({"deviceType":"ios","deviceToken":"t","pos":{"x":1}})", {},
       "400 The value of \"pos\" is a JSON object: a stored value is a string, a number, true, false or null"},
      {"POST", "/installations", R"({"deviceType":"ios","deviceToken":"t","channels":[["a"]]})", {},
       "400 The value of \"channels\" is a JSON array: a stored value is a string, a number, true, false or null"},
      // Bodies that are not JSON objects.
      {"POST", "/users/signup", "{\"username\":", {}, "400 Unexpected request body"},
      {"POST", "/users/login", "[\"ann\"]", {}, "400 Unexpected request body"},
  };
  const auto forbidden = EngineWords(server.Apache().RunDir());
  for (const auto& c : cases) {
    // Path and body are cut short so the 4001-character values do not flood the trace of a failing
    // case.
    SCOPED_TRACE(std::string(c.FMethod) + " " + c.FPath.substr(0, 80) + " " + c.FBody.substr(0, 60));
    const auto reply = server.Send(c.FMethod, c.FPath, c.FBody, c.FHeaders);
    rapidjson::Document body;
    // Every refusal must be a JSON object; an ASSERT here stops the test at the first reply that
    // is not, rather than comparing later cases against garbage.
    ASSERT_TRUE(ParseJSON(reply.FBody, body) && body.IsObject()) << Describe(reply);
    // A reply without a description compares as the bare status with an empty description, so the
    // mismatch still shows the status.
    const std::string description = body.HasMember("description") ? body["description"].GetString() : "";
    EXPECT_EQ(std::to_string(reply.FStatus) + " " + description, c.FReply);
    // The raw body is searched, not just the description, so engine words in any member of the
    // reply are caught.
    for (const auto& word : forbidden) EXPECT_EQ(reply.FBody.find(word), std::string::npos) << word << ": " << reply.FBody;
  }

  // Nothing of the refused requests was stored: ann as she was, no other user, no new field,
  // the one group unchanged, and ann's password is still hers.
  EXPECT_EQ(server.Send("GET", "/users/me", "", {TS::Token(ann.FToken)}).FBody, me_before);
  // Only city is listed as custom: no refused field name, such as the 256-character one, obj or
  // list, became a field.
  EXPECT_EQ(Describe(server.Send("GET", "/users/fields")),
            "200 [{\"name\":\"username\"},{\"name\":\"_id\"},{\"name\":\"_meta\",\"fields\":[{\"name\":\"creator\"},"
            "{\"name\":\"created\"},{\"name\":\"updated\"}]},{\"name\":\"city\",\"custom\":true}]");
  rapidjson::Document users;
  ASSERT_TRUE(ParseJSON(server.Send("GET", "/users").FBody, users));
  // One user means none of the refused sign-ups or user creations stored anyone.
  EXPECT_EQ(users.Size(), 1u);
  rapidjson::Document groups;
  ASSERT_TRUE(ParseJSON(server.Send("GET", "/groups").FBody, groups));
  ASSERT_EQ(groups.Size(), 1u);
  EXPECT_EQ(groups[0].MemberCount(), 2u) << JSONToText(groups);  // groupname and _meta only
  // Signing in with the old password shows that the refused update carrying "password":"new"
  // changed nothing.
  const std::string token = server.Login("ann", "pw");
  EXPECT_FALSE(token.empty());
  // Installations and edge modules stay empty, so the refused posts to them stored nothing.
  EXPECT_EQ(server.Send("GET", "/installations").FBody, "[]");
  EXPECT_EQ(server.Send("GET", "/edgemodules", "", {TS::Master()}).FBody, "[]");

  // A surrogate pair is one character (U+1F600), stored and found as sent.
  EXPECT_EQ(server.Send("PUT", "/users/" + ann.FId, R"({"mood":"\ud83d\ude00"})", {TS::Token(token)}).FStatus, 200);
  // The stored value comes back as the four-byte UTF-8 form of the pair, not as two separate
  // escapes.
  EXPECT_EQ(TS::Member(server.Send("GET", "/users/me", "", {TS::Token(token)}).FBody, "mood"), "\xF0\x9F\x98\x80");
  rapidjson::Document found;
  // A filter with the same escaped pair finds ann, so the stored text and the query text decode
  // alike.
  ASSERT_TRUE(ParseJSON(server.Send("GET", "/users" + Where(R"({"mood":"\ud83d\ude00"})")).FBody, found));
  EXPECT_EQ(found.Size(), 1u);
}

TEST(ApacheBadInput, ValuesThatFitStillFind) {
  // The checks refuse only what cannot fit: values at the limits and the spellings the engine
  // converts keep working.
  TKelvoTestServer server;
  // Exactly at the limits: a 255-character field name holding a 4000-character value must be
  // accepted.
  const std::string name255(255, 'n');
  const std::string value4000(4000, 'v');
  const auto ann = server.Signup("ann", "pw", 0, ",\"" + name255 + "\":\"" + value4000 + "\"");
  ASSERT_FALSE(ann.FId.empty());
  const std::string found = "200 1";
  // Returns "200 N" for a list of N items; any other reply comes back whole through Describe, so a
  // mismatch shows why.
  const auto Count = [&](const std::string& query) {
    const auto reply = server.Send("GET", "/users" + query);
    rapidjson::Document list;
    if (reply.FStatus != 200 || !ParseJSON(reply.FBody, list) || !list.IsArray()) return Describe(reply);
    return std::to_string(reply.FStatus) + " " + std::to_string(list.Size());
  };
  EXPECT_EQ(Count(Where("{\"" + name255 + "\":\"" + value4000 + "\"}")), found);
  // TID given as the string "0" and ISACTIVE given as true are spellings the engine converts; the
  // length and number checks must not refuse them.
  EXPECT_EQ(Count(Where("{\"TID\":{\"$gt\":\"0\"}}")), found);
  EXPECT_EQ(Count(Where("{\"ISACTIVE\":true}")), found);
  // Date bounds in both plain and time-stamped forms are valid dates, so the filter runs and ann
  // falls between them.
  EXPECT_EQ(Count(Where("{\"CREATED\":{\"$gt\":\"2000-01-01\",\"$lt\":\"2999-12-31T23:59:59Z\"}}")), found);
  // "a%" matches "ann"; adding her id to the filter makes the count of one hers alone.
  EXPECT_EQ(Count(Where("{\"username\":{\"$like\":\"a%\"},\"USERID\":\"" + ann.FId + "\"}")), found);
  EXPECT_EQ(Count(Where("{\"$or\":[{\"username\":\"ann\"},{\"username\":\"bob\"}]}")), found);
  // Ordering by a field name of exactly 255 characters is allowed, unlike the 256-character name
  // refused above.
  EXPECT_EQ(Count("?order=" + name255), found);
}

TEST(ApacheBadInput, InternalFailuresKeepTheirDetailInTheLog) {
  // The database file cannot be opened: every request that needs it fails inside the server.
  TApacheServer server("[Data]\nDatabase=missing/kelvoserver.tvl\n[Server.Logging]\nFileName=kelvoserver.log\n");
  const auto reply = HttpGet(server.Url("/users"));
  // The reply carries only the fixed text, with no detail of what failed.
  EXPECT_EQ(Describe(reply), "500 {\"error\":\"Error\",\"description\":\"The server could not complete the request\"}");
  // The server is stopped before the log is read, because the test parses the file as one complete
  // JSON document.
  server.Stop();
  // The administrator finds what failed in the diagnostic log.
  rapidjson::Document log;
  const std::string text = ReadTextFile(server.RunDir() + "/kelvoserver.log");
  ASSERT_TRUE(ParseJSON(text, log)) << text;
  std::string detail;
  // Collects the messages of the log's errors of type Other; the missing database's file name must
  // be among them, though no reply may carry it.
  for (const auto& entry : log["Log"].GetArray())
    if (entry.HasMember("Error") && std::string(entry["Error"]["Type"].GetString()) == "Other" &&
        entry["Error"].HasMember("Message"))
      detail += entry["Error"]["Message"].GetString();
  EXPECT_NE(detail.find("kelvoserver.tvl"), std::string::npos) << text;
}
