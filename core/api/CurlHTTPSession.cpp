#include "core/api/CurlHTTPSession.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <exception>

#include "core/api/URLEncoding.h"
#include "platform/transfers/CurlGlobal.h"

namespace tw {
namespace {

constexpr std::size_t kMaximumIdleHandles = 8;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string> findHeader(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

bool isHeaderToken(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
}

bool isHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// curl's text, and for a connection that could not be made the system's reason too, so that a
// server that is not running ("Connection refused") reads differently from an unreachable one.
// Never the URL: its path or query may carry a pre-signed signature.
std::string describe(CURLcode code, long systemError) {
  std::string text = curl_easy_strerror(code);
  if (code == CURLE_COULDNT_CONNECT && systemError != 0) {
    text += " (" + std::string(std::strerror(static_cast<int>(systemError))) + ")";
  }
  return text;
}

HTTPTransportError::Reason reasonOf(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return HTTPTransportError::Reason::badURL;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HTTPTransportError::Reason::unsupportedURL;
    case CURLE_LOGIN_DENIED:
    case CURLE_AUTH_ERROR:
      return HTTPTransportError::Reason::authenticationRequired;
    case CURLE_ABORTED_BY_CALLBACK:
      return HTTPTransportError::Reason::cancelled;
    default:
      return HTTPTransportError::Reason::other;
  }
}

// Where the body of one exchange goes: into the response within its bound, or to the caller's
// sink. Returning anything but the byte count makes curl end the transfer.
struct BodyCollector {
  CURL* easy = nullptr;
  Bytes* body = nullptr;
  std::size_t maximum = 0;
  ResponseBodySink* sink = nullptr;
  bool stoppedBySink = false;
  std::exception_ptr failure;

