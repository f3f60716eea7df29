// Lance data files in file format 2.0 (footer version 0.3): writing flat
// top-level columns and reading every 2.0 encoding a Lance writer puts into
// such files (flat, nullable, binary, dictionary, zstd byte buffers and
// packed-struct blob descriptions).
//
// List columns (2.0 gives the list parent a column of its own holding the
// offsets, with the child column next) are written and read as their item
// end offsets.
//
// Layout: data buffers (64-byte aligned), FileDescriptor global buffer,
// column metadata, column-metadata offset table, global-buffer offset table,
// 40-byte footer.
// Thread safety: the encoder is a pure function; a LanceFileReader may be
// used from one thread at a time (it reads through a thread-safe store).
#pragma once

#include <cstdint>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-lance/src/format/column_data.h"
#include "corvane-lance/src/format/manifest.h"
#include "corvane-objstore/src/object_store.h"

namespace corvane::lance {

struct FileWriteOptions {
  // Upper bound of the bytes one page holds (Lance recommends about 8 MiB).
  std::uint64_t max_page_bytes = 8u << 20;
  // Compress variable-length byte buffers with zstd.
  bool zstd_bytes = false;
};

// One top-level column to write.
struct FileColumnInput {
  ColumnData data;
  // LargeBinary blob column: bytes stored out of line, pages hold
  // {position, size} descriptions.
  bool blob = false;
  // List parent column: `data` is a fixed 8-byte column of cumulative item end
  // offsets (one per row; invalid rows are null lists). The items are the
  // next column. Written as one page so that the offsets stay absolute.
  bool list = false;
};

// A complete file as pieces whose bytes, one after the other, are the file:
// page buffers, the zeros that align them, the metadata. The pieces view
// bytes that `owner` keeps alive (and rows' values shared by whoever
// appended them), so the record may be moved freely and the views stay
// valid while it lives. Read-only once made: safe to read from several
// threads.
struct LanceFilePieces {
  std::vector<std::string_view> pieces;
  std::uint64_t size = 0;  // the sum of the pieces' sizes
  std::shared_ptr<const void> owner;
  // The file's bytes in one string.
  std::string join() const;
};

// Encodes a complete 2.0 file. `fields` are the schema's fields (top level,
// one per column, in column order); every column has `rows` rows.
Result<std::string> encode_lance_file(const std::vector<LanceField>& fields,
                                      const std::vector<std::pair<std::string, std::string>>& schema_metadata,
                                      const std::vector<FileColumnInput>& columns, std::uint64_t rows,
                                      const FileWriteOptions& options = {});

// Writes one 2.0 file whose rows arrive a batch at a time. A column's pages
// are encoded as soon as its rows fill them, so between appends the writer
// holds encoded pages and at most one page of rows per column; blob columns
// are held whole and laid out by finish(). Values appended are copied at
// most once (not at all when shared) and not again until the file is
// written. The bytes are those encode_lance_file gives for all the rows at
// once (columns are flat: no lists). Appends to different columns may run concurrently (each column's
// state is its own); anything else needs the writer to itself. Movable.
class LanceFileWriter {
 public:
  // `fields` are the schema's top-level fields, one per column in column
  // order; `blob_columns[i]` marks column i as a blob column.
  LanceFileWriter(std::vector<LanceField> fields, std::vector<std::pair<std::string, std::string>> schema_metadata,
                  const std::vector<bool>& blob_columns, FileWriteOptions options = {});
  ~LanceFileWriter();
  LanceFileWriter(LanceFileWriter&&) noexcept;
  LanceFileWriter& operator=(LanceFileWriter&&) noexcept;

