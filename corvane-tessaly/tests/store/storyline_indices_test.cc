// Storyline index routines on real tables: which indexes a table gets, what
// is kept, dropped and rebuilt, the notices, the index-build gate, the
// content-id index, and the steps match query with its availability check.
#include <gtest/gtest.h>

#include "corvane-base/src/process_env.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-lance/src/fts/language_model.h"
#include "corvane-objstore/src/registry.h"
#include "corvane-lance/src/index/inverted/params.h"
#include "corvane-tessaly/src/store/content/content_descriptor.h"
#include "corvane-tessaly/src/store/io_gate/storage_notices.h"
#include "corvane-tessaly/src/store/storyline/indices.h"
#include "corvane-tessaly/src/store/storyline/maintenance.h"
#include "corvane-tessaly/tests/support/temp_files.h"

namespace corvane::tessaly {
namespace storyline_indices_test {

// Runs one coroutine to its end on a private io_context. The future is ready once io.run()
// returns, and get() then hands over the result or rethrows the coroutine's exception.
template <class T>
T run(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.run();
  return done.get();
}

// Points the language model home at `home` for the test's lifetime.
class ScopedModelHome {
 public:
  // The environment variable is process-wide. Tests declare this after their TempDir, so it is
  // unset before the directory it points to is deleted.
  explicit ScopedModelHome(const std::filesystem::path& home) {
    ::setenv("LANCE_LANGUAGE_MODEL_HOME", home.c_str(), 1);
  }
  ~ScopedModelHome() { ::unsetenv("LANCE_LANGUAGE_MODEL_HOME"); }
};

// A steps-like table: document_id, step_id, source, message_value, and
// `prompt` as text or as a Lance JSON column (or absent).
enum class Prompt : std::uint8_t { none, text, json };

// Writes a new table with four steps per document: row 5 is doc-1, step 1. Messages cycle through
// four texts by step, and prompts use the following text, so the text of step 0's message is also
// in step 3's prompt. Zero rows gives a table with a schema but no data.
lance::Dataset make_table(const std::filesystem::path& location, std::int64_t rows, Prompt prompt,
                          bool text_columns = true) {
  std::vector<arrow::Field> fields = {arrow::field("document_id", arrow::utf8(), false),
                                      arrow::field("step_id", arrow::int64(), false),
                                      arrow::field("source", arrow::utf8(), false)};
  if (text_columns) fields.push_back(arrow::field("message_value", arrow::utf8(), false));
  if (prompt == Prompt::text) fields.push_back(arrow::field("prompt", arrow::utf8()));
  if (prompt == Prompt::json) fields.push_back(arrow::arrow_json_field("prompt"));
  auto schema = arrow::make_schema(fields);
  arrow::StringBuilder doc, source, message, prompt_text;
  arrow::Int64Builder step;
  // Chinese, English and mixed texts give the jieba tokenizer words of both kinds to split.
  const char* texts[] = {"清华大学的计算机系", "database search", "北京天气很好 today", "tool call 错误"};
  for (std::int64_t i = 0; i < rows; ++i) {
    doc.append("doc-" + std::to_string(i / 4));
    step.append(i % 4);
    source.append(i % 2 ? "agent" : "user");
    message.append(texts[i % 4]);
    // The prompt is JSON text, so the same values fit both the plain text column and the Lance
    // JSON column.
    prompt_text.append("{\"role\":\"system\",\"text\":\"" + std::string(texts[(i + 1) % 4]) + "\"}");
  }
  // The arrays must be added in the same order, and under the same conditions, as the fields
  // above.
  std::vector<arrow::Array> columns = {*doc.finish(), *step.finish(), *source.finish()};
  if (text_columns) columns.push_back(*message.finish());
  if (prompt != Prompt::none) columns.push_back(*prompt_text.finish());
  auto batch = arrow::RecordBatch::make(schema, std::move(columns));
  EXPECT_TRUE(batch) << batch.error().to_string();
  arrow::VectorBatchReader reader(schema, {*batch});
  auto ds = lance::Dataset::write(location.string(), reader, lance::WriteMode::create);
  if (!ds) ADD_FAILURE() << ds.error().to_string();
  return std::move(ds).value();
}

std::vector<std::string> index_names(const lance::Dataset& ds) {
  std::vector<std::string> out;
  auto indices = ds.list_indices();
  EXPECT_TRUE(indices);
  for (const auto& i : *indices) out.push_back(i.name);
  // Sorting makes comparisons independent of the order in which the table lists its indexes.
  std::sort(out.begin(), out.end());
  return out;
}

// Records storage notices while it is in scope. The sink is the last member, so it is destroyed
// first and can't call back into a mutex or vector that is already gone. The callback holds
// `this`, so the object must stay where it is.
struct Notices {
  std::vector<std::string> seen;
  std::mutex mutex;
  ScopedStorageNoticeSink sink{[this](const std::string& n) {
    // Notices can arrive from threads other than the test's own, for example while two tables are
    // indexed at once.
    std::lock_guard lock(mutex);
    seen.push_back(n);
  }};
};

// The number selects the index kind: the tests see 1 become a btree and 2 a bitmap, and 7 is
// refused.
const std::vector<StorylineIndexSpec> kSpecs = {{"document_id", 1}, {"source", 2}};

// Forwards to another store and notes any call made on `watched`.
class ThreadWatchingStore final : public objstore::ObjectStore {
 public:
  explicit ThreadWatchingStore(std::shared_ptr<objstore::ObjectStore> inner) : inner_(std::move(inner)) {}
  // Starts watching `thread` (calls before this do not count).
  void watch(std::thread::id thread) { watched_ = thread; }
  bool called_on_watched() const { return called_on_watched_; }
  std::uint64_t calls() const { return calls_; }