  static std::size_t write(char* data, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<BodyCollector*>(user);
    const std::size_t length = size * count;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    if (self.sink == nullptr) {
      if (length > self.maximum - self.body->size()) {
        self.failure = std::make_exception_ptr(
            HTTPTransportError(HTTPTransportError::Reason::other, "response body too large"));
        return 0;
      }
      self.body->insert(self.body->end(), bytes, bytes + length);
      return length;
    }
    long status = 0;
    curl_easy_getinfo(self.easy, CURLINFO_RESPONSE_CODE, &status);
    try {
      if (self.sink->receive(static_cast<int>(status), {bytes, length}) ==
          ResponseBodySink::Verdict::more)
        return length;
      self.stoppedBySink = true;
    } catch (...) {
      self.failure = std::current_exception();
    }
    return 0;
  }
};

std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* fields = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    fields->clear();  // a new response (after an interim one) starts afresh
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    fields->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

}  // namespace

void HTTPRequest::setHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& field) { return equalsIgnoringCase(field.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> HTTPRequest::header(std::string_view name) const {
  return findHeader(headers, name);
}

std::optional<std::string> HTTPResponse::header(std::string_view name) const {
  return findHeader(headers, name);
}

// DNS answers and TLS sessions are shared by every handle of the session. Connections are not:
// libcurl does not support sharing its connection cache between concurrent threads, so each
// pooled handle keeps its own and reuses it on its next request.
struct CurlHTTPSession::Share {
  CURLSH* share = curl_share_init();
  std::array<Mutex, CURL_LOCK_DATA_LAST> mutexes;

  Share() {
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(share); }

  // libcurl pairs these calls; the analysis cannot see that across the two functions.
  static void lock(CURL*, curl_lock_data data, curl_lock_access,
                   void* user) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Share*>(user)->mutexes[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Share*>(user)->mutexes[static_cast<std::size_t>(data)].unlock();
  }
};

// One easy handle with the multi handle that drives it, so that a stop request can wake the
// transfer at once (curl_multi_wakeup) instead of at the next progress tick. The multi handle
// also keeps the connection cache of this pool entry.
struct CurlHTTPSession::Handle {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  ~Handle() {
    curl_multi_cleanup(multi);
    curl_easy_cleanup(easy);
  }
};

CurlHTTPSession::CurlHTTPSession() : CurlHTTPSession(Options{}) {}

CurlHTTPSession::CurlHTTPSession(Options options)
    : options_(options), share_((ensureCurlGlobalInit(), std::make_unique<Share>())) {}

CurlHTTPSession::~CurlHTTPSession() {
  // Handles go before the share they point to.
  idle_.clear();
}

std::unique_ptr<CurlHTTPSession::Handle> CurlHTTPSession::take() {
  {
    MutexLock lock(mutex_);
    if (!idle_.empty()) {
      auto handle = std::move(idle_.back());
      idle_.pop_back();
      return handle;
    }
  }
  auto handle = std::make_unique<Handle>();
  if (handle->easy == nullptr || handle->multi == nullptr)
    throw HTTPTransportError(HTTPTransportError::Reason::other,
                             curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  return handle;
}

void CurlHTTPSession::giveBack(std::unique_ptr<Handle> handle) {
  curl_easy_reset(handle->easy);
  MutexLock lock(mutex_);
  if (idle_.size() < kMaximumIdleHandles) idle_.push_back(std::move(handle));
}

HTTPResponse CurlHTTPSession::perform(const HTTPRequest& request, std::stop_token stop) {
  using Reason = HTTPTransportError::Reason;
  switch (urlPermission(request.url)) {
    case URLPermission::permitted:
      break;
    case URLPermission::malformed:
      throw HTTPTransportError(Reason::badURL, curl_easy_strerror(CURLE_URL_MALFORMAT));
    case URLPermission::refused:
      throw HTTPTransportError(Reason::unsupportedURL,
                               curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL));
  }
  if (!isHeaderToken(request.method))
    throw HTTPTransportError(Reason::badURL, "invalid request method");

  HeaderList headers;
  for (const auto& [name, value] : request.headers) {
    // A line break in a value would start a header of its own (a token read from storage
    // must not be able to smuggle one in).
    if (!isHeaderToken(name) || !isHeaderValue(value))
      throw HTTPTransportError(Reason::badURL, "invalid header field");
    // curl drops a field written "Name:" and sends an empty one written "Name;".
    headers.add(value.empty() ? name + ";" : name + ": " + value);
  }
  headers.add("Expect:");
  if (!request.body) headers.add("Content-Type:");
  if (!request.header("Accept")) headers.add("Accept:");

  if (stop.stop_requested()) throw HTTPTransportError(Reason::cancelled, "cancelled");

  auto handle = take();
  CURL* easy = handle->easy;
  HTTPResponse response;

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Plain http is allowed only because loopback traffic never leaves the machine; a proxy from
  // the environment must not carry it (and its bearer token) elsewhere.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
  curl_easy_setopt(easy, CURLOPT_SHARE, share_->share);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, options_.connectTimeout);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, options_.idleTimeout);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, options_.totalTimeout);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);

  static const char kEmpty[] = "";
  const bool hasBody = request.body.has_value();
  if (request.method == "GET" && !hasBody) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (hasBody || request.method == "POST" || request.method == "PUT" ||
             request.method == "PATCH") {
    // A body, or an empty one for the methods that expect one ("Content-Length: 0").
    const auto body = hasBody ? request.body->bytes() : std::span<const std::uint8_t>();
    const char* data = body.empty() ? kEmpty : reinterpret_cast<const char*>(body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  BodyCollector collector;
  collector.easy = easy;
  collector.body = &response.body;
  collector.maximum = request.maximumBodySize;
  collector.sink = request.bodySink.get();
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &collector);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &BodyCollector::write);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &collectHeader);

  CURLM* multi = handle->multi;
  curl_multi_add_handle(multi, easy);
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  {
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    int running = 1;
    while (running > 0) {
      if (stop.stop_requested()) {
        cancelled = true;
        break;
      }
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        result = CURLE_OUT_OF_MEMORY;
        break;
      }
      if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    int pending = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &pending)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
        result = message->data.result;
    }
  }
  curl_multi_remove_handle(multi, easy);

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  long systemError = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &systemError);
  if (status >= 300 && status <= 399) {
    char* location = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
      response.redirectURL = location;
  }
  giveBack(std::move(handle));

  if (cancelled) throw HTTPTransportError(Reason::cancelled, "cancelled");
  if (collector.failure) std::rethrow_exception(collector.failure);
  if (collector.stoppedBySink && result == CURLE_WRITE_ERROR) result = CURLE_OK;
  if (result != CURLE_OK) {
    throw HTTPTransportError(reasonOf(result), describe(result, systemError));
  }
  if (status < 100) throw HTTPTransportError(Reason::other, "no HTTP response");
  response.status = static_cast<int>(status);
  return response;
}

}  // namespace tw