  // Appends the rows of `data` to column `column`. Every append to a column
  // has the same kind and width; a blob column takes variable data. Copies
  // what it keeps of `data`.
  Status append(std::size_t column, const ColumnData& data);
  // The same, taking over the buffers of `data` where that saves a copy
  // (`data` is left valid but unspecified).
  Status append(std::size_t column, ColumnData&& data);
  // The same for a column whose values are `values.bytes` (what
  // `data.values` would hold; `data.values` is not read). The writer keeps
  // `values.owner`, and with it views of the bytes, until finish() has laid
  // them out (finish_pieces(): until its record is released), instead of
  // copying them: the bytes must not change until then.
  Status append(std::size_t column, ColumnData&& data, SharedBytes values);
  // Rows appended to the first column since the last finish() or
  // finish_pieces().
  std::uint64_t rows() const;
  // The complete file of every row appended (every column must hold the same
  // number of rows); the writer is then empty and takes the next file's rows.
  Result<std::string> finish();
  // The same file as pieces, for writing it without joining it first: the
  // bytes are those finish() gives.
  Result<LanceFilePieces> finish_pieces();

 private:
  struct Column;
  // Appends `data` to `column`; `shared`, when set, holds the values instead
  // of data.values and is shared rather than copied.
  Status append_rows(std::size_t column, const ColumnData& data, const SharedBytes* shared);
  // Encodes the rows of the page being filled in `column` as its next page.
  Status close_page(std::size_t column);
  std::vector<LanceField> fields_;
  std::vector<std::pair<std::string, std::string>> schema_metadata_;
  FileWriteOptions options_;
  std::vector<Column> columns_;
};

// What the physical inspection shows of one page. The views point into
// bytes and tables the FileMetadata that holds the page keeps alive
// (FileMetadata::storage): they stay valid while it or a copy of it lives.
struct PageInfo {
  std::uint64_t rows = 0;
  std::uint64_t priority = 0;
  std::span<const std::uint64_t> buffer_offsets;
  std::span<const std::uint64_t> buffer_sizes;
  std::string_view encoding_bytes;  // the ArrayEncoding protobuf
  // Short name of the outermost encoding, e.g. "nullable(flat)"; made anew
  // on each call.
  std::string encoding() const;
};

// Where the values of a page of plain values lie in its file: a flat
// encoding of uncompressed values in one page buffer, or a binary one whose
// row ends and bytes are such flat values, under no_nulls wrappers at most.
// Offsets and sizes are the page's buffer table entries, unchecked.
struct PlainPageBytes {
  bool binary = false;
  std::uint64_t value_bits = 0;  // bits per value, or per row end when binary
  std::uint64_t values_offset = 0;  // the values, or the row ends when binary
  std::uint64_t values_size = 0;
  std::uint64_t bytes_offset = 0;  // binary: the rows' bytes
  std::uint64_t bytes_size = 0;
  std::uint64_t null_adjustment = 0;  // binary: an end at or past it marks a null row; 0 for none
};

// The plain layout of `page`; nullopt for any other encoding (nullable with
// nulls, compressed, dictionary, ...), which then has to be decoded. Pure.
std::optional<PlainPageBytes> plain_page_bytes(const PageInfo& page);

// One column's pages and buffers: views with the lifetime of PageInfo's.
struct ColumnInfo {
  bool blob = false;
  std::span<const PageInfo> pages;
  std::span<const std::uint64_t> buffer_offsets;
  std::span<const std::uint64_t> buffer_sizes;
};

// The decoded footer and metadata of one file. Copies share `storage`, so
// the views in `columns` stay valid in every copy; read-only once parsed.
struct FileMetadata {
  std::uint16_t major_version = 0;
  std::uint16_t minor_version = 0;
  std::uint64_t rows = 0;
  std::uint64_t file_size = 0;
  std::vector<LanceField> fields;
  std::vector<std::pair<std::string, std::string>> schema_metadata;
  std::vector<ColumnInfo> columns;
  // Owns the metadata bytes, page records and buffer tables the columns view.
  std::shared_ptr<const void> storage;
};

// What a column's values are decoded into.
struct DecodeTarget {
  PhysicalKind kind = PhysicalKind::fixed;
  std::uint32_t byte_width = 8;
};

class LanceFileReader {
 public:
  // Opens `path` in `store` and reads its footer and metadata. The store
  // must outlive the reader. `known_size` avoids a stat when given. Where
  // the store holds files open (local files), the reader and its share()
  // copies read the file it opened, whatever later replaces the path.
  // With `columns_on_first_read`, a column's page tables are parsed when
  // the column is first read, and refused then, with the error opening
  // would have given, when they are corrupt; the schema's fields are checked
  // but not kept. metadata().fields and metadata().columns are then empty
  // (unless the file was already open in full): for readers that read by
  // column number only.
  static Result<std::unique_ptr<LanceFileReader>> open(std::shared_ptr<objstore::ObjectStore> store, std::string path,
                                                       std::optional<std::uint64_t> known_size = std::nullopt,
                                                       bool columns_on_first_read = false);
  // Opens a file held in memory (tests).
  static Result<std::unique_ptr<LanceFileReader>> open_bytes(std::string bytes);
  // Another reader of the same file that shares this one's metadata and
  // store: no I/O. Its decoded-page state is its own, so each reader still
  // serves one thread at a time while several read the file at once.
  std::unique_ptr<LanceFileReader> share() const;
  // Whether pages and row windows this reader decodes are looked up in and
  // offered to the process-wide cache (on by default; share() copies the
  // setting). Off for a reader whose owner keeps what it needs of the file
  // itself, so that a long read reuses one page's room instead of keeping
  // every page it passed. Set before reading; one thread at a time.
  void set_process_cache(bool use) { process_cache_ = use; }