  // Asking for the address is not counted, as it goes through no note() call.
  const std::string& uri() const override { return inner_->uri(); }
  Result<std::optional<objstore::ObjectMeta>> stat(std::string_view path) override {
    note();
    return inner_->stat(path);
  }
  Result<std::string> read(std::string_view path, std::optional<objstore::ByteRange> range) override {
    note();
    return inner_->read(path, range);
  }
  Result<objstore::ObjectMeta> put(std::string_view path, std::string_view bytes,
                                   const objstore::PutOptions& options) override {
    note();
    return inner_->put(path, bytes, options);
  }
  Result<std::vector<objstore::ObjectMeta>> list(std::string_view prefix, bool recursive) override {
    note();
    return inner_->list(prefix, recursive);
  }
  Status remove(std::string_view path) override {
    note();
    return inner_->remove(path);
  }
  Status remove_all(std::string_view prefix) override {
    note();
    return inner_->remove_all(prefix);
  }

 private:
  // Called first in each storage operation, so an operation that then fails is counted as well.
  // The fields are atomic because the calls can come from pool threads while the test reads them.
  void note() {
    ++calls_;
    if (std::this_thread::get_id() == watched_) called_on_watched_ = true;
  }
  std::shared_ptr<objstore::ObjectStore> inner_;
  // A default thread id belongs to no running thread, so nothing is flagged until watch() names
  // one.
  std::atomic<std::thread::id> watched_{};
  std::atomic<bool> called_on_watched_{false};
  std::atomic<std::uint64_t> calls_{0};
};

// The index builds run on the blocking pool: the thread running the
// io_context never touches the table store, and stays free to run other
// handlers while they proceed.
TEST(StorylineIndices, TableWorkRunsOffTheAsyncThread) {
  TempDir dir;
  ScopedModelHome home(dir.path() / "models");
  make_table(dir.path() / "steps.lance", 12, Prompt::json);
  auto inner = objstore::open_object_store((dir.path() / "steps.lance").native());
  ASSERT_TRUE(inner) << inner.error().to_string();
  // The table is opened again through the wrapper, because the dataset that created it used its
  // own store.
  auto watching = std::make_shared<ThreadWatchingStore>(*inner);
  auto ds = lance::Dataset::open(watching);
  ASSERT_TRUE(ds) << ds.error().to_string();
  // Opening the table has already used the store, so the later check needs this starting count.
  const std::uint64_t calls_before = watching->calls();
  watching->watch(std::this_thread::get_id());  // io.run() below runs here

  boost::asio::io_context io;
  // Cleared when the build returns, whether it succeeded or not. The ticking coroutine below ends
  // on it, and without that io.run() would never return.
  std::atomic<bool> building{true};
  std::atomic<int> ticks_while_building{0};
  auto built = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<Status> {
        Status st = co_await ensure_storyline_indices(*ds, kSpecs);
        building = false;
        co_return st;
      },
      boost::asio::use_future);
  // Other work of the same thread keeps running while the indexes build.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        while (building) {
          ++ticks_while_building;
          // Waiting on a timer gives the thread back to the io_context between ticks, so the count
          // grows only if the build leaves that thread free.
          timer.expires_after(std::chrono::milliseconds(1));
          co_await timer.async_wait(boost::asio::use_awaitable);
        }
      },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(built.get());
  // Without this, a build that bypassed the wrapper would pass the thread check for nothing.
  EXPECT_GT(watching->calls(), calls_before) << "the builds went through the store";
  EXPECT_FALSE(watching->called_on_watched());
  EXPECT_GT(ticks_while_building.load(), 1);
  // From here on the test thread reads the table itself, which is allowed, so the watch is lifted.
  watching->watch(std::thread::id());
  // Two indexes come from kSpecs, and one each from the JSON prompt and message_value.
  EXPECT_EQ(index_names(*ds).size(), 4u);
}

