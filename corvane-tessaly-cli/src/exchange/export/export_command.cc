// `tessaly export`: the trajectories of one Dataset, or a narrowed selection,
// as one exchange document written to a new local file, an object-store
// object or standard output, followed by a summary line on the diagnostic
// stream. A lone trajectory file already in the requested format is copied
// byte for byte; everything else is selected through the Dataset's
// `trajectories` view and re-encoded. An OpenAI Messages corpus, which
// repeats each conversation once per row, is written as it is encoded.
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "corvane-objstore/src/adapter_ops.h"
#include "corvane-objstore/src/registry.h"
#include "corvane-sql/src/parser/expr.h"
#include "corvane-tessaly-cli/src/errors.h"
#include "corvane-tessaly-cli/src/exchange/export/compact_jsonl_export.h"
#include "corvane-tessaly-cli/src/exchange/export/export_selection_sql.h"
#include "corvane-tessaly-cli/src/find/find_query.h"
#include "corvane-tessaly-cli/src/handlers.h"
#include "corvane-tessaly-cli/src/query/query_session.h"
#include "corvane-tessaly-cli/src/render/query_output.h"
#include "corvane-tessaly-cli/src/settings/references.h"
#include "corvane-tessaly/src/search/session/catalog_session.h"
#include "corvane-tessaly/src/store/atomic_write.h"
#include "corvane-tessaly/src/store/catalog/export/export_selection.h"
#include "corvane-tessaly/src/store/location.h"

