/*
 * Checks a Swagger 2.0 document's structure and checks recorded API replies against it.
 * SwaggerProblems parses the text, checks the top-level fields, walks each path and operation,
 * then runs CheckRefs and CheckTexts over the whole tree; each problem is a string, and an empty
 * vector means none was found. ReplyProblems picks the best matching path template, chooses the
 * response for the status or "default", and validates the body with TSchemaChecker, which accepts
 * only a small set of schema keywords. YAMLToJSON converts YAML with python so the same checks
 * apply to YAML documents.
 */
#include "SwaggerCheck.h"

#include <cctype>
#include <cstdio>
#include <set>

#include "KelvoTestSupport.h"
#include "api/KelvoServerAPI.JSON.h"

namespace {

// A "$ref" with a string value is checked, not descended; it must have the form
// "#/definitions/Name" with Name a member of definitions, e.g. "#/definitions/User" needs
// definitions.User. Every other member is searched recursively.
void CheckRefs(const rapidjson::Value& value, const rapidjson::Value& definitions, std::vector<std::string>& problems) {
  if (value.IsObject()) {
    for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it) {
      if (std::string(it->name.GetString()) == "$ref" && it->value.IsString()) {
        const std::string ref = it->value.GetString();
        const std::string prefix = "#/definitions/";
        if (ref.rfind(prefix, 0) != 0 || !definitions.IsObject() || !definitions.HasMember(ref.substr(prefix.size()).c_str()))
          problems.push_back("unresolved $ref " + ref);
      } else {
        CheckRefs(it->value, definitions, problems);
      }
    }
  } else if (value.IsArray()) {
    for (const auto& item : value.GetArray()) CheckRefs(item, definitions, problems);
  }
}

// A text that is still the key of a documentation text ("sResponseNotFound"): an "s", a capital
// letter, then letters and digits only, no blank.
bool LooksLikeTextKey(const std::string& text) {
  // Examples: "sOK" and "sResponseNotFound" match; "see" fails on its lower-case second letter,
  // and "sFoo bar" fails on its blank.
  if (text.size() < 3 || text[0] != 's' || !std::isupper(static_cast<unsigned char>(text[1]))) return false;
  for (const char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// Every description, summary and title anywhere in the document is a text for people.
void CheckTexts(const rapidjson::Value& value, const std::string& where, std::vector<std::string>& problems) {
  // where grows by "/" plus each member name or array index, e.g. the info title is checked at
  // "/info/title".
  if (value.IsObject()) {
    for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it) {
      const std::string name = it->name.GetString();
      const std::string at = where + "/" + name;
      if ((name == "description" || name == "summary" || name == "title") && it->value.IsString() &&
          LooksLikeTextKey(it->value.GetString()))
        problems.push_back("text key instead of a text at " + at + ": " + it->value.GetString());
      CheckTexts(it->value, at, problems);
    }
  } else if (value.IsArray()) {
    for (rapidjson::SizeType i = 0; i < value.Size(); ++i) CheckTexts(value[i], where + "/" + std::to_string(i), problems);
  }
}

}  // namespace

