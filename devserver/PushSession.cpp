/*
 * Runs one WebSocket as a read loop and a write queue side by side. After the handshake,
 * `onAccept` starts the loop, and each message read leads to the next read until an error ends the
 * session. Outgoing messages, whether from the channel or the "pong", pass through `enqueue`, and
 * `writeNext` sends them one at a time because Beast allows a single write under way. The flags
 * need no lock as long as they are touched on the strand only.
 */
#include "devserver/PushSession.h"

#include <boost/asio/post.hpp>
#include <chrono>

#include "devserver/WireFormat.h"

namespace tw::devserver {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

namespace {

// Clients send a ping now and then; nothing they send is large.
constexpr std::uint64_t kMessageLimit = 64 * 1024;

bool isPing(const std::string& text) {
  // Parsing without exceptions turns malformed text into a discarded value, which is not an
  // object. `contains` has to come first, since reading a missing key of a const object is
  // undefined.
  const auto message = nlohmann::json::parse(text, nullptr, false);
  return message.is_object() && message.contains("type") && message["type"] == "ping";
}

}  // namespace

PushSession::PushSession(beast::tcp_stream stream, Service& service,
                         Service::PushAdmission admission)
    : ws_(std::move(stream)), service_(service), admission_(std::move(admission)) {}

void PushSession::start(beast::http::request<beast::http::string_body> message, Request request) {
  message_ = std::move(message);
  request_ = std::move(request);
  // The WebSocket stream brings its own timeouts, set below; the deadline of the TCP stream
  // underneath must be off so that the two do not interfere.
  beast::get_lowest_layer(ws_).expires_never();
  // No keep-alive pings of the server's own: the client's pings and the tests decide what
  // crosses the wire. The handshake timeout also bounds a closing handshake.
  ws_.set_option(websocket::stream_base::timeout{10s, websocket::stream_base::none(), false});
  // A larger message fails the read, which ends the connection through `onRead`.
  ws_.read_message_max(kMessageLimit);
  ws_.async_accept(message_,
                   [self = shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
}

void PushSession::onAccept(beast::error_code ec) {
  if (ec) {
    // Beast answered the request itself (not an upgrade, a bad key, an unknown version).
    service_.pushUpgradeEnded(request_, admission_, 400);
    end();
    return;
  }
  // Both must be set before anything is queued: `enqueue` writes only when `open_` is set, and a
  // close is logged under `logEntry_`.
  open_ = true;
  logEntry_ = service_.pushUpgraded(request_, admission_);
  if (admission_.closeAtOnce != 0) {
    enqueue({Outgoing::Kind::close, {}, admission_.closeAtOnce});
  } else {
    // Sends to this session are posted, so a "hello" is queued only after this function has
    // returned and `registration_` is set.
    registration_ = service_.pushOpened(admission_, shared_from_this());
  }
  // Needed even when a close is already queued: the completion of the close does not call `end`,
  // the failing read does.
  read();
}

void PushSession::read() {
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->onRead(ec);
  });
}

void PushSession::onRead(beast::error_code ec) {
  if (ec) {
    std::optional<std::uint16_t> clientCode;
    // When the server closed first, the reason is the client's reply to that close and must not be
    // logged as the client's own code.
    if (ec == websocket::error::closed && !closing_) clientCode = ws_.reason().code;
    service_.push().logClosed(logEntry_, clientCode);
    end();
    return;
  }
  const bool binary = ws_.got_binary();
  std::string text = beast::buffers_to_string(buffer_.data());
  // Without this the next message would be appended: "ab" followed by "cd" would be read as
  // "abcd".
  buffer_.consume(buffer_.size());
  // Logged before the answer is queued, so a client that has its "pong" finds its ping in the log.
  service_.logPushMessage(admission_.deviceId, binary, binary ? wire::base64Encode(text) : text);
  if (!binary && isPing(text) && !service_.push().withholdsPongs())
    enqueue({Outgoing::Kind::text, R"({"type":"pong"})", 0});
  read();
}

void PushSession::sendText(std::string text) {
  asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
    self->enqueue({Outgoing::Kind::text, std::move(text), 0});
  });
}

void PushSession::sendBinary(std::string bytes) {
  asio::post(ws_.get_executor(), [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
    self->enqueue({Outgoing::Kind::binary, std::move(bytes), 0});
  });
}

void PushSession::close(std::uint16_t code) {
  asio::post(ws_.get_executor(), [self = shared_from_this(), code] {
    self->enqueue({Outgoing::Kind::close, {}, code});
  });
}

void PushSession::drop() {
  // Skips the queue, so messages still waiting are lost. The pending read then fails and `onRead`
  // cleans up.
  asio::post(ws_.get_executor(), [self = shared_from_this()] {
    beast::error_code ignored;
    auto& socket = self->ws_.next_layer().socket();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  });
}

void PushSession::enqueue(Outgoing outgoing) {
  // A second close is ignored too, so the first code is the one logged and sent.
  if (ended_ || closing_) return;
  if (outgoing.kind == Outgoing::Kind::close) {
    // Nothing queued after a close goes out.
    closing_ = true;
    service_.push().logServerClose(logEntry_, outgoing.code);
  }
  // Appending to a deque leaves references to its elements valid, so the payload of a write under
  // way stays in place.
  queue_.push_back(std::move(outgoing));
  if (open_ && !writing_) writeNext();
}

void PushSession::writeNext() {
  if (queue_.empty() || ended_) {
    writing_ = false;
    return;
  }
  writing_ = true;
  Outgoing& next = queue_.front();
  if (next.kind == Outgoing::Kind::close) {
    ws_.async_close(websocket::close_reason(next.code),
                    [self = shared_from_this()](beast::error_code) {
                      self->queue_.clear();
                      self->writing_ = false;
                    });
    return;
  }
  // The frame type is a setting of the stream that persists, so it is set for each message.
  ws_.binary(next.kind == Outgoing::Kind::binary);
  ws_.async_write(asio::buffer(next.payload),
                  [self = shared_from_this()](beast::error_code ec, std::size_t) {
                    self->writing_ = false;
                    // The write used the payload in place, so it may go only now.
                    self->queue_.pop_front();
                    if (ec || self->ended_) {
                      self->queue_.clear();
                      return;
                    }
                    self->writeNext();
                  });
}

void PushSession::end() {
  if (ended_) return;
  ended_ = true;
  // A write under way still uses the front of the queue; its completion empties it.
  if (!writing_) queue_.clear();
  // 0 means the session was never registered: the handshake failed or it was closed at once.
  if (registration_ != 0) service_.push().remove(registration_);
  beast::error_code ignored;
  ws_.next_layer().socket().close(ignored);
}

}  // namespace tw::devserver