namespace corvane::tessaly_cli {
namespace export_command_detail {

using Clock = std::chrono::steady_clock;

// Runs before references are resolved or a Dataset is opened, so a bad combination of options
// fails without touching storage. The zero checks also let later code rely on a selection limit of
// at least one trajectory and a nonzero time budget.
Status check_export_options(const ExportArgs& args) {
  if (args.max_trajectories == 0) return fail("--max-trajectories must be greater than zero");
  if (args.max_output_bytes == 0) return fail("--max-output-bytes must be greater than zero");
  if (args.timeout_seconds == 0) return fail("--timeout must be greater than zero");
  // A lone "-" stands for standard output. There is nothing to overwrite there, and it is the one
  // target that --stream accepts.
  if (args.output == "-") {
    if (args.overwrite) return fail("--overwrite cannot be used with stdout");
  } else if (args.stream) {
    return fail("--stream requires --to -");
  }
  if (args.source) CORVANE_TRY(validate_source_option(*args.source));
  CORVANE_TRY(validate_option_text("--run-id", args.run_id));
  CORVANE_TRY(validate_option_text("--document-id", args.document_id));
  CORVANE_TRY(validate_option_text("--session-id", args.session_id));
  if (args.where) {
    // Trimming serves this emptiness test alone. The size limit counts the bytes of the text as
    // given, surrounding whitespace included; exactly 16384 bytes still pass.
    if (trim_unicode_whitespace(*args.where).empty()) return fail("--where must not be empty");
    if (args.where->size() > 16384) return fail("--where exceeds the 16384-byte limit");
    // The text goes into the selection statement: it must be one expression,
    // so that it cannot close the filter and reach beyond the view.
    if (auto parsed = sql::parse_expression(*args.where); !parsed) {
      return fail(cli_boundary_error(ErrorKind::invalid_request,
                                     fmt::format("--where must be one SQL expression: {}", parsed.error().message())));
    }
  }
  return {};
}

// Every format without its own case becomes storyline. That would include compact_jsonl, but
// run_export finishes that format before this mapping is used.
tessaly::SourceFormat document_format_of(ExportFormat format) {
  switch (format) {
    case ExportFormat::atif: return tessaly::SourceFormat::atif;
    case ExportFormat::actf: return tessaly::SourceFormat::actf;
    case ExportFormat::openai_messages: return tessaly::SourceFormat::openai_msg;
    default: return tessaly::SourceFormat::storyline;
  }
}

Error timed_out(std::uint64_t seconds) { return Error(fmt::format("Dataset export timed out after {} seconds", seconds)); }

// Carries the result from selection to writing. When `streamed` is set, payload.bytes is empty and
// the text has yet to be encoded, but payload.trajectory_count is already filled in, so the limit
// check and the summary line work the same way in both cases.
struct Exported {
  std::string snapshot_id;
  tessaly::ExportPayload payload;  // bytes empty when the document is streamed
  // The documents of a format whose text is written while it is encoded.
  std::optional<std::vector<tessaly::StorylineDocument>> streamed;
};

// Tries an exact copy first. Otherwise it works in two steps: a SQL query over the snapshot yields
// the addresses of the matching runs, then the documents at those addresses are loaded and either
// encoded here or handed back for streaming. An empty selection is an error, so no empty export is
// produced.
Result<Exported> select_and_encode_export(const QueryMounts& opened, const std::string& location,
                                          const ExportArgs& args) {
  // Fixed before the exact attempt, so time spent there is taken from what the selection query
  // gets.
  const auto deadline = Clock::now() + std::chrono::seconds(args.timeout_seconds);
  tessaly::ExportRequest request{args.source,   args.run_id, args.document_id,      args.session_id,
                                 args.where,    args.strict, args.max_trajectories, args.max_output_bytes};
  const tessaly::SourceFormat format = document_format_of(args.format);
  Exported out{opened.snapshot->snapshot_id, {}};
  // The exact copy needs both a request that allows it and a local Dataset path. An empty result
  // is not an error: control falls through to selection and encoding.
  if (tessaly::export_request_allows_exact(request)) {
    auto local = tessaly::parse_dataset_uri(location);
    if (local && local->is_local()) {
      CORVANE_ASSIGN_OR_RETURN(std::optional<tessaly::ExportPayload> exact,
                               tessaly::try_exact_export(request, format, *opened.snapshot, *local->local_path));
      if (exact) {
        out.payload = std::move(*exact);
        return out;
      }
    }
  }
  // Getting here means no exact copy was made. Everything below re-encodes, which strict mode does
  // not accept.
  if (args.strict) return fail("strict export requires an unfiltered source file already stored in the requested format");

  CORVANE_ASSIGN_OR_RETURN(std::string sql, build_export_selection_sql(args));
  CORVANE_ASSIGN_OR_RETURN(tessaly::CatalogQueryEngine engine, tessaly::open_catalog_query_session(opened.snapshot));
  render::BoundedResultBuffer buffer(args.max_output_bytes);
  // The cast drops fractions: 2.9 seconds left become 2, while 0.4 seconds become 0. The call
  // below raises anything under one second, including a deadline already passed, to 1, so the
  // query does not start with a zero or negative timeout.
  const auto remaining = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now());
  // One row more than the limit is requested so that a selection of exactly the limit can be told
  // from a larger one. With a limit of 10 the query may return 11 rows; 10 are accepted, and an
  // 11th fails the count check below.
  auto streamed = stream_sql_jsonl(*engine.session, sql, args.max_trajectories + 1, buffer,
                                   std::max(remaining, std::chrono::seconds(1)), timed_out(args.timeout_seconds).message());
  // Tested before the stream's own status, so overrunning the buffer is reported as the exhausted
  // limit whatever error the query ended with. The buffer holds address rows, not documents, yet
  // it is bounded by the same max_output_bytes value.
  if (buffer.exceeded()) {
    return fail(cli_boundary_error(ErrorKind::resource_exhausted,
                                   fmt::format("export address selection exceeds max_output_bytes limit of {}",
                                               args.max_output_bytes)));
  }
  if (!streamed) return fail(std::move(streamed).error());
  // Shared by two checks: the query reporting that it cut the rows short, and the decoded
  // addresses outnumbering the limit.
  const Error too_many = cli_boundary_error(
      ErrorKind::resource_exhausted, fmt::format("export exceeds max_trajectories limit of {}", args.max_trajectories));
  if (streamed->truncated) return fail(too_many);
  std::vector<tessaly::ExportTrajectoryAddress> addresses;
  for (const std::string_view line : render::jsonl_result_rows(buffer.bytes())) {
    auto decoded = decode_export_address(line);
    if (!decoded) return fail(std::move(decoded).error().context("decode export run address"));
    ExportAddress& address = *decoded;
    addresses.push_back({std::move(address.source_path), std::move(address.document_id), std::move(address.run_id),
                         std::move(address.session_id)});
  }
  // Catches the extra row requested above when the query returned it without reporting truncation.
  if (addresses.size() > args.max_trajectories) return fail(too_many);
  if (addresses.empty()) return fail("export selection matched no runs");
  CORVANE_ASSIGN_OR_RETURN(std::vector<tessaly::StorylineDocument> documents,
                           tessaly::load_export_documents(*opened.snapshot, std::move(addresses), args.max_output_bytes));
  // Loading is given a byte limit but no timeout, so the deadline is enforced once it returns. A
  // load that overruns is therefore discarded after the fact, not interrupted.
  if (Clock::now() > deadline) return fail(timed_out(args.timeout_seconds));
  if (tessaly::export_document_streams(format)) {
    // The count is read before the next line moves the documents away; swapping the two lines
    // would report a moved-from vector's size.
    out.payload = {std::string(), documents.size(), false};
    out.streamed = std::move(documents);
    return out;
  }
  CORVANE_ASSIGN_OR_RETURN(std::string bytes, tessaly::encode_export_document(format, documents));
  out.payload = {std::move(bytes), documents.size(), false};
  return out;
}

// Small pieces of a streamed export are gathered into writes of up to this
// size.
constexpr std::size_t kStreamChunkBytes = 1 << 20;

// Passes a streamed document on in chunks and refuses it, as the whole
// document would be refused, once it grows past --max-output-bytes.
class BoundedExportSink {
 public:
  BoundedExportSink(std::uint64_t limit, std::function<Status(std::string_view)> write)
      : limit_(limit), write_(std::move(write)) {}