std::vector<std::string> SwaggerProblems(const std::string& json_text) {
  std::vector<std::string> problems;
  rapidjson::Document doc;
  // Without a parsed object no other check can run, so this single problem is returned.
  if (!ParseJSON(json_text, doc) || !doc.IsObject()) return {"not a JSON object"};
  if (!doc.HasMember("swagger") || !doc["swagger"].IsString() || std::string(doc["swagger"].GetString()) != "2.0")
    problems.push_back("swagger is not \"2.0\"");
  if (!doc.HasMember("info") || !doc["info"].IsObject() || !doc["info"].HasMember("title") ||
      !doc["info"].HasMember("version"))
    problems.push_back("info needs title and version");
  // The comma operator records the problem and then returns the list; without paths the reference
  // and text checks are skipped too.
  if (!doc.HasMember("paths") || !doc["paths"].IsObject()) return problems.push_back("no paths object"), problems;
  const rapidjson::Value empty(rapidjson::kObjectType);
  // A missing definitions member acts as an empty object, so every $ref is reported unresolved.
  const rapidjson::Value& definitions = doc.HasMember("definitions") ? doc["definitions"] : empty;
  if (!definitions.IsObject()) problems.push_back("definitions is not an object");
  static const std::set<std::string> kMethods = {"get", "put", "post", "delete", "options", "head", "patch"};
  std::set<std::string> operation_ids;
  for (auto path = doc["paths"].MemberBegin(); path != doc["paths"].MemberEnd(); ++path) {
    const std::string name = path->name.GetString();
    if (name.empty() || name[0] != '/') problems.push_back("path does not start with /: " + name);
    for (auto op = path->value.MemberBegin(); op != path->value.MemberEnd(); ++op) {
      const std::string method = op->name.GetString();
      const std::string where = name + " " + method;
      if (!kMethods.count(method)) problems.push_back("unknown method " + where);
      // Responses must be a non-empty object, and every response in it needs a description.
      if (!op->value.HasMember("responses") || !op->value["responses"].IsObject() || op->value["responses"].ObjectEmpty())
        problems.push_back("no responses: " + where);
      else
        for (auto r = op->value["responses"].MemberBegin(); r != op->value["responses"].MemberEnd(); ++r)
          if (!r->value.HasMember("description")) problems.push_back("response without description: " + where);
      // operationIds must be unique across the whole document; insert's second is false for a
      // repeated id.
      if (op->value.HasMember("operationId") && !operation_ids.insert(op->value["operationId"].GetString()).second)
        problems.push_back("duplicate operationId: " + where);
      // Every {parameter} of the path is declared as a required path parameter.
      std::set<std::string> declared;
      if (op->value.HasMember("parameters"))
        for (const auto& p : op->value["parameters"].GetArray()) {
          if (!p.HasMember("name") || !p.HasMember("in")) {
            problems.push_back("parameter without name or in: " + where);
            continue;
          }
          const std::string in = p["in"].GetString();
          if (in == "path") {
            declared.insert(p["name"].GetString());
            if (!p.HasMember("required") || !p["required"].IsTrue()) problems.push_back("optional path parameter: " + where);
          }
          // Body parameters need a schema; parameters in any other location need a type.
          if (in == "body" ? !p.HasMember("schema") : !p.HasMember("type"))
            problems.push_back("parameter without type or schema: " + where);
        }
      // Takes the text between each '{' and the next '}', e.g. "/users/{id}/x/{name}" yields "id"
      // and then "name"; each must be declared by this operation.
      for (size_t pos = name.find('{'); pos != std::string::npos; pos = name.find('{', pos + 1)) {
        const std::string param = name.substr(pos + 1, name.find('}', pos) - pos - 1);
        if (!declared.count(param)) problems.push_back("undeclared path parameter " + param + ": " + where);
      }
    }
  }
  // Runs over the whole document, definitions included.
  CheckRefs(doc, definitions, problems);
  CheckTexts(doc, "", problems);
  return problems;
}

// The YAML goes through a temporary directory removed on return; any failure of python3 or
// PyYAML's safe_load gives an empty string.
std::string YAMLToJSON(const std::string& yaml_text) {
  TTempDir dir;
  WriteTextFile(dir.File("in.yaml"), yaml_text);
  const std::string command = "python3 -c 'import sys, yaml, json; print(json.dumps(yaml.safe_load(open(sys.argv[1]))))' " +
                              dir.File("in.yaml") + " > " + dir.File("out.json") + " 2>/dev/null";
  if (std::system(command.c_str()) != 0) return {};
  return ReadTextFile(dir.File("out.json"));
}

// --- replies against the document -------------------------------------------------------------

namespace {

// Holds references to the definitions and the problem list, so it must not outlive them; problems
// accumulate across calls.
class TSchemaChecker {
 public:
  TSchemaChecker(const rapidjson::Value& definitions, std::vector<std::string>& problems)
      : FDefinitions(definitions), FProblems(problems) {}

