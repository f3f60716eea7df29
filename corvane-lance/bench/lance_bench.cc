// Table store throughput: appends of steps-shaped batches, creating a
// 1,000,000-row table, compacting it from 16 fragments, full scans of one and
// three columns of it and a btree build on it, each next to LanceDB (npm) doing the same in the same run, and
// an equality lookup on that table with and without a btree index.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-lance/src/parallel/build_threads.h"
#include "corvane-lance/src/table/dataset.h"
#include "corvane-lance/src/table/json_column.h"

namespace {

using namespace corvane;

// A batch shaped like Storyline `steps` rows: ids, text, timestamps, flags
// and a Lance JSON column.
arrow::RecordBatch steps_batch(std::int64_t first, std::int64_t rows) {
  // The order of these fields fixes the order of cols below, which are matched to them by
  // position. Fields marked false take no nulls.
  auto schema = arrow::make_schema({
      arrow::field("document_id", arrow::utf8(), false), arrow::field("session_id", arrow::utf8(), false),
      arrow::field("step_id", arrow::int64(), false), arrow::field("turn_ordinal", arrow::int64(), false),
      arrow::field("effective_kind", arrow::utf8(), false),
      arrow::field("timestamp", arrow::timestamp(arrow::TimeUnit::nanosecond, "UTC")),
      arrow::field("source", arrow::utf8(), false), arrow::field("message_value", arrow::utf8(), false),
      arrow::field("latency", arrow::int64()), arrow::field("had_tool_calls", arrow::boolean(), false),
      lance::lance_json_field("metrics")});
  arrow::StringBuilder doc, session, kind, source, message;
  arrow::Int64Builder step, turn, latency;
  arrow::TimestampBuilder ts(arrow::timestamp(arrow::TimeUnit::nanosecond, "UTC"));
  arrow::BooleanBuilder tools;
  arrow::LargeBinaryBuilder metrics;
  std::string metrics_cell = "\x40\x00\x00\x01\x10\x00\x00\x06\x20\x00\x00\x02tokens\x50\x2a";
  // The varying values depend on i alone, so batches made from adjoining ranges join into one
  // seamless table. Forty rows share a document: row 85 is step 5 of doc-2, and a million rows
  // give 25,000 documents. BM_EqualityLookup counts on both numbers.
  for (std::int64_t i = first; i < first + rows; ++i) {
    doc.append("doc-" + std::to_string(i / 40));
    session.append("session-" + std::to_string(i / 40));
    step.append(i % 40);
    turn.append(i % 40);
    kind.append(i % 2 ? "agent" : "user");
    ts.append(1700000000000000000LL + i);
    source.append("agent");
    message.append("{\"text\":\"message number " + std::to_string(i) + " with some ordinary words in it\"}");
    if (i % 3) latency.append(i % 1000); else latency.append_null();
    tools.append(i % 5 == 0);
    metrics.append(metrics_cell);
  }
  std::vector<arrow::Array> cols = {*doc.finish(), *session.finish(), *step.finish(), *turn.finish(), *kind.finish(),
                                    *ts.finish(), *source.finish(), *message.finish(), *latency.finish(),
                                    *tools.finish(), *metrics.finish()};
  return *arrow::RecordBatch::make(schema, std::move(cols));
}

// Measures ten writes of the same batch: one create, then nine appends through the handle it
// returned. The batch is built before the loop, so generating it is not timed.
void BM_AppendStepsBatches(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  auto batch = steps_batch(0, rows);
  std::int64_t bytes = batch.total_buffer_size();
  for (auto _ : state) {
    // memory:// is a fresh store per open; the handle keeps it for the appends.
    std::string loc = "memory://lance-bench-append/t.lance";
    arrow::VectorBatchReader first(batch.schema(), {batch});
    auto ds = lance::Dataset::write(loc, first, lance::WriteMode::create);
    for (int i = 0; i < 9 && ds; ++i) {
      arrow::VectorBatchReader more(batch.schema(), {batch});
      if (!ds->append(more)) state.SkipWithError("append failed");
    }
    if (!ds) state.SkipWithError(ds.error().to_string().c_str());
  }
  // The factor 10 is the create plus nine appends: with 1024 rows, 10,240 rows an iteration. bytes
  // is the size of the batch in memory, not of what the store holds.
  state.SetItemsProcessed(state.iterations() * rows * 10);
  state.SetBytesProcessed(state.iterations() * bytes * 10);
}
BENCHMARK(BM_AppendStepsBatches)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond);

