/*
 * Creates table versions and reads them back, each version being one manifest under "_versions/".
 * A commit builds the next manifest from a base version and a transaction, then writes it under a
 * name that must not exist yet; that conditional write decides between competing writers. The
 * loser loads the newest version, checks whether the commits since its read touched the same
 * things, and either fails with a conflict or rebuilds on the new base. Manifest names, fragment
 * ids and deletion files are handled here too.
 */
#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "corvane-base/src/uuid.h"
#include "corvane-lance/src/format/arrow_ipc_deletions.h"
#include "corvane-lance/src/format/roaring.h"
#include "corvane-lance/src/table/internal.h"

namespace corvane::lance {

std::string manifest_file_name_v2(std::uint64_t version) {
  // Counting down from the maximum makes newer versions sort first by name. Version 1 becomes
  // 18446744073709551614.manifest, and the padding to 20 digits keeps text order equal to number
  // order.
  return fmt::format("{:020}.manifest", UINT64_MAX - version);
}

// Inverse of both naming schemes, told apart by length: a 20-digit stem is a V2 name, a shorter
// one a plain V1 number, so "7.manifest" is version 7. Other names give nullopt, and callers pass
// over them.
std::optional<std::uint64_t> parse_manifest_file_name(std::string_view name) {
  constexpr std::string_view ext = ".manifest";
  if (!name.ends_with(ext)) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - ext.size());
  if (stem.empty() || stem.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : stem) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it happens. After the 19 digits 1844674407370955161, a final 5
    // still fits in 64 bits and a final 6 is refused.
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  if (stem.size() == 20) return UINT64_MAX - v;
  return v;
}

// The first three bytes of the UUID are spelled out in binary and the other thirteen in hex, so
// byte 0xA5 at the front reads "10100101". The stem is 24 + 26 = 50 characters long.
std::string new_data_file_name() {
  auto uuid = new_uuid_v4();
  std::string out;
  for (int i = 0; i < 3; ++i)
    for (int b = 7; b >= 0; --b) out.push_back(((uuid.bytes[i] >> b) & 1) ? '1' : '0');
  for (int i = 3; i < 16; ++i) out += fmt::format("{:02x}", uuid.bytes[i]);
  return out + ".lance";
}