// A table without rows must stay untouched: no index, no notice, and no language model files,
// although it has text columns.
TEST(StorylineIndices, EmptyTableGetsNothing) {
  TempDir dir;
  ScopedModelHome home(dir.path() / "models");
  auto ds = make_table(dir.path() / "steps.lance", 0, Prompt::text);
  Notices notices;
  ASSERT_TRUE(run(ensure_storyline_indices(ds, kSpecs)));
  EXPECT_TRUE(notices.seen.empty());
  EXPECT_TRUE(index_names(ds).empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "models"));
}

TEST(StorylineIndices, BuildsOnceThenKeepsEverything) {
  TempDir dir;
  ScopedModelHome home(dir.path() / "models");
  auto ds = make_table(dir.path() / "steps.lance", 40, Prompt::text);
  Notices notices;
  ASSERT_TRUE(run(ensure_storyline_indices(ds, kSpecs)));
  // Column indexes and text indexes are numbered separately, which is why 1/2 and 2/2 occur twice.
  // The order is fixed: the specs as given, then prompt, then message_value.
  const std::vector<std::string> want_notices = {"index steps.document_id btree 1/2", "index steps.source bitmap 2/2",
                                                 "index steps.prompt fts 1/2", "index steps.message_value fts 2/2"};
  EXPECT_EQ(notices.seen, want_notices);
  EXPECT_EQ(index_names(ds), (std::vector<std::string>{"tessaly_document_id_idx", "tessaly_message_value_fts_idx",
                                                        "tessaly_prompt_fts_idx", "tessaly_source_idx"}));
  // The dictionary appears below the model home because a text index was needed; tables without
  // one leave the directory absent.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "models/jieba/default/dict.txt"));
  auto prompt_index = ds.indices_named("tessaly_prompt_fts_idx");
  for (const auto& info : *prompt_index) {
    // The tokenizer settings are read from the details stored with the index, so this checks what
    // was written and not just what was requested.
    auto params = lance::inverted::decode_inverted_details(info.details->value);
    EXPECT_EQ(*params, fts_index_params_jieba(std::nullopt));
  }
  EXPECT_EQ(ds.indices_named("tessaly_source_idx")->at(0).type(), lance::IndexType::bitmap);

  // An unchanged version after the second call proves that nothing was committed. The notices are
  // sent again all the same, so they do not show that an index was built.
  auto version = ds.version();
  notices.seen.clear();
  ASSERT_TRUE(run(ensure_storyline_indices(ds, kSpecs)));
  EXPECT_EQ(ds.version(), version);
  EXPECT_EQ(notices.seen, want_notices);
}