// Generated on first use and kept for the rest of the process, so the benchmarks that write these
// rows share one copy. Callers should fetch it outside timed code.
const std::vector<arrow::RecordBatch>& million_rows() {
  static const std::vector<arrow::RecordBatch> batches = [] {
    std::vector<arrow::RecordBatch> out;
    // Fifteen batches of 65,536 rows and a last one of 16,960 make 16, the number
    // BM_CompactMillionRows expects to see removed.
    for (std::int64_t i = 0; i < 1000000; i += 65536) out.push_back(steps_batch(i, std::min<std::int64_t>(65536, 1000000 - i)));
    return out;
  }();
  return batches;
}

// Returns the directory that holds steps.lance, not the table itself. The first call deletes what
// an earlier run left and writes the table afresh; later calls just return the path. Scans,
// lookups, index builds and the LanceDB runs share this copy, so an index built by one benchmark
// is there for those that follow.
const std::string& million_row_table() {
  static const std::string dir = [] {
    auto d = std::filesystem::temp_directory_path() / "corvane-lance-bench";
    std::filesystem::remove_all(d);
    const auto& batches = million_rows();
    arrow::VectorBatchReader reader(batches.front().schema(), batches);
    auto ds = lance::Dataset::write((d / "steps.lance").string(), reader, lance::WriteMode::create);
    if (!ds) std::fprintf(stderr, "%s\n", ds.error().to_string().c_str());
    return d.string();
  }();
  return dir;
}

