/*
 * Runs many HTTP exchanges at once by letting libcurl's multi interface tell Asio which sockets
 * and which deadline to wait for. A request is posted to the strand, gets its own easy handle and
 * joins the multi handle; from then on socket readiness and the timer feed socket_action, which
 * advances the transfers and hands finished ones to their callbacks. The handle maps, the timer
 * and the libcurl calls during operation belong to the strand, so no mutex is used. libcurl in
 * turn calls back into watch_socket and set_timer to change what is waited for.
 */
#include "corvane-objstore/src/http/async_http_client.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <map>

#include "corvane-objstore/src/http/curl_common.h"

namespace corvane::http {
namespace async_http_detail {

namespace asio = boost::asio;

// Held by unique_ptr so that its address stays fixed: prepare_exchange gives libcurl a pointer to
// the exchange, which must stay valid until the handle is removed.
struct Transfer {
  curl_common::CurlExchange exchange;
  std::function<void(Result<HttpResponse>)> done;
};

// The descriptor of one socket that libcurl asked us to watch. It never owns
// the file descriptor: libcurl opens and closes its sockets itself.
struct WatchedSocket {
  explicit WatchedSocket(asio::io_context& io, curl_socket_t fd) : descriptor(io, fd) {}
  asio::posix::stream_descriptor descriptor;
  int wanted = 0;  // CURL_POLL_IN / OUT / INOUT
  bool read_armed = false;
  bool write_armed = false;
  // Tells wait handlers that still hold this object that libcurl has dropped the socket.
  bool removed = false;
};

class MultiClient final : public AsyncHttpClient, public std::enable_shared_from_this<MultiClient> {
 public:
  MultiClient(asio::io_context& io, HttpClientOptions options)
      : io_(io), strand_(asio::make_strand(io)), timer_(io), options_(std::move(options)) {}

  ~MultiClient() override {
    if (multi_ == nullptr) return;  // libcurl never loaded: nothing was started
    // Releasing instead of closing matters: the descriptor's destructor would otherwise close a
    // file descriptor that belongs to libcurl.
    for (auto& [fd, socket] : sockets_) socket->descriptor.release();
    for (auto& [handle, transfer] : transfers_) {
      // Each easy handle has to leave the multi handle before it is freed, and the multi handle
      // itself goes last.
      api_->multi_remove_handle(multi_, handle);
      api_->slist_free_all(transfer->exchange.headers);
      api_->easy_cleanup(handle);
    }
    api_->multi_cleanup(multi_);
  }

  void async_send(HttpRequest request, std::function<void(Result<HttpResponse>)> done) override {
    auto transfer = std::make_unique<Transfer>();
    transfer->exchange.request = std::move(request);
    transfer->done = std::move(done);
    // Posting lets any thread call this and means `done` never runs inside async_send, even when
    // the start fails at once.
    asio::post(strand_, [self = shared_from_this(), transfer = std::move(transfer)]() mutable {
      self->start(std::move(transfer));
    });
  }

 private:
  // Loads libcurl and creates the multi handle on the first exchange, so a
  // client that is made but never used costs no library load. Runs on the
  // strand.
  Status ensure_multi() {
    if (multi_ != nullptr) return {};
    auto api = curl_loader::curl_api();
    if (!api) return fail(std::move(api).error());
    CURLM* multi = (*api)->multi_init();
    if (multi == nullptr) return fail(Error("create HTTP multi handle: out of memory"));
    // Both fields are set only after multi_init succeeded. After a failure multi_ stays null and
    // the next exchange tries again.
    api_ = *api;
    multi_ = multi;
    api_->multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &MultiClient::on_socket);
    api_->multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    api_->multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &MultiClient::on_timer);
    api_->multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    return {};
  }

  // Runs on the strand. Failures before the handle is added are reported straight to `done`, as no
  // libcurl message will follow for them.
  void start(std::unique_ptr<Transfer> transfer) {
    if (auto ready = ensure_multi(); !ready) {
      const HttpRequest& request = transfer->exchange.request;
      transfer->done(
          fail(std::move(ready).error().context(curl_common::request_label(request))));
      return;
    }
    CURL* handle = api_->easy_init();
    if (handle == nullptr) {
      transfer->done(fail(Error("create HTTP handle: out of memory")));
      return;
    }
    // prepare_exchange works through these two fields, so they must be set first.
    transfer->exchange.api = api_;
    transfer->exchange.handle = handle;
    curl_common::prepare_exchange(transfer->exchange, options_);
    // The map takes ownership before libcurl learns of the handle, because collect_finished looks
    // the transfer up by it.
    transfers_.emplace(handle, std::move(transfer));
    api_->multi_add_handle(multi_, handle);  // schedules a timeout that kicks the transfer off
  }

