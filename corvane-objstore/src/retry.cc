/*
 * Wraps a store so that temporary failures are tried again after a growing delay, while permanent
 * ones are returned at once. Simple operations share the loop in run. Streamed reads and
 * conditional puts have loops of their own, because blind repetition could deliver bytes twice or
 * report our own finished write as a conflict. Every loop waits through wait_before_retry, which
 * computes the delay, logs it and sleeps. The wrapper changes no member after construction, so
 * concurrent use depends on the wrapped store and the sleep function.
 */
#include "corvane-objstore/src/retry.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>

#include "corvane-base/src/log.h"
#include "corvane-objstore/src/store_errors.h"

namespace corvane::objstore {
namespace retry_detail {


// Adds a random extra of up to half the base, so that clients which failed together do not all
// return together: 100 ms becomes 100 to 150 ms. Each thread has its own generator, which needs no
// lock.
std::chrono::milliseconds add_jitter(std::chrono::milliseconds base) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto span = static_cast<std::uint64_t>(base.count() / 2);
  // Bases below 2 ms have no whole millisecond to add and stay as they are.
  if (span == 0) return base;
  return base + std::chrono::milliseconds(rng() % (span + 1));
}

class RetryingObjectStore final : public ObjectStore {
 public:
  RetryingObjectStore(std::shared_ptr<ObjectStore> inner, RetryPolicy policy, RetrySleep sleep)
      : inner_(std::move(inner)), policy_(policy), sleep_(std::move(sleep)) {
    // An empty function is replaced by a real sleep, so sleep_ can be called without a check.
    if (!sleep_) sleep_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  }

  const std::string& uri() const override { return inner_->uri(); }

  Result<std::optional<ObjectMeta>> stat(std::string_view path) override {
    return run("stat", [&] { return inner_->stat(path); });
  }
  Result<std::string> read(std::string_view path, std::optional<ByteRange> range) override {
    return run("read", [&] { return inner_->read(path, range); });
  }
  Status read_stream(std::string_view path, std::optional<ByteRange> range,
                     const std::function<bool(std::string_view)>& sink) override {
    // Retried only while no byte has reached the sink: a partial stream
    // cannot be taken back.
    bool delivered = false;
    auto counting = [&](std::string_view chunk) {
      // Set before the sink runs, so a chunk that the sink refuses also rules out another attempt.
      delivered = true;
      return sink(chunk);
    };
    for (int attempt = 0;; ++attempt) {
      Status status = inner_->read_stream(path, range, counting);
      if (status || delivered || !is_temporary_error(status.error()) || attempt >= policy_.max_retries) return status;
      wait_before_retry(attempt + 1, "read", status.error());
    }
  }
  // The handle's own reads are not retried: a backend hands out handles only
  // where a read fails for good (a held local file).
  Result<std::shared_ptr<ObjectReadHandle>> open_read_handle(std::string_view path) override {
    return run("read", [&] { return inner_->open_read_handle(path); });
  }
  Result<std::vector<ObjectMeta>> list(std::string_view prefix, bool recursive) override {
    return run("list", [&] { return inner_->list(prefix, recursive); });
  }
  Status remove(std::string_view path) override {
    return run("delete", [&] { return inner_->remove(path); });
  }
  Status remove_all(std::string_view prefix) override {
    return run("delete", [&] { return inner_->remove_all(prefix); });
  }
  Result<ObjectMeta> put(std::string_view path, std::string_view bytes, const PutOptions& options) override {
    // Repeating an unconditional write just stores the same bytes again. With a condition, a
    // second attempt could fail against the first one's own write, so it needs the read-back path.
    if (!options.if_match && !options.if_not_exists) {
      return run("write", [&] { return inner_->put(path, bytes, options); });
    }
    return conditional_put(path, bytes, options);
  }
  // Plain writes go to the backend in pieces; a conditional write is joined
  // first, since its read-back check compares the stored bytes with ours.
  Result<ObjectMeta> put_pieces(std::string_view path, std::span<const std::string_view> pieces,
                                const PutOptions& options) override {
    if (!options.if_match && !options.if_not_exists) {
      return run("write", [&] { return inner_->put_pieces(path, pieces, options); });
    }
    return ObjectStore::put_pieces(path, pieces, options);
  }

 private:
  // Decides how a conditional put goes on: ours and changed end it, while unchanged and unknown
  // allow another attempt. Unknown means that the check itself failed.
  enum class Readback { ours, changed, unchanged, unknown };