  // depth grows on each $ref, property and item, and the cap of 32 stops endless recursion through
  // self-referring definitions. A schema with $ref is checked by the reference alone, and its
  // other keys are ignored.
  void Check(const rapidjson::Value& schema, const rapidjson::Value& value, const std::string& where, int depth = 0) {
    if (depth > 32) return Problem(where, "schema nested too deeply");
    if (!schema.IsObject()) return Problem(where, "schema is not an object");
    if (schema.HasMember("$ref")) return CheckRef(schema["$ref"], value, where, depth);
    for (auto it = schema.MemberBegin(); it != schema.MemberEnd(); ++it) {
      // Keywords this check does not enforce would pass anything: refuse them so that a new
      // keyword in the documents makes this check grow rather than go blind.
      static const std::set<std::string> kKnown = {"type", "required", "properties", "additionalProperties", "items",
                                                   "description", "enum"};
      if (!kKnown.count(it->name.GetString())) Problem(where, std::string("unsupported schema keyword ") + it->name.GetString());
    }
    // A type mismatch returns at once, so enum and member checks do not pile more problems onto
    // the wrong value.
    if (schema.HasMember("type") && !HasType(value, schema["type"].GetString()))
      return Problem(where, std::string("expected ") + schema["type"].GetString() + ", got " + JSONToText(value));
    if (schema.HasMember("enum")) {
      bool listed = false;
      // rapidjson's operator== compares the values deeply.
      for (const auto& item : schema["enum"].GetArray()) listed = listed || item == value;
      if (!listed) Problem(where, "value not in enum: " + JSONToText(value));
    }
    // Members are checked even when the schema gives no "type".
    if (value.IsObject()) CheckObject(schema, value, where, depth);
    if (value.IsArray() && schema.HasMember("items"))
      for (rapidjson::SizeType i = 0; i < value.Size(); ++i)
        Check(schema["items"], value[i], where + "[" + std::to_string(i) + "]", depth + 1);
  }

 private:
  void CheckRef(const rapidjson::Value& ref, const rapidjson::Value& value, const std::string& where, int depth) {
    const std::string prefix = "#/definitions/";
    // A non-string $ref becomes an empty text and is reported unresolved.
    const std::string text = ref.IsString() ? ref.GetString() : "";
    if (text.rfind(prefix, 0) != 0 || !FDefinitions.IsObject() || !FDefinitions.HasMember(text.substr(prefix.size()).c_str()))
      return Problem(where, "unresolved $ref " + text);
    Check(FDefinitions[text.substr(prefix.size()).c_str()], value, where, depth + 1);
  }

  void CheckObject(const rapidjson::Value& schema, const rapidjson::Value& value, const std::string& where, int depth) {
    if (schema.HasMember("required"))
      for (const auto& name : schema["required"].GetArray())
        if (!value.HasMember(name.GetString())) Problem(where, std::string("missing required member ") + name.GetString());
    const rapidjson::Value empty(rapidjson::kObjectType);
    const rapidjson::Value& properties = schema.HasMember("properties") ? schema["properties"] : empty;
    // Members named in properties are checked against their schema. For the others,
    // additionalProperties false reports them, an object schema checks them, and when it is absent
    // or true they are accepted.
    for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it) {
      const std::string name = it->name.GetString();
      const std::string member = where + "." + name;
      if (properties.HasMember(name.c_str())) {
        Check(properties[name.c_str()], it->value, member, depth + 1);
      } else if (schema.HasMember("additionalProperties")) {
        const auto& extra = schema["additionalProperties"];
        if (extra.IsFalse()) Problem(member, "member not documented");
        else if (extra.IsObject()) Check(extra, it->value, member, depth + 1);
      }
    }
  }

  static bool HasType(const rapidjson::Value& value, const std::string& type) {
    if (type == "object") return value.IsObject();
    if (type == "array") return value.IsArray();
    if (type == "string") return value.IsString();
    if (type == "boolean") return value.IsBool();
    // Only values stored as integers pass, so 1.0 fails "integer"; an unknown type name returns
    // false and is reported as a mismatch.
    if (type == "integer") return value.IsInt64() || value.IsUint64();
    if (type == "number") return value.IsNumber();
    return false;
  }

  void Problem(const std::string& where, const std::string& what) { FProblems.push_back(where + ": " + what); }

  const rapidjson::Value& FDefinitions;
  std::vector<std::string>& FProblems;
};

