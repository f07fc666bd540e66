/*
 * Tests the route parser on netlink buffers built by hand, the live monitor on the real kernel,
 * and the settable monitor on its own. The built buffers make the parser's results independent of
 * the routes this machine has. The live test can therefore check only that an update arrives and
 * that cancelling is final.
 */
#include "platform/network/PathMonitor.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <vector>

namespace tw::platform {
namespace {

using namespace std::chrono_literals;

// Appends one RTM_NEWROUTE message to `buffer`.
void appendRoute(std::vector<char>& buffer, unsigned char family, unsigned char dstLength,
                 unsigned char type, std::optional<std::uint32_t> table) {
  // With a table, the attribute adds 4 bytes of header and 4 of value to the 28 of the message, 36
  // in all.
  const std::size_t attributes = table ? RTA_SPACE(sizeof(std::uint32_t)) : 0;
  const std::size_t length = NLMSG_SPACE(sizeof(rtmsg)) + attributes;
  const std::size_t offset = buffer.size();
  // Resizing may move the buffer, so pointers are taken only afterwards. The new bytes are zero,
  // which leaves the fields not set here at 0.
  buffer.resize(offset + length);
  auto* header = reinterpret_cast<nlmsghdr*>(buffer.data() + offset);
  header->nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(sizeof(rtmsg)) + attributes);
  header->nlmsg_type = RTM_NEWROUTE;
  auto* route = static_cast<rtmsg*>(NLMSG_DATA(header));
  route->rtm_family = family;
  route->rtm_dst_len = dstLength;
  route->rtm_type = type;
  // A number below 256 fits the byte and is written in both places; 51820 does not, so the byte
  // holds the compatibility value and the attribute the real number.
  route->rtm_table = table && *table < 256 ? static_cast<unsigned char>(*table)
                                           : static_cast<unsigned char>(RT_TABLE_COMPAT);
  if (table) {
    auto* attribute = RTM_RTA(route);
    attribute->rta_type = RTA_TABLE;
    attribute->rta_len = RTA_LENGTH(sizeof(std::uint32_t));
    std::memcpy(RTA_DATA(attribute), &*table, sizeof(std::uint32_t));
  }
}

void appendDone(std::vector<char>& buffer) {
  const std::size_t offset = buffer.size();
  buffer.resize(offset + NLMSG_SPACE(sizeof(int)));
  auto* header = reinterpret_cast<nlmsghdr*>(buffer.data() + offset);
  header->nlmsg_len = NLMSG_LENGTH(sizeof(int));
  header->nlmsg_type = NLMSG_DONE;
}

TEST(NetlinkPathMonitorTest, RecognisesDefaultRoutes) {
  struct Case {
    const char* name;
    unsigned char family, dstLength, type;
    std::optional<std::uint32_t> table;
    bool isDefault;
  };
  // The negative cases each break one condition of a default route: its prefix length, its type or
  // its table.
  const std::vector<Case> cases = {
      {"IPv4 default", AF_INET, 0, RTN_UNICAST, RT_TABLE_MAIN, true},
      {"IPv6 default", AF_INET6, 0, RTN_UNICAST, RT_TABLE_MAIN, true},
      {"VPN table", AF_INET, 0, RTN_UNICAST, 51820, true},
      {"subnet route", AF_INET, 24, RTN_UNICAST, RT_TABLE_MAIN, false},
      {"unreachable default", AF_INET6, 0, RTN_UNREACHABLE, RT_TABLE_MAIN, false},
      {"local table", AF_INET, 0, RTN_UNICAST, RT_TABLE_LOCAL, false},
  };
  for (const auto& c : cases) {
    std::vector<char> buffer;
    // An ordinary /8 route goes first, so the parser must pass over it and step correctly to the
    // second message.
    appendRoute(buffer, AF_INET, 8, RTN_UNICAST, RT_TABLE_MAIN);
    appendRoute(buffer, c.family, c.dstLength, c.type, c.table);
    bool done = false;
    EXPECT_EQ(NetlinkPathMonitor::containsDefaultRoute(buffer.data(), buffer.size(), done),
              c.isDefault)
        << c.name;
    // Without an end message the parser must leave the flag alone, even when it found a route.
    EXPECT_FALSE(done);
  }
  std::vector<char> last;
  appendDone(last);
  bool done = false;
  EXPECT_FALSE(NetlinkPathMonitor::containsDefaultRoute(last.data(), last.size(), done));
  EXPECT_TRUE(done);
}

TEST(NetlinkPathMonitorTest, DeliversTheCurrentPathAndStops) {
  // Without netlink the monitor delivers nothing, and the wait below would run to its limit and
  // fail.
  const int probe = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (probe < 0) GTEST_SKIP() << "netlink is not available here";
  ::close(probe);

  std::mutex mutex;
  std::condition_variable arrived;
  int updates = 0;
  // Declared after the mutex and counter its callback uses, so it is destroyed, and its thread
  // joined, before them.
  NetlinkPathMonitor monitor;
  monitor.start([&](const PathState& state) {
    // Holds while TW_NETWORK_EXPENSIVE is not 1 in the test's environment. Whether the path is
    // satisfied depends on the machine and is not checked.
    EXPECT_FALSE(state.expensive);
    std::lock_guard lock(mutex);
    ++updates;
    arrived.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    // The predicate also covers an update that came before the wait began.
    EXPECT_TRUE(arrived.wait_for(lock, 20s, [&] { return updates > 0; }));
  }
  // Called without the mutex: cancel joins the thread, whose callback may be waiting for that
  // mutex.
  monitor.cancel();
  std::lock_guard lock(mutex);
  const int seen = updates;
  monitor.start([](const PathState&) { FAIL() << "a cancelled monitor started again"; });
  EXPECT_EQ(updates, seen);
}

TEST(SettablePathMonitorTest, DeliversOnlyBetweenStartAndCancel) {
  SettablePathMonitor monitor;
  std::vector<PathState> seen;
  monitor.publish({true, false, false});
  // Publishing calls back on this thread, so the vector needs no lock.
  monitor.start([&](const PathState& state) { seen.push_back(state); });
  monitor.publish({false, true, false});
  monitor.cancel();
  monitor.publish({true, true, true});
  // Only the middle state arrives; the ones published before start and after cancel are dropped,
  // not queued.
  EXPECT_EQ(seen, (std::vector<PathState>{{false, true, false}}));
}

}  // namespace
}  // namespace tw::platform
