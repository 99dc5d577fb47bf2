/*
 * Converts between the engine's message buffers and this layer's variant values, and runs
 * statements on a TFBConnection. For a statement, ParameterValues finds each parameter's value by
 * name, and BuildInput writes the values into an input message. That message's metadata is cached
 * on the prepared statement and rebuilt only when the value kinds or text size classes change.
 * Fetched rows come back through DecodeRow as TDBScalar vectors, with blobs read whole. Run
 * decides which transaction a statement uses, and the query, execute and procedure entry points
 * all go through it, while DDL executes directly in a transaction of its own.
 */
#include "data/access/KelvoData.FBStatement.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "api/KelvoServerAPI.Format.h"
#include "data/access/KelvoData.FBEngine.h"
#include "foundation/KelvoServer.ClientWatch.h"

// ---------------------------------------------------------------------------------------------
// Values

std::string FormatDBTimestamp(const TDBTimestamp& value) {
  // The microsecond count is split into whole days and a time of day.
  int64_t days = value.FMicroseconds / kMicrosPerDay;
  int64_t rest = value.FMicroseconds % kMicrosPerDay;
  // Integer division truncates toward zero, so an instant before the epoch leaves a negative
  // remainder; borrowing one day makes it non-negative. For -1 µs this gives days = -1 and rest =
  // kMicrosPerDay - 1, which prints as 23:59:59.999 of the day before.
  if (rest < 0) {
    rest += kMicrosPerDay;
    --days;
  }
  int y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  const int64_t secs = rest / 1000000;
  char buf[64];
  // Only milliseconds are printed: the last three digits of the microseconds are cut off, not
  // rounded.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d.%03d", y, m, d, static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60),
                static_cast<int>(rest / 1000 % 1000));
  return buf;
}

TDBTimestamp DBTimestampNowUTC() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return TDBTimestamp{std::chrono::duration_cast<std::chrono::microseconds>(now).count()};
}

std::string DBScalarToString(const TDBScalar& value) {
  struct V {
    // Null becomes the empty string, so the result alone does not tell null from empty text.
    std::string operator()(const TDBNull&) const { return {}; }
    std::string operator()(int32_t v) const { return std::to_string(v); }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const {
      char buf[64];
      // Gives up to 15 significant digits without trailing zeros, so 0.5 prints as "0.5" and 1e20
      // as "1e+20".
      std::snprintf(buf, sizeof buf, "%.15g", v);
      return buf;
    }
    std::string operator()(bool v) const { return v ? "True" : "False"; }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(const TDBTimestamp& v) const { return FormatDBTimestamp(v); }
  };
  return std::visit(V{}, value);
}

