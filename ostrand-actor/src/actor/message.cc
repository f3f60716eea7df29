/*
 * Serves items known up front as an ItemStream: stream_of loads the list into a queue that next()
 * empties from the front.
 */
#include "ostrand-actor/src/actor/message.h"

#include <deque>

namespace ostrand {
namespace {
class VectorStream final : public ItemStream {
 public:
  explicit VectorStream(std::vector<Result<ActorMessage>> items) : items_(items.begin(), items.end()) {}
  boost::asio::awaitable<std::optional<Result<ActorMessage>>> next() override {
    // Completes without waiting; once the queue is empty, further calls report the end again.
    if (items_.empty()) co_return std::nullopt;
    auto item = std::move(items_.front());
    items_.pop_front();
    co_return std::optional<Result<ActorMessage>>(std::move(item));
  }

 private:
  std::deque<Result<ActorMessage>> items_;
};
}  // namespace

std::shared_ptr<ItemStream> stream_of(std::vector<Result<ActorMessage>> items) {
  return std::make_shared<VectorStream>(std::move(items));
}

}  // namespace ostrand