// Opening the table, and writing it on first use, happens before the loop; the time covers setting
// up the scan and draining it batch by batch.
void scan_columns(benchmark::State& state, std::vector<std::string> columns) {
  auto ds = lance::Dataset::open(million_row_table() + "/steps.lance");
  if (!ds) {
    state.SkipWithError(ds.error().to_string().c_str());
    return;
  }
  std::int64_t rows = 0;
  for (auto _ : state) {
    lance::ScanOptions options;
    options.columns = columns;
    auto reader = ds->scan(options);
    // Reset on each pass, so the loop leaves the count of one scan, which is then multiplied by
    // the iterations.
    rows = 0;
    while (true) {
      auto batch = (*reader)->next();
      if (!batch || !*batch) break;
      rows += (*batch)->num_rows();
    }
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

void BM_ScanOneColumn(benchmark::State& state) { scan_columns(state, {"step_id"}); }
void BM_ScanThreeColumns(benchmark::State& state) { scan_columns(state, {"step_id", "session_id", "timestamp"}); }
BENCHMARK(BM_ScanOneColumn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanThreeColumns)->Unit(benchmark::kMillisecond);

// "document_id = 'doc-N'" (40 of 1,000,000 rows) read by a full scan
// (argument 0) or through a btree on document_id (argument 1).
void BM_EqualityLookup(benchmark::State& state) {
  // Static, so the index is built once for both arguments and is present even in the full-scan
  // case; use_scalar_index is what tells the two apart.
  static const bool indexed = [] {
    auto ds = lance::Dataset::open(million_row_table() + "/steps.lance");
    if (!ds) return false;
    lance::IndexRequest request;
    request.columns = {"document_id"};
    request.type = lance::IndexType::btree;
    request.replace = true;
    return ds->create_index(request).has_value();
  }();
  if (!indexed) {
    state.SkipWithError("creating the btree failed");
    return;
  }
  auto ds = lance::Dataset::open(million_row_table() + "/steps.lance");
  if (!ds) {
    state.SkipWithError(ds.error().to_string().c_str());
    return;
  }
  std::int64_t lookups = 0;
  for (auto _ : state) {
    lance::ScanOptions options;
    options.columns = {"step_id", "session_id"};
    // 7919 shares no factor with 25,000, so the lookups visit each document once before repeating:
    // doc-0, doc-7919, doc-15838, doc-23757, doc-6676.
    options.filter = "document_id = 'doc-" + std::to_string((lookups * 7919) % 25000) + "'";
    options.use_scalar_index = state.range(0) == 1;
    auto batches = ds->scan_all(options);
    std::int64_t rows = 0;
    if (batches)
      for (const auto& b : *batches) rows += b.num_rows();
    // A failed scan leaves rows at 0, so this one test catches both errors and wrong answers.
    if (rows != 40) {
      state.SkipWithError("lookup returned the wrong rows");
      return;
    }
    ++lookups;
  }
  state.SetItemsProcessed(lookups);
}
BENCHMARK(BM_EqualityLookup)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Writing the million rows (already in memory) as a new table on local disk,
// on one thread (argument 1) or all (argument 0).
void BM_CreateMillionRowTable(benchmark::State& state) {
  // The setting outlasts this benchmark, so it is put back to 0, all threads, at the end for
  // whatever runs next.
  lance::set_build_threads(static_cast<std::size_t>(state.range(0)));
  const auto& batches = million_rows();
  auto dir = std::filesystem::temp_directory_path() / "corvane-lance-bench-create";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
    arrow::VectorBatchReader reader(batches.front().schema(), batches);
    auto ds = lance::Dataset::write((dir / "steps.lance").string(), reader, lance::WriteMode::create);
    if (!ds) state.SkipWithError(ds.error().to_string().c_str());
  }
  std::filesystem::remove_all(dir);
  lance::set_build_threads(0);
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_CreateMillionRowTable)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

// Compacting the million rows written as 16 fragments (one per batch) into
// one fragment on local disk, on all threads (argument 0) or one (argument 1).
void BM_CompactMillionRows(benchmark::State& state) {
  lance::set_build_threads(static_cast<std::size_t>(state.range(0)));
  const auto& batches = million_rows();
  auto dir = std::filesystem::temp_directory_path() / "corvane-lance-bench-compact";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    lance::WriteParams params;
    // Equal to the batch size, so each batch becomes a fragment of its own. The table is rewritten
    // for each iteration with the clock stopped, because compaction uses up its input: once merged
    // into one fragment, it would leave the next pass nothing to do.
    params.max_rows_per_file = 65536;
    arrow::VectorBatchReader reader(batches.front().schema(), batches);
    auto ds = lance::Dataset::write((dir / "steps.lance").string(), reader, lance::WriteMode::create, params);
    state.ResumeTiming();
    if (!ds) {
      state.SkipWithError(ds.error().to_string().c_str());
      // Leaves by break, not return, so the directory is still removed and the thread count reset.
      break;
    }
    auto compacted = ds->compact_files();
    // Requires all 16 fragments to be replaced, so a compaction that did less work cannot pass as
    // a fast one.
    if (!compacted || compacted->fragments_removed != 16) state.SkipWithError("compaction failed");
  }
  std::filesystem::remove_all(dir);
  lance::set_build_threads(0);
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_CompactMillionRows)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