  // Joins small pieces and keeps their order. With 1,000,000 bytes pending, a 40,000-byte piece is
  // added, since 1,040,000 is below the 1,048,576 chunk size. A further 60,000-byte piece would
  // reach 1,100,000, so the pending text is flushed first and the piece is then written directly,
  // without being copied into the buffer.
  Status operator()(std::string_view text) {
    // Counted before the check and before any buffering, so the piece that crosses the limit is
    // not passed on, and a measuring pass reaches the same verdict as a writing one.
    length_ += text.size();
    CORVANE_TRY(check_max_output_bytes(length_, limit_, "encoded export"));
    if (!write_) return {};
    if (pending_.size() + text.size() < kStreamChunkBytes) {
      pending_ += text;
      return {};
    }
    // A large piece (a row repeats its conversation) goes out as it is.
    CORVANE_TRY(flush());
    return write_(text);
  }
  // The buffer is cleared even when the write fails, so a second flush does not send the same
  // bytes again; the failure is returned to the caller.
  Status flush() {
    if (pending_.empty() || !write_) return {};
    Status written = write_(pending_);
    pending_.clear();
    return written;
  }
  // Includes text still waiting in the buffer, so it equals the bytes written only after a
  // successful flush.
  std::uint64_t length() const { return length_; }

