// Trajectory files queried in place: one FileTrajectoryDataSource per set of
// files of one format exposes the tables `runs`, `steps` and `tool_calls`
// with the Storyline columns (JSON as text; `steps` shows `message_json` and
// `reasoning_effort_json`) plus `_file_`, the file's relative name. A file is
// parsed only when a scan reaches it; its three tables are built together
// and kept in a parsed-file cache shared by the three tables, so a join of
// `runs` and `steps` of one file parses it once.
//
// Thread safety: a data source, its providers and runtime are shared by the
// SQL engine's threads; the cache, the read limiter and the per-file slots
// are guarded by their own mutexes and the counters are atomic. Loads run on
// the thread that pulls the scan's batches and do blocking file I/O there.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"
#include "corvane-sql/src/engine/provider.h"
#include "corvane-sql/src/engine/session.h"
#include "corvane-tessaly/src/search/files/local_query_manifest.h"
#include "corvane-tessaly/src/search/files/projected_steps.h"
#include "corvane-tessaly/src/store/catalog/snapshot/snapshot_options.h"
#include "corvane-tessaly/src/store/storyline/table_schemas.h"

namespace corvane::tessaly {

// What the scans of one data source did; read at any time, never reset.
struct FileTrajectoryQueryMetricCounters {
  std::atomic<std::uint64_t> cache_hits{0};
  std::atomic<std::uint64_t> cache_misses{0};
  std::atomic<std::uint64_t> cache_evictions{0};
  std::atomic<std::uint64_t> files_parsed{0};
  std::atomic<std::uint64_t> source_bytes_read{0};
  std::atomic<std::uint64_t> projected_files{0};
  std::atomic<std::uint64_t> documents_scanned{0};
  std::atomic<std::uint64_t> documents_pruned{0};
  std::atomic<std::uint64_t> rows_scanned{0};
  std::atomic<std::uint64_t> rows_pruned{0};
  std::atomic<std::uint64_t> rows_emitted{0};
  std::atomic<std::uint64_t> projected_arrow_bytes{0};
  std::atomic<std::uint64_t> streamed_records{0};
  std::atomic<std::uint64_t> streaming_buffer_peak_bytes{0};  // a peak, not a sum

  // Raises the peak to `value` when higher.
  void raise_streaming_peak(std::uint64_t value);
  // "FileTrajectoryQueryMetricCounters { cache_hits: 0, ... }" in field order.
  std::string debug_string() const;
};

struct FileTrajectoryQueryMetrics {
  std::shared_ptr<FileTrajectoryQueryMetricCounters> inner;
};

// A fresh set of counters, all zero.
FileTrajectoryQueryMetrics new_file_trajectory_query_metrics();

// The defaults with max_concurrent_files = min(processors, 8), 1 when unknown (0).
FileTrajectoryDataSourceOptions file_trajectory_options_for_processors(std::uint64_t processors);

// The parse result of one file; immutable once built.
struct ParsedFile {
  std::vector<arrow::RecordBatch> runs, steps, tool_calls;
  std::uint64_t arrow_bytes = 0;
};

struct ParsedFileCache {
  std::map<std::string, std::shared_ptr<const ParsedFile>> entries;  // by path
  std::deque<std::string> lru;                                       // least recent first
  std::uint64_t arrow_bytes = 0;
};

// A blocking counting limiter over concurrent file loads.
class FileReadLimiter {
 public:
  explicit FileReadLimiter(std::uint64_t maximum) : available_(maximum), maximum_(maximum) {}
  // Blocks until a permit is free; the permit is returned when the guard ends.
  class Permit {
   public:
    explicit Permit(FileReadLimiter* owner) : owner_(owner) {}
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit();

