/*
 * Reads stored content objects back by id and hands them on only after each has been checked.
 * fetch_storyline_content_objects sorts the ids into chunks, scans the metadata rows of a chunk
 * through the predicate built by content_id_in_predicate, then uses the row addresses from that
 * scan to take the payloads. Each payload is decoded by its codec and compared with its recorded
 * length and its id before it enters the result map. The first failure ends the call, so a caller
 * gets the whole set or an error.
 */
#include "corvane-tessaly/src/store/content/content_fetch.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "corvane-arrow/src/array/array.h"
#include "corvane-base/src/hash/blake3.h"
#include "corvane-tessaly/src/store/content/content_zstd.h"

namespace corvane::tessaly {

namespace {

// Doubling the quote keeps an id inside its literal: o'b becomes 'o''b'.
std::string sql_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// Tells an absent column from one of the wrong type, so that each gets its own message;
// `type_name` serves only that message.
template <class A>
Result<A> lookup_column(const arrow::RecordBatch& batch, std::string_view name, std::string_view type_name) {
  const arrow::Array* column = batch.column_by_name(name);
  if (!column) return fail(fmt::format("content lookup missing '{}'", name));
  auto typed = column->as<A>();
  if (!typed) return fail(fmt::format("content lookup column '{}' is not {}", name, type_name));
  return std::move(*typed);
}

}  // namespace

// An empty list would give "IN ()"; the fetch below does not get there, since its loop body runs
// only while ids remain.
std::string content_id_in_predicate(const std::vector<std::string>& content_ids) {
  std::string list;
  for (const auto& id : content_ids) {
    // Every quoted id is at least two characters long, so an empty `list` can only mean the first
    // id, even when the id itself is empty.
    if (!list.empty()) list += ", ";
    list += sql_quote(id);
  }
  return fmt::format("{} IN ({})", "content_id", list);
}

Result<StorylineContentObjects> fetch_storyline_content_objects(const lance::Dataset& objects,
                                                                const std::set<std::string>& content_ids) {
  StorylineContentObjects result;
  result.reserve(content_ids.size());
  // std::set orders its strings byte-wise already.
  const std::vector<std::string> sorted(content_ids.begin(), content_ids.end());
  // With 1100 ids and chunks of 512 the starts are 0, 512 and 1024, and the last chunk holds 76
  // ids. An empty set runs no scan and returns an empty map.
  for (std::size_t start = 0; start < sorted.size(); start += kContentIdChunk) {
    const std::vector<std::string> chunk(sorted.begin() + static_cast<std::ptrdiff_t>(start),
                                         sorted.begin() + static_cast<std::ptrdiff_t>(
                                                              std::min(sorted.size(), start + kContentIdChunk)));
    lance::ScanOptions scan;
    scan.columns = {"content_id", "logical_type", "raw_length", "codec"};
    scan.filter = content_id_in_predicate(chunk);
    // The payload is left out of the scanned columns; the row address is what take_blobs needs to
    // read it afterwards.
    scan.with_row_address = true;
    CORVANE_ASSIGN_OR_RETURN(std::vector<arrow::RecordBatch> batches, objects.scan_all(scan));
    for (const arrow::RecordBatch& batch : batches) {
      CORVANE_ASSIGN_OR_RETURN(auto ids, lookup_column<arrow::StringArray>(batch, "content_id", "Utf8"));
      CORVANE_ASSIGN_OR_RETURN(auto logical, lookup_column<arrow::UInt8Array>(batch, "logical_type", "UInt8"));
      CORVANE_ASSIGN_OR_RETURN(auto raw, lookup_column<arrow::UInt64Array>(batch, "raw_length", "UInt64"));
      CORVANE_ASSIGN_OR_RETURN(auto codecs, lookup_column<arrow::UInt8Array>(batch, "codec", "UInt8"));
      CORVANE_ASSIGN_OR_RETURN(auto addrs, lookup_column<arrow::UInt64Array>(batch, lance::kRowAddressColumn, "UInt64"));
      const std::vector<std::uint64_t> request(addrs.values().begin(), addrs.values().end());
      CORVANE_ASSIGN_OR_RETURN(auto blobs, objects.take_blobs("payload", request));
      const auto rows = static_cast<std::size_t>(batch.num_rows());
      for (std::size_t i = 0; i < rows; ++i) {
        // Checked before blobs[i] is touched; the check after the loop catches the opposite case,
        // more blobs than rows.
        if (i >= blobs.size()) return fail("Blob lookup length mismatch");
        const auto row = static_cast<std::int64_t>(i);
        const std::string id(ids.view(row));
        // The logical type is not kept in the result; decoding it here only makes an unknown code
        // fail the fetch.
        CORVANE_TRY(content_logical_type_from_code(logical.value(row)));
        CORVANE_ASSIGN_OR_RETURN(StorylineContentCodec codec, content_codec_from_code(codecs.value(row)));
        const std::uint64_t raw_length = raw.value(row);
        if (!blobs[i]) return fail(fmt::format("Missing Storyline content blob for '{}'", id));
        StorylineContentObject object;
        object.codec = codec;
        object.raw_length = raw_length;
        if (codec == StorylineContentCodec::Zstd) {
          auto decoded = zstd_decompress_to_vec(*blobs[i]);
          if (!decoded) return fail(std::move(decoded).error().context("decompress Storyline content"));
          object.bytes = std::move(*decoded);
        } else {
          object.bytes = std::move(*blobs[i]);
        }
        // Both codecs meet here: raw_length and the id describe the content before compression, so
        // the checks run on the decoded bytes. The digest also catches a payload paired with the
        // wrong row.
        if (object.bytes.size() != raw_length) return fail(fmt::format("Storyline content length mismatch for '{}'", id));
        if (hash::blake3_hex(object.bytes) != id) {
          return fail(fmt::format("Storyline content checksum mismatch for '{}'", id));
        }
        // The chunks share no ids, so a second insertion means that the table holds two rows for
        // one id.
        if (!result.emplace(id, std::move(object)).second) {
          return fail(fmt::format("duplicate Storyline content object '{}'", id));
        }
      }
      if (blobs.size() != rows) return fail("Blob lookup length mismatch");
    }
  }
  // The filter admits only requested ids and duplicates have already failed, so equal sizes mean
  // that every id was found.
  if (result.size() != content_ids.size()) return fail("committed Storyline snapshot has dangling content references");
  return result;
}

}  // namespace corvane::tessaly