// The two kinds of index are judged differently: a column index is kept if its name exists,
// whatever its type, while a text index must also have the expected tokenizer or it is rebuilt.
TEST(StorylineIndices, KeepsByNameAndRebuildsOtherTokenizers) {
  TempDir dir;
  ScopedModelHome home(dir.path() / "models");
  auto ds = make_table(dir.path() / "steps.lance", 12, Prompt::text);
  // kSpecs asks for a bitmap on source, so this btree has the right name and the wrong type.
  lance::IndexRequest btree{{"source"}, lance::IndexType::btree, "tessaly_source_idx", std::nullopt, false};
  ASSERT_TRUE(ds.create_index(btree));
  auto simple = fts_index_params_jieba(std::nullopt);
  // Only the tokenizer differs from the expected settings, so it alone must be enough to cause the
  // rebuild.
  simple.base_tokenizer = "simple";
  lance::IndexRequest fts{{"prompt"}, lance::IndexType::inverted, "tessaly_prompt_fts_idx",
                          lance::inverted::encode_inverted_details(simple), false};
  ASSERT_TRUE(ds.create_index(fts));
  // The uuid identifies one build of an index, so comparing it later tells a kept index from a
  // rebuilt one of the same name.
  auto old_fts_uuid = ds.indices_named("tessaly_prompt_fts_idx")->at(0).uuid;
  auto btree_uuid = ds.indices_named("tessaly_source_idx")->at(0).uuid;

  ASSERT_TRUE(run(ensure_storyline_indices(ds, kSpecs)));
  auto source = ds.indices_named("tessaly_source_idx");
  ASSERT_EQ(source->size(), 1u);
  EXPECT_EQ(source->at(0).type(), lance::IndexType::btree);  // kept, not rebuilt as a bitmap
  EXPECT_EQ(source->at(0).uuid, btree_uuid);
  auto prompt = ds.indices_named("tessaly_prompt_fts_idx");
  ASSERT_EQ(prompt->size(), 1u);
  EXPECT_NE(prompt->at(0).uuid, old_fts_uuid);
  EXPECT_EQ(lance::inverted::decode_inverted_details(prompt->at(0).details->value)->base_tokenizer, "jieba/default");
}

TEST(StorylineIndices, JsonPromptGetsOnlyAJsonIndex) {
  TempDir dir;
  ScopedModelHome home(dir.path() / "models");
  auto ds = make_table(dir.path() / "steps.lance", 8, Prompt::json);
  Notices notices;
  // Empty specs leave just the text indexes, which are built without being asked for by name.
  ASSERT_TRUE(run(ensure_storyline_indices(ds, {})));
  EXPECT_EQ(notices.seen, (std::vector<std::string>{"index steps.prompt json 1/2", "index steps.message_value fts 2/2"}));
  EXPECT_EQ(index_names(ds), (std::vector<std::string>{"tessaly_message_value_fts_idx", "tessaly_prompt_json_idx"}));
  auto json = ds.indices_named("tessaly_prompt_json_idx")->at(0);
  // The JSON index is stored as an inverted index too; its tokenisation setting marks it as JSON.
  EXPECT_EQ(lance::inverted::decode_inverted_details(json.details->value)->tokenisation, "json");
  EXPECT_TRUE(*storyline_fts_available(ds));
}

TEST(StorylineIndices, NoTextColumnsMeansNoLanguageModel) {
  TempDir dir;
  ScopedModelHome home(dir.path() / "models");
  auto ds = make_table(dir.path() / "objects.lance", 8, Prompt::none, false);
  ASSERT_TRUE(run(ensure_storyline_indices(ds, kSpecs)));
  EXPECT_EQ(index_names(ds), (std::vector<std::string>{"tessaly_document_id_idx", "tessaly_source_idx"}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "models"));
  EXPECT_FALSE(*storyline_fts_available(ds));
  // The column exists, so it is the unknown index kind 7 that makes this fail.
  StorylineIndexSpec bad{"step_id", 7};
  EXPECT_FALSE(run(ensure_storyline_indices(ds, std::span(&bad, 1))));
}

