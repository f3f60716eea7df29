// Helpers shared by the content store tests: running a coroutine to its end,
// content stores on every kind of storage the tests drive (local directory,
// in-process memory store, the azurite emulator), and building objects.
#pragma once

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "corvane-objstore/src/object_store.h"
#include "corvane-tessaly/src/store/content/table_location.h"
#include "corvane-tessaly/tests/support/peer_stores.h"

namespace corvane::tessaly::content_testing {

template <class T>
T run(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.run();
  return done.get();
}

// A fresh table location of each backend; `label` names it in traces.
struct BackendCase {
  std::string label;
  StorylineTableLocation location;
};

// An in-process memory store kept by its handle (each open of a "memory://"
// text would start empty).
inline Result<StorylineTableLocation> memory_table(const std::string& name) {
  const std::string uri = "memory://content-tests/" + name;
  CORVANE_ASSIGN_OR_RETURN(auto store, objstore::open_object_store(uri));
  return StorylineTableLocation(uri, std::move(store));
}

// A table on the azurite emulator at a fresh prefix.
inline Result<StorylineTableLocation> azurite_table() {
  CORVANE_ASSIGN_OR_RETURN(auto store, testing::open_azurite_test_store());
  std::string uri = store->uri();
  return StorylineTableLocation(std::move(uri), std::move(store));
}

}  // namespace corvane::tessaly::content_testing
