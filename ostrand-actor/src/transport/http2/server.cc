/*
 * Accepts TCP sockets, runs an nghttp2 server session on them and turns finished requests into
 * calls on the NodeRequestHandler. The accept loop gives a socket its own Connection, whose run()
 * feeds received bytes to the session; the session's callbacks collect a Stream and, at its end,
 * dispatch() starts handle() outside the strand. handle() picks a route, awaits the handler and
 * posts the result back to the strand, where respond() queues it and kick() wakes writer() to send
 * it. The session, the stream table and the closed flag have no lock, so work on them must run on
 * the connection's strand.
 */
#include "ostrand-actor/src/transport/http2/server.h"

#include <nghttp2/nghttp2.h>

#include <cstring>
#include <deque>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/log.h"
#include "ostrand-actor/src/actor/frames.h"
#include "ostrand-actor/src/system/cancellation.h"
#include "ostrand-actor/src/system/handler.h"
#include "ostrand-actor/src/tracing/trace_context.h"
#include "ostrand-actor/src/transport/responses.h"

namespace ostrand {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace log = corvane::log;

namespace {
constexpr std::string_view kServerTarget = "ostrand_actor::transport::http2::server";

// Changes ASCII letters only, whatever the locale: 'A' (65) plus 32 gives 'a' (97), and other
// bytes pass unchanged.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

// One request and its response. The stream table and a running handle() share ownership, so the
// object outlives a stream that closes while its handler is still working.
struct Stream {
  std::int32_t id = 0;
  std::string method, path;
  std::map<std::string, std::string> headers;
  Bytes body;
  std::optional<std::string> refused;  // set when the body went over the limit
  // Response side.
  Bytes out;
  // Bytes of out before this index have already been handed to nghttp2.
  std::size_t out_pos = 0;
  // True once nothing more will be appended; read_body() ends the stream when out is then drained.
  bool out_done = false;
  // Set while nghttp2 has parked the body for lack of bytes. It stays parked until
  // nghttp2_session_resume_data is called.
  bool deferred = false;
};

// Must be owned by a shared_ptr, because run(), writer() and dispatch() call shared_from_this().
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Relies on the declaration order of the members: socket_ comes first, strand_ wraps its
  // executor, and wake_ is built on strand_.
  Connection(tcp::socket socket, const TransportSettings& settings, std::shared_ptr<NodeRequestHandler> handler,
             CancellationToken token)
      : socket_(std::move(socket)),
        strand_(asio::make_strand(socket_.get_executor())),
        wake_(strand_),
        settings_(settings),
        handler_(std::move(handler)),
        token_(std::move(token)) {}

  ~Connection() {
    if (session_) nghttp2_session_del(session_);
  }
  asio::strand<asio::any_io_executor>& strand() { return strand_; }

  // The read side. It sets up the session, starts the writer, then loops until a read or protocol
  // error or until close() is called elsewhere.
  Task<void> run() {
    auto self = shared_from_this();
    std::string peer;
    boost::system::error_code pec;
    // The address serves the log lines only, so a failure here just leaves it empty.
    auto ep = socket_.remote_endpoint(pec);
    if (!pec) peer = fmt::format("{}:{}", ep.address().to_string(), ep.port());
    if (!init_session()) co_return;
    // The callback holds a weak pointer so that registering it does not keep a finished connection
    // alive. It posts the close because it may run on another thread, while close() belongs on the
    // strand.
    token_.on_cancel([weak = std::weak_ptr<Connection>(self)] {
      if (auto c = weak.lock()) asio::post(c->strand_, [c] { c->close(); });
    });
    // Started after init_session(), since the writer uses session_ at once; its first pass sends
    // the queued SETTINGS.
    asio::co_spawn(strand_, writer(), asio::detached);
    std::array<std::uint8_t, 16384> buf;
    while (!closed_) {
      boost::system::error_code ec;
      std::size_t n = co_await socket_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      // A close() from elsewhere also ends up here, because closing the socket aborts the pending
      // read. A plain end of file is not logged unless the token is cancelled.
      if (ec) {
        if (token_.is_cancelled()) log::debug(kServerTarget, {{"peer", peer}}, "Connection cancelled");
        else if (ec != asio::error::eof) log::debug(kServerTarget, {{"peer", peer}, {"error", ec.message()}}, "HTTP/2 connection error");
        break;
      }
      // The callbacks below run inside this call, so streams may be created, refused or dispatched
      // before it returns. A negative result is fatal to the session.
      ssize_t rv = nghttp2_session_mem_recv(session_, buf.data(), n);
      if (rv < 0) {
        log::debug(kServerTarget, {{"peer", peer}, {"error", nghttp2_strerror(static_cast<int>(rv))}}, "HTTP/2 connection error");
        break;
      }
      // Input can queue output, such as a SETTINGS acknowledgement or a window update, that the
      // writer must now send.
      kick();
    }
    close();
  }