TEST(StorylineIndices, CreationsWaitForTheGate) {
  TempDir dir;
  ScopedModelHome home(dir.path() / "models");
  auto a = make_table(dir.path() / "a.lance", 20, Prompt::text);
  auto b = make_table(dir.path() / "b.lance", 20, Prompt::json);
  Notices notices;
  // The gate must be taken before the threads start, or a build could get through first.
  auto held = index_build_gate_acquire_blocking();
  // Two tables ensured at once on two threads; neither can create while the
  // gate is held here.
  boost::asio::io_context io;
  auto fa = boost::asio::co_spawn(io, ensure_storyline_indices(a, kSpecs), boost::asio::use_future);
  auto fb = boost::asio::co_spawn(io, ensure_storyline_indices(b, kSpecs), boost::asio::use_future);
  std::thread t1([&] { io.run(); });
  std::thread t2([&] { io.run(); });
  // Waits up to 200 × 10 ms, about 2 seconds, for both tables to have started, and stops early
  // once two notices are in.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(notices.mutex);
      if (notices.seen.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Gives a build that ignored the gate time to commit, so that the checks below would catch it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The tables are opened anew from disk because `a` and `b` are in use by the running coroutines.
  EXPECT_TRUE(index_names(*lance::Dataset::open((dir.path() / "a.lance").string())).empty());
  EXPECT_TRUE(index_names(*lance::Dataset::open((dir.path() / "b.lance").string())).empty());
  // The gate must be released before the futures are read, or get() would wait forever.
  held.release();
  // These use EXPECT, not ASSERT: returning early with the threads still joinable would end the
  // process.
  EXPECT_TRUE(fa.get());
  EXPECT_TRUE(fb.get());
  t1.join();
  t2.join();
  EXPECT_EQ(index_names(a).size(), 4u);
  EXPECT_EQ(index_names(b).size(), 4u);
}

// Four threads take the gate 50 times each with the blocking call while a coroutine takes it 50
// times with the awaiting one, so both ways of acquiring compete for the same gate.
TEST(StorylineIndices, GateServesOneHolderAtATime) {
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto guard = index_build_gate_acquire_blocking();
        int now = ++inside;
        // This load and store is not one atomic step, but a working gate lets one thread at a time
        // reach it. If two were inside together, `inside` would reach 2.
        most = std::max(most.load(), now);
        // Yielding while holding the gate gives another thread the chance to enter if the gate
        // doesn't keep it out.
        std::this_thread::yield();
        --inside;
      }
    });
  boost::asio::io_context io;
  // The lambda captures nothing, so the coroutine doesn't depend on the temporary lambda object,
  // which is gone before io.run() starts it.
  auto coro = boost::asio::co_spawn(io, []() -> boost::asio::awaitable<int> {
    int n = 0;
    for (int i = 0; i < 50; ++i) {
      auto guard = co_await index_build_gate_acquire();
      // Adds 1 for a guard that holds the gate, so 50 rounds must give 50. The guard is released
      // at the end of each round, before the next one asks again.
      n += guard.held();
    }
    co_return n;
  }(), boost::asio::use_future);
  io.run();
  for (auto& t : threads) t.join();
  EXPECT_EQ(coro.get(), 50);
  EXPECT_EQ(most.load(), 1);
}

// Writes a table with the single column content_id and a different value in each row.
lance::Dataset make_objects(const std::filesystem::path& location, int rows) {
  auto schema = arrow::make_schema({arrow::field("content_id", arrow::utf8(), false)});
  arrow::StringBuilder ids;
  for (int i = 0; i < rows; ++i) ids.append("blake3:" + std::to_string(i));
  arrow::VectorBatchReader reader(schema, {*arrow::RecordBatch::make(schema, {*ids.finish()})});
  auto ds = lance::Dataset::write(location.string(), reader, lance::WriteMode::create);
  if (!ds) ADD_FAILURE() << ds.error().to_string();
  return std::move(ds).value();
}

