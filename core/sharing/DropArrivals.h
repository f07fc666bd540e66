#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/Date.h"
#include "core/foundation/Log.h"
#include "core/index/IndexItem.h"
#include "core/index/LocalIndex.h"

namespace tw {

// What the arrivals list needs of the local index: its key-value store, with one
// read-modify-write of a key in a single step, and the received files. Reads never throw;
// writes throw the SQLite error.
class ArrivalIndex {
 public:
  virtual ~ArrivalIndex() = default;
  virtual std::optional<std::string> value(std::string_view key) = 0;
  virtual void setValue(const std::optional<std::string>& value, std::string_view key) = 0;
  // See LocalIndex::updateValue: `change` sees the current text and returns the new one.
  virtual void updateValue(std::string_view key, const LocalIndex::ValueChange& change) = 0;
  // Live files whose blob id carries the received-drop prefix, in the index's order.
  virtual std::vector<IndexItem> receivedFiles() = 0;
};

// The arrivals list's view of the local index.
class LocalIndexArrivals final : public ArrivalIndex {
 public:
  explicit LocalIndexArrivals(std::shared_ptr<LocalIndex> index) : index_(std::move(index)) {}
  std::optional<std::string> value(std::string_view key) override { return index_->value(key); }
  void setValue(const std::optional<std::string>& value, std::string_view key) override {
    index_->setValue(value, key);
  }
  void updateValue(std::string_view key, const LocalIndex::ValueChange& change) override {
    index_->updateValue(key, change);
  }
  std::vector<IndexItem> receivedFiles() override { return index_->receivedFiles(); }

 private:
  const std::shared_ptr<LocalIndex> index_;
};

// The user's view of what came in through drop links: recent arrivals (the received files of
// the local index, newest first), the ones not announced yet, how many arrived since the user
// last looked, and two settings (how many days arrivals stay listed, whether new ones are
// announced). Everything lives in five keys of the index's key-value table; nothing is cached.
// An item without `createdAt` counts as having arrived at `distantPast`, so it is never listed.
//
// The caller passes the current date; the component reads no clock.
//
// Failures: nothing is reported. A key that cannot be read counts as missing; a write that
// fails leaves the stored state as it was.
//
// Thread safety: every method may be called from any thread. Each change of a stored key (a
// dismissal, the seen set, the viewed time) is one read-modify-write of the index, so no
// overlapping call loses what another wrote. The component holds no lock of its own.
class DropArrivals {
 public:
  // The retention periods in days that the user is offered, in this order.
  static constexpr std::array<std::int64_t, 5> retentionChoices = {1, 3, 7, 14, 30};
  static constexpr std::int64_t defaultRetention = 7;

  static constexpr std::string_view daysKey = "dropArrivals.days";
  static constexpr std::string_view notifyKey = "dropArrivals.notify";
  static constexpr std::string_view dismissedKey = "dropArrivals.dismissed";
  static constexpr std::string_view seenKey = "dropArrivals.seen";
  static constexpr std::string_view viewedAtKey = "dropArrivals.viewedAt";

  explicit DropArrivals(std::shared_ptr<ArrivalIndex> index);

  // The stored period as a decimal integer ("+14" and "-3" included), unchecked; 7 when it is
  // missing or does not parse.
  std::int64_t retentionDays();
  void setRetentionDays(std::int64_t days);
  // False exactly when the stored text is "off". Only stored: `takeNew` works the same either
  // way, and the caller decides whether to announce.
  bool notificationsEnabled();
  void setNotificationsEnabled(bool enabled);

  // The undismissed received files that arrived at or after now − retention, newest first;
  // equal dates keep the index's order.
  std::vector<IndexItem> list(Date now);
  // The listed arrivals not taken before that arrived less than a day before `now` (or after
  // it), in list order; every listed arrival becomes seen. The first call ever announces
  // nothing and sets the viewed time to `now`, so that what was already there stays quiet.
  std::vector<IndexItem> takeNew(Date now);
  // Listed arrivals after the viewed time (all of them before it was ever set).
  std::int64_t unviewedCount(Date now);
  void markViewed(Date now);
  // Hides the item from the list for good (also an id that is no arrival).
  void dismiss(const std::string& itemId);
  void dismissAll(Date now);

 private:
  std::set<std::string> stringSet(std::string_view key);
  // Adds ids to the set stored under `key` in one read-modify-write.
  void insertIntoSet(std::string_view key, const std::vector<std::string>& ids);
  void setViewedAt(Date now);

  const std::shared_ptr<ArrivalIndex> index_;  // constant after construction
  const Logger log_{"DropArrivals"};
};

}  // namespace tw