  // libcurl calls these from C frames: an exception (Asio failing to watch a
  // descriptor or arm the timer) becomes -1, which aborts the transfers.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    try {
      return static_cast<MultiClient*>(user)->watch_socket(fd, what);
    } catch (...) {
      return -1;
    }
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    try {
      return static_cast<MultiClient*>(user)->set_timer(timeout_ms);
    } catch (...) {
      return -1;
    }
  }

  // libcurl calls this whenever its interest in a socket changes. The first call for a descriptor
  // creates its entry, and later calls only replace the wanted directions.
  int watch_socket(curl_socket_t fd, int what) {
    auto it = sockets_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != sockets_.end()) {
        // The flag is needed besides the release: a handler whose wait already completed may be
        // queued, and cancelling no longer reaches it. The descriptor number may by then belong to
        // a new socket.
        it->second->removed = true;
        it->second->descriptor.release();  // cancels pending waits, leaves the fd open for libcurl
        sockets_.erase(it);
      }
      return 0;
    }
    if (it == sockets_.end()) {
      it = sockets_.emplace(fd, std::make_shared<WatchedSocket>(io_, fd)).first;
    }
    it->second->wanted = what;
    arm(fd, it->second);
    return 0;
  }

  int set_timer(long timeout_ms) {
    // libcurl passes -1 to say that no timeout is wanted.
    if (timeout_ms < 0) {
      timer_.cancel();
      return 0;
    }
    // Setting a new expiry cancels the earlier wait, whose handler then sees an error and does
    // nothing. A timeout of 0 also goes through the timer, since libcurl must not be re-entered
    // from its own callback.
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    timer_.async_wait(asio::bind_executor(strand_, [weak = weak_from_this()](boost::system::error_code ec) {
      auto me = weak.lock();
      if (!ec && me) me->socket_action(CURL_SOCKET_TIMEOUT, 0);
    }));
    return 0;
  }

  // Asio waits fire once, so each handler arms the next one. The armed flags allow at most one
  // pending wait per direction, which makes repeated calls harmless.
  void arm(curl_socket_t fd, const std::shared_ptr<WatchedSocket>& socket) {
    if ((socket->wanted & CURL_POLL_IN) && !socket->read_armed) {
      socket->read_armed = true;
      socket->descriptor.async_wait(
          asio::posix::stream_descriptor::wait_read,
          asio::bind_executor(strand_, [self = shared_from_this(), fd, socket](boost::system::error_code ec) {
            // Cleared before libcurl runs, since socket_action may lead to watch_socket and arm
            // for this socket. If that already renewed the wait, the arm call below finds the flag
            // set and adds none.
            socket->read_armed = false;
            // libcurl may have changed its mind while the wait was pending, for example from
            // reading to writing only; such a wake-up is dropped.
            if (ec || socket->removed || !(socket->wanted & CURL_POLL_IN)) return;
            self->socket_action(fd, CURL_CSELECT_IN);
            if (!socket->removed) self->arm(fd, socket);
          }));
    }
    if ((socket->wanted & CURL_POLL_OUT) && !socket->write_armed) {
      socket->write_armed = true;
      socket->descriptor.async_wait(
          asio::posix::stream_descriptor::wait_write,
          asio::bind_executor(strand_, [self = shared_from_this(), fd, socket](boost::system::error_code ec) {
            socket->write_armed = false;
            if (ec || socket->removed || !(socket->wanted & CURL_POLL_OUT)) return;
            self->socket_action(fd, CURL_CSELECT_OUT);
            if (!socket->removed) self->arm(fd, socket);
          }));
    }
  }

  void socket_action(curl_socket_t fd, int events) {
    int running = 0;
    api_->multi_socket_action(multi_, fd, events, &running);
    // Any action can finish transfers, including ones on other sockets, so completions are
    // gathered after each one.
    collect_finished();
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* message = api_->multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      // Both values are copied out now, because removing the handle invalidates the message.
      CURL* handle = message->easy_handle;
      const CURLcode code = message->data.result;
      api_->multi_remove_handle(multi_, handle);
      auto node = transfers_.extract(handle);
      if (node.empty()) {
        api_->easy_cleanup(handle);
        continue;
      }
      std::unique_ptr<Transfer> transfer = std::move(node.mapped());
      // Reads the status from the easy handle, so it must come before easy_cleanup.
      auto result = curl_common::finish_exchange(transfer->exchange, code);
      api_->easy_cleanup(handle);
      // Called last, when the transfer has left the map and its handle is freed, so the callback
      // finds no half-finished state.
      transfer->done(std::move(result));
    }
  }

  asio::io_context& io_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  HttpClientOptions options_;
  const curl_loader::CurlApi* api_ = nullptr;  // set with multi_, on the strand
  CURLM* multi_ = nullptr;
  std::map<CURL*, std::unique_ptr<Transfer>> transfers_;
  // Shared with the pending wait handlers, which may outlast the map entry.
  std::map<curl_socket_t, std::shared_ptr<WatchedSocket>> sockets_;
};

}  // namespace async_http_detail

std::shared_ptr<AsyncHttpClient> make_async_http_client(boost::asio::io_context& io, HttpClientOptions options) {
  return std::make_shared<async_http_detail::MultiClient>(io, std::move(options));
}

}  // namespace corvane::http
