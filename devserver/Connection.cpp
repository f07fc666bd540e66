/*
 * Carries HTTP exchanges over one socket as a chain of asynchronous steps, each started from the
 * completion of the one before. A request passes from readHeader through onHeader, readBody and
 * onBody to handle; its answer leaves through writeHead and repeated writeBody calls, and
 * endExchange then reads the next request or closes. Each pending handler holds a shared pointer
 * to the connection, which keeps it alive, and answers in progress live in a shared Outgoing, so
 * buffers outlast the writes using them. Requests turned down early leave through refuse and drain
 * instead.
 */
#include "devserver/Connection.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <chrono>

namespace tw::devserver {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

namespace {

// Upper bound of one body piece: a body of 2.5 MiB goes out as pieces of 1, 1 and 0.5 MiB, each
// sent before the next is read.
constexpr std::int64_t kPieceBytes = 1 << 20;
constexpr std::size_t kReadBytes = 64 * 1024;
constexpr auto kIdleTimeout = 300s;
constexpr auto kDrainTimeout = 10s;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// A request that is not HTTP as RFC 9112 frames it: a bad request line, field, Content-Length,
// Transfer-Encoding or chunk. The ends of a connection (closed between or inside requests) and
// the size limits are told apart by the caller.
bool isMalformed(beast::error_code ec) {
  // Success and timeouts belong to other error categories, so they yield false here and the
  // callers handle them separately.
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::short_read && ec != http::error::header_limit &&
         ec != http::error::body_limit;
}

// Ends after the status line's own CRLF; callers append the header fields and the blank line.
std::string statusLine(int status) {
  const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
}

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, Service& service)
    : stream_(std::move(socket)), timer_(stream_.get_executor()), service_(service) {
  // Beast reads as much as the buffer's free capacity allows (at most 64 KiB); a buffer left
  // at its first small size would take request bodies in 512-byte reads.
  buffer_.reserve(kReadBytes);
}

// Kept apart from the constructor because shared_from_this needs a shared_ptr that already owns
// the object.
void Connection::start() { readHeader(); }

void Connection::readHeader() {
  // A parser serves a single message, so each request gets a new one. buffer_ is not cleared: it
  // may already hold the start of the next request.
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  // The parser would otherwise judge Content-Length against its default limit while reading the
  // head; the limit of this path is applied in onHeader, once the path is known.
  parser_->body_limit(boost::none);
  // The deadline runs from here through the wait for a request, its head and its body, since
  // readBody sets no new one.
  stream_.expires_after(kIdleTimeout);
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
}

void Connection::onHeader(beast::error_code ec) {
  if (ec == http::error::header_limit) {
    refuse(ApiError(431, "request_header_fields_too_large", "the request's header is too large"));
    return;
  }
  if (isMalformed(ec)) {
    refuse(ApiError::badRequest("malformed request"));
    return;
  }
  // The client has left or the deadline has passed, so there is nobody to answer.
  if (ec) {
    close();
    return;
  }
  const auto& head = parser_->get();
  const std::string target(head.target());
  // The limit is looked up without the query: "/a?x=1" is judged as "/a". Without a '?', find
  // gives npos and substr keeps the whole target.
  const std::size_t limit =
      Service::bodyLimit(std::string(head.method_string()), target.substr(0, target.find('?')));
  const auto length = parser_->content_length();
  // A declared length is judged before any body byte is read, and before "100 Continue" would
  // invite the client to send it.
  if (length && *length > limit) {
    refuse(ApiError(413, "payload_too_large", "the request body is too large"));
    return;
  }
  // Chunked bodies declare no length; for them the parser enforces the limit while reading, and
  // onBody gets body_limit.
  parser_->body_limit(limit);
  if (beast::iequals(head[http::field::expect], "100-continue")) {
    // Static because the buffer refers to the string until the asynchronous write has finished.
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(stream_, asio::buffer(kContinue),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) {
                          self->close();
                        } else {
                          self->readBody();
                        }
                      });
    return;
  }
  readBody();
}

void Connection::readBody() {
  http::async_read(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onBody(ec); });
}

void Connection::onBody(beast::error_code ec) {
  if (ec == http::error::body_limit) {
    refuse(ApiError(413, "payload_too_large", "the request body is too large"));
    return;
  }
  if (isMalformed(ec)) {
    refuse(ApiError::badRequest("malformed request body"));
    return;
  }
  if (ec) {
    close();
    return;
  }
  auto message = parser_->release();
  // Shared by all later steps of this answer, whose handlers each keep a copy of the pointer.
  auto out = std::make_shared<Outgoing>();
  Request& request = out->request;
  request.method = std::string(message.method_string());
  if (!request.setTarget(std::string(message.target()))) {
    refuse(ApiError::badRequest("malformed request target"));
    return;
  }
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = std::move(message.body());
  beast::error_code ignored;
  request.fromLoopback = stream_.socket().remote_endpoint(ignored).address().is_loopback();
  out->keepAlive = message.keep_alive();
  out->admission = service_.admit(request);

  const auto& fault = out->admission.fault;
  if (fault && fault->action == FaultRule::Action::drop) {
    // A dropped request gets no status line, so -1 is reported in place of a status.
    service_.finished(request, out->admission, -1);
    close();
    return;
  }
  if (fault && fault->action == FaultRule::Action::delay) {
    // The rule sets the length of the wait, so the stream's deadline is lifted; writeHead sets a
    // new one.
    stream_.expires_never();
    timer_.expires_after(std::chrono::milliseconds(fault->ms));
    timer_.async_wait([self = shared_from_this(), out](beast::error_code ec) {
      if (ec) {
        self->close();
      } else {
        self->handle(out);
      }
    });
    return;
  }
  handle(std::move(out));
}

