/*
 * Each connection runs on an I/O thread of its own, and public calls only post handlers to it, so
 * connection state needs no lock; the blocking calls then wait on a OneShot that a handler
 * settles. Starting a task checks the URL, resolves the host, connects, adds TLS for "wss" and
 * upgrades to WebSocket. Sends and receives may come before that is done: they are parked, and the
 * finished upgrade starts them. A failure or a cancel moves the task to its final phase and fails
 * whoever is still waiting. The session itself only holds the TLS context that its tasks share.
 */
#include "core/api/BeastWebSocketSession.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <thread>
#include <variant>

#include "core/api/URLEncoding.h"
#include "core/foundation/Text.h"
#include "core/foundation/concurrency/Mutex.h"
#include "core/foundation/concurrency/OneShot.h"

namespace tw {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

using PlainStream = websocket::stream<beast::tcp_stream>;
using SecureStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Bounds TCP connect and TLS handshake together, and then the WebSocket upgrade once more on its
// own.
constexpr auto kHandshakeTimeout = 60s;
// How long a closing handshake may wait for the peer's answer.
constexpr auto kCloseTimeout = 5s;
// Push messages are a few dozen bytes; a server must not make the client buffer without bound.
constexpr std::size_t kMessageLimit = 1 << 20;

// Beast already checks the UTF-8 of text messages, so only binary ones are examined here. Invalid
// bytes come out as U+FFFD: "ok \xff!" becomes "ok \xEF\xBF\xBD!".
std::string textOf(bool binary, std::string data) {
  if (!binary || Text::isValidUTF8(data)) return data;
  return Text::fromCodePoints(Text::codePoints(data));
}

class BeastWebSocketTask final : public WebSocketTask {
 public:
  // The work guard is made before the thread starts; without it run() would return at once, as
  // nothing is queued until resume() is called.
  BeastWebSocketTask(std::shared_ptr<ssl::context> tls, URL url, std::string token)
      : tls_(std::move(tls)),
        url_(std::move(url)),
        token_(std::move(token)),
        work_(asio::make_work_guard(ioc_)),
        resolver_(ioc_),
        thread_([this] { ioc_.run(); }) {}

  ~BeastWebSocketTask() override {
    // Handlers run in the order they were posted: once this one has run, a cancel posted just
    // before the task was released has started its close frame.
    OneShot<bool> reached;
    // The handler refers to a local of this destructor. That holds even if the wait below times
    // out, because the thread is joined before the local goes away.
    asio::post(ioc_, [&reached] { reached.deliver(true); });
    reached.waitFor(kCloseTimeout);
    // A close frame that was started goes out before the thread ends (the handler captures
    // `this`, which lives until the join below).
    if (closing_.load()) closed_.waitFor(kCloseTimeout + 1s);
    // Dropping the guard alone would let run() go on until pending operations finish; stop() makes
    // it return without them. The join must come before the members that handlers use are
    // destroyed.
    work_.reset();
    ioc_.stop();
    thread_.join();
  }

  // Returns at once; a failure to connect shows up in the next send or receive. A repeated call,
  // or one after a cancel, does nothing because connect() leaves unless the phase is idle.
  void resume() override {
    asio::post(ioc_, [this] { connect(); });
  }

  // Blocks until the message is written or the connection ends. A stop request ends only the wait:
  // the text stays queued and is still sent, which is why the handler owns a copy of it and shares
  // the waiter.
  void send(const std::string& text, std::stop_token stop) override {
    auto waiter = std::make_shared<OneShot<bool>>();
    asio::post(ioc_, [this, text, waiter] {
      if (phase_ == Phase::ended) {
        waiter->fail(failure());
        return;
      }
      writes_.emplace_back(text, waiter);
      // Beast allows one outstanding write per stream. If one is running, its completion handler
      // picks up the new entry; before the upgrade is done, the entry waits for it.
      if (phase_ == Phase::open && !writing_) write();
    });
    waiter->wait(std::move(stop));
  }

