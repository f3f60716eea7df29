// A writer process for the multi-process tests: appends batches of sample
// rows to one table, one commit per batch.
//   lance_test_writer local <table dir> <first id> <batches> <rows>
//   lance_test_writer azurite <port> <root prefix> <first id> <batches> <rows>
// Exit status 0 when every batch was committed; the error is printed otherwise.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "corvane-lance/tests/test_tables.h"
#include "corvane-objstore/src/azure/azure_store.h"
#include "corvane-objstore/src/remote_open.h"
#include "corvane-objstore/src/rest_common.h"
#include "corvane-objstore/src/retry.h"

using namespace corvane;

namespace {

Result<std::shared_ptr<objstore::ObjectStore>> writer_open_store(int argc, char** argv, int* next) {
  std::string kind = argc > 1 ? argv[1] : "";
  if (kind == "local" && argc > 2) {
    *next = 3;
    return objstore::open_object_store(argv[2]);
  }
  if (kind == "azurite" && argc > 3) {
    *next = 4;
    objstore::azure::AzureConfig config;
    config.account = "devstoreaccount1";
    config.container = "lance";
    config.root_prefix = argv[3];
    CORVANE_ASSIGN_OR_RETURN(config.endpoint,
                             objstore::parse_endpoint(std::string("http://127.0.0.1:") + argv[2] + "/devstoreaccount1", true,
                                                      "AZURE_ALLOW_HTTP"));
    // The emulator's published development key.
    config.account_key = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
    return objstore::with_retry_layer(objstore::azure::make_azure_store("az://lance/" + config.root_prefix, config,
                                                                        objstore::shared_store_http_client()));
  }
  return std::unexpected(Error("usage: lance_test_writer local <dir> | azurite <port> <prefix>, then <first> <batches> <rows>"));
}

}  // namespace

int main(int argc, char** argv) {
  int next = 0;
  auto store = writer_open_store(argc, argv, &next);
  if (!store || argc < next + 3) {
    std::fprintf(stderr, "%s\n", store ? "missing arguments" : store.error().to_string().c_str());
    return 2;
  }
  std::int64_t first = std::atoll(argv[next]);
  int batches = std::atoi(argv[next + 1]);
  int rows = std::atoi(argv[next + 2]);
  auto ds = lance::Dataset::open(*store);
  if (!ds) {
    std::fprintf(stderr, "%s\n", ds.error().to_string().c_str());
    return 3;
  }
  for (int b = 0; b < batches; ++b) {
    arrow::VectorBatchReader reader(lance::testing::sample_input_schema(), {lance::testing::sample_batch(first + b * rows, rows)});
    lance::WriteParams params;
    params.max_commit_attempts = 200;
    auto st = ds->append(reader, params);
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().to_string().c_str());
      return 4;
    }
  }
  return 0;
}