void Connection::handle(std::shared_ptr<Outgoing> out) {
  out->response = service_.respond(out->request, out->admission);
  const Response& response = out->response;
  const std::int64_t size = response.bodySize();
  out->stopAt = size;
  const auto& fault = out->admission.fault;
  using Action = FaultRule::Action;
  // The head still announces the full size while half the body is sent: for 1001 bytes,
  // Content-Length is 1001 and stopAt is 500. The connection cannot be reused afterwards, as the
  // client would take the next answer for the missing bytes.
  if (fault && (fault->action == Action::truncate || fault->action == Action::stall)) {
    out->stopAt = size / 2;
    out->keepAlive = false;
  }
  out->head = statusLine(response.status);
  for (const auto& [name, value] : response.headers) out->head += name + ": " + value + "\r\n";
  // HTTP forbids Content-Length on a 204 answer.
  if (response.status != 204) out->head += "Content-Length: " + std::to_string(size) + "\r\n";
  out->head += out->keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  // Reported before the first byte is written, so a write that fails later does not alter the
  // reported status.
  service_.finished(out->request, out->admission, response.status);
  writeHead(std::move(out));
}

void Connection::writeHead(std::shared_ptr<Outgoing> out) {
  stream_.expires_after(kIdleTimeout);
  const auto& head = out->head;
  asio::async_write(stream_, asio::buffer(head),
                    [self = shared_from_this(), out](beast::error_code ec, std::size_t) {
                      if (ec) {
                        self->close();
                      } else {
                        self->writeBody(out);
                      }
                    });
}

void Connection::writeBody(std::shared_ptr<Outgoing> out) {
  // Also ends an empty body at once, as both values are then 0.
  if (out->sent >= out->stopAt) {
    endExchange(std::move(out));
    return;
  }
  const std::int64_t count = std::min(kPieceBytes, out->stopAt - out->sent);
  try {
    out->piece = out->response.readBody(out->sent, count);
  } catch (const std::exception&) {
    close();  // the blob vanished under the read: the client sees a short body
    return;
  }
  const auto& fault = out->admission.fault;
  if (fault && fault->action == FaultRule::Action::flipByte) {
    // The offset counts from the start of the body, by default its middle. For 3,000,000 bytes
    // that is 1,500,000, which falls in the second piece (from 1,048,576) at index 451,424. An
    // offset outside the body matches no piece and changes nothing.
    const std::int64_t at = fault->offset.value_or(out->response.bodySize() / 2);
    if (at >= out->sent && at < out->sent + count) {
      // Inverting all eight bits guarantees that the byte differs from the original.
      out->piece[static_cast<std::size_t>(at - out->sent)] ^= static_cast<char>(0xFF);
    }
  }
  stream_.expires_after(kIdleTimeout);
  const auto& piece = out->piece;
  asio::async_write(stream_, asio::buffer(piece),
                    [self = shared_from_this(), out](beast::error_code ec, std::size_t n) {
                      if (ec) {
                        self->close();
                        return;
                      }
                      out->sent += static_cast<std::int64_t>(n);
                      self->writeBody(out);
                    });
}

void Connection::endExchange(std::shared_ptr<Outgoing> out) {
  const auto& fault = out->admission.fault;
  if (fault && fault->action == FaultRule::Action::stall) {
    stream_.expires_never();
    timer_.expires_after(std::chrono::milliseconds(fault->ms));
    // The error code is ignored because the connection closes whether the wait ran out or was
    // cancelled.
    timer_.async_wait([self = shared_from_this()](beast::error_code) { self->close(); });
    return;
  }
  if (out->keepAlive) {
    readHeader();
  } else {
    close();
  }
}

void Connection::refuse(const ApiError& error) {
  const Response response = Response::error(error);
  // Head and body go out as one string, held by the handler until the write is done.
  auto head = std::make_shared<std::string>(statusLine(response.status));
  for (const auto& [name, value] : response.headers) *head += name + ": " + value + "\r\n";
  *head += "Content-Length: " + std::to_string(response.body.size()) +
           "\r\nConnection: close\r\n\r\n" + response.body;
  stream_.expires_after(kIdleTimeout);
  asio::async_write(stream_, asio::buffer(*head),
                    [self = shared_from_this(), head](beast::error_code ec, std::size_t) {
                      if (ec) {
                        self->close();
                        return;
                      }
                      // Closing with unread request bytes would reset the connection before
                      // the client reads the answer: stop sending, then read until it stops.
                      beast::error_code ignored;
                      self->stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send,
                                                      ignored);
                      // Set once for the whole drain, not per read, so a client that keeps sending
                      // is cut off after ten seconds.
                      self->stream_.expires_after(kDrainTimeout);
                      self->drain();
                    });
}

void Connection::drain() {
  // The bytes read are never committed to the buffer, so they are discarded and the same space is
  // used again.
  buffer_.clear();
  stream_.async_read_some(buffer_.prepare(64 * 1024),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) {
                              self->close();
                            } else {
                              self->drain();
                            }
                          });
}

// May run more than once: cancelling the timer or closing the socket makes pending handlers fail,
// and they call it again. Socket errors are therefore ignored.
void Connection::close() {
  beast::error_code ignored;
  timer_.cancel();
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
}

}  // namespace tw::devserver