TEST(StorylineIndices, ContentIdIndex) {
  TempDir dir;
  auto empty = make_objects(dir.path() / "empty/objects.lance", 0);
  Notices notices;
  ASSERT_TRUE(run(ensure_content_id_index(empty)));
  EXPECT_TRUE(index_names(empty).empty());
  auto objects = make_objects(dir.path() / "objects.lance", 30);
  ASSERT_TRUE(run(ensure_content_id_index(objects)));
  // One notice in total shows that the empty table above produced none.
  EXPECT_EQ(notices.seen, (std::vector<std::string>{"index objects.content_id btree 1/1"}));
  auto index = objects.indices_named("tessaly_content_id_idx");
  ASSERT_EQ(index->size(), 1u);
  EXPECT_EQ(index->at(0).type(), lance::IndexType::btree);
  auto version = objects.version();
  ASSERT_TRUE(run(ensure_content_id_index(objects)));
  EXPECT_EQ(objects.version(), version);
  // Unlike ensure_storyline_indices, a second call on an indexed table sends no new notice.
  EXPECT_EQ(notices.seen.size(), 1u);
}

TEST(StorylineIndices, StepsMatchQuery) {
  TempDir dir;
  ScopedModelHome home(dir.path() / "models");
  auto ds = make_table(dir.path() / "steps.lance", 16, Prompt::text);
  // The table has no observation column. Searching must skip it as long as one of the named
  // columns can be searched.
  const std::vector<std::string_view> content = {"message_value", "observation", "prompt"};
  auto before = search_storyline_steps(ds, "清华大学", content);
  ASSERT_FALSE(before);  // no full-text index yet
  EXPECT_FALSE(*storyline_fts_available(ds));
  ASSERT_TRUE(run(ensure_storyline_indices(ds, {})));
  EXPECT_TRUE(*storyline_fts_available(ds));

  // The spaces around the query must not matter. With 16 rows there are four documents, and the
  // words are in the message of step 0 of each.
  auto hits = search_storyline_steps(ds, "  清华大学 ", std::vector<std::string_view>{"message_value"});
  ASSERT_TRUE(hits) << hits.error().to_string();
  std::set<std::pair<std::string, std::int64_t>> got;
  for (const auto& h : *hits) got.insert({h.document_id, h.step_id});
  EXPECT_EQ(got, (std::set<std::pair<std::string, std::int64_t>>{{"doc-0", 0}, {"doc-1", 0}, {"doc-2", 0}, {"doc-3", 0}}));
  // Over message_value and prompt: the prompt of step 3 names it too.
  auto both = search_storyline_steps(ds, "清华大学", content);
  ASSERT_TRUE(both);
  // Four messages from step 0 and four prompts from step 3 make eight different rows.
  EXPECT_EQ(both->size(), 8u);

  struct Case {
    std::string text;
    std::vector<std::string_view> columns;
    std::string message;
  };
  // The first case is blank once trimmed. The second names two columns the table lacks, which is
  // an error and not an empty result.
  for (const auto& c : {Case{" \t", content, "Storyline FTS query must not be empty"},
                        Case{"x", {"observation", "env"}, "Storyline steps have no searchable text columns"}}) {
    auto r = search_storyline_steps(ds, c.text, c.columns);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << r.error().to_string();
  }
}

// The descriptor cell of moved-out content whose preview is `preview`.
std::string descriptor_cell(std::string preview) {
  // Only the preview matters to these tests; the other fields are filler that makes a well-formed
  // descriptor.
  return format_content_descriptor({.content_id = std::string(64, 'a'),
                                    .preview = std::move(preview),
                                    .raw_length = 90000,
                                    .codec = StorylineContentCodec::Zstd,
                                    .logical_type = StorylineContentLogicalType::Text});
}