  const FileMetadata& metadata() const { return opened_->metadata; }

  // A file's columns parsed as they are first read (see open()).
  struct LazyColumns;
  // What opening a file learns: never changed once the reader is open, and
  // shared by the readers of the file (share(), the process-wide cache).
  struct Opened {
    FileMetadata metadata;
    // The file's bytes from tail_offset to its end (reaching down to the
    // metadata when that lay before the first read), held by
    // metadata.storage.
    std::string_view tail;
    std::uint64_t tail_offset = 0;
    // Names the file's decoded pages in the process-wide cache; 0 when the
    // file is not cached (no identity).
    std::uint64_t cache_id = 0;
    // Set when the columns are parsed as they are first read (metadata's
    // fields and columns are then empty); thread-safe.
    std::shared_ptr<LazyColumns> lazy;
  };
  // Rows [offset, offset + count) of column `column`. Blob columns return
  // their out-of-line bytes (a variable column).
  Result<ColumnData> read_column(std::size_t column, const DecodeTarget& target, std::uint64_t offset,
                                 std::uint64_t count);
  // Rows offset + picks[i] of column `column`, in the order of `picks`:
  // what read_column(column, target, offset, count).take(picks) gives (and
  // fails with), every pick below `count`, but without first copying out
  // the rows between the picks when they lie in one page.
  Result<ColumnData> read_column_rows(std::size_t column, const DecodeTarget& target, std::uint64_t offset,
                                      std::uint64_t count, const std::vector<std::uint64_t>& picks);
  // Rows [offset, offset + count) of column `column` through byte ranges of
  // its pages only: no page is decoded whole and nothing enters the caches,
  // so reading a large column in pieces touches only those pieces. nullopt
  // when a page's encoding needs whole-page decoding (read_column answers
  // then); blob columns always give nullopt.
  Result<std::optional<ColumnData>> read_column_window(std::size_t column, const DecodeTarget& target,
                                                       std::uint64_t offset, std::uint64_t count);
  // As read_column_window, with one column per page the rows touch, in row
  // order, left unjoined: a caller that can hold the pieces apart spares
  // copying them into one. Fails as read_column_window would.
  Result<std::optional<std::vector<ColumnData>>> read_column_page_windows(std::size_t column,
                                                                          const DecodeTarget& target,
                                                                          std::uint64_t offset, std::uint64_t count);
  // The {position, size} descriptions of blob column `column` for the rows
  // [offset, offset + count), as a fixed column of 16-byte entries.
  Result<ColumnData> read_blob_descriptions(std::size_t column, std::uint64_t offset, std::uint64_t count);
  // Bytes [offset, offset + length) of the file.
  Result<std::string> read_range(std::uint64_t offset, std::uint64_t length);

