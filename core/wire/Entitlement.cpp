/*
 * Reads the account's plan, quota and billing state from JSON and turns it into short texts for
 * display. Reading is forgiving: once the body is known to be an object, a missing or unusable
 * field falls back to a default or to absent. Byte counts pass through byteCount, which takes
 * integers, reals and numeric texts and never yields a negative number. The display methods work
 * on the stored fields alone and return nullopt where there is nothing to show.
 */
#include "core/wire/Entitlement.h"

#include <ctype.h>   // isspace_l
#include <locale.h>  // newlocale
#include <stdlib.h>  // strtod_l

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/foundation/CheckedArithmetic.h"
#include "core/foundation/TWJSON.h"
#include "core/foundation/Text.h"
#include "core/wire/AccountManagementBodies.h"
#include "core/wire/ByteFormat.h"

namespace tw {
namespace {

std::int64_t atLeastZero(std::int64_t value) { return value < 1 ? 0 : value; }

// NaN needs its own test because it compares false with everything, including value <= 0. Large
// values go through saturatingFromDouble since a plain cast of an out-of-range double is
// undefined.
std::int64_t fromReal(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  return saturatingFromDouble(value);
}

// Tab and the Unicode space separators (general category Zs); line breaks are kept.
bool isBlank(char32_t c) {
  return c == U'\t' || c == U' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims the ends only. Line breaks are not blanks here, so a text such as "5" followed by a
// newline keeps it and is later rejected as a number.
std::u32string trimmedBlanks(std::u32string text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// An optional sign and decimal digits only, within 64 bits.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
  std::size_t pos = 0;
  bool negative = false;
  // The sign is consumed here, so a lone "+" or "-" reaches the end of the text and is rejected by
  // the next line.
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  if (pos == text.size()) return std::nullopt;
  // Accumulated as a negative number, whose range includes the 64-bit minimum.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests for overflow before it happens. Division rounds toward zero, which gives the exact
    // bound for negative values: after 922337203685477580 a further 8 is accepted and reaches the
    // minimum, while a 9 is refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so negating it would overflow.
    // "9223372036854775808" is therefore not an integer here, but "-9223372036854775808" is.
    if (value == kMin) return std::nullopt;
    return -value;
  }
  return value;
}

// The whole text as the C library's strtod reads it in the C locale.
std::optional<double> cReal(const std::string& text) {
  // A fixed C locale keeps the decimal point a "." whatever the user's settings are. It is created
  // once, on first use, and kept for the life of the process.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  // strtod skips leading white space by itself, so it has to be refused here for the whole text to
  // count.
  if (text.empty() || isspace_l(static_cast<unsigned char>(text.front()), cLocale)) {
    return std::nullopt;
  }
  const char* begin = text.c_str();
  char* end = nullptr;
  const double value = strtod_l(begin, &end, cLocale);
  // Parsing must stop exactly at the end of the text: "1e3" is accepted, "12 GB" is not. A null
  // character inside the text stops it early as well.
  if (end != begin + text.size()) return std::nullopt;
  return value;
}

// Integers are tried first because a double cannot hold every value above 2^53. A text of digits
// too large for 64 bits falls through to the real number path. "-5" gives 0, while a text that is
// no number gives nullopt.
std::optional<std::int64_t> byteCountFromText(const std::string& raw) {
  const auto text = Text::fromCodePoints(trimmedBlanks(Text::codePoints(raw)));
  if (text.empty()) return std::nullopt;
  if (const auto integer = decimalInteger(text)) return atLeastZero(*integer);
  if (const auto real = cReal(text)) return fromReal(*real);
  return std::nullopt;
}

// Tries the JSON forms from the most exact to the least: 12 is taken as an integer, 1.5 as a real
// and "12" as text. The caller decides what nullopt means.
std::optional<std::int64_t> byteCount(const JSONReader& r, std::string_view key) {
  if (const auto integer = r.lenient<std::int64_t>(key)) return atLeastZero(*integer);
  if (const auto real = r.lenient<double>(key)) return fromReal(*real);
  if (const auto text = r.lenient<std::string>(key)) return byteCountFromText(*text);
  return std::nullopt;
}

}  // namespace

// Stores the values as given. The clamping of negative numbers and the removal of an empty plan
// happen only in fromJSON.
Entitlement::Entitlement(std::optional<std::string> plan, std::string status,
                         std::int64_t quotaBytes, std::int64_t usedBytes,
                         std::optional<Date> periodEnd, std::optional<std::string> interval,
                         bool cancelAtPeriodEnd, std::int64_t addonBlocks,
                         std::optional<Date> fetchedAt,
                         std::optional<std::int64_t> transferUsedBytes,
                         std::optional<std::int64_t> transferQuotaBytes,
                         std::optional<Date> transferResetsAt)
    : plan(std::move(plan)),
      status(std::move(status)),
      quotaBytes(quotaBytes),
      usedBytes(usedBytes),
      periodEnd(periodEnd),
      interval(std::move(interval)),
      cancelAtPeriodEnd(cancelAtPeriodEnd),
      addonBlocks(addonBlocks),
      fetchedAt(fetchedAt),
      transferUsedBytes(transferUsedBytes),
      transferQuotaBytes(transferQuotaBytes),
      transferResetsAt(transferResetsAt) {}

// Takes over just the two byte counts; all other fields keep their default values.
Entitlement::Entitlement(const Usage& usage)
    : quotaBytes(usage.quotaBytes), usedBytes(usage.usedBytes) {}

// The status is stored as raw text, so one this client does not know is kept and written back, and
// merely reads as nullopt here.
std::optional<Entitlement::Status> Entitlement::knownStatus() const {
  return fromRawText<Status>(status);
}

std::optional<std::string> Entitlement::planDisplayName() const {
  if (!plan) return std::nullopt;
  return displayName(*plan);
}

// Known plans match in any letter case, so "PRO" gives "Pro". For others only the first character
// is raised and the rest is kept: "teamPlus" becomes "TeamPlus". Working by grapheme keeps a
// letter and its combining marks together, and its size in bytes tells where the rest begins.
std::string Entitlement::displayName(std::string_view plan) {
  static constexpr std::pair<std::string_view, std::string_view> kKnown[] = {{"free", "Free"},
                                                                             {"founder", "Founder"},
                                                                             {"starter", "Starter"},
                                                                             {"plus", "Plus"},
                                                                             {"pro", "Pro"}};
  const std::string lower = Text::lowercased(plan);
  for (const auto& [identifier, name] : kKnown) {
    if (lower == identifier) return std::string(name);
  }
  const auto characters = Text::graphemes(plan);
  if (characters.empty()) return std::string(plan);
  return Text::uppercased(characters.front()) + std::string(plan.substr(characters.front().size()));
}

std::string Entitlement::formatDate(Date date) { return formatAbbreviatedDate(date); }

// The parameter hides the member function of the same name, so the dates below are formatted by
// the caller's function.
std::optional<std::string> Entitlement::statusLine(const DateFormatter& formatDate) const {
  const auto known = knownStatus();
  if (!known) return std::nullopt;
  switch (*known) {
    case Status::trialing:
      if (!periodEnd) return "Trial";
      // The parentheses are needed because + binds tighter than the conditional; without them the
      // date would be joined to the second text only.
      return (cancelAtPeriodEnd ? "Trial \u00B7 cancels on " : "Trial \u00B7 ends ") +
             formatDate(*periodEnd);
    case Status::active:
      if (!periodEnd) return std::nullopt;
      return (cancelAtPeriodEnd ? "Cancels on " : "Renews ") + formatDate(*periodEnd);
    case Status::pastDue:
      return "Payment past due";
    case Status::none:
    case Status::canceled:
      return std::nullopt;
  }
  // Reached only if the status holds a value outside the enumeration.
  return std::nullopt;
}

std::optional<std::string> Entitlement::addonLine() const {
  // Zero blocks produce no line at all, not "+0".
  if (addonBlocks < 1) return std::nullopt;
  // Beyond 92,233,720 blocks the byte count stops at the 64-bit maximum.
  const std::int64_t bytes = saturatingMultiply(addonBlocks, addonBlockBytes);
  return "+" + ByteFormat::string(bytes) + " (" + std::to_string(addonBlocks) +
         (addonBlocks == 1 ? " block)" : " blocks)");
}

std::string Entitlement::usageLine() const {
  return ByteFormat::string(usedBytes) + " of " + ByteFormat::string(quotaBytes) + " used";
}

// An allowance needs both counts and a quota of at least 1. A used count of 0 is fine, and the
// reset date may be absent.
std::optional<TransferAllowance> Entitlement::transfer() const {
  if (!transferUsedBytes || !transferQuotaBytes || *transferQuotaBytes < 1) return std::nullopt;
  return TransferAllowance{*transferUsedBytes, *transferQuotaBytes, transferResetsAt};
}

Entitlement Entitlement::fromJSON(const JSONReader& r) {
  // The one check that can reject the body, since each read below is lenient.
  r.expectType(r.raw().is_object(), "object");
  Entitlement e;
  e.plan = r.lenient<std::string>("plan");
  // An empty plan is treated as no plan, so planDisplayName() returns nullopt and not an empty
  // name.
  if (e.plan && e.plan->empty()) e.plan.reset();
  e.status = r.lenient<std::string>("status").value_or("none");
  e.quotaBytes = byteCount(r, "quotaBytes").value_or(0);
  e.usedBytes = byteCount(r, "usedBytes").value_or(0);
  e.periodEnd = r.lenient<Date>("periodEnd");
  e.interval = r.lenient<std::string>("interval");
  e.cancelAtPeriodEnd = r.lenient<bool>("cancelAtPeriodEnd").value_or(false);
  // The template argument is spelled out because the literal 0 is an int, and std::max cannot
  // deduce one type from two.
  e.addonBlocks = std::max<std::int64_t>(r.lenient<std::int64_t>("addonBlocks").value_or(0), 0);
  e.fetchedAt = r.lenient<Date>("fetchedAt");
  // The transfer counts stay optional, unlike the storage counts above that fall back to 0, so
  // that transfer() can tell a missing count from a zero one.
  e.transferUsedBytes = byteCount(r, "transferUsedBytes");
  e.transferQuotaBytes = byteCount(r, "transferQuotaBytes");
  e.transferResetsAt = r.lenient<Date>("transferResetsAt");
  return e;
}

// Writes the cleaned values, not the original text: a quota read from " 12 " comes out as the
// number 12. Fields with a default are written even if the body that was read lacked them.
JSON Entitlement::toJSON() const {
  return JSONObjectWriter()
      .putIfPresent("plan", plan)
      .put("status", status)
      .put("quotaBytes", quotaBytes)
      .put("usedBytes", usedBytes)
      .putIfPresent("periodEnd", periodEnd)
      .putIfPresent("interval", interval)
      .put("cancelAtPeriodEnd", cancelAtPeriodEnd)
      .put("addonBlocks", addonBlocks)
      .putIfPresent("fetchedAt", fetchedAt)
      .putIfPresent("transferUsedBytes", transferUsedBytes)
      .putIfPresent("transferQuotaBytes", transferQuotaBytes)
      .putIfPresent("transferResetsAt", transferResetsAt)
      .take();
}

}  // namespace tw
