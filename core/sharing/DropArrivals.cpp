/*
 * Decides which received files to list, announce and count as unviewed, using the index's items
 * and a few text values stored with them. `list` applies the retention period and the dismissals,
 * and the other queries build on it: announcing compares its result with a stored set of seen ids,
 * counting with a stored viewing time. Changes to the sets are computed inside the index's update
 * callback from the text it hands over, not from an earlier read.
 */
#include "core/sharing/DropArrivals.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include "core/foundation/BestEffort.h"
#include "core/foundation/CheckedArithmetic.h"
#include "core/foundation/TWJSON.h"

namespace tw {

namespace {

constexpr double kSecondsPerDay = 86'400;

// An item without a creation date counts as the oldest possible: it sorts last, and it is not
// unviewed even when no viewing time is stored.
Date arrivalDate(const IndexItem& item) { return item.createdAt.value_or(distantPast); }

// A JSON array of strings as a set; anything else is the empty set.
std::set<std::string> decodeSet(const std::optional<std::string>& text) {
  if (!text) return {};
  try {
    const auto ids = TWJSON::decode<std::vector<std::string>>(*text);
    return {ids.begin(), ids.end()};
  } catch (const JSONDecodingError&) {
    return {};
  }
}

// The ids in ascending order as a compact JSON array.
std::string encodeSet(const std::set<std::string>& ids) {
  return TWJSON::encode(std::vector<std::string>(ids.begin(), ids.end()));
}

// The shortest decimal text without exponent that reads back as the same double.
std::string doubleText(double value) {
  char buffer[512];  // the longest fixed form of a double has 309 digits before the point
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  // On failure the text is empty, which `parseDouble` rejects, so it reads back as no value.
  return ec == std::errc() ? std::string(buffer, end) : std::string();
}

std::optional<double> parseDouble(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "12.5x" gives no value instead of 12.5.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string> idsOf(const std::vector<IndexItem>& items) {
  std::vector<std::string> ids;
  ids.reserve(items.size());
  for (const auto& item : items) ids.push_back(item.id);
  return ids;
}

}  // namespace

DropArrivals::DropArrivals(std::shared_ptr<ArrivalIndex> index) : index_(std::move(index)) {}

std::int64_t DropArrivals::retentionDays() {
  const auto text = index_->value(daysKey);
  if (!text) return defaultRetention;
  return parseDecimal(*text).value_or(defaultRetention);
}

void DropArrivals::setRetentionDays(std::int64_t days) {
  bestEffort(log_, "storing the arrivals' retention",
             [&] { index_->setValue(std::to_string(days), daysKey); });
}

// Only the stored text "off" disables announcements. A missing value counts as enabled, which is
// why enabling stores an empty optional.
bool DropArrivals::notificationsEnabled() { return index_->value(notifyKey) != "off"; }

void DropArrivals::setNotificationsEnabled(bool enabled) {
  bestEffort(log_, "storing the arrivals' announcement setting", [&] {
    index_->setValue(enabled ? std::nullopt : std::optional<std::string>("off"), notifyKey);
  });
}

// With now at 1,000,000 seconds and 7 days of retention, the cutoff is 1,000,000 - 604,800 =
// 395,200; an item dated exactly then is still kept.
std::vector<IndexItem> DropArrivals::list(Date now) {
  // Saturated: a stored period of any size gives a cutoff, never an overflow.
  const double cutoff =
      now.secondsSince1970 - static_cast<double>(saturatingMultiply(
                                 retentionDays(), static_cast<std::int64_t>(kSecondsPerDay)));
  const std::set<std::string> dismissed = stringSet(dismissedKey);
  std::vector<IndexItem> kept;
  for (IndexItem& item : index_->receivedFiles()) {
    if (arrivalDate(item).secondsSince1970 >= cutoff && !dismissed.contains(item.id)) {
      kept.push_back(std::move(item));
    }
  }
  // Newest first; the stable sort leaves items with equal dates in the order the index gave them.
  std::stable_sort(kept.begin(), kept.end(), [](const IndexItem& a, const IndexItem& b) {
    return arrivalDate(a).secondsSince1970 > arrivalDate(b).secondsSince1970;
  });
  return kept;
}

std::vector<IndexItem> DropArrivals::takeNew(Date now) {
  std::vector<IndexItem> current = list(now);
  const std::vector<std::string> currentIds = idsOf(current);
  // Taken from all received files, not just the listed ones, so a file hidden by age or dismissal
  // stays in the seen set while the index still has it.
  const std::vector<std::string> receivedIds = idsOf(index_->receivedFiles());
  const std::set<std::string> received(receivedIds.begin(), receivedIds.end());

  // The seen set as it stood when this call replaced it: what this call announces is measured
  // against exactly what it overwrote. A read that fails leaves it missing.
  std::optional<std::string> before;
  bestEffort(log_, "updating the seen arrivals", [&] {
    // Drops seen ids that are no longer received and adds the listed ones. With a, b and x stored,
    // a, b and c received, and a and c listed, the new set is a, b, c, and c is the candidate to
    // announce.
    index_->updateValue(seenKey, [&](const std::optional<std::string>& text) {
      before = text;
      std::set<std::string> seen;
      for (const auto& id : decodeSet(text)) {
        if (received.contains(id)) seen.insert(id);
      }
      seen.insert(currentIds.begin(), currentIds.end());
      return std::optional<std::string>(encodeSet(seen));
    });
  });

  // With no earlier set there is nothing to compare against, so existing files are not announced
  // as a burst of news and count as viewed from now. A stored empty array is different: it goes on
  // to the comparison below.
  if (!before) {
    setViewedAt(now);
    return {};
  }
  const std::set<std::string> oldSeen = decodeSet(before);
  std::vector<IndexItem> fresh;
  for (IndexItem& item : current) {
    // An unseen item is announced only if it is less than 86,400 seconds old. An older one was
    // still added to the seen set above, so once that is stored, later calls pass over it too.
    if (!oldSeen.contains(item.id) &&
        now.secondsSince1970 - arrivalDate(item).secondsSince1970 < kSecondsPerDay) {
      fresh.push_back(std::move(item));
    }
  }
  return fresh;
}

// The comparison is strict, so an item dated exactly at the viewing time counts as viewed. A
// missing or unreadable time makes every listed item with a date after `distantPast` count.
std::int64_t DropArrivals::unviewedCount(Date now) {
  std::optional<double> viewedAt;
  if (const auto text = index_->value(viewedAtKey)) viewedAt = parseDouble(*text);
  const double since = viewedAt.value_or(distantPast.secondsSince1970);
  const auto items = list(now);
  return std::count_if(items.begin(), items.end(), [&](const IndexItem& item) {
    return arrivalDate(item).secondsSince1970 > since;
  });
}

void DropArrivals::markViewed(Date now) { setViewedAt(now); }

void DropArrivals::setViewedAt(Date now) {
  bestEffort(log_, "storing when the arrivals were viewed",
             [&] { index_->setValue(doubleText(now.secondsSince1970), viewedAtKey); });
}

void DropArrivals::dismiss(const std::string& itemId) { insertIntoSet(dismissedKey, {itemId}); }

// Covers just what is listed at `now`; files that arrive later are still shown.
void DropArrivals::dismissAll(Date now) { insertIntoSet(dismissedKey, idsOf(list(now))); }

std::set<std::string> DropArrivals::stringSet(std::string_view key) {
  return decodeSet(index_->value(key));
}

// New ids are merged into the current text inside the callback, so earlier dismissals are kept,
// and repeating an id changes nothing.
void DropArrivals::insertIntoSet(std::string_view key, const std::vector<std::string>& ids) {
  bestEffort(log_, "storing dismissed arrivals", [&] {
    index_->updateValue(key, [&](const std::optional<std::string>& text) {
      std::set<std::string> set = decodeSet(text);
      set.insert(ids.begin(), ids.end());
      return std::optional<std::string>(encodeSet(set));
    });
  });
}

}  // namespace tw
