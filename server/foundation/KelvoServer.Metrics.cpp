/*
 * Counts server events as series in anonymous mmap memory: when the parent maps the segment shared
 * before forking, each child adds into its own region, and any child can render the totals of all.
 * A series is found or made in an open-addressed table of slots keyed by family name and labels,
 * and owns a run of cells at the same index in every region. KelvoCount, KelvoGaugeAdd and
 * KelvoObserveSeconds find the cell through a per-thread cache and add to it atomically;
 * RenderText sums the regions into the Prometheus text format. MapShared runs in the parent, each
 * child then calls AttachProcess, and DetachProcess when it stops counting.
 */
#include "foundation/KelvoServer.Metrics.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace {

// The values index kTypeNames in RenderText, so their order has to match it.
enum class TKind : uint32_t { Counter, Gauge, Histogram };

struct TFamily {
  const char* FName;
  TKind FKind;
  const char* FHelp;
  // A family of one series without labels, counted by the process itself: written as 0 before
  // it first moves, so that a query for it finds a series from the start.
  bool FSingle = false;
};

// Everything the server counts.
const TFamily kFamilies[] = {
    {"kelvo_http_requests_total", TKind::Counter, "Requests answered, by resource, method and status."},
    {"kelvo_http_request_duration_seconds", TKind::Histogram, "Time the module took to answer a request, by resource."},
    {"kelvo_http_requests_in_flight", TKind::Gauge, "Requests being served now.", true},
    {"kelvo_http_requests_refused_total", TKind::Counter,
     "Requests refused with 503 because every request slot of the child was busy.", true},
    {"kelvo_db_pool_connections_in_use", TKind::Gauge, "Pooled database connections checked out now.", true},
    {"kelvo_db_pool_waits_total", TKind::Counter, "Checkouts that found every pooled connection in use and waited.", true},
    {"kelvo_db_pool_timeouts_total", TKind::Counter, "Checkouts that waited in vain and failed (pool exhausted).", true},
    {"kelvo_db_conflicts_total", TKind::Counter,
     "Statements that met a row another transaction held (kind lock) or a key another one wrote (kind key)."},
    {"kelvo_db_retries_total", TKind::Counter, "Transactions run again after a conflict.", true},
    {"kelvo_push_queue_depth", TKind::Gauge, "Notifications stored in the push queue and not yet finished."},
    {"kelvo_push_queue_oldest_age_seconds", TKind::Gauge, "Age of the oldest entry of the push queue (0 when empty)."},
    {"kelvo_push_delivered_total", TKind::Counter, "Device sends a gateway accepted, by gateway."},
    {"kelvo_push_failed_total", TKind::Counter, "Device sends a gateway refused or did not answer, by gateway."},
    {"kelvo_push_dead_tokens_total", TKind::Counter, "Device tokens a gateway reported as never valid again, by gateway."},
    {"kelvo_push_retries_total", TKind::Counter, "Queue entries deferred for another try, by gateway."},
    {"kelvo_signin_failures_total", TKind::Counter, "Sign-ins refused for a wrong user name or password.", true},
    {"kelvo_signin_lockouts_total", TKind::Counter, "Sign-ins refused with 429 by the sign-in throttle.", true},
    {"kelvo_edge_calls_total", TKind::Counter, "Calls forwarded to edge modules, by module."},
    {"kelvo_edge_errors_total", TKind::Counter,
     "Forwarded calls that failed or that the module answered with an error status, by module."},
    {"kelvo_edge_calls_in_flight", TKind::Gauge, "Calls to edge modules under way now, by module."},
    {"kelvo_process_resident_memory_bytes", TKind::Gauge, "Resident memory of each Apache child, by process id."},
    {"kelvo_metrics_series_dropped_total", TKind::Counter,
     "Counts lost because the shared metrics memory had no room for another series.", true},
};

