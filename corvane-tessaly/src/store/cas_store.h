// The compare-and-swap record store: small mutable JSON records that several
// processes update at once (the Control service's run-control and attempt
// records). Each record has a key; an update reads the current record,
// applies a transition and stores the result only if nobody changed the
// record in between.
//
// Where records live is a CasBackend chosen when the store is opened:
//   - a local root: "<root>/<store>/<E>.json", updated under an exclusive
//     flock of "<root>/<store>/<E>.lock" with durable record-file writes;
//   - a URI root (s3, gs, az, file, memory, shared-memory): the object
//     "<store>/<E>.json" below the root, updated by create-only and If-Match
//     writes, at most 32 attempts (a "memory://" root is a new, empty
//     in-process store per open; a "shared-memory://" root is shared by every
//     opener of the same text in the process and updated under its lock).
// E is the key with every byte other than ASCII letters, digits, '-', '.'
// and '_' written as '~' and two lower-case hex digits.
//
// A CasStore is created once per store and shared by its users; every member
// is safe to call from several threads at once. Calls block the calling
// thread (run them on a blocking pool from asynchronous code).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/codec.h"

namespace corvane::tessaly {

inline constexpr std::string_view kRunControlStoreName = "run-control";
inline constexpr std::string_view kRunControlStoreLabel = "Run control";
inline constexpr std::string_view kAttemptRegistryStoreName = "attempt-registry";
inline constexpr std::string_view kAttemptRegistryStoreLabel = "Attempt registry";
// Attempts of one update on a backend with conditional writes.
inline constexpr int kCasMaxAttempts = 32;

// The file/object name stem of a record key (see above): "a/b" gives "a~2fb".
std::string encode_cas_key(std::string_view key);

// The current record text (nullopt when absent) → the text to store, or
// nullopt to store nothing. May run more than once per update on backends
// with conditional writes, so it must depend on its input only.
using CasTextTransition =
    std::function<Result<std::optional<std::string>>(const std::optional<std::string>& current)>;

// Where and how one store's records are kept. Implementations are thread
// safe; `encoded_key` is always the output of encode_cas_key.
class CasBackend {
 public:
  virtual ~CasBackend() = default;
  // The record's path or object key, for messages.
  virtual std::string record_location(std::string_view encoded_key) const = 0;
  // "record" (files) or "object" (object stores), for decode messages.
  virtual std::string_view record_noun() const = 0;
  // Whether records are written as pretty JSON (local files) or compact.
  virtual bool pretty_records() const = 0;
  // The current text of a record; nullopt when absent.
  virtual Result<std::optional<std::string>> read(std::string_view encoded_key) = 0;
  // (location, text) of every record of the store.
  virtual Result<std::vector<std::pair<std::string, std::string>>> list() = 0;
  // Applies `transition` to the record so that no concurrent update of the
  // same record is lost. Returns whether a new text was stored. `label`
  // names the store in messages.
  virtual Result<bool> update(std::string_view encoded_key, std::string_view label,
                              const CasTextTransition& transition) = 0;
};

// The revision a stored update writes: `stored` + 1, or "revision overflow".
Result<std::uint64_t> next_cas_revision(std::uint64_t stored);
// Fails with "invalid <label> record for <requested>" when a stored record
// belongs to another run than the one requested.
Status check_cas_record_run_id(std::string_view stored_run_id, std::string_view requested_run_id,
                               std::string_view label);

class CasStore {
 public:
  CasStore(std::string root, std::string label, std::shared_ptr<CasBackend> backend)
      : root_(std::move(root)), label_(std::move(label)), backend_(std::move(backend)) {}

  const std::string& root() const { return root_; }
  const std::string& label() const { return label_; }
  CasBackend& backend() const { return *backend_; }
  // Where the record of `key` lives (path or object key).
  std::string record_location(std::string_view key) const { return backend_->record_location(encode_cas_key(key)); }

  // The record of `key`, or nullopt. A decode failure has the context
  // "decode <label> record <path>" (or "object <key>" on object stores).
  template <class T>
  Result<std::optional<T>> read(std::string_view key) const {
    const std::string encoded = encode_cas_key(key);
    CORVANE_ASSIGN_OR_RETURN(std::optional<std::string> text, backend_->read(encoded));
    if (!text) return std::optional<T>();
    CORVANE_ASSIGN_OR_RETURN(T record, decode<T>(*text, backend_->record_location(encoded)));
    return std::optional<T>(std::move(record));
  }

  // Every record of the store (order of the backend's listing).
  template <class T>
  Result<std::vector<T>> list() const {
    CORVANE_ASSIGN_OR_RETURN(auto texts, backend_->list());
    std::vector<T> records;
    for (auto& [location, text] : texts) {
      CORVANE_ASSIGN_OR_RETURN(T record, decode<T>(text, location));
      records.push_back(std::move(record));
    }
    return records;
  }

  // Applies `transition` (current record or nullopt → new record or nullopt
  // to store nothing) atomically with respect to every other update of the
  // record, in this process or another. Returns whether a record was stored.
  // On local and shared-memory roots the transition runs while the record's
  // lock is held, so there it must not update the same record itself.
  template <class T>
  Result<bool> update(std::string_view key,
                      const std::function<Result<std::optional<T>>(const std::optional<T>&)>& transition) const {
    const std::string encoded = encode_cas_key(key);
    const std::string location = backend_->record_location(encoded);
    const bool pretty = backend_->pretty_records();
    CasTextTransition text_transition =
        [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
      std::optional<T> decoded;
      if (current) {
        CORVANE_ASSIGN_OR_RETURN(T record, decode<T>(*current, location));
        decoded = std::move(record);
      }
      CORVANE_ASSIGN_OR_RETURN(std::optional<T> next, transition(decoded));
      if (!next) return std::optional<std::string>();
      return std::optional<std::string>(json::encode_text(*next, pretty));
    };
    return backend_->update(encoded, label_, text_transition);
  }

 private:
  template <class T>
  Result<T> decode(std::string_view text, const std::string& location) const {
    auto decoded = json::decode_text<T>(text);
    if (!decoded) {
      return fail(std::move(decoded.error())
                      .context(fmt::format("decode {} {} {}", label_, backend_->record_noun(), location)));
    }
    return std::move(*decoded);
  }

  std::string root_;
  std::string label_;
  std::shared_ptr<CasBackend> backend_;
};

// Opens store `store_name` (for example "run-control") under `root` (white
// space trimmed; a local path or a URI). An empty root fails with "<label>
// root must not be empty"; a local store directory is created with its
// ancestors (failure context "create <label> root <dir>").
Result<CasStore> cas_store_open(std::string_view root, std::string_view store_name, std::string_view label);

}  // namespace corvane::tessaly
