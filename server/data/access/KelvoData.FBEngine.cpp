#include "data/access/KelvoData.FBEngine.h"

#include <algorithm>
#include <cctype>

namespace kelvo_fb_engine {

namespace {

// Identifiers and keywords are ASCII; other bytes stay as they are (as toupper leaves them in
// the "C" locale, without its call per character).
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

}  // namespace

std::string Upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = AsciiUpper(c);
  return out;
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

std::string Trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(b, e - b));
}

// The client library shuts every attachment down when the process gets SIGTERM or SIGINT. Apache
// sends its children SIGTERM to stop them, and the module's own shut-down still has work for the
// database (the analytics rows still queued); it closes its connections itself. So the library
// is told to leave signals to the host process.
int KeepAttachmentsOnSignal(const int reason, const int, void*) { return reason == fb_shutrsn_signal ? 1 : 0; }

IMaster* Master() {
  static IMaster* master = [] {
    IMaster* m = fb_get_master_interface();
    ISC_STATUS_ARRAY status{};
    fb_shutdown_callback(status, KeepAttachmentsOnSignal, fb_shut_confirmation, nullptr);
    return m;
  }();
  return master;
}

IUtil* Util() {
  static IUtil* util = Master()->getUtilInterface();
  return util;
}

IProvider* Dispatcher() {
  static IProvider* provider = Master()->getDispatcher();
  return provider;
}

TDBTimestamp FromIscTimestamp(ISC_DATE date, ISC_TIME time) {
  return TDBTimestamp{(static_cast<int64_t>(date) - kMJDOf1970) * kMicrosPerDay + static_cast<int64_t>(time) * 100};
}

void ToIscTimestamp(const TDBTimestamp& ts, ISC_DATE& date, ISC_TIME& time) {
  int64_t days = ts.FMicroseconds / kMicrosPerDay;
  int64_t rest = ts.FMicroseconds % kMicrosPerDay;
  if (rest < 0) {
    rest += kMicrosPerDay;
    --days;
  }
  date = static_cast<ISC_DATE>(days + kMJDOf1970);
  time = static_cast<ISC_TIME>(rest / 100);
}

// Civil date from days since 1970-01-01 (H. Hinnant's algorithm).
void CivilFromDays(int64_t z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yy + (m <= 2));
}

bool IsIdentifier(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  if (!std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
  });
}

TMessageLayout DescribeMessage(IMessageMetadata* meta) {
  TMessageLayout layout;
  if (!meta) return layout;
  TStatus st;
  const unsigned count = meta->getCount(&st);
  layout.FColumns.resize(count);
  for (unsigned i = 0; i < count; ++i) {
    TMessageColumn& c = layout.FColumns[i];
    c.FNullOffset = meta->getNullOffset(&st, i);
    c.FOffset = meta->getOffset(&st, i);
    c.FType = meta->getType(&st, i) & ~1u;
    c.FLength = meta->getLength(&st, i);
    c.FCharSet = meta->getCharSet(&st, i);
    c.FScale = meta->getScale(&st, i);
  }
  layout.FLength = meta->getMessageLength(&st);
  return layout;
}

void DescribeStatement(TPrepared& p) {
  p.FInputLayout = DescribeMessage(p.FInput);
  p.FOutputLayout = DescribeMessage(p.FOutput);
  TStatus st;
  p.FColumnNames.clear();
  for (unsigned i = 0; i < p.FOutputLayout.FColumns.size(); ++i) {
    const char* alias = p.FOutput->getAlias(&st, i);
    p.FColumnNames.emplace_back(alias && *alias ? alias : p.FOutput->getField(&st, i));
  }
}

EFBError FromStatus(const IStatus* status) {
  std::vector<intptr_t> codes;
  const intptr_t* v = status->getErrors();
  // Status vector: (arg-kind, value[, value]) pairs ending with isc_arg_end.
  while (v && *v != isc_arg_end) {
    const intptr_t kind = v[0];
    if (kind == isc_arg_gds) codes.push_back(v[1]);
    if (kind == isc_arg_cstring) v += 3;
    else v += 2;
  }
  char buffer[4096];
  Util()->formatStatus(buffer, sizeof buffer, const_cast<IStatus*>(status));
  std::string text(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) text = "Unknown database error";
  const TFBErrorKind kind = ClassifyFBError(codes, text);
  return EFBError(text, kind, std::move(codes));
}

}  // namespace kelvo_fb_engine