// Latency buckets in seconds: from a cached read to a slow edge module.
constexpr double kBuckets[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
// 13 bounds, so each histogram takes 15 cells.
constexpr uint32_t kBucketCount = sizeof(kBuckets) / sizeof(kBuckets[0]);
// Cells of a histogram: one per bucket (not cumulative), the count, the sum in microseconds.
constexpr uint32_t kHistogramCells = kBucketCount + 2;

constexpr uint64_t kMagic = 0x4b454c564f4d5431ull;
// The table never frees a slot; once every slot holds a key, new series are dropped and counted in
// FDropped.
constexpr uint32_t kSeriesSlots = 4096;
// One cell run per series is shared by all series of a region: at 15 cells each, at most 546
// histogram series fit.
constexpr uint32_t kCellsPerRegion = 8192;
// CellOf refuses a key of 232 bytes or more, since the terminating zero also needs room.
constexpr size_t kKeyBytes = 232;
// Label values are cut to their first 64 characters before escaping.
constexpr size_t kMaxLabelValue = 64;

// A slot moves Free to Writing to Ready once and stays Ready, so a key's cells are fixed for the
// life of the segment.
enum TSlotState : uint32_t { kFree = 0, kWriting = 1, kReady = 2 };

// One series: its key is the family name followed by its labels as written in the output
// (`kelvo_http_requests_total{resource="Users",method="GET",status="200"}`).
struct TSeriesSlot {
  std::atomic<uint32_t> FState;
  uint32_t FFirstCell;
  uint32_t FCells;  // 0: no room was left for its cells
  TKind FKind;
  char FKey[kKeyBytes];
};

struct TRegion {
  // The process counting in this region.
  std::atomic<int64_t> FPid;  // 0: free
  std::atomic<int64_t> FCells[kCellsPerRegion];
};

struct TSegment {
  uint64_t FMagic;
  uint32_t FRegions;
  // Next unassigned cell index, common to every region because a series sits at the same offset in
  // each.
  std::atomic<uint32_t> FNextCell;
  std::atomic<uint64_t> FDropped;
  TSeriesSlot FSeries[kSeriesSlots];
  // FRegions regions follow.
  TRegion* Region(uint32_t i) {
    // Regions follow the header at a 64-byte aligned offset.
    return reinterpret_cast<TRegion*>(reinterpret_cast<char*>(this) + RegionsOffset() + i * sizeof(TRegion));
  }
  // Rounds up to a multiple of 64: a 100-byte header would put the regions at 128.
  static size_t RegionsOffset() { return (sizeof(TSegment) + 63) / 64 * 64; }
  static size_t Bytes(uint32_t regions) { return RegionsOffset() + regions * sizeof(TRegion); }
};

// Counters are shared between processes through plain memory, which only works when the atomics
// need no lock.
static_assert(std::atomic<int64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
              "shared counters need lock-free atomics");

// The segment this process counts in and its region. A private segment is made on first use
// when no shared one was mapped.
std::atomic<TSegment*> GSegment{nullptr};
// Null means this process has no region, and AddToCell discards its counts.
std::atomic<TRegion*> GRegion{nullptr};
std::mutex GMapLock;
// Raised with every mapping: a new segment may lie where an unmapped one was, and the cells that
// threads remember belong to the segment they were found in.
std::atomic<uint64_t> GGeneration{0};

TSegment* MapSegment(uint32_t regions, bool shared) {
  const size_t bytes = TSegment::Bytes(regions);
  // A MAP_SHARED anonymous mapping stays common to the children forked afterwards; MAP_PRIVATE
  // gives a copy for this process alone.
  void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, (shared ? MAP_SHARED : MAP_PRIVATE) | MAP_ANONYMOUS,
                        -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  // Anonymous memory starts as zeros: every slot free, every cell 0.
  auto* segment = static_cast<TSegment*>(memory);
  segment->FMagic = kMagic;
  segment->FRegions = regions;
  // Raising the generation makes each thread's CachedCellOf drop the cells it found in an earlier
  // segment.
  ++GGeneration;
  return segment;
}

// Signal 0 only tests for the process; EPERM means it exists under another user. Pid 0 and
// negatives are never passed to kill, where they would name process groups.
bool Alive(int64_t pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

TSegment* Segment() {
  // Checked once without the lock and again under it, so only one thread maps the private segment.
  TSegment* segment = GSegment.load(std::memory_order_acquire);
  if (segment) return segment;
  std::lock_guard lock(GMapLock);
  segment = GSegment.load();
  if (segment) return segment;
  segment = MapSegment(1, false);
  if (!segment) return nullptr;
  segment->Region(0)->FPid = ::getpid();
  GRegion = segment->Region(0);
  GSegment.store(segment, std::memory_order_release);
  return segment;
}

// Gauges describe a process's present state; zeroing them in a region taken over or left keeps a
// gone child's in-flight counts out of the totals, while counters stay.
void ClearGauges(TSegment& segment, TRegion& region) {
  for (auto& slot : segment.FSeries)
    if (slot.FState.load(std::memory_order_acquire) == kReady && slot.FKind == TKind::Gauge)
      for (uint32_t c = 0; c < slot.FCells; ++c) region.FCells[slot.FFirstCell + c] = 0;
}

void AppendEscaped(std::string& out, std::string_view value) {
  // Escapes backslash, double quote and newline as label values in the text format require.
  for (const char c : value.substr(0, kMaxLabelValue)) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// Family "f" with label a = "x" gives f{a="x"}; labels keep the order given, so the same labels in
// another order make another series.
std::string SeriesKey(std::string_view family, TMetricLabels labels) {
  std::string key(family);
  if (labels.size() == 0) return key;
  key += '{';
  bool first = true;
  for (const auto& [name, value] : labels) {
    if (!first) key += ',';
    first = false;
    key += name;
    key += "=\"";
    AppendEscaped(key, value);
    key += '"';
  }
  key += '}';
  return key;
}

uint64_t Hash(std::string_view text) {
  // A 64-bit FNV-1a hash of the key; it only picks the slot where probing starts.
  uint64_t h = 1469598103934665603ull;
  for (const unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

constexpr int64_t kNoCell = -1;

// The first cell of the series `key`, made when it does not exist yet; kNoCell when the
// segment has no room for it.
int64_t CellOf(std::string_view key, TKind kind) {
  TSegment* segment = Segment();
  if (!segment || key.size() >= kKeyBytes) return kNoCell;
  const uint32_t cells = kind == TKind::Histogram ? kHistogramCells : 1;
  const uint64_t start = Hash(key);
  // Linear probing from the hash slot, visiting each slot at most once.
  for (uint32_t probe = 0; probe < kSeriesSlots; ++probe) {
    TSeriesSlot& slot = segment->FSeries[(start + probe) % kSeriesSlots];
    uint32_t state = slot.FState.load(std::memory_order_acquire);
    if (state == kFree) {
      uint32_t expected = kFree;
      // Only the thread that moves the slot from Free to Writing fills it; any other goes on with
      // the state the exchange found.
      if (slot.FState.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) {
        const uint32_t first = segment->FNextCell.fetch_add(cells);
        slot.FFirstCell = first;
        // Cells are reserved even past the end of a region; FCells 0 then marks a series with no
        // room, and later lookups of it give kNoCell at once.
        slot.FCells = first + cells <= kCellsPerRegion ? cells : 0;
        slot.FKind = kind;
        std::memcpy(slot.FKey, key.data(), key.size());
        slot.FKey[key.size()] = '\0';
        // The release store publishes key, kind and cells to readers that acquire Ready.
        slot.FState.store(kReady, std::memory_order_release);
        return slot.FCells ? first : kNoCell;
      }
      state = expected;
    }
    // Another process is writing this slot's key: it takes a few instructions.
    for (int spin = 0; state == kWriting && spin < 100000; ++spin) {
      std::this_thread::yield();
      state = slot.FState.load(std::memory_order_acquire);
    }
    if (state != kReady) return kNoCell;
    // A key that exists with another kind gives kNoCell rather than sharing cells laid out
    // differently.
    if (key == slot.FKey) return slot.FCells && slot.FKind == kind ? static_cast<int64_t>(slot.FFirstCell) : kNoCell;
  }
  return kNoCell;
}

// Recently used series of this thread: most counts find their cell without probing the table.
int64_t CachedCellOf(std::string_view family, TMetricLabels labels, TKind kind) {
  thread_local std::map<std::string, int64_t, std::less<>> cache;
  thread_local uint64_t cached_for = 0;
  const TSegment* segment = Segment();
  // A new mapping empties the cache, since its cell numbers belong to the earlier segment's table.
  if (cached_for != GGeneration.load()) {
    cache.clear();
    cached_for = GGeneration.load();
  }
  std::string key = SeriesKey(family, labels);
  if (auto found = cache.find(key); found != cache.end()) return found->second;
  const int64_t cell = CellOf(key, kind);
  if (cell == kNoCell) {
    // Each count that finds no cell raises FDropped, which RenderText reports as
    // kelvo_metrics_series_dropped_total.
    if (segment) const_cast<TSegment*>(segment)->FDropped.fetch_add(1, std::memory_order_relaxed);
    return cell;
  }
  // At most 1024 keys are kept; further series probe the table on every count.
  if (cache.size() < 1024) cache.emplace(std::move(key), cell);
  return cell;
}

void AddToCell(int64_t cell, int64_t by) {
  if (cell == kNoCell) return;
  // Relaxed order: each cell is a sum on its own, and scrapes need no ordering against other
  // cells.
  if (TRegion* region = GRegion.load(std::memory_order_acquire))
    region->FCells[cell].fetch_add(by, std::memory_order_relaxed);
}

std::string FormatValue(double value) {
  // Whole values below 1e15 print without a point ("2", not "2.000000"); others use at most 9
  // significant digits, so 0.0025 prints "0.0025".
  if (value == std::floor(value) && std::fabs(value) < 1e15) return std::to_string(static_cast<int64_t>(value));
  char text[64];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

std::string_view FamilyOfKey(std::string_view key) { return key.substr(0, key.find('{')); }

// The labels part of a key without its braces ("" for none).
std::string_view LabelsOfKey(std::string_view key) {
  const auto brace = key.find('{');
  if (brace == std::string_view::npos) return {};
  // Drops the brace and the final "}": f{a="x"} gives a="x".
  return key.substr(brace + 1, key.size() - brace - 2);
}

// Joins the existing labels with one extra: ("f_bucket", a="x", le="0.1") gives
// f_bucket{a="x",le="0.1"}.
std::string WithLabel(std::string_view family, std::string_view labels, const std::string& extra) {
  std::string line(family);
  if (labels.empty() && extra.empty()) return line;
  line += '{';
  line += labels;
  if (!labels.empty() && !extra.empty()) line += ',';
  line += extra;
  line += '}';
  return line;
}

int64_t ResidentBytes(int pid) {
  // statm's second field counts resident pages; times the page size gives bytes, and -1 comes back
  // when the file cannot be read.
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  long long size = 0, resident = 0;
  if (!(statm >> size >> resident)) return -1;
  return resident * ::sysconf(_SC_PAGESIZE);
}

}  // namespace

void KelvoCount(std::string_view family, TMetricLabels labels, int64_t by) {
  AddToCell(CachedCellOf(family, labels, TKind::Counter), by);
}

void KelvoGaugeAdd(std::string_view family, TMetricLabels labels, int64_t by) {
  AddToCell(CachedCellOf(family, labels, TKind::Gauge), by);
}

void KelvoObserveSeconds(std::string_view family, TMetricLabels labels, double seconds) {
  const int64_t first = CachedCellOf(family, labels, TKind::Histogram);
  if (first == kNoCell) return;
  // lower_bound picks the first bound at or above seconds, so 0.07 and 0.1 both land in the 0.1
  // bucket; above 10 s no bucket is counted and only the total moves.
  const uint32_t bucket =
      static_cast<uint32_t>(std::lower_bound(std::begin(kBuckets), std::end(kBuckets), seconds) - std::begin(kBuckets));
  if (bucket < kBucketCount) AddToCell(first + bucket, 1);
  AddToCell(first + kBucketCount, 1);
  // The sum is kept in whole microseconds, with negatives as 0: 0.0123 s adds 12300.
  AddToCell(first + kBucketCount + 1, static_cast<int64_t>(std::llround(std::max(0.0, seconds) * 1e6)));
}

// Holds the gauge one higher while the object lives; the destructor subtracts from the same cell.
TKelvoGaugeHold::TKelvoGaugeHold(std::string_view family, TMetricLabels labels)
    : FCell(CachedCellOf(family, labels, TKind::Gauge)) {
  AddToCell(FCell, 1);
}

TKelvoGaugeHold::~TKelvoGaugeHold() { AddToCell(FCell, -1); }

namespace KelvoMetrics {

void MapShared(int processes) {
  std::lock_guard lock(GMapLock);
  // Clamped to between 1 and 1024 regions.
  const uint32_t regions = static_cast<uint32_t>(std::clamp(processes, 1, 1024));
  TSegment* segment = MapSegment(regions, true);
  if (!segment) return;  // counting stays private to each process
  TSegment* old = GSegment.exchange(segment);
  // The parent has no region, so anything it counts is discarded.
  GRegion = nullptr;  // the parent counts nothing of its own
  if (old) ::munmap(old, TSegment::Bytes(old->FRegions));
}

void UnmapShared() {
  std::lock_guard lock(GMapLock);
  TSegment* old = GSegment.exchange(nullptr);
  GRegion = nullptr;
  if (old) ::munmap(old, TSegment::Bytes(old->FRegions));
}

void AttachProcess() {
  TSegment* segment = GSegment.load();
  if (!segment) return;  // a private segment is made on first use
  const int64_t self = ::getpid();
  // A region nobody holds, or one whose process has gone; its counters are kept.
  for (uint32_t i = 0; i < segment->FRegions; ++i) {
    TRegion* region = segment->Region(i);
    int64_t holder = region->FPid.load();
    // A child attaching again finds its own region.
    if (holder == self) {
      GRegion = region;
      return;
    }
    // A region held by a live process is skipped; an empty or gone one may be taken, keeping its
    // counters so totals do not fall.
    if (holder != 0 && Alive(holder)) continue;
    // Exchanging from the holder that was seen lets only one of two children racing for a gone
    // region take it; the other tries the next region.
    if (region->FPid.compare_exchange_strong(holder, self)) {
      ClearGauges(*segment, *region);
      GRegion = region;
      return;
    }
  }
  // More children than regions: this one counts privately, unseen by scrapes of the others.
  std::lock_guard lock(GMapLock);
  // With its own private segment in GSegment, this child's scrapes also see only its own counts.
  TSegment* own = MapSegment(1, false);
  if (!own) return;
  own->Region(0)->FPid = self;
  GRegion = own->Region(0);
  GSegment = own;
}

void DetachProcess() {
  TSegment* segment = GSegment.load();
  // Taken out by exchange, so later counts of this process are discarded.
  TRegion* region = GRegion.exchange(nullptr);
  if (!segment || !region) return;
  ClearGauges(*segment, *region);
  // A zero holder lets another child take the region over; its counters stay for the totals.
  region->FPid = 0;
}

std::vector<int> Processes() {
  std::vector<int> pids;
  TSegment* segment = Segment();
  if (!segment) return pids;
  for (uint32_t i = 0; i < segment->FRegions; ++i) {
    const int64_t pid = segment->Region(i)->FPid.load();
    if (Alive(pid)) pids.push_back(static_cast<int>(pid));
  }
  return pids;
}

std::string RenderText(const std::vector<TKelvoScrapeGauge>& extra) {
  TSegment* segment = Segment();
  // Series by key: the sort keeps each family's series together.
  std::map<std::string, const TSeriesSlot*> series;
  std::vector<bool> live;
  if (segment) {
    for (const auto& slot : segment->FSeries)
      if (slot.FState.load(std::memory_order_acquire) == kReady && slot.FCells) series.emplace(slot.FKey, &slot);
    // Liveness is read once per scrape, indexed like the regions.
    for (uint32_t i = 0; i < segment->FRegions; ++i) live.push_back(Alive(segment->Region(i)->FPid.load()));
  }
  auto sum = [&](const TSeriesSlot& slot, uint32_t offset) {
    int64_t total = 0;
    for (uint32_t i = 0; i < segment->FRegions; ++i)
      if (slot.FKind != TKind::Gauge || live[i]) total += segment->Region(i)->FCells[slot.FFirstCell + offset].load();
    return total;
  };

  std::map<std::string, std::vector<std::string>> lines;  // by family
  for (const auto& [key, slot] : series) {
    const std::string family(FamilyOfKey(key));
    const std::string_view labels = LabelsOfKey(key);
    auto& out = lines[family];
    if (slot->FKind != TKind::Histogram) {
      out.push_back(key + " " + std::to_string(sum(*slot, 0)));
      continue;
    }
    // Cells hold counts per bucket, but output buckets are cumulative: cells 3, 2, 0 print as 3,
    // 5, 5.
    int64_t cumulative = 0;
    for (uint32_t b = 0; b < kBucketCount; ++b) {
      cumulative += sum(*slot, b);
      out.push_back(WithLabel(family + "_bucket", labels, "le=\"" + FormatValue(kBuckets[b]) + "\"") + " " +
                    std::to_string(cumulative));
    }
    const int64_t count = sum(*slot, kBucketCount);
    // The +Inf bucket is the total count, which includes values above the largest bound.
    out.push_back(WithLabel(family + "_bucket", labels, "le=\"+Inf\"") + " " + std::to_string(count));
    // The sum goes back from microseconds to seconds.
    out.push_back(WithLabel(family + "_sum", labels, "") + " " + FormatValue(sum(*slot, kBucketCount + 1) / 1e6));
    out.push_back(WithLabel(family + "_count", labels, "") + " " + std::to_string(count));
  }
  auto add_gauge = [&](const TKelvoScrapeGauge& gauge) {
    std::string labels;
    for (const auto& [name, value] : gauge.FLabels) {
      if (!labels.empty()) labels += ',';
      labels += name + "=\"";
      AppendEscaped(labels, value);
      labels += '"';
    }
    lines[gauge.FFamily].push_back(WithLabel(gauge.FFamily, labels, "") + " " + FormatValue(gauge.FValue));
  };
  for (const auto& gauge : extra) add_gauge(gauge);
  // One resident memory gauge for each live process holding a region.
  for (const int pid : Processes())
    if (const int64_t bytes = ResidentBytes(pid); bytes >= 0)
      add_gauge({"kelvo_process_resident_memory_bytes", {{"child", std::to_string(pid)}}, static_cast<double>(bytes)});
  // Set rather than appended, so this one line is the family's only series.
  if (segment && segment->FDropped.load())
    lines["kelvo_metrics_series_dropped_total"] = {"kelvo_metrics_series_dropped_total " +
                                                   std::to_string(segment->FDropped.load())};

  std::string text;
  auto write_family = [&](const std::string& name, const char* type, const char* help,
                          const std::vector<std::string>& family_lines) {
    if (help) text += "# HELP " + name + " " + help + "\n";
    text += "# TYPE " + name + " " + type + "\n";
    for (const auto& line : family_lines) text += line + "\n";
  };
  static const char* const kTypeNames[] = {"counter", "gauge", "histogram"};
  // The catalogue's families first, in its order.
  for (const auto& family : kFamilies) {
    auto found = lines.find(family.FName);
    if (found != lines.end()) {
      write_family(family.FName, kTypeNames[static_cast<int>(family.FKind)], family.FHelp, found->second);
      lines.erase(found);
    } else if (family.FSingle) {
      write_family(family.FName, kTypeNames[static_cast<int>(family.FKind)], family.FHelp,
                   {std::string(family.FName) + " 0"});
    }
  }
  // Families outside the catalogue follow in name order, as untyped and without help text.
  for (const auto& [name, family_lines] : lines) write_family(name, "untyped", nullptr, family_lines);
  return text;
}

}  // namespace KelvoMetrics
