// exports: a run file's figures as text for other tools.
//
// - CSV (--csv): one row per second line, after a header row: t, elapsed_ms,
//   phase, served, failed, soft_failed, missed, in_bytes, out_bytes (the
//   second's deltas), rate_served (per second), then exchange_count,
//   exchange_p50_us, exchange_p90_us, exchange_p99_us, exchange_max_us
//   (empty without samples). RFC 4180: comma-separated, CRLF-free "\n" rows,
//   no quoting needed (no field holds a comma).
// - Percentiles (--percentiles): the full percentile distribution of one
//   timing of the final line's histogram, in milliseconds, in the layout
//   HdrHistogram's percentile output (and wrk2) use: "Value Percentile
//   TotalCount 1/(1-Percentile)" rows at percentile levels that halve the
//   distance to 100% in 5 steps each, then the #[Mean, StdDeviation] and
//   #[Max, Total count] and #[Buckets, SubBuckets] footer lines. A value is
//   the upper bound of the bucket that holds the level's rank (within the
//   exact min and max), as pellidor's own percentiles.
// Pure but for reading the file.
#pragma once

#include <optional>
#include <string>

namespace pellidor::report {

struct ExportResult {
  std::optional<std::string> text;
  std::string error;  // when !text
};

ExportResult csv_of_run(const std::string& path);
ExportResult percentiles_of_run(const std::string& path, const std::string& timing);

}  // namespace pellidor::report
