/*
 * Turns stored rows into item values and derives from them what a user sees: titles, dates and the
 * order of a list. `fromRow` takes data out of the database; the other members work on the fields
 * it filled. `sortedForDisplay` opens one collator per call and chains folder, comparators,
 * browser name and id into a single ordering. The hash functors at the end fold the fields into
 * one seed through the `hashInto` overloads, in step with the defaulted equality of the types.
 */
#include "core/index/IndexItem.h"

#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include <algorithm>
#include <memory>

#include "core/foundation/DateFormat.h"
#include "core/foundation/TWJSON.h"
#include "core/foundation/Text.h"
#include "core/foundation/UUID.h"
#include "crypto/DropCrypto.h"

namespace tw {
namespace {

// The old seed is shifted into the result, so the order of the calls matters: the same two values
// hashed in swapped fields normally give another seed.
void combine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class T>
void hashInto(std::size_t& seed, const T& value) {
  combine(seed, std::hash<T>{}(value));
}

void hashInto(std::size_t& seed, const Date& value) { hashInto(seed, value.secondsSince1970); }

// The bytes are viewed in place as characters, so equal contents hash alike whichever buffer holds
// them, and nothing is copied.
void hashInto(std::size_t& seed, const Bytes& value) {
  hashInto(seed, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
}

// The Date and Bytes overloads have to stand above this one: the call in its body finds the
// helpers of this unnamed namespace only if they are declared before it.
template <class T>
void hashInto(std::size_t& seed, const std::optional<T>& value) {
  // The presence flag keeps "absent" apart from "present but empty": an absent string adds a
  // single 0, an empty one adds 1 and then the hash of "".
  combine(seed, value.has_value() ? 1 : 0);
  if (value) hashInto(seed, *value);
}

// Two `<` tests serve text, integers and doubles alike; `<=>` on doubles would give a partial
// ordering, which does not convert to the weak ordering the comparators return.
template <class T>
std::weak_ordering compareValues(const T& a, const T& b) {
  if (a < b) return std::weak_ordering::less;
  if (b < a) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

struct CollatorCloser {
  void operator()(UCollator* collator) const { ucol_close(collator); }
};

// The ordering file browsers use for names: the current locale's collation with digit runs
// compared by value. Case and width only break ties (tertiary strength), so "File 2" sorts
// before "file 10" and two names that differ only in case still have a fixed order.
std::unique_ptr<UCollator, CollatorCloser> browserCollator() {
  // Under the C/POSIX locale ICU picks en_US_POSIX, whose collation is plain ASCII order with
  // upper case first; the root collation is the locale-neutral equivalent of the wanted order.
  const std::string_view locale = uloc_getDefault();
  // `data()` may go to ICU as a C string because the view spans the whole default locale name, so
  // its terminator follows directly.
  const char* name = locale.starts_with("en_US_POSIX") ? "" : locale.data();
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCollator, CollatorCloser> collator(ucol_open(name, &status));
  // ICU's warnings, such as a fallback to another locale's rules, do not count as failures. On a
  // real failure the null result makes `browserCompare` use plain byte order.
  if (U_FAILURE(status)) return nullptr;
  ucol_setAttribute(collator.get(), UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
  ucol_setStrength(collator.get(), UCOL_TERTIARY);
  return collator;
}

// Lengths are passed explicitly, so a NUL inside a name does not cut the comparison short. Without
// a collator, or when ICU rejects a pair, the bytes decide.
std::weak_ordering browserCompare(UCollator* collator, const std::string& a, const std::string& b) {
  if (collator != nullptr) {
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult result =
        ucol_strcollUTF8(collator, a.data(), static_cast<int32_t>(a.size()), b.data(),
                         static_cast<int32_t>(b.size()), &status);
    if (U_SUCCESS(status)) {
      if (result == UCOL_LESS) return std::weak_ordering::less;
      if (result == UCOL_GREATER) return std::weak_ordering::greater;
      return std::weak_ordering::equivalent;
    }
  }
  return compareValues(a, b);
}

}  // namespace

std::string IndexItem::displayName() const {
  if (isFolder) return name;
  // A leading dot starts a hidden name, not an extension.
  const std::size_t dot = name.rfind('.');
  // Just the last dot splits the name: a UUID followed by ".jpg" leaves the UUID, while one
  // followed by ".tar.gz" leaves the UUID with ".tar", which is no UUID, so the full name is
  // shown.
  const std::string_view base = dot == std::string::npos || dot == 0
                                    ? std::string_view(name)
                                    : std::string_view(name).substr(0, dot);
  if (!isUUIDString(base)) return name;

  // An absent MIME type becomes an empty view, which matches neither prefix and so ends up as
  // "File".
  const std::string_view type = mime ? std::string_view(*mime) : std::string_view();
  const std::string kind = type.starts_with("video/")   ? "Video"
                           : type.starts_with("image/") ? "Photo"
                                                        : "File";
  const std::optional<Date> date = mtime ? mtime : createdAt;
  return date ? kind + ", " + formatAbbreviatedDate(*date) : kind;
}

bool IndexItem::isReceivedThroughDrop() const {
  return blobId && DropCrypto::isReceivedBlob(*blobId);
}

// Optional fields keep NULL as absent, while the plain ones fall back to empty or zero.
// `name_lower` is not read back, since it is derived from the name whenever a row is written.
IndexItem IndexItem::fromRow(const SQLRow& row) {
  IndexItem item;
  item.id = row.string("id").value_or("");
  item.isFolder = row.boolean("is_folder");
  item.parentId = row.string("parent_id");
  item.name = row.string("name").value_or("");
  item.mime = row.string("mime");
  item.size = row.integer("size").value_or(0);
  item.sha256 = row.string("sha256");
  item.mtime = row.date("mtime");
  item.blobId = row.string("blob_id");
  item.encryptedSize = row.integer("encrypted_size").value_or(0);
  item.chunkCount = row.integer("chunk_count").value_or(0);
  item.wrappedFileKey = row.data("wrapped_file_key");
  item.version = row.integer("version").value_or(0);
  item.hasThumbnail = row.boolean("has_thumbnail");
  item.metaEnc = row.data("meta_enc").value_or(Bytes());
  item.nameBlindIndex = row.string("name_blind_index");
  item.createdAt = row.date("created_at");
  item.updatedAt = row.date("updated_at");
  item.deletedAt = row.date("deleted_at");
  item.createdByDeviceId = row.string("created_by_device");
  item.seq = row.integer("seq").value_or(0);
  return item;
}

std::optional<FileMeta> IndexItem::fileMeta() const {
  if (isFolder || !sha256) return std::nullopt;
  // The constructor stores the name in NFC and sets the format version.
  return FileMeta(name, mime.value_or("application/octet-stream"), size, *sha256,
                  mtime ? std::optional<std::string>(TWJSON::formatDate(*mtime)) : std::nullopt);
}

Date IndexItem::displayModified() const {
  if (mtime) return *mtime;
  if (updatedAt) return *updatedAt;
  // An item without dates therefore comes first among its kind in ascending date order and last in
  // descending order.
  return distantPast;
}

ItemComparator ItemComparator::name(SortOrder order) {
  // Composed and decomposed spellings of one name tie here and pass on to the next criterion.
  // Comparing UTF-8 bytes gives the same order as comparing code points.
  return {[](const IndexItem& a, const IndexItem& b) {
            return compareValues(Text::nfc(a.name), Text::nfc(b.name));
          },
          order};
}

ItemComparator ItemComparator::size(SortOrder order) {
  return {[](const IndexItem& a, const IndexItem& b) { return compareValues(a.size, b.size); },
          order};
}

ItemComparator ItemComparator::displayModified(SortOrder order) {
  return {[](const IndexItem& a, const IndexItem& b) {
            return compareValues(a.displayModified().secondsSince1970,
                                 b.displayModified().secondsSince1970);
          },
          order};
}

std::vector<IndexItem> sortedForDisplay(std::vector<IndexItem> items,
                                        const std::vector<ItemComparator>& comparators) {
  const auto collator = browserCollator();
  // `std::stable_sort` needs a strict ordering, so equal items must yield false both ways round.
  // The criteria run from strongest to weakest, and the first that differs decides.
  const auto before = [&](const IndexItem& a, const IndexItem& b) {
    if (a.id == b.id) return false;
    // This stands before the comparators, so a descending order does not move the folders to the
    // end.
    if (a.isFolder != b.isFolder) return a.isFolder;
    for (const auto& comparator : comparators) {
      const auto result = comparator.compare(a, b);
      if (result == 0) continue;
      // Descending flips this one key alone. For sizes 5, 5 and 1 in descending order the two
      // fives still tie, and the name below puts them in ascending order.
      return comparator.order == SortOrder::ascending ? result < 0 : result > 0;
    }
    const auto byName = browserCompare(collator.get(), a.name, b.name);
    if (byName != 0) return byName < 0;
    // Ids are compared last so that two items with equal names keep a fixed order whatever order
    // they arrived in.
    return a.id < b.id;
  };
  // Stable sort: a list holding one id twice (which the index never returns) makes the order
  // inconsistent, and a merge sort stays in bounds where a quicksort might not.
  std::stable_sort(items.begin(), items.end(), before);
  return items;
}

}  // namespace tw

// Equality picks up a new field of the struct by itself, but this list has to be extended by hand.
// A field left out would not break lookups; it would only make items differing in that field
// collide.
std::size_t std::hash<tw::IndexItem>::operator()(const tw::IndexItem& item) const noexcept {
  using tw::hashInto;
  std::size_t seed = 0;
  hashInto(seed, item.id);
  hashInto(seed, item.isFolder);
  hashInto(seed, item.parentId);
  hashInto(seed, item.name);
  hashInto(seed, item.mime);
  hashInto(seed, item.size);
  hashInto(seed, item.sha256);
  hashInto(seed, item.mtime);
  hashInto(seed, item.blobId);
  hashInto(seed, item.encryptedSize);
  hashInto(seed, item.chunkCount);
  hashInto(seed, item.wrappedFileKey);
  hashInto(seed, item.version);
  hashInto(seed, item.hasThumbnail);
  hashInto(seed, item.metaEnc);
  hashInto(seed, item.nameBlindIndex);
  hashInto(seed, item.createdAt);
  hashInto(seed, item.updatedAt);
  hashInto(seed, item.deletedAt);
  hashInto(seed, item.createdByDeviceId);
  hashInto(seed, item.seq);
  return seed;
}

std::size_t std::hash<tw::IndexedPath>::operator()(const tw::IndexedPath& path) const noexcept {
  std::size_t seed = std::hash<std::string>{}(path.relativePath);
  tw::combine(seed, std::hash<tw::IndexItem>{}(path.item));
  return seed;
}