// A btree on document_id (25,000 distinct strings) of the million-row table,
// on one thread (argument 1) or all (argument 0).
void BM_BuildBtreeIndex(benchmark::State& state) {
  lance::set_build_threads(static_cast<std::size_t>(state.range(0)));
  auto ds = lance::Dataset::open(million_row_table() + "/steps.lance");
  if (!ds) {
    state.SkipWithError(ds.error().to_string().c_str());
    return;
  }
  for (auto _ : state) {
    lance::IndexRequest request;
    request.columns = {"document_id"};
    request.type = lance::IndexType::btree;
    // The iterations build the same index again and again, and BM_EqualityLookup may already have
    // left one on this column.
    request.replace = true;
    if (auto r = ds->create_index(request); !r) state.SkipWithError(r.error().to_string().c_str());
  }
  lance::set_build_threads(0);
}
BENCHMARK(BM_BuildBtreeIndex)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

// Runs lance_build.mjs; the time is the script's fastest of three attempts.
void lancedb_build(benchmark::State& state, const std::string& args) {
  // args is pasted into a shell command as it stands, so callers must quote paths themselves.
  std::string cmd = std::string("node '") + CORVANE_SOURCE_DIR + "/corvane-lance/bench/lance_build.mjs' '" +
                    CORVANE_SOURCE_DIR + "/tests/node/node_modules' " + args;
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    // Zero-filled and read one byte short of its size, so the text ends in a null byte for sscanf.
    char buf[512] = {0};
    std::size_t n = p ? std::fread(buf, 1, sizeof buf - 1, p) : 0;
    if (p) ::pclose(p);
    double ms = 0;
    if (n == 0 || std::sscanf(buf, "{\"ms\":%lf}", &ms) != 1) {
      state.SkipWithError("LanceDB build failed");
      return;
    }
    // Manual time is in seconds, so 2500 ms becomes 2.5. Starting node stays out of the result.
    state.SetIterationTime(ms / 1000.0);
  }
}
// Calling million_row_table while building the arguments also writes the table if need be, before
// the script looks for it.
void BM_LanceDbCreateMillionRowTable(benchmark::State& state) {
  lancedb_build(state, "create '" + million_row_table() + "' steps 3");
}
void BM_LanceDbBuildBtreeIndex(benchmark::State& state) {
  lancedb_build(state, "btree '" + million_row_table() + "' steps 3 document_id");
}
// UseManualTime makes the library report what SetIterationTime was given; without it the wait for
// the child process would be measured.
BENCHMARK(BM_LanceDbCreateMillionRowTable)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LanceDbBuildBtreeIndex)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// LanceDB scanning the same table; the time is the script's fastest scan.
void lancedb_scan(benchmark::State& state, const char* columns) {
  std::string cmd = std::string("node '") + CORVANE_SOURCE_DIR + "/corvane-lance/bench/lance_scan.mjs' '" +
                    CORVANE_SOURCE_DIR + "/tests/node/node_modules' '" + million_row_table() + "' steps " + columns;
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[512] = {0};
    std::size_t n = p ? std::fread(buf, 1, sizeof buf - 1, p) : 0;
    if (p) ::pclose(p);
    double ms = 0;
    long long rows = 0;
    // Both numbers must parse, hence 2: {"ms":12.5,"rows":1000000} reports 0.0125 s and a rows
    // counter of 1,000,000, to hold against the size of the table.
    if (n == 0 || std::sscanf(buf, "{\"ms\":%lf,\"rows\":%lld}", &ms, &rows) != 2) {
      state.SkipWithError("LanceDB scan failed");
      return;
    }
    state.SetIterationTime(ms / 1000.0);
    state.counters["rows"] = static_cast<double>(rows);
  }
}
void BM_LanceDbScanOneColumn(benchmark::State& state) { lancedb_scan(state, "step_id"); }
// The list has no spaces because it reaches the shell unquoted as one argument. Its columns must
// stay those of BM_ScanThreeColumns for the two times to compare.
void BM_LanceDbScanThreeColumns(benchmark::State& state) { lancedb_scan(state, "step_id,session_id,timestamp"); }
BENCHMARK(BM_LanceDbScanOneColumn)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LanceDbScanThreeColumns)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
