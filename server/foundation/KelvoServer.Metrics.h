// What the server counts for its operators: counters, gauges and latency histograms, kept in
// memory that every Apache child of one server shares, and written out in the Prometheus text
// format.
//
// Apache answers a scrape from whichever child takes the connection, so each child's numbers
// alone would jump about from scrape to scrape. The parent maps one segment before it forks its
// children; each child then counts in a region of its own in that segment (no two processes
// write the same memory), and a scrape adds the regions up. A counter keeps what an exited child
// counted (its region is taken over, and added to, by a later child), so totals only grow while
// Apache runs; a gauge (requests in flight, connections in use) counts only for children that are
// alive. Without a shared segment (tests, tools) the process counts in a private one.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/// One label of a series: name and value. Values are cut at 64 characters.
using TMetricLabel = std::pair<std::string_view, std::string_view>;
using TMetricLabels = std::initializer_list<TMetricLabel>;

/// Adds `by` to a counter (a family the catalogue declares as a counter).
void KelvoCount(std::string_view family, TMetricLabels labels = {}, int64_t by = 1);
/// Adds `by` (which may be negative) to this process's part of a gauge.
void KelvoGaugeAdd(std::string_view family, TMetricLabels labels, int64_t by);
/// Records one observation of a latency histogram.
void KelvoObserveSeconds(std::string_view family, TMetricLabels labels, double seconds);

/// A gauge raised by one while the object lives (a request in flight, a connection in use).
class TKelvoGaugeHold {
 public:
  TKelvoGaugeHold(std::string_view family, TMetricLabels labels);
  ~TKelvoGaugeHold();
  TKelvoGaugeHold(const TKelvoGaugeHold&) = delete;
  TKelvoGaugeHold& operator=(const TKelvoGaugeHold&) = delete;

 private:
  int64_t FCell;
};

/// A value worked out when the metrics are read (the push queue's depth), written as a gauge.
struct TKelvoScrapeGauge {
  std::string FFamily;
  std::vector<std::pair<std::string, std::string>> FLabels;
  double FValue = 0;
};

namespace KelvoMetrics {

/// In the Apache parent, before it forks children: maps a segment shared with every process
/// forked afterwards, with room for `processes` children at once (those that exited included,
/// until another takes their place). Replaces the segment mapped before, if any.
void MapShared(int processes);
/// In the parent, when its configuration ends: unmaps the segment (children keep theirs).
void UnmapShared();
/// In a child as it starts: takes a region of the shared segment (a free one, or one whose
/// process has exited), clears its gauges and keeps its counters.
void AttachProcess();
/// In a child as it stops: its gauges are cleared and its region is free for another child.
void DetachProcess();

/// Every series in the Prometheus text format (version 0.0.4): each family with its HELP and
/// TYPE lines, counters and histograms summed over all regions, gauges over live processes,
/// then `extra`, then each live process's resident memory labelled with its process id.
std::string RenderText(const std::vector<TKelvoScrapeGauge>& extra = {});

/// The process ids whose regions are in use (live children), this process's own included.
std::vector<int> Processes();

/// The content type of RenderText's output.
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace KelvoMetrics
