// Checks of Swagger 2.0 documents: that a document has what a viewer needs, and that a reply
// agrees with what the document says of its operation. Each returns the problems found.
#pragma once

#include <string>
#include <vector>

#include <rapidjson/document.h>

/// What a document lacks that a viewer needs, unresolved references, and any description,
/// summary or title that is still a text key ("sResponseNotFound") instead of its text.
std::vector<std::string> SwaggerProblems(const std::string& json_text);

/// Parses YAML text with Python's YAML reader and returns it as JSON text ("" when it fails).
std::string YAMLToJSON(const std::string& yaml_text);

/// Checks one reply against the document `doc` (a parsed Swagger 2.0 document served with base
/// path "/"): the operation of `method` and `path` (query ignored; literal segments win over
/// templates) is documented, `status` is one of its responses (or it has a "default"), and
/// when that response has a schema, the content type is one the operation produces and the body
/// validates against the schema (type, required, properties, additionalProperties, items, enum,
/// $ref to #/definitions; any other keyword is reported). A body without a documented schema is
/// reported as well.
std::vector<std::string> ReplyProblems(const rapidjson::Value& doc, const std::string& method, const std::string& path,
                                       long status, const std::string& content_type, const std::string& body);