int64_t DBScalarToInt64(const TDBScalar& value) {
  struct V {
    int64_t operator()(const TDBNull&) const { return 0; }
    int64_t operator()(int32_t v) const { return v; }
    int64_t operator()(int64_t v) const { return v; }
    // llround rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3.
    int64_t operator()(double v) const { return static_cast<int64_t>(std::llround(v)); }
    int64_t operator()(bool v) const { return v ? 1 : 0; }
    int64_t operator()(const std::string& v) const {
      const std::string t = Trim(v);
      // Blank text counts as 0, the same as null.
      if (t.empty()) return 0;
      size_t used = 0;
      int64_t n = 0;
      try {
        // stoll skips leading whitespace and takes a sign. `used` has to reach the end of the
        // trimmed text, so "12abc" is rejected. Text that stoll itself rejects, whether
        // non-numeric or out of range, gets the same error through `used = 0`.
        n = std::stoll(t, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      if (used != t.size()) throw EFBError(Format("\"%s\" is not a valid integer value", {v}));
      return n;
    }
    // A timestamp yields its raw microsecond count.
    int64_t operator()(const TDBTimestamp& v) const { return v.FMicroseconds; }
  };
  return std::visit(V{}, value);
}

double DBScalarToDouble(const TDBScalar& value) {
  // Only double and string are read directly. Every other kind goes through DBScalarToInt64, so
  // null gives 0.0 and a timestamp its microsecond count.
  if (const auto* d = std::get_if<double>(&value)) return *d;
  if (const auto* s = std::get_if<std::string>(&value)) {
    try {
      size_t used = 0;
      const std::string t = Trim(*s);
      const double d = std::stod(t, &used);
      // Anything left over after the number makes the whole text invalid, so "1.5x" throws. Blank
      // text throws as well, because stod fails on it.
      if (used == t.size()) return d;
    } catch (const std::exception&) {
    }
    throw EFBError(Format("\"%s\" is not a valid floating point value", {*s}));
  }
  return static_cast<double>(DBScalarToInt64(value));
}

bool DBScalarToBool(const TDBScalar& value) {
  if (const auto* b = std::get_if<bool>(&value)) return *b;
  if (const auto* s = std::get_if<std::string>(&value)) {
    // Compared case-insensitively after trimming, and blank text is false. A string outside both
    // word lists throws, while non-string kinds are true when their integer value is non-zero.
    const std::string t = Upper(Trim(*s));
    if (t == "TRUE" || t == "T" || t == "1" || t == "Y" || t == "YES") return true;
    if (t.empty() || t == "FALSE" || t == "F" || t == "0" || t == "N" || t == "NO") return false;
    throw EFBError(Format("\"%s\" is not a valid Boolean value", {*s}));
  }
  return DBScalarToInt64(value) != 0;
}

TDBTimestamp DBScalarToTimestamp(const TDBScalar& value) {
  if (const auto* t = std::get_if<TDBTimestamp>(&value)) return *t;
  // Null gives a default-constructed timestamp. Any other kind throws, numbers and text included.
  if (std::holds_alternative<TDBNull>(value)) return TDBTimestamp{};
  throw EFBError(Format("\"%s\" is not a valid date-time value", {DBScalarToString(value)}));
}

TDataSet::TDataSet(std::vector<std::string> field_names, std::vector<std::vector<TDBScalar>> rows)
    : FFieldNames(std::move(field_names)), FRows(std::move(rows)) {}

int TDataSet::FindField(std::string_view name) const {
  // Case-insensitive through SameText, and the first matching name wins. The result is -1 when no
  // field matches.
  for (size_t i = 0; i < FFieldNames.size(); ++i)
    if (SameText(FFieldNames[i], name)) return static_cast<int>(i);
  return -1;
}

const TDBScalar& TDataSet::Value(std::string_view field) const {
  // The field is checked before the record position, so an unknown field is reported as such even
  // on an empty set. The returned reference points into FRows.
  const int index = FindField(field);
  if (index < 0) throw EFBError(Format("Field \"%s\" not found", {std::string(field)}));
  if (Eof()) throw EFBError(Format("No current record for field \"%s\"", {std::string(field)}));
  return FRows[FRecNo][static_cast<size_t>(index)];
}

bool TDataSet::IsNull(std::string_view field) const {
  return std::holds_alternative<TDBNull>(Value(field));
}

// ---------------------------------------------------------------------------------------------
// Statement text

TFBNamedSQL TranslateNamedParameters(const std::string& sql) {
  TFBNamedSQL out;
  out.FSQL.reserve(sql.size());
  const size_t n = sql.size();
  // '$' counts as an identifier character as well, so ":A$B" is one name.
  auto ident_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; };
  size_t i = 0;
  while (i < n) {
    const char c = sql[i];
    // Quoted literals and quoted identifiers are copied unchanged, so a colon inside them never
    // becomes a parameter.
    if (c == '\'' || c == '"') {
      // A doubled quote inside stays inside.
      size_t j = i + 1;
      while (j < n) {
        if (sql[j] == c) {
          if (j + 1 < n && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      // An unterminated quote copies the rest of the text.
      const size_t end = std::min(j + 1, n);
      out.FSQL.append(sql, i, end - i);
      i = end;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      const size_t e = sql.find('\n', i);
      const size_t end = e == std::string::npos ? n : e;
      out.FSQL.append(sql, i, end - i);
      i = end;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      const size_t e = sql.find("*/", i + 2);
      const size_t end = e == std::string::npos ? n : e + 2;
      out.FSQL.append(sql, i, end - i);
      i = end;
    } else if (c == ':' && i + 1 < n &&
               (std::isalpha(static_cast<unsigned char>(sql[i + 1])) || sql[i + 1] == '_') &&
               (i == 0 || !ident_char(sql[i - 1]))) {
      size_t j = i + 1;
      while (j < n && ident_char(sql[j])) ++j;
      // Names are stored upper-cased, one per occurrence. For "A = :id or B = :Id" the text
      // becomes "A = ? or B = ?" and the names {ID, ID}.
      out.FNames.push_back(Upper(std::string_view(sql).substr(i + 1, j - i - 1)));
      out.FSQL.push_back('?');
      i = j;
    } else {
      out.FSQL.push_back(c);
      ++i;
    }
  }
  return out;
}

std::vector<std::string> SplitSQLScript(const std::string& script) {
  std::vector<std::string> statements;
  // The terminator starts as ";" and can change with SET TERM; it may be several characters long.
  std::string terminator = ";";
  std::string current;
  const size_t n = script.size();
  size_t i = 0;
  auto flush = [&]() {
    std::string s = Trim(current);
    current.clear();
    if (s.empty()) return;
    const std::string u = Upper(s);
    // rfind with position 0 is a prefix test. The text after "SET TERM" becomes the new
    // terminator, and SET TERM is never returned as a statement.
    if (u.rfind("SET TERM", 0) == 0) {
      std::string t = Trim(s.substr(8));
      if (!t.empty()) terminator = t;
      return;
    }
    // These directives are dropped rather than returned.
    if (u == "COMMIT" || u == "COMMIT WORK" || u.rfind("SET SQL DIALECT", 0) == 0 ||
        u.rfind("SET NAMES", 0) == 0 || u.rfind("SET AUTODDL", 0) == 0)
      return;
    statements.push_back(s);
  };
  while (i < n) {
    const char c = script[i];
    // "SET TERM x ;" ends with the terminator in force before it, so look for it by hand.
    if (Trim(current).empty() && n - i >= 8 && Upper(script.substr(i, 8)) == "SET TERM") {
      const size_t e = script.find(terminator, i + 8);
      const size_t end = e == std::string::npos ? n : e;
      current = script.substr(i, end - i);
      flush();
      i = end == n ? n : end + terminator.size();
      continue;
    }
    if (c == '\'' || c == '"') {
      size_t j = i + 1;
      while (j < n && script[j] != c) ++j;
      const size_t end = std::min(j + 1, n);
      current.append(script, i, end - i);
      i = end;
    } else if (c == '-' && i + 1 < n && script[i + 1] == '-') {
      const size_t e = script.find('\n', i);
      i = e == std::string::npos ? n : e + 1;
      // The comment and its newline are replaced by a single newline.
      current.push_back('\n');
    } else if (c == '/' && i + 1 < n && script[i + 1] == '*') {
      const size_t e = script.find("*/", i + 2);
      i = e == std::string::npos ? n : e + 2;
      // A space stands in for the block comment so that the words on either side do not run
      // together.
      current.push_back(' ');
    } else if (script.compare(i, terminator.size(), terminator) == 0) {
      flush();
      i += terminator.size();
    } else {
      current.push_back(c);
      ++i;
    }
  }
  // A last statement without a terminator is still returned.
  flush();
  return statements;
}

namespace {

// The longest text a parameter other than a blob takes (a VARCHAR's limit in bytes).
constexpr size_t kMaxTextParameter = 32765;

// The value given for a parameter. Callers mostly give the values in the order the statement
// names them: the search starts at `next`, the place after the value found last, so that a
// statement of many parameters is not searched from the start for each.
const TDBParamValue* FindParam(const TDBParams& params, const std::string& upper_name, size_t& next) {
  // The search wraps around. With params {A, B, C} and next = 2, C is found and next becomes 3,
  // and the following lookup starts again at index 0 through the modulo. An empty list never
  // enters the loop and returns nullptr.
  for (size_t n = 0; n < params.size(); ++n) {
    const size_t i = (next + n) % params.size();
    if (SameText(params[i].first, upper_name)) {
      next = i + 1;
      return &params[i].second;
    }
  }
  return nullptr;
}

ISC_QUAD WriteBlob(IAttachment* att, ITransaction* tra, const std::string& text) {
  ISC_QUAD id{};
  TStatus st;
  // The blob is created in the statement's transaction, and `id` receives the identifier that goes
  // into the parameter.
  IBlob* blob = att->createBlob(&st, tra, &id, 0, nullptr);
  try {
    size_t pos = 0;
    while (pos < text.size()) {
      // The text is written in segments of at most 32768 bytes; empty text gives an empty blob.
      const unsigned chunk = static_cast<unsigned>(std::min<size_t>(32768, text.size() - pos));
      blob->putSegment(&st, chunk, text.data() + pos);
      pos += chunk;
    }
    blob->close(&st);
  } catch (...) {
    // If a write or the close throws, the blob interface is released before the exception goes on.
    blob->release();
    throw;
  }
  return id;
}

std::string ReadBlob(IAttachment* att, ITransaction* tra, ISC_QUAD id) {
  std::string out;
  TStatus st;
  IBlob* blob = att->openBlob(&st, tra, &id, 0, nullptr);
  try {
    char buf[32768];
    for (;;) {
      unsigned got = 0;
      const int rc = blob->getSegment(&st, sizeof buf, buf, &got);
      // RESULT_SEGMENT means the segment did not fit the buffer and only part of it came; the rest
      // comes on the next call, so both results are appended. Any other result ends the loop.
      if (rc == IStatus::RESULT_OK || rc == IStatus::RESULT_SEGMENT) out.append(buf, got);
      else break;
    }
    blob->close(&st);
  } catch (...) {
    blob->release();
    throw;
  }
  return out;
}

// The input message: the statement's own layout with each value's type put in, so the engine
// converts (string to number, and so on) exactly as for a literal of that type.
struct TInputMessage {
  IMessageMetadata* FMeta = nullptr;  // owned by the prepared statement
  // Zero-filled and then laid out by the offsets of FMeta.
  std::vector<unsigned char> FBuffer;
};

// What a value makes of a parameter's type in the input message.
enum class TValueKind : uint32_t { Declared, Int32, Int64, Double, Boolean, Text, Timestamp };

TValueKind KindOf(const TDBScalar& v, unsigned declared_type) {
  // Null and blob parameters keep their declared type: a null needs only its indicator, and a blob
  // parameter is given a blob id.
  if (std::holds_alternative<TDBNull>(v) || declared_type == SQL_BLOB) return TValueKind::Declared;
  if (std::holds_alternative<int32_t>(v)) return TValueKind::Int32;
  if (std::holds_alternative<int64_t>(v)) return TValueKind::Int64;
  if (std::holds_alternative<double>(v)) return TValueKind::Double;
  if (std::holds_alternative<bool>(v)) return TValueKind::Boolean;
  if (std::holds_alternative<std::string>(v)) return TValueKind::Text;
  return TValueKind::Timestamp;
}

// A text parameter is declared with room for its value, rounded up to a size class so that
// the next values of about the same length reuse the message (the engine reads only the
// length a value has).
unsigned TextCapacity(size_t length) {
  // 10 bytes give 64, 100 give 128, 300 give 512, and 20000 give 32768, which is capped to 32765.
  if (length <= 64) return 64;
  size_t capacity = 128;
  while (capacity < length) capacity *= 2;
  return static_cast<unsigned>(std::min<size_t>(capacity, kMaxTextParameter));
}

// The input message's metadata for values of these kinds and text sizes, built with the
// statement's own description as the start.
IMessageMetadata* BuildMessageMetadata(const TPrepared& p, const std::vector<const TDBScalar*>& values) {
  TStatus st;
  // The builder starts from the statement's own input description; the loop changes only the
  // parameters whose value needs another type.
  IMetadataBuilder* builder = p.FInput->getBuilder(&st);
  try {
    for (unsigned i = 0; i < values.size(); ++i) {
      const auto number = [&](unsigned type, unsigned length) {
        // The odd type code (type + 1) is the nullable form, so every parameter can still take a
        // null indicator. Scale 0 keeps an integer from being read as a scaled decimal.
        builder->setType(&st, i, type + 1);
        builder->setScale(&st, i, 0);
        builder->setLength(&st, i, length);
      };
      const TMessageColumn& declared = p.FInputLayout.FColumns[i];
      const TDBScalar& v = *values[i];
      switch (KindOf(v, declared.FType)) {
        case TValueKind::Declared:
          break;
        case TValueKind::Int32:
          number(SQL_LONG, sizeof(int32_t));
          break;
        case TValueKind::Int64:
          number(SQL_INT64, sizeof(int64_t));
          break;
        case TValueKind::Double:
          number(SQL_DOUBLE, sizeof(double));
          break;
        case TValueKind::Boolean:
          // Columns may be BOOLEAN or a 0/1 SMALLINT; the engine converts neither into the other.
          if (declared.FType == SQL_BOOLEAN) {
            builder->setType(&st, i, SQL_BOOLEAN + 1);
            builder->setLength(&st, i, 1);
          } else {
            number(SQL_SHORT, sizeof(int16_t));
          }
          break;
        case TValueKind::Text: {
          const bool text = declared.FType == SQL_VARYING || declared.FType == SQL_TEXT;
          builder->setType(&st, i, SQL_VARYING + 1);
          // A text column keeps its own character set. Text given for a column of another type is
          // declared UTF8 so that the engine converts it.
          builder->setCharSet(&st, i, text ? declared.FCharSet : 4u /* UTF8 */);
          builder->setLength(&st, i, TextCapacity(std::get<std::string>(v).size()));
          break;
        }
        case TValueKind::Timestamp:
          builder->setType(&st, i, SQL_TIMESTAMP + 1);
          builder->setLength(&st, i, sizeof(ISC_TIMESTAMP));
          break;
      }
    }
    // The metadata returned is stored by BuildInput in p.FMessage, which releases the previous
    // one.
    IMessageMetadata* meta = builder->getMetadata(&st);
    builder->release();
    return meta;
  } catch (...) {
    builder->release();
    throw;
  }
}

// The shape of an input message: per parameter the value's kind and, for text, its size class.
std::vector<uint32_t> MessageShape(const TPrepared& p, const std::vector<const TDBScalar*>& values) {
  std::vector<uint32_t> shape;
  shape.reserve(values.size());
  for (unsigned i = 0; i < values.size(); ++i) {
    const TValueKind kind = KindOf(*values[i], p.FInputLayout.FColumns[i].FType);
    const uint32_t size = kind == TValueKind::Text ? TextCapacity(std::get<std::string>(*values[i]).size()) : 0;
    // The kind sits in the low 4 bits and the size class above them: text of 100 bytes gives 5 |
    // 128 << 4 = 2053. Equal shapes let BuildInput reuse the cached metadata.
    shape.push_back(static_cast<uint32_t>(kind) | size << 4);
  }
  return shape;
}

// The values of the statement's parameters, in their order, found by name.
std::vector<const TDBScalar*> ParameterValues(const TPrepared& p, const TDBParams& params, bool missing_is_null) {
  const size_t count = p.FInputLayout.FColumns.size();
  std::vector<const TDBScalar*> values(count);
  // A single static null that parameters without a value can point to.
  static const TDBScalar kNull = TDBNull{};
  size_t next = 0;
  for (size_t i = 0; i < count; ++i) {
    // Markers beyond the list of names look up the empty name.
    const std::string& name = i < p.FNames.size() ? p.FNames[i] : std::string();
    const TDBParamValue* v = FindParam(params, name, next);
    if (!v) {
      if (!missing_is_null) throw EFBError(Format("No value given for parameter \"%s\"", {name}));
      values[i] = &kNull;
    } else if (v->FIsList) {
      throw EFBError(Format("Parameter \"%s\" is a list; lists travel through TEMPSTRINGS", {name}));
    } else {
      const auto* s = std::get_if<std::string>(&v->FScalar);
      // The length limit does not apply to blob parameters, which are written as blobs.
      if (s && s->size() > kMaxTextParameter && p.FInputLayout.FColumns[i].FType != SQL_BLOB)
        throw EFBError(Format("Value of parameter \"%s\" is too long", {name}));
      values[i] = &v->FScalar;
    }
  }
  return values;
}

TInputMessage BuildInput(IAttachment* att, ITransaction* tra, TPrepared& p, const TDBParams& params,
                         bool missing_is_null) {
  TInputMessage msg;
  // A statement without parameters gets a null FMeta and an empty buffer.
  if (p.FInputLayout.FColumns.empty()) return msg;
  const std::vector<const TDBScalar*> values = ParameterValues(p, params, missing_is_null);
  std::vector<uint32_t> shape = MessageShape(p, values);
  // The new metadata is built before the old one is released, so a failure while building leaves
  // the cached message as it was.
  if (!p.FMessage || shape != p.FMessageShape) {
    IMessageMetadata* meta = BuildMessageMetadata(p, values);
    if (p.FMessage) p.FMessage->release();
    p.FMessage = meta;
    p.FMessageLayout = DescribeMessage(meta);
    p.FMessageShape = std::move(shape);
  }
  msg.FMeta = p.FMessage;
  msg.FBuffer.assign(p.FMessageLayout.FLength, 0);
  unsigned char* buf = msg.FBuffer.data();
  for (unsigned i = 0; i < values.size(); ++i) {
    const TDBScalar& v = *values[i];
    // Offsets come from the rebuilt message layout, not from the statement's declared input
    // layout.
    const TMessageColumn& column = p.FMessageLayout.FColumns[i];
    auto* null_ind = reinterpret_cast<int16_t*>(buf + column.FNullOffset);
    unsigned char* data = buf + column.FOffset;
    if (std::holds_alternative<TDBNull>(v)) {
      *null_ind = -1;
      continue;
    }
    *null_ind = 0;
    const unsigned type = column.FType;
    if (type == SQL_BLOB) {
      // The blob is written in the statement's own transaction before the statement runs, and any
      // kind of value is stored as its text.
      const ISC_QUAD id = WriteBlob(att, tra, DBScalarToString(v));
      std::memcpy(data, &id, sizeof id);
    } else if (const auto* i32 = std::get_if<int32_t>(&v)) {
      std::memcpy(data, i32, sizeof *i32);
    } else if (const auto* i64 = std::get_if<int64_t>(&v)) {
      std::memcpy(data, i64, sizeof *i64);
    } else if (const auto* d = std::get_if<double>(&v)) {
      std::memcpy(data, d, sizeof *d);
    } else if (const auto* b = std::get_if<bool>(&v)) {
      if (type == SQL_BOOLEAN) {
        *data = *b ? 1 : 0;
      } else {
        const int16_t s = *b ? 1 : 0;
        std::memcpy(data, &s, sizeof s);
      }
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      // The length fits 16 bits because ParameterValues rejects text over 32765 bytes for
      // parameters that are not blobs. TextCapacity gave the column room for at least that many
      // bytes.
      const uint16_t len = static_cast<uint16_t>(s->size());
      std::memcpy(data, &len, sizeof len);
      std::memcpy(data + 2, s->data(), s->size());
    } else if (const auto* ts = std::get_if<TDBTimestamp>(&v)) {
      ISC_TIMESTAMP t;
      ToIscTimestamp(*ts, t.timestamp_date, t.timestamp_time);
      std::memcpy(data, &t, sizeof t);
    }
  }
  return msg;
}

TDBScalar DecodeValue(IAttachment* att, ITransaction* tra, const TMessageColumn& column, const unsigned char* data) {
  // A scaled integer becomes a double: raw 12345 at scale -2 gives 123.45. At scale 0 the integer
  // stays an integer.
  auto scaled = [&](int64_t raw) -> TDBScalar {
    if (column.FScale == 0) return raw;
    return static_cast<double>(raw) * std::pow(10.0, column.FScale);
  };
  switch (column.FType) {
    case SQL_TEXT: {
      size_t length = column.FLength;
      while (length > 0 && data[length - 1] == ' ') --length;
      return std::string(reinterpret_cast<const char*>(data), length);
    }
    case SQL_VARYING: {
      uint16_t len;
      std::memcpy(&len, data, sizeof len);
      return std::string(reinterpret_cast<const char*>(data + 2), len);
    }
    case SQL_SHORT: {
      int16_t v;
      std::memcpy(&v, data, sizeof v);
      // SMALLINT is widened to int32, since the variant has no 16-bit alternative.
      return column.FScale == 0 ? TDBScalar(static_cast<int32_t>(v)) : scaled(v);
    }
    case SQL_LONG: {
      int32_t v;
      std::memcpy(&v, data, sizeof v);
      return column.FScale == 0 ? TDBScalar(v) : scaled(v);
    }
    case SQL_INT64: {
      int64_t v;
      std::memcpy(&v, data, sizeof v);
      return scaled(v);
    }
    case SQL_FLOAT: {
      float v;
      std::memcpy(&v, data, sizeof v);
      return static_cast<double>(v);
    }
    case SQL_DOUBLE:
    case SQL_D_FLOAT: {
      double v;
      std::memcpy(&v, data, sizeof v);
      return v;
    }
    case SQL_BOOLEAN:
      return *data != 0;
    case SQL_TIMESTAMP: {
      ISC_TIMESTAMP v;
      std::memcpy(&v, data, sizeof v);
      return FromIscTimestamp(v.timestamp_date, v.timestamp_time);
    }
    case SQL_TYPE_DATE: {
      ISC_DATE v;
      std::memcpy(&v, data, sizeof v);
      // A DATE becomes midnight of that day.
      return FromIscTimestamp(v, 0);
    }
    case SQL_TYPE_TIME: {
      ISC_TIME v;
      std::memcpy(&v, data, sizeof v);
      // A TIME is placed on the day kMJDOf1970.
      return FromIscTimestamp(kMJDOf1970, v);
    }
    case SQL_BLOB: {
      ISC_QUAD id;
      std::memcpy(&id, data, sizeof id);
      // The blob's whole content is read into a string.
      return ReadBlob(att, tra, id);
    }
    default:
      // Column types not handled here decode as null.
      return TDBNull{};
  }
}

std::vector<TDBScalar> DecodeRow(IAttachment* att, ITransaction* tra, const TMessageLayout& layout,
                                 const unsigned char* buf) {
  std::vector<TDBScalar> row;
  row.reserve(layout.FColumns.size());
  for (const TMessageColumn& column : layout.FColumns) {
    // A non-zero null indicator gives null without the value bytes being read.
    if (*reinterpret_cast<const int16_t*>(buf + column.FNullOffset)) row.emplace_back(TDBNull{});
    else row.push_back(DecodeValue(att, tra, column, buf + column.FOffset));
  }
  return row;
}

}  // namespace

namespace {

// One statement in a transaction; every row it yields is read.
std::unique_ptr<TDataSet> RunStatement(TFBAttachment& a, ITransaction* tra, const std::string& sql,
                                       const TDBParams& params, bool missing_is_null) {
  // A request whose client has gone has this statement stopped (see TClientWatch).
  TClientWatch::TStoppable stoppable([&a] { a.Cancel(); });
  return Guard([&] {
    // Prepare is called in the same transaction, and BuildInput may then replace the prepared
    // statement's cached input metadata.
    TPrepared& p = a.Prepare(sql, tra);
    TInputMessage in = BuildInput(a.Handle(), tra, p, params, missing_is_null);
    TStatus st;
    const bool has_output = !p.FOutputLayout.FColumns.empty();
    std::vector<std::vector<TDBScalar>> rows;
    // One output buffer is reused for every row, since DecodeRow copies the values out.
    std::vector<unsigned char> out(p.FOutputLayout.FLength);
    if (p.FIsSelect) {
      // A read-committed read can find no version of a row whose writer commits while the
      // statement looks at it (the engine cleans the previous version away in between): a
      // committed row would be missing. A select that found nothing is run again, up to twice,
      // when the row has settled; a statement that truly matches nothing costs one more read.
      for (int attempt = 0; attempt < 3 && rows.empty(); ++attempt) {
        // Each attempt opens a new cursor, and the loop stops as soon as an attempt returns rows.
        IResultSet* cursor = p.FStatement->openCursor(&st, tra, in.FMeta, in.FBuffer.data(), p.FOutput, 0);
        try {
          while (cursor->fetchNext(&st, out.data()) == IStatus::RESULT_OK)
            rows.push_back(DecodeRow(a.Handle(), tra, p.FOutputLayout, out.data()));
          cursor->close(&st);
        } catch (...) {
          cursor->release();
          throw;
        }
      }
    } else {
      // A statement that is not a select but has output columns yields exactly one row.
      p.FStatement->execute(&st, tra, in.FMeta, in.FBuffer.data(), has_output ? p.FOutput : nullptr,
                            has_output ? out.data() : nullptr);
      if (has_output) rows.push_back(DecodeRow(a.Handle(), tra, p.FOutputLayout, out.data()));
    }
    return std::make_unique<TDataSet>(p.FColumnNames, std::move(rows));
  });
}

}  // namespace

std::unique_ptr<TDataSet> TFBConnection::Run(const std::string& sql, const TDBParams& params, bool missing_is_null,
                                              TFBTransaction* transaction, bool read_only) {
  // A transaction passed in wins, then the connection's active one. Without either, a read uses
  // the attachment's read transaction and a write gets a transaction of its own.
  TFBTransaction* tx = transaction ? transaction : (FTransaction.Active() ? &FTransaction : nullptr);
  if (!tx && read_only) {
    // A server restart leaves every idle attachment dead: each is replaced in turn, up to a bound.
    for (int replaced = 0;; ++replaced) {
      TFBAttachment& a = Attachment();
      try {
        auto result = RunStatement(a, a.ReadTransaction(), sql, params, missing_is_null);
        FFresh = false;
        return result;
      } catch (const EFBError& e) {
        NoteFailure(e);
        // A failed read is retried on the next Attachment() only when ReplaceIfFreshAndLost
        // agrees, and at most 64 times.
        if (replaced < 64 && ReplaceIfFreshAndLost(e)) continue;
        // Whatever went wrong, the next read starts on a fresh transaction.
        if (!FBroken) a.EndReadTransaction();
        throw;
      }
    }
  }
  std::unique_ptr<TFBTransaction> own;
  if (!tx) {
    own = std::make_unique<TFBTransaction>(*this);
    // This transaction waits for locks and is committed or rolled back here, before Run returns.
    own->Start(TFBLockWait::Wait, read_only);
    tx = own.get();
  } else if (!tx->Active()) {
    // A transaction given for the statement has to be active already; Run never starts it.
    throw EFBError("The transaction given for the statement is not active");
  }
  try {
    std::unique_ptr<TDataSet> result =
        RunStatement(Attachment(), static_cast<ITransaction*>(tx->FHandle), sql, params, missing_is_null);
    // A failing commit is caught below as well, and the rollback is then tried.
    if (own) own->Commit();
    return result;
  } catch (const EFBError& e) {
    NoteFailure(e);
    // Only the transaction Run started is rolled back; one the caller passed in is left to the
    // caller.
    if (own && own->Active()) {
      try {
        own->Rollback();
      } catch (const EFBError&) {
        // The original failure is the one to report.
      }
    }
    throw;
  }
}

std::unique_ptr<TDataSet> TFBConnection::Query(const std::string& sql, const TDBParams& params,
                                               TFBTransaction* transaction) {
  // Read-only, so without a transaction the statement runs in the attachment's read transaction.
  return Run(sql, params, false, transaction, true);
}

void TFBConnection::Execute(const std::string& sql, const TDBParams& params, TFBTransaction* transaction) {
  // Runs with writes allowed and discards any rows.
  Run(sql, params, false, transaction);
}

void TFBConnection::ExecuteBatch(const std::string& sql, const std::vector<TDBParams>& rows,
                                 TFBTransaction* transaction) {
  // The transaction is chosen as in Run, except that a batch never uses the read transaction.
  TFBTransaction* tx = transaction ? transaction : (FTransaction.Active() ? &FTransaction : nullptr);
  std::unique_ptr<TFBTransaction> own;
  if (!tx) {
    own = std::make_unique<TFBTransaction>(*this);
    // Every row runs in this one transaction, which is committed only after the last row succeeds.
    own->Start(TFBLockWait::Wait);
    tx = own.get();
  }
  // The statement is prepared once (cached by its text) and executed per row.
  for (const auto& row : rows) Run(sql, row, false, tx);
  if (own) own->Commit();
}

namespace {

// "EXECUTE PROCEDURE P(:A, :B)" (or "select * from P(...)") with the procedure's input
// parameters in their declared order, so callers bind by name in any order.
std::string ProcedureCall(TFBConnection& c, TFBAttachment& a, const std::string& procedure, bool select) {
  // The name is checked before it goes into the SQL text; the parameter names are checked the same
  // way further down.
  if (!IsIdentifier(procedure)) throw EFBError(Format("Invalid procedure name \"%s\"", {procedure}));
  // The call text is cached per attachment, with separate keys for the execute and the select
  // form.
  const std::string key = (select ? "S:" : "E:") + Upper(procedure);
  if (auto it = a.FProcCalls.find(key); it != a.FProcCalls.end()) return it->second;
  // Parameter type 0 selects the input parameters, in their declared order.
  auto rows = c.Query(
      "select trim(RDB$PARAMETER_NAME) as PNAME from RDB$PROCEDURE_PARAMETERS "
      "where RDB$PROCEDURE_NAME = :proc and RDB$PARAMETER_TYPE = 0 order by RDB$PARAMETER_NUMBER",
      {{"proc", TDBScalar(Upper(procedure))}});
  std::string args;
  for (rows->First(); !rows->Eof(); rows->Next()) {
    const std::string name = rows->AsString("PNAME");
    if (!IsIdentifier(name)) throw EFBError(Format("Unusable parameter name \"%s\"", {name}));
    args += (args.empty() ? ":" : ", :") + name;
  }
  // With no input parameters, a second query tells an unknown procedure from one that takes no
  // parameters.
  if (rows->IsEmpty()) {
    auto exists = c.Query("select count(*) as N from RDB$PROCEDURES where RDB$PROCEDURE_NAME = :proc",
                          {{"proc", TDBScalar(Upper(procedure))}});
    if (exists->AsLargeInt("N") == 0) throw EFBError(Format("Procedure unknown: %s", {procedure}));
  }
  const std::string call = Upper(procedure) + (args.empty() ? "" : "(" + args + ")");
  // A procedure get_total with inputs A and B gives "EXECUTE PROCEDURE GET_TOTAL(:A, :B)" or
  // "select * from GET_TOTAL(:A, :B)".
  return a.FProcCalls[key] = select ? "select * from " + call : "EXECUTE PROCEDURE " + call;
}

}  // namespace

std::unique_ptr<TDataSet> TFBConnection::ExecProc(const std::string& procedure, const TDBParams& params,
                                                  TFBTransaction* transaction) {
  // Inputs that have no value given are bound as null.
  return Run(ProcedureCall(*this, Attachment(), procedure, false), params, true, transaction);
}

TDBScalar TFBConnection::ExecProcFunction(const std::string& procedure, const TDBParams& params,
                                          TFBTransaction* transaction) {
  auto result = ExecProc(procedure, params, transaction);
  // The result is the first column of the first row, or null when there is no row or no column.
  if (result->IsEmpty() || result->FieldCount() == 0) return TDBNull{};
  return result->Rows()[0][0];
}

std::unique_ptr<TDataSet> TFBConnection::SelectProc(const std::string& procedure, const TDBParams& params,
                                                    TFBTransaction* transaction) {
  return Run(ProcedureCall(*this, Attachment(), procedure, true), params, true, transaction);
}

void TFBConnection::ExecuteScript(const std::string& script) {
  // Each statement runs and commits in its own transaction, so the statements before a failing one
  // stay committed.
  for (const auto& statement : SplitSQLScript(script)) ExecuteDDL(statement);
}

void TFBConnection::ExecuteDDL(const std::string& statement) {
  TFBAttachment& a = Attachment();
  TFBTransaction tx(*this);
  tx.Start(TFBLockWait::Wait);
  try {
    TStatus st;
    Guard([&] {
      // The text is executed directly on the attachment, without preparing it or using the
      // statement cache.
      a.Handle()->execute(&st, static_cast<ITransaction*>(tx.FHandle), 0, statement.c_str(), SQL_DIALECT_V6, nullptr,
                          nullptr, nullptr, nullptr);
    });
  } catch (const EFBError& e) {
    const std::string head = statement.substr(0, 120);
    // The first 120 characters of the statement are added to the message, and the kind and codes
    // are kept so that callers can still classify the error.
    throw EFBError(std::string(e.what()) + "\nin statement: " + head, e.Kind(), e.Codes());
  }
  // The commit is reached only when the statement succeeded.
  tx.Commit();
}

std::string TFBConnection::Plan(const std::string& sql) {
  TFBTransaction tx(*this);
  tx.Start(TFBLockWait::Wait, true);
  TFBAttachment& a = Attachment();
  std::string plan = Guard([&] {
    TStatus st;
    // The statement is prepared in a read-only transaction, and false asks for the plan in its
    // short form.
    const char* text = a.Prepare(sql, static_cast<ITransaction*>(tx.FHandle)).FStatement->getPlan(&st, false);
    return std::string(text ? text : "");
  });
  tx.Commit();
  while (!plan.empty() && (plan.front() == '\n' || plan.front() == ' ')) plan.erase(plan.begin());
  return plan;
}

int64_t TFBConnection::AttachmentId() {
  // CURRENT_CONNECTION is the id of the attachment that the read runs on.
  auto ds = Query("select CURRENT_CONNECTION as ID from RDB$DATABASE");
  return ds->AsLargeInt("ID");
}
