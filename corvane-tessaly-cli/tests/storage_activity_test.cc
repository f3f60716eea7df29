// Output occupancy, the stop-signal and shutdown waits of serve, and the
// object-store activity cells of the progress display.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "corvane-objstore/src/adapter_ops.h"
#include "corvane-tessaly-cli/src/lib/gate_activity.h"
#include "corvane-tessaly-cli/src/lib/location_occupancy.h"
#include "corvane-tessaly-cli/src/lib/stop_signal.h"

namespace corvane::tessaly::cli {
namespace {

// Checks three separate helpers in process, without starting the program. Occupancy is asked of
// real local paths and of shared-memory object-store prefixes. The stop-signal wait runs as a
// coroutine on an io_context driven by the test thread, while the shutdown notice blocks a second
// thread. The activity cells are fed hand-made gate events, and a callback records which cells are
// to be redrawn.
TEST(LocationOccupancy, LocalAndObjectStoreLocations) {
  const auto dir = std::filesystem::temp_directory_path() / ("occupancy-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "empty");
  auto local = [](const std::filesystem::path& p) { return *parse_dataset_uri(p.string()); };
  EXPECT_TRUE(*location_is_nonempty(local(dir / "empty")));          // an empty directory is occupied
  EXPECT_FALSE(*location_is_nonempty(local(dir / "missing" / "x")));  // unreadable metadata: free
  // The temporary stream closes at the end of this statement, so the byte is on file before the
  // check.
  std::ofstream(dir / "file") << "x";
  EXPECT_TRUE(*location_is_nonempty(local(dir / "file")));

  auto free_prefix = parse_dataset_uri("shared-memory://occupancy/free");
  ASSERT_TRUE(free_prefix);
  EXPECT_FALSE(*location_is_nonempty(*free_prefix));
  auto deep = parse_dataset_uri("shared-memory://occupancy/deep");
  auto store = objstore::objstore_operator_for_uri(deep->uri);
  ASSERT_TRUE(store);
  // The only object lies several levels below the prefix, so a look at direct children that are
  // objects would miss it.
  ASSERT_TRUE(objstore::objstore_put_overwrite(*store, "a/b/c/object", "x"));
  EXPECT_TRUE(*location_is_nonempty(*deep));
  std::filesystem::remove_all(dir);
}

TEST(ServeShutdown, SigtermEndsTheStopWaitLikeCtrlC) {
  for (int signal : {SIGTERM, SIGINT}) {
    boost::asio::io_context context;
    // Must come before the kill below: under the default action either signal would end the test
    // process.
    auto listener = StopSignalListener::install(context);
    ASSERT_TRUE(listener) << listener.error().to_string();
    bool stopped = false;
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> {
          co_await (*listener)->wait_for_stop_signal();
          stopped = true;
        },
        boost::asio::detached);
    // Runs the coroutine up to its wait without blocking, which shows that it does not finish
    // before a signal arrives.
    context.poll();
    EXPECT_FALSE(stopped);
    ::kill(::getpid(), signal);
    // The time limit turns a missed signal into a failed check instead of a hang.
    context.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(stopped) << signal;
  }
}

TEST(ServeShutdown, ShutdownNoticeEndsOnValueOrDroppedSender) {
  {
    ShutdownNotice::Sender sender;
    auto receiver = sender.subscribe();
    std::atomic<bool> ended{false};
    std::thread waiter([&] {
      wait_for_shutdown_notice(receiver);
      ended = true;
    });
    // Gives the waiter time to enter its wait, so an early return would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(ended.load());
    sender.notify();
    waiter.join();
    EXPECT_TRUE(ended.load());
  }
  // Held by pointer so that the sender can be destroyed while the other thread is waiting.
  auto sender = std::make_unique<ShutdownNotice::Sender>();
  auto receiver = sender->subscribe();
  std::atomic<bool> ended{false};
  std::thread waiter([&] {
    wait_for_shutdown_notice(receiver);
    ended = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ended.load());
  sender.reset();  // no value sent
  waiter.join();
  EXPECT_TRUE(ended.load());
}

TEST(GateActivityCells, EventsUpdateTheirClassAndRedrawBoth) {
  std::vector<int> woken;
  GateActivity activity([&](int i) { woken.push_back(i); });
  tessaly::IoGateEvent admit{tessaly::IoGateEventKind::start, tessaly::IoOpKind::read, 250, 0, 0, "admit"};
  activity.on_gate_event(admit);
  EXPECT_EQ(activity.cell(0).status, "admit");
  EXPECT_EQ(activity.cell(0).size, 250u);
  // Cell 0 is for reads and cell 1 for writes. The cell of the event's own class is woken first,
  // then the other.
  EXPECT_EQ(woken, (std::vector<int>{0, 1}));
  tessaly::IoGateEvent write_ok{tessaly::IoGateEventKind::state, tessaly::IoOpKind::write, 0, 0, 0, "ok"};
  activity.on_gate_event(write_ok);
  // An "ok" state clears the cell instead of showing the word.
  EXPECT_FALSE(activity.cell(1).status);
  EXPECT_FALSE(activity.cell(1).size);
  EXPECT_EQ(activity.cell(0).status, "admit");  // the other class is untouched
  EXPECT_EQ(woken, (std::vector<int>{0, 1, 1, 0}));
  tessaly::IoGateEvent end{tessaly::IoGateEventKind::end, tessaly::IoOpKind::read, 9, 0, 0, std::nullopt};
  // The end event carries a size of 9, but the cell is emptied all the same.
  activity.on_gate_event(end);
  EXPECT_FALSE(activity.cell(0).status);
  EXPECT_FALSE(activity.cell(0).size);
}

}  // namespace
}  // namespace corvane::tessaly::cli