 private:
  // Creates the session and queues the opening frames. Returns false if nghttp2 cannot create it,
  // and run() then ends before a writer exists.
  bool init_session() {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_close);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    // Zero keeps nghttp2's automatic window updates on. No code here reports consumed bytes, so
    // without them a peer would stall once its window was used up.
    nghttp2_option_set_no_auto_window_update(opt, 0);
    // Bounds the header blocks this side sends, not those it receives.
    nghttp2_option_set_max_send_header_block_length(opt, 65536);
    int rv = nghttp2_session_server_new2(&session_, cb, this, opt);
    // The session keeps its own copies of the options and callbacks, so both are freed here
    // whether or not creation succeeded.
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return false;
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings_.max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings_.initial_stream_window},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, settings_.max_frame_size},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings_.max_header_list_size},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 4);
    // SETTINGS cannot change the connection window, which starts at 65535 bytes, so the difference
    // goes out as a window update on stream 0. A setting of 1048576 sends 983041; a setting of
    // 65535 or less sends nothing.
    std::int32_t extra = static_cast<std::int32_t>(settings_.initial_connection_window) - 65535;
    if (extra > 0) nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, extra);
    kick();
    return true;
  }

  // Wakes the writer by cancelling its timer. If the writer is busy with a write, nothing is
  // waiting and the cancel has no effect, but no work is lost: it asks nghttp2 again after that
  // write. Callbacks may call this, whereas nghttp2 forbids them to call mem_send themselves.
  void kick() {
    wake_.cancel();
  }

  // Can be called repeatedly; later calls do nothing. The flag is set first so that both loops
  // stop and late responses are dropped, then closing the socket aborts pending reads and writes,
  // and the cancel wakes an idle writer.
  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    wake_.cancel();
  }

  // The write side: gather what nghttp2 has ready, write it, repeat, and sleep when there is
  // nothing left.
  Task<void> writer() {
    auto self = shared_from_this();
    while (!closed_) {
      const std::uint8_t* data;
      Bytes out;
      while (true) {
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          close();
          co_return;
        }
        if (n == 0) break;
        // The pointer is valid only until the next mem_send call, so the bytes are copied. The
        // copy also lets the reader use the session during the write below.
        out.insert(out.end(), data, data + n);
        // Stops gathering once the batch passes 1 MiB (1048576 bytes); the last chunk may take it
        // over, and the rest waits for the next round.
        if (out.size() > (1 << 20)) break;
      }
      if (!out.empty()) {
        boost::system::error_code ec;
        co_await asio::async_write(socket_, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          close();
          co_return;
        }
        // Frames may have been queued during the write, so nghttp2 is asked again before going to
        // sleep.
        continue;
      }
      // With nothing left to read or write, the session is over, for example after a GOAWAY has
      // been dealt with.
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        close();
        co_return;
      }
      // The timer never expires by itself; a cancel from kick() or close() ends the wait. The
      // resulting error is expected and ignored, and the loop condition checks closed_.
      wake_.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // ---- nghttp2 callbacks (run on the strand, inside mem_recv/mem_send) ----

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* c = static_cast<Connection*>(ud);
    // Only the header block that opens a request creates a Stream. Trailers arrive under another
    // category and must not replace the one already being filled.
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto s = std::make_shared<Stream>();
      s->id = f->hd.stream_id;
      c->streams_[s->id] = s;
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* ud) {
    auto* c = static_cast<Connection*>(ud);
    auto it = c->streams_.find(f->hd.stream_id);
    if (it == c->streams_.end()) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
    // Other pseudo-headers go into the map with the ordinary ones, as do trailers, and a repeated
    // name keeps its last value. HTTP/2 names are lower case, which the lookups in handle() depend
    // on.
    if (n == ":method") it->second->method = v;
    else if (n == ":path") it->second->path = v;
    else it->second->headers[n] = v;
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                     void* ud) {
    auto* c = static_cast<Connection*>(ud);
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    Stream& s = *it->second;
    if (s.refused) return 0;
    // The limit itself is allowed: with a limit of 100 and 90 bytes held, a chunk of 10 is stored
    // and one of 11 is refused.
    if (s.body.size() + len > c->settings_.max_body_bytes) {
      // Input from a peer is bounded: refuse instead of buffering it.
      s.refused = fmt::format("request body exceeds the limit of {} bytes", c->settings_.max_body_bytes);
      s.body.clear();
      s.body.shrink_to_fit();
      // Answers at once instead of waiting for the end of the request. Later chunks are ignored,
      // and on_frame() does not dispatch a refused stream, so it gets no second response.
      c->respond(it->second, text_response(400, "Failed to read body: " + *s.refused));
      return 0;
    }
    s.body.insert(s.body.end(), data, data + len);
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* c = static_cast<Connection*>(ud);
    // END_STREAM may sit on the HEADERS frame of a request without a body, on the last DATA frame
    // or on trailers. nghttp2 calls this after the frame's header or data callbacks, so the
    // request is complete.
    if ((f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      auto it = c->streams_.find(f->hd.stream_id);
      if (it != c->streams_.end() && !it->second->refused) c->dispatch(it->second);
    }
    return 0;
  }

  // Drops the table's reference only. A handle() still running keeps its own, and what it posts
  // later is discarded because the id is no longer found.
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* ud) {
    static_cast<Connection*>(ud)->streams_.erase(id);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    // The raw pointer stays valid because streams_ holds the Stream until on_close().
    auto* s = static_cast<Stream*>(source->ptr);
    std::size_t left = s->out.size() - s->out_pos;
    if (left == 0) {
      if (s->out_done) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      // Nothing to send yet, but more will come: nghttp2 sets the stream aside until
      // append_stream_bytes() resumes it.
      s->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    // With 20000 bytes and a length of 16384, the first call copies 16384 and the second the other
    // 3616.
    std::size_t n = std::min(left, length);
    std::memcpy(buf, s->out.data() + s->out_pos, n);
    s->out_pos += n;
    // Resetting the drained buffer keeps a long streamed reply from piling up sent bytes. If the
    // body is complete, the end flag goes with these last bytes, sparing an empty frame.
    if (s->out_pos == s->out.size()) {
      s->out.clear();
      s->out_pos = 0;
      if (s->out_done) *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }

  // ---- responses ----

  void respond(const std::shared_ptr<Stream>& s, HttpResponse r) {
    // The peer may have reset the stream, or the connection may have closed, while the handler
    // ran; the response is then dropped.
    if (closed_ || !streams_.count(s->id)) return;
    std::string status = std::to_string(r.status);
    std::vector<nghttp2_nv> nva;
    // Stores pointers, not text, so the strings must live until nghttp2_submit_response, which
    // copies them.
    auto nv = [](const std::string& n, const std::string& v) {
      return nghttp2_nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(n.data())),
                        const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(v.data())), n.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    static const std::string kStatus = ":status";
    nva.push_back(nv(kStatus, status));
    for (const auto& [k, v] : r.headers) nva.push_back(nv(k, v));
    s->out = std::move(r.body);
    s->out_pos = 0;
    // A streamed response starts with an empty, unfinished buffer, so read_body() defers until the
    // first frame is appended.
    s->out_done = !r.streamed;
    nghttp2_data_provider prd;
    prd.source.ptr = s.get();
    prd.read_callback = read_body;
    // Without a data provider nghttp2 ends the stream on the HEADERS frame, as for the empty 202
    // answer to a tell.
    bool has_body = r.streamed || !s->out.empty();
    nghttp2_submit_response(session_, s->id, nva.data(), nva.size(), has_body ? &prd : nullptr);
    kick();
  }

  void append_stream_bytes(const std::shared_ptr<Stream>& s, Bytes bytes, bool done) {
    if (closed_ || !streams_.count(s->id)) return;
    s->out.insert(s->out.end(), bytes.begin(), bytes.end());
    if (done) s->out_done = true;
    // Resuming is needed only after a deferral; otherwise read_body() finds the new bytes on its
    // next call. The bytes and out_done are already in place by now.
    if (s->deferred) {
      s->deferred = false;
      nghttp2_session_resume_data(session_, s->id);
    }
    kick();
  }

  void dispatch(const std::shared_ptr<Stream>& s) {
    auto self = shared_from_this();
    // Uses the executor beneath the strand, so a slow handler does not hold up this connection's
    // reads and writes.
    asio::co_spawn(strand_.get_inner_executor(), handle(self, s), asio::detached);
  }

  // Runs on the io pool; hands results back to the strand.
  static Task<void> handle(std::shared_ptr<Connection> c, std::shared_ptr<Stream> s) {
    // The posted lambda copies both shared pointers, so it remains valid after this coroutine has
    // returned.
    auto post_response = [&](HttpResponse r) { asio::post(c->strand_, [c, s, r = std::move(r)]() mutable { c->respond(s, std::move(r)); }); };
    std::string path = s->path, query;
    // Splits at the first question mark: "/actors?all=true" becomes the path "/actors" and the
    // query "all=true".
    if (auto q = path.find('?'); q != std::string::npos) {
      query = path.substr(q + 1);
      path.resize(q);
    }
    const std::string& m = s->method;
    auto& h = *c->handler_;
    if (m == "GET" && path == "/health") co_return post_response(json_response(200, co_await h.health_check()));
    if (m == "GET" && path == "/metrics") co_return post_response(text_response(200, co_await h.metrics()));
    if (m == "GET" && path == "/cluster/members") co_return post_response(json_response(200, co_await h.cluster_members()));
    if (m == "GET" && (path == "/actors" || path == "/actors/"))
      co_return post_response(json_response(200, co_await h.list_actors(query.find("all=true") != std::string::npos)));
    if (m == "GET" && path == "/client/members") co_return post_response(json_response(200, co_await h.client_members()));
    if (m == "POST" && path == "/client/resolve") {
      auto doc = corvane::json::parse(std::string_view(reinterpret_cast<const char*>(s->body.data()), s->body.size()));
      const corvane::json::Value* p = doc ? doc->find("path") : nullptr;
      // A body that does not parse, a missing "path" and a "path" that is not a string get the
      // same 400.
      if (!p || !p->is_string())
        co_return post_response(text_response(400, "Failed to read body: expected a JSON object with the string \"path\""));
      co_return post_response(json_response(200, co_await h.client_resolve(p->as_string())));
    }
    // Order matters from here: this prefix answers 501 for any method, other requests that are not
    // POST get 405, and a POST left over after gossip is taken as a message to the actor at that
    // path.
    if (path.starts_with("/cluster/head/")) co_return post_response(text_response(501, "Head node API not supported by this handler"));
    if (m != "POST") co_return post_response(text_response(405, "Method not allowed"));
    if (path == "/cluster/gossip") {
      auto r = co_await h.handle_gossip(std::move(s->body));
      if (!r) co_return post_response(text_response(500, r.error().to_string()));
      co_return post_response(octet_stream_response(200, std::move(*r)));
    }
    // Actor delivery.
    auto header = [&](const char* name) -> std::optional<std::string> {
      auto it = s->headers.find(name);
      if (it == s->headers.end()) return std::nullopt;
      return it->second;
    };
    // Without these headers a request is a single ask. Mode and request type ignore ASCII case,
    // while the message type is kept as sent.
    std::string mode = lower(header("x-message-mode").value_or("ask"));
    std::string type = header("x-message-type").value_or("");
    bool stream_request = lower(header("x-request-type").value_or("single")) == "stream";
    // Continue the sender's trace while handling the request.
    std::optional<std::string> tp = header("traceparent"), ts = header("tracestate");
    ReceiveSpan span("node.request", type, tp, ts);
    // A tell is answered with 202 and no body. A streamed request takes the reply path below even
    // when its mode is "tell".
    if (mode == "tell" && !stream_request) {
      auto st = co_await h.handle_tell(path, type, std::move(s->body));
      if (!st) co_return post_response(text_response(500, st.error().to_string()));
      co_return post_response(empty_response(202));
    }
    // A starting value only; both branches below overwrite it.
    Result<ActorMessage> reply = fail(other_error(""));
    if (stream_request) {
      std::vector<Result<ActorMessage>> items;
      // The whole body has arrived by now, so the items are collected before the handler is
      // called. A frame that failed to decode becomes an error item in its place, and a frame that
      // yields no item ends the list.
      for (auto& f : decode_frames(s->body)) {
        if (!f) {
          items.push_back(fail(f.error()));
          continue;
        }
        auto item = frame_to_item(*f);
        if (!item) break;
        items.push_back(std::move(*item));
      }
      // Bytes still in the body after decoding count as a cut-off frame, which the handler sees as
      // a final error item.
      if (!s->body.empty()) items.push_back(fail(other_error("Incomplete frame at the end of the request body")));
      reply = co_await h.handle_message(path, ActorMessage::make_stream(type, stream_of(std::move(items))));
    } else {
      reply = co_await h.handle_message_simple(path, type, std::move(s->body));
    }
    if (!reply) co_return post_response(text_response(500, reply.error().to_string()));
    if (!reply->is_stream()) {
      co_return post_response(response_with_headers(200, std::move(reply->payload), {{"x-response-type", "single"}}));
    }
    // Posted before any frame. The strand runs posts in order, so respond() sets up the buffer
    // before append_stream_bytes() adds to it.
    post_response(response_with_headers(200, {}, {{"x-response-type", "stream"}}, true));
    std::string default_type = reply->type;
    while (true) {
      auto item = co_await reply->stream->next();
      if (!item) break;
      Bytes frame = encode_frame(frame_from_item(*item, default_type));
      asio::post(c->strand_, [c, s, frame = std::move(frame)]() mutable { c->append_stream_bytes(s, std::move(frame), false); });
    }
    // The end frame is the last data, and passing true lets read_body() finish the HTTP/2 stream.
    asio::post(c->strand_, [c, s]() mutable { c->append_stream_bytes(s, encode_frame(end_frame()), true); });
  }

  tcp::socket socket_;
  asio::strand<asio::any_io_executor> strand_;
  // Serves as a wake-up signal for the writer, not as a timeout.
  asio::steady_timer wake_;
  TransportSettings settings_;
  std::shared_ptr<NodeRequestHandler> handler_;
  CancellationToken token_;
  nghttp2_session* session_ = nullptr;
  // Keyed by stream id; filled by on_begin_headers() and emptied by on_close().
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  bool closed_ = false;
};