 private:
  // Reads the footer and metadata into `out` (whose metadata.file_size is
  // set; opened_ points at it while it is filled); see open() for
  // `columns_on_first_read`.
  Status parse_metadata(Opened& out, bool columns_on_first_read = false);
  // Column `column`'s pages and buffers, parsed now when the file's columns
  // are parsed as read; fails when it is out of range or corrupt. The
  // record lives as long as the file's metadata.
  Result<const ColumnInfo*> column_info(std::size_t column);
  // The column record column_info(column) gave (which must have succeeded).
  const ColumnInfo& column_ref(std::size_t column) const;
  std::size_t column_count() const;
  // Column records this reader has looked up, when the file's columns are
  // parsed as read.
  std::vector<const ColumnInfo*> seen_columns_;
  // `picks`, when set, as read_column_rows takes them.
  Result<ColumnData> read_column_checked(std::size_t column, const DecodeTarget& target, std::uint64_t offset,
                                         std::uint64_t count, const std::vector<std::uint64_t>* picks = nullptr);
  Result<ColumnData> read_page(std::size_t column, std::size_t page, const DecodeTarget& target);
  // Rows [lo, hi) of a page through byte ranges of its buffers; nullopt when
  // its encoding needs the whole page.
  Result<std::optional<ColumnData>> read_page_window(std::size_t column, std::size_t page, const DecodeTarget& target,
                                                     std::uint64_t lo, std::uint64_t hi);
  // Counts a windowed read of `page` of `column`; false once that page has
  // been read in pieces often enough that decoding it whole is cheaper.
  bool note_window_read(std::size_t column, std::size_t page, int limit);
  // Windowed reads a page takes before it is decoded whole: a few for a
  // small page or a remote store (each read a round trip), more for a large
  // page of a local or in-memory file, whose decoding costs as much as many
  // reads of a system call each (a take of a hundred rows spread over a
  // million-row page reads those rows, not the page).
  int window_reads_allowed(std::uint64_t page_rows) const;
  bool cheap_ranges_ = true;  // false for remote stores
  bool process_cache_ = true;  // see set_process_cache
  static constexpr int kWindowReadsPerPage = 4;
  static constexpr std::uint64_t kPageRowsPerWindowRead = 8192;
  static constexpr int kMostWindowReadsPerPage = 256;
  std::vector<std::pair<std::size_t, int>> window_reads_;  // per column: page, windowed reads
  Result<ColumnData> read_column_raw(std::size_t column, const DecodeTarget& target, std::uint64_t offset,
                                     std::uint64_t count, const std::vector<std::uint64_t>* picks = nullptr);
  std::shared_ptr<objstore::ObjectStore> store_;
  // The file held open for ranged reads when the store offers that, shared
  // with the readers share() makes and released with the last of them;
  // otherwise each read goes through store_.
  std::shared_ptr<objstore::ObjectReadHandle> handle_;
  std::string path_;
  std::string bytes_;  // whole file when opened from memory
  // The last decoded page of each column, so that reading a page in several
  // row ranges decodes it once.
  struct CachedPage {
    std::size_t page = SIZE_MAX;
    PhysicalKind kind = PhysicalKind::fixed;  // the target it was decoded for
    std::uint32_t byte_width = 0;
    std::shared_ptr<const ColumnData> data;
  };
  std::vector<CachedPage> page_cache_;
  // Store-backed readers share one process-wide, thread-safe cache of file
  // metadata and decoded pages (least recently used pages dropped past
  // 256 MiB), so repeated scans and takes of a table decode nothing twice.
  // Names this file in that cache (store URI,
  // path, size and ETag or version). Empty for files held in memory and
  // objects without an identity, which are never cached.
  std::string cache_key_;
  std::shared_ptr<const Opened> opened_;
};

// Decodes one 2.0 ArrayEncoding over its page buffers (exposed for tests).
Result<ColumnData> decode_array_encoding(std::string_view encoding, const std::vector<std::string>& page_buffers,
                                         const std::vector<std::string>& column_buffers, std::uint64_t rows,
                                         const DecodeTarget& target);

}  // namespace corvane::lance