 private:
  std::uint64_t limit_;
  std::function<Status(std::string_view)> write_;  // empty: only measure
  std::string pending_;
  std::uint64_t length_ = 0;
};

// Encodes the documents into `write` (nothing but measuring when empty);
// returns the document's length.
Result<std::uint64_t> stream_export(tessaly::SourceFormat format,
                                    const std::vector<tessaly::StorylineDocument>& documents, std::uint64_t limit,
                                    std::function<Status(std::string_view)> write) {
  // The encoder's callback refers to this one sink, so the flush and the length below see
  // everything that was encoded.
  BoundedExportSink sink(limit, std::move(write));
  CORVANE_TRY(tessaly::stream_export_document(format, documents, [&](std::string_view text) { return sink(text); }));
  // Without this, a tail smaller than one chunk, or a whole small document, would stay in the
  // buffer and be lost.
  CORVANE_TRY(sink.flush());
  return sink.length();
}

// The last path component of an object URI names the object; the rest is
// the store it goes into.
Status write_object(const tessaly::DatasetLocation& target, std::string bytes, bool overwrite) {
  const std::string uri = tessaly::dataset_uri_trim_trailing_slashes(target.uri);
  const std::size_t slash = uri.rfind('/');
  const std::size_t scheme_end = uri.find("://");
  if (slash == std::string::npos || scheme_end == std::string::npos || slash <= scheme_end + 2 ||
      uri.find('/', scheme_end + 3) == std::string::npos) {
    return fail("export output must name a file");
  }
  CORVANE_ASSIGN_OR_RETURN(objstore::ObjectStoreAdapter store, objstore::objstore_operator_for_uri(uri.substr(0, slash)));
  const std::string key = uri.substr(slash + 1);
  if (overwrite) return objstore::objstore_put_overwrite(store, key, std::move(bytes));
  // Absence is made a condition of the put itself instead of being looked up beforehand, which
  // would leave a gap for another writer.
  auto created = objstore::objstore_put_if_absent(store, key, std::move(bytes));
  // Both of these error details are taken to mean that the object exists and get the message that
  // points to --overwrite; other failures keep their own error.
  if (!created && (created.error().detail() == Detail::already_exists ||
                   created.error().detail() == Detail::condition_not_met)) {
    return fail("export output already exists; pass --overwrite");
  }
  return created;
}

// Writes a streamed document to its target and returns its length. Whatever
// refuses the document (its size, a document the format cannot hold) refuses
// it before anything is visible: a local file is staged and published whole,
// an object is put whole (the object stores take one put per object), and
// standard output, which cannot take bytes back, gets a measuring pass first.
Result<std::uint64_t> write_streamed_export(const std::vector<tessaly::StorylineDocument>& documents,
                                            const ExportArgs& args, const std::optional<std::string>& output,
                                            Writer& out) {
  const tessaly::SourceFormat format = document_format_of(args.format);
  if (!output) {
    // The null writer makes this pass measure only, so the documents are encoded twice for
    // standard output. An encoding error or an oversized document stops here, before the first
    // byte goes out.
    CORVANE_TRY(stream_export(format, documents, args.max_output_bytes, nullptr));
    auto to_stdout = [&](std::string_view text) -> Status {
      if (auto w = out.write(text); !w) return fail(std::move(w).error().context("write export stream"));
      return {};
    };
    CORVANE_ASSIGN_OR_RETURN(std::uint64_t length, stream_export(format, documents, args.max_output_bytes, to_stdout));
    if (auto f = out.flush(); !f) return fail(std::move(f).error().context("write export stream"));
    return length;
  }
  CORVANE_ASSIGN_OR_RETURN(tessaly::DatasetLocation target, tessaly::parse_dataset_uri(*output));
  if (target.is_local()) {
    // Assigned inside the callback while the file is being written, so it is meaningful only once
    // the atomic write has succeeded.
    std::uint64_t length = 0;
    CORVANE_TRY(tessaly::write_local_object_atomic_streamed(
        *target.local_path,
        [&](const std::function<Status(std::string_view)>& write) -> Status {
          CORVANE_ASSIGN_OR_RETURN(length, stream_export(format, documents, args.max_output_bytes, write));
          return {};
        },
        args.overwrite));
    return length;
  }
  std::string bytes;
  // The text is collected in memory because the put takes the whole object; the sink's limit also
  // bounds how large this string grows.
  CORVANE_TRY(stream_export(format, documents, args.max_output_bytes, [&](std::string_view text) -> Status {
    bytes += text;
    return {};
  }));
  // Read before the bytes are moved into the put.
  const std::uint64_t length = bytes.size();
  CORVANE_TRY(write_object(target, std::move(bytes), args.overwrite));
  return length;
}

}  // namespace export_command_detail

using namespace export_command_detail;