  std::string receive(std::stop_token stop) override {
    auto waiter = std::make_shared<OneShot<std::string>>();
    asio::post(ioc_, [this, waiter] {
      // A message left over from an earlier receive goes first, even after the connection has
      // ended, so it is not lost behind the failure. The exchange is needed because moving out of
      // an optional leaves it engaged.
      if (unclaimed_) {
        waiter->deliver(std::exchange(unclaimed_, std::nullopt).value());
        return;
      }
      if (phase_ == Phase::ended) {
        waiter->fail(failure());
        return;
      }
      reader_ = waiter;
      // A read may still be running for a receive that gave up; its message then goes to this
      // waiter, and a second read must not be started beside it.
      if (phase_ == Phase::open && !reading_) read();
    });
    try {
      return waiter->wait(std::move(stop));
    } catch (const CancellationError&) {
      // A message that reached this waiter after it gave up goes to the next receive.
      asio::post(ioc_, [this, waiter] {
        // If the waiter is still registered, no message has reached it and withdrawing it is
        // enough. The running read goes on, and its message is kept in unclaimed_ unless another
        // receive has registered by then.
        if (reader_ == waiter) {
          reader_ = nullptr;
        } else if (waiter->isSettled() && phase_ != Phase::ended) {
          unclaimed_ = waiter->wait();  // only a failure ends the phase, so this is a message
        }
      });
      throw;
    }
  }

  void cancel(std::uint16_t closeCode) override {
    asio::post(ioc_, [this, closeCode] {
      if (phase_ == Phase::ended) return;
      // Set first, so that handlers of operations still in flight see the ended phase and leave.
      // For the same reason the close code of the peer's answer is not recorded after a local
      // cancel.
      const Phase phase = std::exchange(phase_, Phase::ended);
      // failWaiters() builds its error from this text, so it has to be set before that call.
      why_ = "The connection was cancelled.";
      failWaiters();
      if (phase != Phase::open) {
        // Nobody to send a close frame to yet: cancelling the lookup and closing the socket aborts
        // whichever connection step is pending. In the idle phase there is no stream and nothing
        // is closed.
        resolver_.cancel();
        withStream([](auto& ws) {
          beast::error_code ignored;
          beast::get_lowest_layer(ws).socket().close(ignored);
        });
        return;
      }
      closing_ = true;
      withStream([this, closeCode](auto& ws) {
        // Beast applies its handshake timeout to the closing handshake too, so this shortens 60 s
        // to 5 s. The destructor waits 6 s, one second more, to let this timeout fire first.
        ws.set_option(
            websocket::stream_base::timeout{kCloseTimeout, websocket::stream_base::none(), false});
        // The result does not matter: answered, failed or timed out, the socket is closed and the
        // destructor is released. This runs at most once, since a second cancel finds the phase
        // ended.
        ws.async_close(websocket::close_reason(closeCode), [this, &ws](beast::error_code) {
          beast::error_code ignored;
          beast::get_lowest_layer(ws).socket().close(ignored);
          closed_.deliver(true);
        });
      });
    });
  }

  // Holds a value only after a read found the connection closed by the peer; dropped connections,
  // local cancels and refused upgrades leave it empty.
  std::optional<std::uint16_t> closeCode() const override {
    MutexLock lock(mutex_);
    return closeCode_;
  }

 private:
  // Moves forward only, and ended is final. A task can go to ended from each of the other phases,
  // so completion handlers check the phase before they touch anything.
  enum class Phase { idle, connecting, open, ended };

  // Calls f at once with the stream that connect() created, or not at all before that. The
  // callable must compile for both stream types.
  template <class F>
  void withStream(F f) {
    if (plain_) f(*plain_);
    if (secure_) f(*secure_);
  }

  std::exception_ptr failure() const { return std::make_exception_ptr(WebSocketError(why_)); }

  void failWaiters() {
    if (reader_) std::exchange(reader_, nullptr)->fail(failure());
    for (auto& [text, waiter] : writes_) waiter->fail(failure());
    writes_.clear();
  }

  // Ends the connection after a failure of the handshake or of the connection.
  void end(std::string why) {
    // The first reason stays; a later error, often just the result of closing the socket, does not
    // replace it.
    if (phase_ == Phase::ended) return;
    phase_ = Phase::ended;
    why_ = std::move(why);
    failWaiters();
    resolver_.cancel();
    withStream([](auto& ws) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
    });
  }