// Writes (or appends) steps of document "doc" with these message_value cells,
// step ids counting from `first`.
lance::Dataset write_messages(const std::filesystem::path& location, const std::vector<std::string>& messages,
                              std::int64_t first) {
  auto schema = arrow::make_schema({arrow::field("document_id", arrow::utf8(), false),
                                    arrow::field("step_id", arrow::int64(), false),
                                    arrow::field("source", arrow::utf8(), false),
                                    arrow::field("message_value", arrow::utf8(), false)});
  arrow::StringBuilder doc, source, message;
  arrow::Int64Builder step;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    doc.append("doc");
    // A second batch has to start at a step id after the first one's, so that a hit names a single
    // row.
    step.append(first + static_cast<std::int64_t>(i));
    source.append("user");
    message.append(messages[i]);
  }
  auto batch = arrow::RecordBatch::make(schema, {*doc.finish(), *step.finish(), *source.finish(), *message.finish()});
  EXPECT_TRUE(batch) << batch.error().to_string();
  arrow::VectorBatchReader reader(schema, {*batch});
  // Append mode serves both uses: the first call finds no table and starts one, and later calls
  // add to it.
  auto ds = lance::Dataset::write(location.string(), reader, lance::WriteMode::append);
  if (!ds) ADD_FAILURE() << ds.error().to_string();
  return std::move(ds).value();
}

std::set<std::int64_t> steps_found(const lance::Dataset& ds, std::string_view text) {
  auto hits = search_storyline_steps(ds, text, std::vector<std::string_view>{"message_value"});
  // A failed search is recorded as a test failure and returns an empty set, so the caller can go
  // on to its next case.
  EXPECT_TRUE(hits) << hits.error().to_string();
  std::set<std::int64_t> out;
  if (hits)
    for (const auto& h : *hits) out.insert(h.step_id);
  return out;
}

TEST(StorylineIndices, DescriptorCellsAreSearchedByTheirPreview) {
  TempDir dir;
  ScopedModelHome home(dir.path() / "models");
  const auto location = dir.path() / "steps.lance";
  const std::string first = descriptor_cell("Aardvark burrows 清华大学");
  // The preview is the last field of the cell, after the final colon. It is searched for below in
  // this stored form, which must find nothing.
  const std::string preview_field = first.substr(first.rfind(':') + 1);  // the preview as the cell stores it
  auto ds = write_messages(location, {"plain okapi", first}, 0);
  ASSERT_TRUE(run(ensure_storyline_indices(ds, {})));

  // Rows appended after the index are read at query time, the same way.
  ds = write_messages(location, {descriptor_cell("Bandicoot hops"), "bandicoot inline"}, 2);
  struct Case {
    std::string text;
    std::set<std::int64_t> steps;
  };
  for (const Case& c : {Case{"aardvark", {1}}, Case{"清华大学", {1}}, Case{"okapi", {0}}, Case{"bandicoot", {2, 3}},
                        Case{preview_field, {}}, Case{"TESSALY CONTENT", {}}}) {
    EXPECT_EQ(steps_found(ds, c.text), c.steps) << c.text;
  }

  // Maintenance indexes the new rows by their previews too.
  auto version = run(maintain_storyline_table(location.string(), {}, ds.version()));
  ASSERT_TRUE(version) << version.error().to_string();
  auto maintained = lance::Dataset::open(location.string());
  ASSERT_TRUE(maintained);
  // The new rows get a segment of their own beside the first one, so two entries share the name.
  EXPECT_EQ(maintained->indices_named("tessaly_message_value_fts_idx")->size(), 2u);
  lance::FullTextSearchOptions stored_only;  // reads the segments alone: every row is covered
  stored_only.columns = {"step_id"};
  auto found = maintained->full_text_search({"bandicoot", {"message_value"}}, stored_only);
  ASSERT_TRUE(found) << found.error().to_string();
  // Both rows found through the segments alone, including the descriptor one, means its preview
  // was indexed and not its raw cell.
  EXPECT_EQ(found->at(0).num_rows(), 2);
}

TEST(StorylineIndices, FullTextCellText) {
  const std::string descriptor = descriptor_cell("Aardvark burrows");
  struct Case {
    std::string cell;
    std::optional<std::string> text;
    std::string error;
  };
  // There are three outcomes. No value means an ordinary cell, to be indexed as it stands; a value
  // is the preview to index instead; a cell that starts like a descriptor but is malformed is an
  // error. A descriptor with an empty preview gives an empty text, which is not the same as no
  // value.
  const std::vector<Case> cases = {
      {"plain text", std::nullopt, ""},
      {"", std::nullopt, ""},
      {descriptor, "Aardvark burrows", ""},
      {descriptor_cell(""), "", ""},
      {std::string(kContentDescriptorMarker) + "u", std::nullopt, "missing codec"},
      {descriptor + ":", std::nullopt, "unexpected content descriptor fields"},
  };
  for (const Case& c : cases) {
    auto got = storyline_fts_cell_text(c.cell);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.cell;
      EXPECT_NE(got.error().to_string().find(c.error), std::string::npos) << got.error().to_string();
      continue;
    }
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, c.text) << c.cell;
  }
}