// Owns the listener. The acceptor has its own strand, so the accept loop and the close posted by
// stop() do not overlap.
class NodeServerImpl final : public NodeServer, public std::enable_shared_from_this<NodeServerImpl> {
 public:
  NodeServerImpl(asio::io_context& io, const TransportSettings& settings, std::shared_ptr<NodeRequestHandler> handler,
                 CancellationToken token)
      : io_(io), acceptor_(asio::make_strand(io)), settings_(settings), handler_(std::move(handler)), token_(std::move(token)) {}

  SocketAddr local_addr() const override { return addr_; }
  tcp::acceptor::executor_type executor() { return acceptor_.get_executor(); }
  void stop() override {
    // Returns before the listener is closed. The close aborts the pending accept, and
    // accept_loop() then finds the acceptor no longer open.
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor_.close(ec);
    });
  }

  Status bind(const SocketAddr& addr) {
    boost::system::error_code ec;
    asio::ip::address ip;
    if (addr.v6) {
      asio::ip::address_v6::bytes_type b;
      std::copy(addr.ip.begin(), addr.ip.end(), b.begin());
      ip = asio::ip::address_v6(b);
    } else {
      ip = asio::ip::address_v4({addr.ip[0], addr.ip[1], addr.ip[2], addr.ip[3]});
    }
    tcp::endpoint ep(ip, addr.port);
    acceptor_.open(ep.protocol(), ec);
    // Each step runs only if the one before succeeded, so the error returned is that of the first
    // failure.
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(other_error(ec.message()));
    auto local = acceptor_.local_endpoint(ec);
    if (ec) return fail(other_error(ec.message()));
    addr_ = addr;
    // With port 0 the system picks a free port, and local_addr() must report that one.
    addr_.port = local.port();
    log::info(kServerTarget, {{"addr", addr_.to_string()}}, "Starting HTTP/2 server");
    return {};
  }

  Task<void> accept_loop() {
    auto self = shared_from_this();
    while (true) {
      boost::system::error_code ec;
      // The new socket gets the plain io_context executor, not the acceptor's strand, so
      // connections are not serialized with one another.
      tcp::socket socket = co_await acceptor_.async_accept(io_, asio::redirect_error(asio::use_awaitable, ec));
      // Checked before ec, because closing the acceptor also makes the accept fail and that is a
      // normal shutdown.
      if (token_.is_cancelled() || !acceptor_.is_open()) {
        log::info(kServerTarget, "HTTP/2 server shutting down");
        co_return;
      }
      if (ec) {
        log::error(kServerTarget, {{"error", ec.message()}}, "Accept error");
        // A failed accept does not stop the server; the loop tries again.
        continue;
      }
      // Turns off Nagle's delay so that small frames leave promptly. A failure to set it is
      // ignored.
      socket.set_option(tcp::no_delay(true), ec);
      auto conn = std::make_shared<Connection>(std::move(socket), settings_, handler_, token_);
      asio::co_spawn(conn->strand(), conn->run(), asio::detached);
    }
  }

 private:
  asio::io_context& io_;
  tcp::acceptor acceptor_;
  TransportSettings settings_;
  std::shared_ptr<NodeRequestHandler> handler_;
  CancellationToken token_;
  SocketAddr addr_;
};

}  // namespace

Result<std::shared_ptr<NodeServer>> NodeServer::start(asio::io_context& io, const SocketAddr& addr,
                                                     const TransportSettings& settings,
                                                     std::shared_ptr<NodeRequestHandler> handler,
                                                     const CancellationToken& token) {
  // Binding happens before the loop is spawned, so a bad address is reported to the caller and no
  // coroutine is left behind. The running loop then holds its own reference to the server.
  auto server = std::make_shared<NodeServerImpl>(io, settings, std::move(handler), token);
  if (auto st = server->bind(addr); !st) return fail(st.error());
  asio::co_spawn(server->executor(), server->accept_loop(), asio::detached);
  return std::shared_ptr<NodeServer>(server);
}

}  // namespace ostrand