   private:
    FileReadLimiter* owner_;
  };
  Permit acquire();
  std::uint64_t available() const;
  std::uint64_t maximum() const { return maximum_; }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::uint64_t available_;
  std::uint64_t maximum_;
};

struct FileTrajectoryRuntime {
  explicit FileTrajectoryRuntime(FileTrajectoryDataSourceOptions o)
      : options(o), limiter(o.max_concurrent_files), metrics(new_file_trajectory_query_metrics()) {}
  FileTrajectoryDataSourceOptions options;
  std::mutex cache_mu;
  ParsedFileCache cache;
  FileReadLimiter limiter;
  FileTrajectoryQueryMetrics metrics;
};

// One input file with its load serialisation and its latest parse.
struct FileState {
  explicit FileState(LocalQueryInputFile f) : file(std::move(f)) {}
  LocalQueryInputFile file;
  std::mutex load_lock;
  std::mutex live_mu;
  std::weak_ptr<const ParsedFile> live;
};

// The table schemas with `_file_` last (built once each).
const arrow::SchemaPtr& file_trajectory_table_schema(StorylineTableKind kind);

// The table of one kind over shared files and runtime. Filters: a `_file_`
// comparison, IN list or LIKE that decides is exact; other `_file_` filters
// inexact (used only to skip files); on `steps` of ATIF and ACTF files,
// filters that convert into step filters inexact; the rest unsupported.
// Batches come file by file in input order, each at most `batch_size` rows.
// A `steps` scan of ATIF/ACTF files reading only computable columns takes
// the projected path (no cache).
class FileTrajectoryTableProvider final : public sql::TableProvider,
                                          public std::enable_shared_from_this<FileTrajectoryTableProvider> {
 public:
  FileTrajectoryTableProvider(std::shared_ptr<const std::vector<std::shared_ptr<FileState>>> files,
                              std::shared_ptr<FileTrajectoryRuntime> runtime, SourceFormat format,
                              StorylineTableKind kind);
  const arrow::SchemaPtr& schema() const override { return schema_; }
  std::vector<sql::FilterSupport> supports_filters(std::span<const sql::Expr> filters) const override;
  Result<std::unique_ptr<arrow::RecordBatchReader>> scan(const sql::ScanRequest& request) const override;
  std::string display_name() const override;

  // The files a scan with `filters` reads, in input order.
  std::vector<std::shared_ptr<FileState>> kept_files(std::span<const sql::Expr> filters) const;
  // The batches of one file for this table (loads or takes it from the cache).
  Result<std::vector<arrow::RecordBatch>> load_file(FileState& file, const FileScanSpec& scan = {}) const;
  // load_file without the document_id narrowing.
  Result<std::vector<arrow::RecordBatch>> load_file_unfiltered(FileState& file, const FileScanSpec& scan) const;
  // The scan spec of a request: projected names, step filters, document ids.
  FileScanSpec scan_spec(const sql::ScanRequest& request) const;
  StorylineTableKind kind() const { return kind_; }
  const std::vector<std::shared_ptr<FileState>>& files() const { return *files_; }
  // How many files a scan loads ahead of its consumer.
  std::uint64_t concurrency() const { return runtime_->options.max_concurrent_files; }

 private:
  std::shared_ptr<const std::vector<std::shared_ptr<FileState>>> files_;
  std::shared_ptr<FileTrajectoryRuntime> runtime_;
  SourceFormat format_;
  StorylineTableKind kind_;
  arrow::SchemaPtr schema_;
  // The last projected read, kept so that a scan repeated with the same file
  // and request (the inner side of a nested-loop join) does not read the
  // file again each time.
  struct ProjectedMemo {
    std::string key;
    std::shared_ptr<const std::vector<arrow::RecordBatch>> batches;
  };
  mutable std::mutex memo_mu_;
  mutable ProjectedMemo memo_;
};

struct FileTrajectoryDataSource {
  SourceFormat format = SourceFormat::storyline;
  LocalQueryManifest manifest;
  std::shared_ptr<FileTrajectoryTableProvider> runs, steps, tool_calls;
  std::uint64_t file_count = 0;
  std::uint64_t max_file_bytes = 0;
  FileTrajectoryQueryMetrics metrics;
};

// Checks the options ("local query batch_size|max_file_bytes|
// max_record_bytes|max_concurrent_files must be greater than zero", first
// zero wins) and the format ("file trajectory datasource does not support
// '{}'"), then builds the runtime and the three providers.
Result<std::shared_ptr<const FileTrajectoryDataSource>> new_file_trajectory_data_source(
    const LocalQueryManifest& manifest, const FileTrajectoryDataSourceOptions& options);
// The same over an existing runtime (its options checked likewise), so that
// several data sources share one cache budget and read limiter.
Result<std::shared_ptr<const FileTrajectoryDataSource>> new_file_trajectory_data_source(
    const LocalQueryManifest& manifest, std::shared_ptr<FileTrajectoryRuntime> runtime);

// The provider of one kind.
std::shared_ptr<FileTrajectoryTableProvider> file_trajectory_table(const FileTrajectoryDataSource& source,
                                                                   StorylineTableKind kind);

// Registers "runs", "steps" and "tool_calls" in the session's "public"
// schema in that order; a failure gets "register file-backed {} query table"
// and leaves the earlier tables registered.
Status register_file_query_tables(const FileTrajectoryDataSource& source, sql::Session& session);

}  // namespace corvane::tessaly