// Validates, resolves both references, then takes one of two routes: compact JSONL goes straight
// to its own directory export, and the other formats are selected from a snapshot and written as a
// single document. The summary line comes last on both routes, so it appears only after a
// successful export.
Status run_export(Runtime&, ExportArgs args, Writer& out, DiagnosticWriter& diag, const ConfigPath& config) {
  CORVANE_TRY(check_export_options(args));
  CORVANE_ASSIGN_OR_RETURN(std::string location, settings::resolve_dataset_reference(args.from, config, true));
  // Left empty for standard output; the writers below choose their target by testing this value.
  std::optional<std::string> output;
  if (args.output != "-") {
    CORVANE_ASSIGN_OR_RETURN(output, settings::resolve_dataset_reference(args.output, config, false));
  }
  // This route copies the whole table, so filters are refused instead of being ignored. It writes
  // a tree of files, which is why it needs a local directory and cannot go to standard output.
  if (args.format == ExportFormat::compact_jsonl) {
    if (args.source || args.run_id || args.document_id || args.session_id || args.where) {
      return fail("compact JSONL export does not support filters");
    }
    if (!output) return fail("compact JSONL export requires a directory output");
    CORVANE_ASSIGN_OR_RETURN(tessaly::DatasetLocation input_location, tessaly::parse_dataset_uri(location));
    CORVANE_ASSIGN_OR_RETURN(tessaly::DatasetLocation output_location, tessaly::parse_dataset_uri(*output));
    if (!input_location.is_local()) return fail("compact JSONL export requires a local input dataset");
    if (!output_location.is_local()) return fail("compact JSONL export requires a local output directory");
    CORVANE_ASSIGN_OR_RETURN(std::uint64_t rows,
                             export_compact_jsonl({*input_location.local_path, *output_location.local_path, args.overwrite}));
    if (auto w = diag.write(fmt::format("format=compact-jsonl rows={} output={}\n", rows, *output)); !w) {
      return fail(std::move(w).error().context("write Tessaly export metadata"));
    }
    return {};
  }

  CORVANE_ASSIGN_OR_RETURN(QueryMounts opened, open_query_mounts(location, {}, args.max_files, args.max_entries));
  if (opened.first_location.empty()) return fail("export Dataset URI missing after discovery");
  CORVANE_ASSIGN_OR_RETURN(Exported exported, select_and_encode_export(opened, opened.first_location, args));
  const tessaly::ExportPayload& payload = exported.payload;
  // An exact copy returns before the address count is checked, so this is where the limit is
  // applied here to its trajectories.
  if (payload.trajectory_count > args.max_trajectories) {
    return fail(cli_boundary_error(ErrorKind::resource_exhausted,
                                   fmt::format("export exceeds max_trajectories limit of {}", args.max_trajectories)));
  }
  // Zero for a streamed export, whose payload has no bytes; the branch below replaces it with the
  // length measured while encoding.
  std::uint64_t length = payload.bytes.size();
  if (exported.streamed) {
    CORVANE_ASSIGN_OR_RETURN(length, write_streamed_export(*exported.streamed, args, output, out));
  } else {
    // The full text is already in memory, so its size is checked once, before anything reaches the
    // target.
    CORVANE_TRY(check_max_output_bytes(payload.bytes.size(), args.max_output_bytes, "encoded export"));
    if (!output) {
      if (auto w = out.write(payload.bytes); !w) return fail(std::move(w).error().context("write export stream"));
      if (auto f = out.flush(); !f) return fail(std::move(f).error().context("write export stream"));
    } else {
      CORVANE_ASSIGN_OR_RETURN(tessaly::DatasetLocation target, tessaly::parse_dataset_uri(*output));
      if (target.is_local()) {
        CORVANE_TRY(tessaly::write_local_object_atomic(*target.local_path, payload.bytes, args.overwrite));
      } else {
        CORVANE_TRY(write_object(target, payload.bytes, args.overwrite));
      }
    }
  }
  // The format's numeric value indexes the name table, so the table's order must follow the enum.
  // A failure to write this line is returned as an error even though the export itself is already
  // in place.
  if (auto w = diag.write(fmt::format("snapshot_id={} format={} trajectories={} output_bytes={} exact={}\n",
                                      exported.snapshot_id, kExportFormatNames[static_cast<std::size_t>(args.format)],
                                      payload.trajectory_count, length, payload.exact ? "true" : "false"));
      !w) {
    return fail(std::move(w).error().context("write Tessaly export metadata"));
  }
  return {};
}

}  // namespace corvane::tessaly_cli