std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> segments;
  // Skips the leading '/'. Examples: "/users/5" gives ["users","5"], "/users/" gives ["users",""],
  // and "/" gives [""].
  size_t start = 1;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    segments.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return segments;
}

// How well a path template matches a request path: -1 when it does not, otherwise the number of
// literal segments (so that /users/fields wins over /users/{id}).
int TemplateMatch(const std::string& path_template, const std::string& path) {
  const auto wanted = Segments(path_template);
  const auto given = Segments(path);
  if (wanted.size() != given.size()) return -1;
  int literal = 0;
  for (size_t i = 0; i < wanted.size(); ++i) {
    // A parameter needs text between its braces, so "{}" is compared as a literal. For
    // "/users/fields", the template "/users/fields" scores 2 and "/users/{id}" scores 1.
    const bool parameter = wanted[i].size() > 2 && wanted[i].front() == '{' && wanted[i].back() == '}';
    if (parameter ? given[i].empty() : wanted[i] != given[i]) return -1;
    if (!parameter) ++literal;
  }
  return literal;
}

const rapidjson::Value* FindOperation(const rapidjson::Value& doc, const std::string& method, const std::string& path) {
  const rapidjson::Value* best = nullptr;
  int best_score = -1;
  for (auto it = doc["paths"].MemberBegin(); it != doc["paths"].MemberEnd(); ++it) {
    const int score = TemplateMatch(it->name.GetString(), path);
    // The strict comparison keeps the first template in document order when scores tie.
    if (score > best_score) {
      best_score = score;
      best = &it->value;
    }
  }
  if (!best) return nullptr;
  std::string lower = method;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Swagger keys methods in lower case, so "GET" becomes "get"; when the best template lacks the
  // method, the result is null even if a lower-scoring template has it.
  return best->HasMember(lower.c_str()) ? &(*best)[lower.c_str()] : nullptr;
}

bool Produces(const rapidjson::Value& doc, const rapidjson::Value& operation, const std::string& content_type) {
  // Parameters are dropped, e.g. "application/json; charset=utf-8" gives "application/json"; an
  // operation's produces list overrides the document's.
  const std::string media = content_type.substr(0, content_type.find(';'));
  const rapidjson::Value& list = operation.HasMember("produces") ? operation["produces"] : doc["produces"];
  for (const auto& item : list.GetArray())
    if (media == item.GetString()) return true;
  return false;
}

}  // namespace

std::vector<std::string> ReplyProblems(const rapidjson::Value& doc, const std::string& method, const std::string& path,
                                       long status, const std::string& content_type, const std::string& body) {
  const std::string call = method + " " + path + " " + std::to_string(status);
  // The query string is removed before the path is matched against the templates.
  const std::string request_path = path.substr(0, path.find('?'));
  const rapidjson::Value* operation = FindOperation(doc, method, request_path);
  if (!operation) return {call + ": operation not documented"};
  const auto& responses = (*operation)["responses"];
  const std::string code = std::to_string(status);
  // The exact status code is tried first, then "default".
  const rapidjson::Value* response = responses.HasMember(code.c_str())       ? &responses[code.c_str()]
                                     : responses.HasMember("default") ? &responses["default"]
                                                                      : nullptr;
  if (!response) return {call + ": status not documented"};
  std::vector<std::string> problems;
  // A response without a schema must come with an empty body.
  if (!response->HasMember("schema")) {
    if (!body.empty()) problems.push_back(call + ": a body where the document has no schema: " + body.substr(0, 200));
    return problems;
  }
  if (!Produces(doc, *operation, content_type)) problems.push_back(call + ": content type " + content_type + " not produced");
  rapidjson::Document reply;
  // A body that is not JSON returns this problem alone, dropping any content-type problem found
  // above.
  if (!ParseJSON(body, reply)) return {call + ": body is not JSON: " + body.substr(0, 200)};
  const rapidjson::Value empty(rapidjson::kObjectType);
  // Without definitions every $ref in the response schema is reported unresolved.
  TSchemaChecker checker(doc.HasMember("definitions") ? doc["definitions"] : empty, problems);
  checker.Check((*response)["schema"], reply, call + " body");
  return problems;
}