  void connect() {
    if (phase_ != Phase::idle) return;
    phase_ = Phase::connecting;
    // Checked before the name lookup, so a refused address causes no network traffic at all.
    if (webSocketURLPermission(url_.string()) != URLPermission::permitted) {
      end("The push channel's address may not be contacted.");
      return;
    }
    const bool secure = Text::lowercased(url_.scheme) == "wss";
    if (secure) {
      secure_ = std::make_unique<SecureStream>(ioc_, *tls_);
    } else {
      plain_ = std::make_unique<PlainStream>(ioc_);
    }
    // An explicit port wins; otherwise "wss" gives 443 and "ws" gives 80.
    const std::string port = std::to_string(url_.port.value_or(secure ? 443 : 80));
    resolver_.async_resolve(*url_.host, port,
                            [this](beast::error_code ec, asio::ip::tcp::resolver::results_type r) {
                              // A cancel may have run while this handler was already queued with a
                              // successful result; going on would revive an ended task.
                              if (phase_ != Phase::connecting) return;
                              if (ec) {
                                end("The server's address could not be resolved.");
                                return;
                              }
                              withStream([this, &r](auto& ws) { connectTo(ws, r); });
                            });
  }

  template <class Stream>
  void connectTo(Stream& ws, const asio::ip::tcp::resolver::results_type& results) {
    auto& tcp = beast::get_lowest_layer(ws);
    // This deadline is not renewed after the connect, so for "wss" the TLS handshake has to fit
    // into the same 60 s.
    tcp.expires_after(kHandshakeTimeout);
    tcp.async_connect(results, [this, &ws](beast::error_code ec, const auto&) {
      if (phase_ != Phase::connecting) return;
      if (ec) {
        end("The server could not be reached.");
        return;
      }
      if constexpr (std::is_same_v<Stream, SecureStream>) {
        secureHandshake(ws);
      } else {
        upgrade(ws);
      }
    });
  }

  void secureHandshake(SecureStream& ws) {
    auto& tls = ws.next_layer();
    const std::string& host = *url_.host;
    beast::error_code notAnAddress;
    asio::ip::make_address(host, notAnAddress);
    // SNI names hosts only, never address literals (RFC 6066 3).
    if (notAnAddress && !SSL_set_tlsext_host_name(tls.native_handle(), host.c_str())) {
      end("The secure connection could not be set up.");
      return;
    }
    tls.set_verify_mode(ssl::verify_peer);
    // A trusted chain alone would accept a valid certificate of some other host; this also ties
    // the certificate to the host in the URL.
    tls.set_verify_callback(ssl::host_name_verification(host));
    tls.async_handshake(ssl::stream_base::client, [this, &ws](beast::error_code ec) {
      if (phase_ != Phase::connecting) return;
      if (ec) {
        end("The server's certificate was not accepted.");
        return;
      }
      upgrade(ws);
    });
  }

  template <class Stream>
  void upgrade(Stream& ws) {
    // The websocket stream has timers of its own, and Beast wants the one of the TCP stream off
    // before they take over.
    beast::get_lowest_layer(ws).expires_never();
    // There is no idle timeout and no keep-alive ping, so a quiet channel stays open for as long
    // as the peer and the network keep it.
    ws.set_option(
        websocket::stream_base::timeout{kHandshakeTimeout, websocket::stream_base::none(), false});
    ws.set_option(websocket::stream_base::decorator([token = token_](websocket::request_type& r) {
      r.erase(http::field::user_agent);
      r.set(http::field::authorization, "Bearer " + token);
    }));
    ws.read_message_max(kMessageLimit);
    // An IPv6 literal needs brackets in the Host header: "::1" with port 8080 becomes
    // "[::1]:8080". The port is added only if the URL names one.
    std::string host =
        url_.host->find(':') == std::string::npos ? *url_.host : "[" + *url_.host + "]";
    if (url_.port) host += ":" + std::to_string(*url_.port);
    std::string target = url_.path.empty() ? "/" : url_.path;
    if (url_.query) target += "?" + *url_.query;
    ws.async_handshake(host, target, [this](beast::error_code ec) {
      if (phase_ != Phase::connecting) return;
      if (ec) {
        end("The server refused the push channel.");
        return;
      }
      // Starts what was parked while connecting. Without a waiting receiver nothing is read, so a
      // message or a close from the peer is noticed only at the next receive.
      phase_ = Phase::open;
      if (reader_) read();
      if (!writes_.empty()) write();
    });
  }

