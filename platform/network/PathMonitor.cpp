/*
 * Decides whether the machine has a default route by asking the kernel over netlink, once at the
 * start and again after each batch of change events. The events are only a trigger: their content
 * is discarded and a fresh route dump gives the answer. A worker object shared with the thread
 * holds the sockets, the callback and the stop flag; cancelling sets the flag and then writes to
 * an eventfd that ends the poll. The settable monitor has no thread and passes on the states its
 * caller publishes.
 */
#include "platform/network/PathMonitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tw::platform {
namespace {

// Only the exact text 1 counts: an unset or empty variable, "true" and "01" all give false.
bool environmentFlag(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// Owns one file descriptor and closes it on destruction or replacement; a negative value means
// none.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Asks the kernel for every route and reports whether one is a default route; nullopt when
// the question cannot be asked.
std::optional<bool> queryDefaultRoute() {
  // Uses a socket of its own, so that the replies to the dump do not mix with the change events.
  Descriptor socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (socket.get() < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    rtmsg message;
  } request{};
  // The length covers the header as well: 16 bytes of nlmsghdr and 12 of rtmsg make 28.
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  // An unspecified family asks for IPv4 and IPv6 routes in one dump.
  request.message.rtm_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket.get(), &request, request.header.nlmsg_len, 0,
               reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;

  std::vector<char> buffer(32768);
  bool found = false;
  // A dump can span several reads, so reading goes on until a buffer holds the end or an error
  // message.
  for (bool done = false; !done;) {
    const ssize_t n = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    // The call stands left of the || so that it runs for every buffer. The other way round, a
    // route found early would skip it, done would never be set and recv would block.
    found = NetlinkPathMonitor::containsDefaultRoute(buffer.data(), static_cast<std::size_t>(n),
                                                     done) ||
            found;
  }
  return found;
}

}  // namespace

// State shared by the monitor and its thread, so that the thread can outlive a monitor that
// is cancelled from inside an update.
struct NetlinkPathMonitor::Worker {
  Descriptor events;
  Descriptor wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::atomic<bool> stopped{false};
  Update update;
  bool expensive = false;
  bool constrained = false;

  // Checks the flag after the query, since a cancel may come while the kernel is answering. A
  // failed query delivers nothing rather than reporting the path as lost.
  void deliver() {
    const auto satisfied = queryDefaultRoute();
    if (!satisfied || stopped) return;
    update(PathState{*satisfied, expensive, constrained});
  }

  void run() {
    // The event socket is bound before the thread starts, so a change during this first look waits
    // there and causes another.
    deliver();
    std::vector<char> buffer(32768);
    while (!stopped) {
      pollfd fds[2] = {{events.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // A stop wins over pending events.
      if (stopped || (fds[1].revents & POLLIN)) return;
      // Drain every pending event (an overrun, ENOBUFS, also just means "look again"), then
      // look at the routes once.
      bool failed = false;
      for (;;) {
        // MSG_DONTWAIT makes the empty queue show as EAGAIN, which ends the loop normally; other
        // errors end the thread.
        const ssize_t n = ::recv(events.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EINTR || errno == ENOBUFS))) continue;
        failed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
      }
      if (failed) return;
      deliver();
    }
  }
};

NetlinkPathMonitor::NetlinkPathMonitor()
    : expensive_(environmentFlag("TW_NETWORK_EXPENSIVE")),
      constrained_(environmentFlag("TW_NETWORK_CONSTRAINED")) {}

NetlinkPathMonitor::~NetlinkPathMonitor() { cancel(); }

void NetlinkPathMonitor::start(Update update) {
  MutexLock lock(mutex_);
  if (started_ || cancelled_) return;
  // Set before the sockets are opened, so a start that fails below is not tried again.
  started_ = true;
  auto worker = std::make_shared<Worker>();
  worker->update = std::move(update);
  worker->expensive = expensive_;
  worker->constrained = constrained_;
  worker->events.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  // On failure the local pointer is the only owner, so returning closes the sockets, and worker_
  // stays null for cancel.
  if (worker->events.get() < 0 || worker->wake.get() < 0 ||
      ::bind(worker->events.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return;
  worker_ = worker;
  // The lambda holds its own reference, which keeps the worker alive after a detach even if the
  // monitor is gone.
  thread_ = std::thread([worker] { worker->run(); });
}

void NetlinkPathMonitor::cancel() {
  std::thread thread;
  {
    MutexLock lock(mutex_);
    cancelled_ = true;
    if (!worker_) return;
    // The flag goes up before the write, so the thread finds it set when the eventfd wakes it.
    worker_->stopped = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(worker_->wake.get(), &one, sizeof one);
    // Moved out so that the join happens without the mutex; an update that calls into the monitor
    // would otherwise wait for the lock while this waits for the update.
    thread = std::move(thread_);
  }
  if (!thread.joinable()) return;
  // A thread cannot join itself.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // cancelled from inside an update: the thread ends after it
  } else {
    thread.join();
  }
}

bool NetlinkPathMonitor::containsDefaultRoute(const void* buffer, std::size_t length, bool& done) {
  bool found = false;
  // Signed, because NLMSG_NEXT subtracts the aligned length and may take the rest below zero after
  // the last message.
  int remaining = static_cast<int>(length);
  for (auto* header = static_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
       header = NLMSG_NEXT(header, remaining)) {
    if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
      done = true;
      break;
    }
    if (header->nlmsg_type != RTM_NEWROUTE || header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
      continue;
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
    // A destination length of 0 matches every address, and the unicast type leaves out entries
    // such as unreachable ones.
    if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) continue;
    // This field is one byte wide, so a table such as 51820 is given in the RTA_TABLE attribute,
    // which replaces it below.
    std::uint32_t table = route->rtm_table;
    int attributesLength = static_cast<int>(RTM_PAYLOAD(header));
    for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, attributesLength);
         attribute = RTA_NEXT(attribute, attributesLength)) {
      if (attribute->rta_type == RTA_TABLE && RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t))
        std::memcpy(&table, RTA_DATA(attribute), sizeof table);
    }
    // The loop goes on after a match, since the message that ends the dump may follow in the same
    // buffer.
    if (table != RT_TABLE_LOCAL) found = true;
  }
  return found;
}

void SettablePathMonitor::start(Update update) {
  MutexLock lock(mutex_);
  if (started_ || cancelled_) return;
  started_ = true;
  update_ = std::move(update);
}

void SettablePathMonitor::cancel() {
  MutexLock lock(mutex_);
  cancelled_ = true;
  // Dropping the callback also releases what it captured.
  update_ = nullptr;
}

void SettablePathMonitor::publish(const PathState& state) {
  // The callback is copied under the lock and called outside it, so it may itself call cancel or
  // the other methods.
  Update update;
  {
    MutexLock lock(mutex_);
    if (!started_ || cancelled_) return;
    update = update_;
  }
  update(state);
}

bool SettablePathMonitor::isStarted() const {
  MutexLock lock(mutex_);
  // Stays true after a cancel.
  return started_;
}

bool SettablePathMonitor::isCancelled() const {
  MutexLock lock(mutex_);
  return cancelled_;
}

std::unique_ptr<PathMonitor> makeSystemPathMonitor() {
  return std::make_unique<NetlinkPathMonitor>();
}

}  // namespace tw::platform