  // After an ambiguous failure: does the store now hold our bytes, another
  // writer's, or still the state our condition expects?
  Readback read_back(std::string_view path, std::string_view bytes, const PutOptions& options) {
    auto meta = inner_->stat(path);
    if (!meta) return Readback::unknown;
    // A missing object still satisfies a create-only condition, but for if_match it means that the
    // expected object has gone.
    if (!*meta) return options.if_not_exists ? Readback::unchanged : Readback::changed;
    // The sizes are compared first, so the body is fetched only when it could be equal.
    if ((*meta)->content_length == bytes.size()) {
      auto current = inner_->read(path, std::nullopt);
      if (!current) return Readback::unknown;
      if (*current == bytes) return Readback::ours;
    }
    // The condition value may be an ETag or a version, so a match with either shows that the
    // expected state is still there.
    if (options.if_match && ((*meta)->etag == options.if_match || (*meta)->version == options.if_match)) {
      return Readback::unchanged;
    }
    return Readback::changed;
  }

  // The write is known to have landed, so a failing stat must not turn it into an error. The
  // fallback then carries just path and mode, without ETag or version.
  Result<ObjectMeta> ours_meta(std::string_view path) {
    auto meta = inner_->stat(path);
    if (meta && *meta) return **meta;
    ObjectMeta fallback;
    fallback.path = std::string(path);
    fallback.mode = EntryMode::file;
    return fallback;
  }

  Result<ObjectMeta> conditional_put(std::string_view path, std::string_view bytes, const PutOptions& options) {
    // Becomes true after the first temporary failure, from when on an earlier attempt may have
    // been stored although its answer was lost.
    bool ambiguous = false;
    for (int attempt = 0;; ++attempt) {
      auto result = inner_->put(path, bytes, options);
      if (result) return result;
      const Error& error = result.error();
      if (is_write_conflict(error)) {
        // A conflict on the first attempt is genuine and returned as it is. After an ambiguous
        // failure it may come from our own earlier write: attempt 0 times out, its read-back
        // fails, the write lands, and attempt 1 meets its own object.
        if (ambiguous && read_back(path, bytes, options) == Readback::ours) return ours_meta(path);
        return result;
      }
      if (!is_temporary_error(error)) return result;
      ambiguous = true;
      switch (read_back(path, bytes, options)) {
        case Readback::ours: return ours_meta(path);
        case Readback::changed: {
          // Uses the details a direct conflict would have, so callers need not know that a retry
          // took place.
          Error conflict(options.if_not_exists ? Detail::already_exists : Detail::condition_not_met,
                         "object changed by another writer while a conditional write was retried");
          return fail(std::move(conflict.context(std::string("put ") + std::string(path))));
        }
        case Readback::unchanged:
        case Readback::unknown: break;
      }
      // Tested after the read-back, so even when the last permitted attempt fails ambiguously, a
      // write that did land is reported as success.
      if (attempt >= policy_.max_retries) return result;
      wait_before_retry(attempt + 1, "write", error);
    }
  }

  void wait_before_retry(int retry, std::string_view op, const Error& error) {
    std::chrono::milliseconds delay = retry_base_delay(policy_, retry);
    // Jitter is added after the cap, so a wait can reach one and a half times max_delay.
    if (policy_.jitter) delay = add_jitter(delay);
    log::write(log::LogLevel::warn, policy_.log_target, "retrying temporary object-store error",
               {{"attempt", retry}, {"retry_after_ms", static_cast<std::int64_t>(delay.count())}, {"op", op},
                {"error", error.to_string()}});
    sleep_(delay);
  }

  // Works for Status and for any Result, since the return type follows the call. The first call is
  // not a retry: max_retries of 3 allows up to four calls, and 0 allows one. The last error is
  // returned unchanged.
  template <class F>
  auto run(std::string_view op, F&& call) -> decltype(call()) {
    for (int attempt = 0;; ++attempt) {
      auto result = call();
      if (result || !is_temporary_error(result.error()) || attempt >= policy_.max_retries) return result;
      wait_before_retry(attempt + 1, op, result.error());
    }
  }

  std::shared_ptr<ObjectStore> inner_;
  RetryPolicy policy_;
  RetrySleep sleep_;
};

}  // namespace retry_detail

std::chrono::milliseconds retry_base_delay(const RetryPolicy& policy, int retry) {
  // Retries count from 1: with a first delay of 100 ms and factor 2, retries 1, 2 and 3 give 100,
  // 200 and 400 ms.
  double ms = static_cast<double>(policy.first_delay.count()) * std::pow(policy.factor, std::max(0, retry - 1));
  // The cap is applied while the value is still a double, so a huge power is cut down before the
  // conversion to an integer could overflow.
  ms = std::min(ms, static_cast<double>(policy.max_delay.count()));
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// Wrap a store once: two layers multiply their attempts, so 3 retries in each could lead to 16
// calls for one read.
std::shared_ptr<ObjectStore> with_retry_layer(std::shared_ptr<ObjectStore> inner, RetryPolicy policy,
                                              RetrySleep sleep) {
  return std::make_shared<retry_detail::RetryingObjectStore>(std::move(inner), policy, std::move(sleep));
}

}  // namespace corvane::objstore