namespace detail {

namespace {

std::uint64_t commit_random_u64() {
  auto u = new_uuid_v4();
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | u.bytes[8 + i];
  // Clearing the top bit keeps the value within the positive range of a signed 64-bit integer.
  return v & 0x7fffffffffffffffull;
}

bool commit_same_fragment(const Fragment& a, const Fragment& b) {
  // Comparing the encoded form catches a difference in whatever the encoding stores, so a new
  // deletion file counts as a change just as new data files do.
  return encode_fragment(a) == encode_fragment(b);
}

std::int64_t commit_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Builds the manifest of the next version from `base` (the newest version,
// or nullopt for a new table).
Result<Manifest> commit_build(const std::optional<Manifest>& base, const Transaction& txn) {
  Manifest m;
  if (base) {
    // Starts from a full copy, so what the transaction does not mention carries over. The
    // transaction file and tag describe the base version alone and are dropped.
    m = *base;
    m.transaction_file.clear();
    m.tag.clear();
  }
  std::uint64_t next_id = base ? base->next_fragment_id() : 0;
  // Works on a copy, so the transaction's fragments stay unnumbered and a retry on a newer base
  // can give them fresh ids.
  auto assign = [&](std::vector<Fragment> frags) {
    for (auto& f : frags) f.id = next_id++;
    return frags;
  };
  switch (txn.kind) {
    case Transaction::Kind::overwrite: {
      m.fields = txn.fields;
      m.schema_metadata = txn.schema_metadata;
      // Numbering goes on from the base even though its fragments are dropped, so an id from an
      // older version is not used again. Indices are cleared because they cover the replaced data.
      m.fragments = assign(txn.new_fragments);
      m.index_section.clear();
      m.reader_feature_flags = 0;
      m.writer_feature_flags = 0;
      m.data_format_version = "2.0";
      m.data_file_format = "lance";
      m.config.clear();
      break;
    }
    case Transaction::Kind::restore: {
      Manifest r = *txn.restore_from;
      r.transaction_file.clear();
      r.tag.clear();
      // Fragment ids keep growing so that no id names two different fragments.
      r.max_fragment_id = base ? base->max_fragment_id : r.max_fragment_id;
      if (base && base->max_fragment_id && (!r.max_fragment_id || *r.max_fragment_id < *base->max_fragment_id))
        r.max_fragment_id = base->max_fragment_id;
      m = std::move(r);
      break;
    }
    case Transaction::Kind::append:
    case Transaction::Kind::delete_rows:
    case Transaction::Kind::update:
    case Transaction::Kind::rewrite: {
      if (!base) {
        m.fields = txn.fields;
        m.schema_metadata = txn.schema_metadata;
        m.data_format_version = "2.0";
      }
      // Points into `txn`, which outlives the map; replacements are copied into the manifest
      // below.
      std::map<std::uint64_t, const Fragment*> updated;
      for (const auto& f : txn.updated_fragments) updated[f.id] = &f;
      std::vector<Fragment> out;
      auto new_frags = assign(txn.new_fragments);
      const bool is_rewrite = txn.kind == Transaction::Kind::rewrite;
      bool placed = false;
      // Keeps the fragment order: updated fragments are replaced in place and removed ones
      // skipped. A rewrite of 2 and 3 into new fragment 5 turns 1, 2, 3, 4 into 1, 5, 4, while an
      // append puts 5 at the end.
      for (const auto& f : m.fragments) {
        bool removed = std::find(txn.removed_fragment_ids.begin(), txn.removed_fragment_ids.end(), f.id) !=
                       txn.removed_fragment_ids.end();
        if (removed) {
          // A rewrite puts its new fragments where the first old one stood.
          if (is_rewrite && !placed) {
            out.insert(out.end(), new_frags.begin(), new_frags.end());
            placed = true;
          }
          continue;
        }
        auto it = updated.find(f.id);
        out.push_back(it != updated.end() ? *it->second : f);
      }
      if (!placed) out.insert(out.end(), new_frags.begin(), new_frags.end());
      m.fragments = std::move(out);
      // Index segments refer to fragments by id, and a rewrite replaces those ids. With a
      // `finalize` callback the section is left in place, as commit_transaction runs the callback
      // on the finished manifest.
      if (txn.kind == Transaction::Kind::rewrite && !txn.finalize) m.index_section.clear();
      break;
    }
    case Transaction::Kind::index: {
      if (!base) return std::unexpected(Error(ErrorKind::not_found, "the table has no version to index"));
      CORVANE_ASSIGN_OR_RETURN(auto section, load_index_section(m));
      // Removal goes before insertion, so one transaction can swap old segments for new ones.
      std::erase_if(section.indices, [&](const IndexMetadata& e) {
        return std::find(txn.removed_index_uuids.begin(), txn.removed_index_uuids.end(), e.uuid) != txn.removed_index_uuids.end();
      });
      section.indices.insert(section.indices.end(), txn.new_indices.begin(), txn.new_indices.end());
      m.index_section = encode_index_section(section);
      break;
    }
  }
  // Records the highest id handed out and never lowers it, even if that fragment is gone by now.
  // Restore is left out because its case settles the value itself.
  if (next_id > 0 && txn.kind != Transaction::Kind::restore) {
    std::uint32_t max_id = static_cast<std::uint32_t>(next_id - 1);
    if (!m.max_fragment_id || *m.max_fragment_id < max_id) m.max_fragment_id = max_id;
  }
  if (m.fragments.empty() && txn.kind == Transaction::Kind::overwrite && next_id == 0) m.max_fragment_id.reset();
  // Looks at the final fragment list, so deletion files carried over from the base raise the flags
  // as well as new ones.
  bool deletions = std::any_of(m.fragments.begin(), m.fragments.end(), [](const Fragment& f) { return f.deletion_file.has_value(); });
  if (deletions) {
    m.reader_feature_flags |= kFlagDeletionFiles;
    m.writer_feature_flags |= kFlagDeletionFiles;
  }
  m.version = base ? base->version + 1 : 1;
  std::int64_t now = commit_now_ns();
  // Splits one nanosecond reading in two, so that both fields come from the same instant.
  m.timestamp_seconds = now / 1000000000;
  m.timestamp_nanos = static_cast<std::int32_t>(now % 1000000000);
  m.writer_version = WriterVersion{std::string(kWriterLibrary), "0.3.0"};
  return m;
}

// An index change stays valid when the segments it removes are still there,
// the fragments its new segments cover are unchanged apart from deletions,
// and no concurrent commit added a segment of one of its names.
std::optional<std::string> commit_index_conflict(const Manifest& read, const Manifest& latest, const Transaction& txn) {
  auto before = load_index_section(read);
  auto now = load_index_section(latest);
  // Without both sections nothing can be compared, so a section that does not decode counts as a
  // conflict.
  if (!before || !now) return std::string("the index section does not decode");
  auto has_uuid = [](const IndexSection& s, const std::string& uuid) {
    return std::any_of(s.indices.begin(), s.indices.end(), [&](const IndexMetadata& e) { return e.uuid == uuid; });
  };
  for (const auto& uuid : txn.removed_index_uuids)
    if (!has_uuid(*now, uuid)) return std::string("an index segment was removed by a concurrent commit");
  for (const auto& added : txn.new_indices) {
    // A segment with the same name that was not there at read time must come from a concurrent
    // commit, and adding ours could leave two segments covering the same rows.
    for (const auto& e : now->indices)
      if (e.name == added.name && !has_uuid(*before, e.uuid))
        return fmt::format("index '{}' was changed by a concurrent commit", added.name);
    // A segment without a fragment bitmap is not checked against fragments.
    for (auto id : added.fragment_bitmap.value_or(std::vector<std::uint32_t>{})) {
      const Fragment* old_fragment = nullptr;
      const Fragment* new_fragment = nullptr;
      for (const auto& f : read.fragments) if (f.id == id) old_fragment = &f;
      for (const auto& f : latest.fragments) if (f.id == id) new_fragment = &f;
      if (!new_fragment) return fmt::format("fragment {} was removed by a concurrent commit", id);
      if (old_fragment) {
        // Comparing data file paths and nothing else lets concurrent deletions pass, unlike
        // commit_same_fragment.
        std::vector<std::string> a, b;
        for (const auto& f : old_fragment->files) a.push_back(f.path);
        for (const auto& f : new_fragment->files) b.push_back(f.path);
        if (a != b) return fmt::format("fragment {} was rewritten by a concurrent commit", id);
      }
    }
  }
  return std::nullopt;
}

// Whether the commits between `read` and `latest` touched what `txn` changes.
std::optional<std::string> commit_conflict(const Manifest& read, const Manifest& latest, const Transaction& txn) {
  switch (txn.kind) {
    case Transaction::Kind::overwrite:
    // Both replace the table's content as a whole, so nothing a concurrent commit did can
    // invalidate them.
    case Transaction::Kind::restore:
      return std::nullopt;
    case Transaction::Kind::append: {
      // Appends conflict on the schema alone: new rows fit beside whatever happened to other
      // fragments, as long as the fields still encode the same in the same order.
      std::vector<std::string> a, b;
      for (const auto& f : read.fields) a.push_back(encode_field(f));
      for (const auto& f : latest.fields) b.push_back(encode_field(f));
      if (a != b) return std::string("the schema changed concurrently");
      return std::nullopt;
    }
    case Transaction::Kind::index: return commit_index_conflict(read, latest, txn);
    default: break;
  }
  // Delete, update and rewrite conflict per fragment. If the transaction deletes rows in fragment
  // 3, a concurrent append of fragment 7 passes, but a concurrent delete in fragment 3 is a
  // conflict, since its deletion file would be lost.
  std::vector<std::uint64_t> touched = txn.removed_fragment_ids;
  for (const auto& f : txn.updated_fragments) touched.push_back(f.id);
  for (auto id : touched) {
    const Fragment* before = nullptr;
    const Fragment* now = nullptr;
    for (const auto& f : read.fragments) if (f.id == id) before = &f;
    for (const auto& f : latest.fragments) if (f.id == id) now = &f;
    // A fragment unknown at read time has no earlier state to compare with.
    if (!before) continue;
    if (!now) return fmt::format("fragment {} was removed by a concurrent commit", id);
    if (!commit_same_fragment(*before, *now)) return fmt::format("fragment {} was changed by a concurrent commit", id);
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<std::uint64_t>> list_versions(objstore::ObjectStore& store) {
  CORVANE_ASSIGN_OR_RETURN(auto entries, store.list("_versions/", false));
  std::vector<std::uint64_t> versions;
  bool v1 = false, v2 = false;
  for (const auto& e : entries) {
    if (e.mode == objstore::EntryMode::directory) continue;
    std::string_view name = e.path;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
    auto v = parse_manifest_file_name(name);
    if (!v) continue;
    (name.size() == 29 ? v2 : v1) = true;
    versions.push_back(*v);
  }
  // A V2 name is 20 digits plus the 9 characters of ".manifest", hence 29 above. A table using
  // both schemes is refused as invalid instead of guessing which names count.
  if (v1 && v2) return std::unexpected(Error(Detail::invalid_data, "the table mixes V1 and V2 manifest names"));
  // Ascending order is part of the contract: load_latest_manifest takes the last entry as the
  // newest.
  std::sort(versions.begin(), versions.end());
  return versions;
}

namespace {
Result<std::string> commit_manifest_path(objstore::ObjectStore& store, std::uint64_t version) {
  // V2 first, then V1.
  std::string v2 = "_versions/" + manifest_file_name_v2(version);
  // An absent file is an empty result here, while a failed lookup is returned as an error and not
  // mistaken for a missing version.
  CORVANE_ASSIGN_OR_RETURN(auto meta, store.stat(v2));
  if (meta) return v2;
  std::string v1 = fmt::format("_versions/{}.manifest", version);
  CORVANE_ASSIGN_OR_RETURN(auto meta1, store.stat(v1));
  if (meta1) return v1;
  return std::unexpected(Error(ErrorKind::not_found, fmt::format("version {} does not exist", version)).with_detail(Detail::not_found));
}
}  // namespace

Result<Manifest> load_manifest(objstore::ObjectStore& store, std::uint64_t version) {
  CORVANE_ASSIGN_OR_RETURN(auto path, commit_manifest_path(store, version));
  CORVANE_ASSIGN_OR_RETURN(auto bytes, store.read(path));
  auto m = decode_manifest_file(bytes);
  if (!m) return std::unexpected(std::move(m.error()).context(fmt::format("read manifest {}", path)));
  // A flag bit this library does not know may change how the data has to be read, so the version
  // is refused instead of being misread.
  if ((m->reader_feature_flags & ~kKnownReaderFlags) != 0)
    return std::unexpected(Error(ErrorKind::unsupported, fmt::format("version {} needs reader features this library lacks (flags {})",
                                                                     version, m->reader_feature_flags)));
  return m;
}

Result<std::optional<Manifest>> load_latest_manifest(objstore::ObjectStore& store) {
  CORVANE_ASSIGN_OR_RETURN(auto versions, list_versions(store));
  // No versions means no table yet, which is an empty result and not an error.
  if (versions.empty()) return std::optional<Manifest>{};
  CORVANE_ASSIGN_OR_RETURN(auto m, load_manifest(store, versions.back()));
  return std::optional<Manifest>(std::move(m));
}

Result<Manifest> commit_transaction(objstore::ObjectStore& store, const std::optional<Manifest>& read, Transaction txn,
                                    int max_attempts) {
  // `read` is what the transaction was prepared against and stays fixed; `base` is what the next
  // manifest builds on and moves forward with each lost race.
  std::optional<Manifest> base = read;
  std::string last_reason = "the version was taken by a concurrent commit";
  for (int attempt = 0; attempt < std::max(max_attempts, 1); ++attempt) {
    // Checked on each attempt, because a concurrent commit may have changed the flags or the
    // format of the new base.
    if (base && (base->writer_feature_flags & (kFlagStableRowIds | kFlagBasePaths)) != 0)
      return std::unexpected(Error(ErrorKind::unsupported, "writing tables with stable row ids or base paths is not supported"));
    bool adds_files = txn.kind == Transaction::Kind::append || txn.kind == Transaction::Kind::update ||
                      txn.kind == Transaction::Kind::rewrite;
    if (base && adds_files && !txn.new_fragments.empty() && base->data_format_version != "2.0")
      return std::unexpected(Error(ErrorKind::unsupported,
                                   fmt::format("the table stores data files in format {}; this library writes only 2.0",
                                               base->data_format_version)));
    CORVANE_ASSIGN_OR_RETURN(auto next, commit_build(base, txn));
    // Runs again on each attempt, so the callback must be able to work from a different base every
    // time.
    if (txn.finalize && base) CORVANE_TRY(txn.finalize(*base, next));
    std::string path = "_versions/" + manifest_file_name_v2(next.version);
    objstore::PutOptions put;
    // This makes the commit atomic: of two writers that both build version 6, one creates the file
    // and the other gets an error and has to rebase to 7.
    put.if_not_exists = true;
    auto written = store.put(path, encode_manifest_file(next), put);
    if (written) return next;
    // Just the two "already there" errors mean a lost race; other failures go back to the caller
    // without a retry.
    if (written.error().detail() != Detail::already_exists && written.error().detail() != Detail::condition_not_met)
      return std::unexpected(std::move(written.error()).context(fmt::format("commit version {}", next.version)));
    // Lost the race: rebase on the newest version.
    CORVANE_ASSIGN_OR_RETURN(auto latest, load_latest_manifest(store));
    if (!latest) return std::unexpected(Error(ErrorKind::internal, "manifest vanished during commit"));
    // The transaction expected no table, but one exists now. An overwrite goes ahead on top of it,
    // while a commit that is neither an overwrite nor a create fails.
    if (!read) {
      if (!txn.is_create || txn.kind == Transaction::Kind::overwrite) {
        if (txn.kind != Transaction::Kind::overwrite)
          return std::unexpected(Error(ErrorKind::conflict, "Dataset already exists"));
      } else {
        // A concurrent creator won: go on as an append when the schemas agree.
        std::vector<std::string> a, b;
        for (const auto& f : txn.fields) a.push_back(encode_field(f));
        for (const auto& f : latest->fields) b.push_back(encode_field(f));
        if (a != b) return std::unexpected(Error(ErrorKind::conflict, "Dataset already exists with another schema"));
      }
    } else if (auto reason = commit_conflict(*read, *latest, txn)) {
      return std::unexpected(Error(ErrorKind::conflict, fmt::format("Commit conflict for version {}: {}", next.version, *reason)));
    }
    // The next attempt builds on this version. The pause before it is 0 to 6 ms after the first
    // attempt, 15 to 21 ms after the fourth, and levels off at 50 to 56 ms.
    base = std::move(latest);
    // A short, growing pause spreads out writers that collided.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(attempt, 10) * 5 + static_cast<int>(commit_random_u64() % 7)));
  }
  return std::unexpected(Error(ErrorKind::conflict, fmt::format("Retryable commit conflict: {} after {} attempts", last_reason, max_attempts)));
}

Result<std::set<std::uint32_t>> load_deleted_rows(objstore::ObjectStore& store, const Fragment& fragment) {
  std::set<std::uint32_t> out;
  // A fragment without a deletion file has all its rows live.
  if (!fragment.deletion_file) return out;
  const auto& d = *fragment.deletion_file;
  std::string path = d.relative_path(fragment.id);
  CORVANE_ASSIGN_OR_RETURN(auto bytes, store.read(path));
  // A fragment cannot delete more rows than it holds.
  const std::uint64_t most = fragment.physical_rows > 0 ? fragment.physical_rows : kRoaringMaxValues;
  Result<std::vector<std::uint32_t>> rows = d.file_type == DeletionFileType::bitmap ? roaring_deserialize(bytes, most)
                                                                                      : read_arrow_deletion_file(bytes);
  if (!rows) return std::unexpected(std::move(rows.error()).context(fmt::format("read deletion file {}", path)));
  out.insert(rows->begin(), rows->end());
  return out;
}

// Writes the full set of deleted rows, not an addition to an earlier file, so callers pass old and
// new deletions together. The file takes effect once a committed fragment carries the returned
// record.
Result<DeletionFile> write_deletion_file(objstore::ObjectStore& store, std::uint64_t fragment_id,
                                         std::uint64_t read_version, const std::set<std::uint32_t>& deleted) {
  DeletionFile d;
  d.file_type = DeletionFileType::bitmap;
  d.read_version = read_version;
  d.id = commit_random_u64();
  d.num_deleted_rows = deleted.size();
  std::vector<std::uint32_t> values(deleted.begin(), deleted.end());
  // The path is asked of `d`, so its type, read version and id have to be filled in before this
  // call. The set hands over its values ascending and without duplicates.
  CORVANE_TRY(store.put(d.relative_path(fragment_id), roaring_serialize(std::move(values))));
  return d;
}

}  // namespace detail
}  // namespace corvane::lance