// Appends a copy of every row, giving the table a newer version.
void append_copy(lance::Dataset& ds) {
  // The rows are read in full before the append, so the copy is made from the table as it was.
  auto rows = ds.scan_all();
  ASSERT_TRUE(rows) << rows.error().to_string();
  arrow::VectorBatchReader reader(ds.schema(), *rows);
  ASSERT_TRUE(ds.append(reader));
}

TEST(StorylineMaintenance, RestoresTheCommittedVersionThenIndexes) {
  TempDir dir;
  ScopedModelHome home(dir.path() / "models");
  const auto location = (dir.path() / "steps.lance").string();
  auto ds = make_table(location, 8, Prompt::text);
  // Version 1 has 8 rows and version 2 has 16. Passing 1 as the committed version makes the second
  // one an uncommitted leftover.
  append_copy(ds);
  ASSERT_EQ(ds.version(), 2u);
  Notices notices;
  auto version = run(maintain_storyline_table(location, kSpecs, 1));
  ASSERT_TRUE(version) << version.error().to_string();
  // Versions aren't rewound: the content of version 1 is written again as a newer version, and the
  // indexes are committed on top of it.
  EXPECT_GT(*version, 2u);
  auto latest = lance::Dataset::open(location);
  ASSERT_TRUE(latest);
  // The returned version must be the final one, after the index builds, because it is what the
  // caller has to record.
  EXPECT_EQ(latest->version(), *version);
  EXPECT_EQ(*latest->count_rows(), 8u) << "the newest content is the committed version's";
  EXPECT_EQ(index_names(*latest),
            (std::vector<std::string>{"tessaly_document_id_idx", "tessaly_message_value_fts_idx",
                                      "tessaly_prompt_fts_idx", "tessaly_source_idx"}));
  ASSERT_FALSE(notices.seen.empty());
  // The table is named in the notice by its directory name without the .lance ending.
  EXPECT_EQ(notices.seen.front(), "optimize indices steps");
}

TEST(StorylineMaintenance, CommitsNothingWhenUpToDate) {
  TempDir dir;
  ScopedModelHome home(dir.path() / "models");
  const auto location = (dir.path() / "tool_calls.lance").string();
  make_table(location, 8, Prompt::none);
  // A newly written table is at version 1, so that is the committed version here. This run builds
  // the indexes the second run should find complete.
  auto first = run(maintain_storyline_table(location, kSpecs, 1));
  ASSERT_TRUE(first) << first.error().to_string();
  Notices notices;
  auto second = run(maintain_storyline_table(location, kSpecs, *first));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(*second, *first);
  // Asking the storage for its latest version also catches a commit that the returned number fails
  // to mention.
  EXPECT_EQ(*lance::Dataset::open(location)->latest_version(), *first);
  ASSERT_FALSE(notices.seen.empty());
  EXPECT_EQ(notices.seen.front(), "optimize indices tool_calls");
}

TEST(StorylineMaintenance, UnknownCommittedVersionWritesNothing) {
  TempDir dir;
  const auto location = (dir.path() / "runs.lance").string();
  make_table(location, 4, Prompt::none);
  // The table has just version 1, so version 9 can't be opened. The failure must come before any
  // write, which the unchanged latest version confirms.
  auto version = run(maintain_storyline_table(location, kSpecs, 9));
  ASSERT_FALSE(version);
  EXPECT_NE(version.error().to_string().find("open Storyline Lance table " + location + " at version 9"),
            std::string::npos)
      << version.error().to_string();
  EXPECT_EQ(*lance::Dataset::open(location)->latest_version(), 1u);
}

}  // namespace storyline_indices_test
}  // namespace corvane::tessaly