  void read() {
    reading_ = true;
    withStream([this](auto& ws) {
      ws.async_read(buffer_, [this, &ws](beast::error_code ec, std::size_t) {
        reading_ = false;
        if (ec) {
          if (phase_ == Phase::ended) return;
          // The code is stored before end() fails the receiver, so a caller that catches the error
          // can already read it.
          if (ec == websocket::error::closed) {
            MutexLock lock(mutex_);
            closeCode_ = ws.reason().code;
          }
          end(ec == websocket::error::message_too_big ? "A push message was too large."
                                                      : "The connection ended.");
          return;
        }
        std::string text = textOf(ws.got_binary(), beast::buffers_to_string(buffer_.data()));
        // The buffer appends, so without this the next message would arrive with this one in front
        // of it.
        buffer_.consume(buffer_.size());
        if (reader_) {
          std::exchange(reader_, nullptr)->deliver(std::move(text));
        } else {
          unclaimed_ = std::move(text);  // its receiver gave up; the next one takes it
        }
      });
    });
  }

  void write() {
    writing_ = true;
    withStream([this](auto& ws) {
      ws.text(true);
      ws.async_write(asio::buffer(writes_.front().first),
                     [this](beast::error_code ec, std::size_t) {
                       writing_ = false;
                       // The queue was emptied when the phase ended, so there is no front entry
                       // left to settle.
                       if (phase_ == Phase::ended) return;
                       if (ec) {
                         end("The connection ended.");
                         return;
                       }
                       writes_.front().second->deliver(true);
                       writes_.pop_front();
                       if (!writes_.empty()) write();
                     });
    });
  }

  const std::shared_ptr<ssl::context> tls_;
  const URL url_;
  const std::string token_;

  // Used on the I/O thread only.
  asio::io_context ioc_;
  // Keeps run() going while no operation is pending, for instance on an open connection nobody
  // reads from.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::ip::tcp::resolver resolver_;
  std::unique_ptr<PlainStream> plain_;
  std::unique_ptr<SecureStream> secure_;
  beast::flat_buffer buffer_;
  Phase phase_ = Phase::idle;
  std::string why_;
  bool reading_ = false;
  bool writing_ = false;
  std::shared_ptr<OneShot<std::string>> reader_;
  // At most one message, read for a receive that gave up in the meantime.
  std::optional<std::string> unclaimed_;
  std::deque<std::pair<std::string, std::shared_ptr<OneShot<bool>>>> writes_;

  std::atomic<bool> closing_{false};  // a closing handshake was started
  OneShot<bool> closed_;              // it ended

  mutable Mutex mutex_;  // guards everything below
  std::optional<std::uint16_t> closeCode_ GUARDED_BY(mutex_);

  std::thread thread_;  // last: runs once everything above exists
};

}  // namespace

// Keeps the OpenSSL and Asio types out of the header.
struct BeastWebSocketSession::TLS {
  std::shared_ptr<ssl::context> context;
};

BeastWebSocketSession::BeastWebSocketSession() : tls_(std::make_shared<TLS>()) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_default_verify_paths();
  context->set_verify_mode(ssl::verify_peer);
  tls_->context = std::move(context);
}

BeastWebSocketSession::~BeastWebSocketSession() = default;

// Opens nothing yet; the connection starts with resume(). The task shares the TLS context, so it
// may outlive the session.
std::shared_ptr<WebSocketTask> BeastWebSocketSession::webSocketTask(
    const URL& url, const std::string& bearerToken) {
  return std::make_shared<BeastWebSocketTask>(tls_->context, url, bearerToken);
}

}  // namespace tw
