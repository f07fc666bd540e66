/*
 * Wraps and opens the owner's drop pair, agrees on the key of each item, opens items and link
 * records, and cleans the text that strangers send. Each derivation and sealed box carries its own
 * CryptoContext label, so a box made for one use does not open as another. openItem gets its key
 * from dropKey and returns the metadata as received; sanitizeMeta then has to run, and calls
 * sanitizeName and sanitizeMime. Labels and names share one order of cleaning: cleanCharacters,
 * collapseSpaces, trim. No state is kept between calls.
 */
#include "crypto/DropCrypto.h"

#include <algorithm>
#include <array>

#include "core/foundation/TWJSON.h"
#include "core/foundation/Text.h"
#include "crypto/B64.h"
#include "crypto/CryptoContext.h"
#include "crypto/MetaJSON.h"
#include "crypto/TWCrypto.h"
#include "crypto/TWCryptoError.h"

namespace tw::DropCrypto {
namespace {

constexpr std::string_view kReceivedFile = "Received file";
constexpr std::size_t kNameMaxBytes = 200;
constexpr std::size_t kExtensionMaxBytes = 20;
// What of a sender's name cleaning reads: far more than a cleaned name keeps, and little enough
// that normalising it costs nothing however long the name was.
constexpr std::size_t kRawNameMaxBytes = 4096;

// Tabs and line breaks fall in the first range, so they vanish instead of becoming spaces:
// "a<tab>b" ends as "ab".
bool removedCharacter(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x61C || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

// U+0020 is not listed because it passes through unchanged. The ranges stop right beside those of
// removedCharacter (0x200A here, 0x200B there), so the order of the two tests does not matter.
bool spaceCharacter(char32_t c) {
  return c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// NFC, then controls and invisible formatting removed and exotic spaces made plain.
std::u32string cleanCharacters(std::string_view text) {
  std::u32string out;
  for (char32_t c : Text::codePoints(Text::nfc(text))) {
    if (removedCharacter(c)) continue;
    out.push_back(spaceCharacter(c) ? U' ' : c);
  }
  return out;
}

std::u32string collapseSpaces(const std::u32string& text) {
  std::u32string out;
  for (char32_t c : text) {
    // Compares with U+0020 only, so cleanCharacters must have run first to turn the other spaces
    // into it.
    if (c == U' ' && !out.empty() && out.back() == U' ') continue;
    out.push_back(c);
  }
  return out;
}

std::u32string trim(std::u32string_view text, std::u32string_view characters) {
  const auto begin = text.find_first_not_of(characters);
  if (begin == std::u32string_view::npos) return {};
  const auto end = text.find_last_not_of(characters);
  return std::u32string(text.substr(begin, end - begin + 1));
}

constexpr std::u32string_view kSpace = U" ";
constexpr std::u32string_view kDotSpace = U". ";

// Beside the ASCII characters these are look-alikes of the slash and backslash. The real two are
// absent because sanitizeName has already split the name at them.
bool reservedInNames(char32_t c) {
  switch (c) {
    case U'"':
    case U'*':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'|':
    case 0x2044:
    case 0x2215:
    case 0x2216:
    case 0xFF0F:
    case 0xFF3C:
      return true;
    default:
      return false;
  }
}

// The letters of the reserved names are ASCII, and no other character upper-cases to them,
// so an ASCII comparison is the same as comparing the Unicode upper-case form.
bool isReservedDeviceName(std::u32string_view base) {
  std::string upper;
  for (char32_t c : base) {
    if (c > 0x7F) return false;
    upper += static_cast<char>(c >= U'a' && c <= U'z' ? c - 32 : c);
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  // The length of 4 and the digit range let "COM0" and "COM10" through and catch "LPT9".
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '1' && upper[3] <= '9';
}

std::size_t utf8Length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

std::size_t utf8Length(std::u32string_view text) {
  std::size_t n = 0;
  for (char32_t c : text) n += utf8Length(c);
  return n;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// YYYY-MM-DDTHH:MM:SS, optionally .f to .fff, then Z, with ASCII digits and nothing around it.
bool isPlainUTCTime(std::string_view text) {
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd";
  // The extra character guarantees that `rest` is not empty below, so front() is valid.
  if (text.size() < shape.size() + 1) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !isDigit(text[i]) : text[i] != shape[i]) return false;
  }
  std::string_view rest = text.substr(shape.size());
  if (rest.front() == '.') {
    // For ".123Z" this counts 3 and strips 4 characters, leaving "Z"; ".Z" counts 0 and is
    // refused.
    std::size_t digits = 0;
    while (digits + 1 < rest.size() && isDigit(rest[digits + 1])) ++digits;
    if (digits < 1 || digits > 3) return false;
    rest.remove_prefix(digits + 1);
  }
  return rest == "Z";
}

}  // namespace

bool isReceivedBlob(std::string_view blobId) { return blobId.starts_with(blobPrefix); }

// The length of the private key is not checked here; a wrong one shows up in openKeyPair, when the
// pair is built.
Bytes wrapPrivateKey(ByteView mk, ByteView privateKey) {
  return TWCrypto::seal(mk, privateKey, CryptoContext::dropPrivate);
}

PairingKeyPair openKeyPair(ByteView mk, ByteView wrappedPrivateKey, ByteView publicKey) {
  const SecretBytes raw = TWCrypto::open(mk, wrappedPrivateKey, CryptoContext::dropPrivate);
  PairingKeyPair pair(raw);
  // The four-iterator form also compares lengths, so a stored key that is too short or too long
  // counts as a mismatch.
  if (!std::equal(pair.publicKey().begin(), pair.publicKey().end(), publicKey.begin(),
                  publicKey.end()))
    throw TWCryptoError::invalidPublicKey();
  return pair;
}

std::string fingerprint(ByteView publicKey) {
  Bytes input(CryptoContext::dropFingerprint.begin(), CryptoContext::dropFingerprint.end());
  input.insert(input.end(), publicKey.begin(), publicKey.end());
  // 32 hex characters are the first 16 of the 32 digest bytes.
  return hexString(TWCrypto::sha256(input)).substr(0, 32);
}

std::string fragment(ByteView publicKey, std::string_view label) {
  const std::string cleaned = sanitizeLabel(label);
  std::string text = "pk=";
  text += B64::encodeURL(publicKey);
  text += "&fp=";
  text += fingerprint(publicKey);
  if (!cleaned.empty()) {
    text += "&l=";
    text += B64::encodeURL(viewOf(cleaned));
  }
  return text;
}

std::string sanitizeLabel(std::string_view label) {
  std::u32string text = trim(collapseSpaces(cleanCharacters(label)), kSpace);
  // The limit counts scalars, not bytes. The cut can expose a space: 79 letters, a space and "y"
  // are 81 scalars, cut to 80 with the space last, and the second trim leaves 79.
  if (text.size() > static_cast<std::size_t>(labelMax)) text.resize(labelMax);
  return Text::fromCodePoints(trim(text, kSpace));
}

SecretBytes dropKey(const PairingKeyPair& myPriv, ByteView theirPub, ByteView ephemeralPub,
                    ByteView ownerPub) {
  const SecretBytes shared = myPriv.sharedSecret(theirPub);
  // The salt order goes by role, not by who is calling. Both sides must pass the uploader's key
  // first, or they derive different keys.
  Bytes salt(ephemeralPub.begin(), ephemeralPub.end());
  salt.insert(salt.end(), ownerPub.begin(), ownerPub.end());
  return TWCrypto::hkdf(shared, CryptoContext::dropKey, 32, salt);
}

ReceivedItem openItem(const PairingKeyPair& owner, ByteView ephemeralPublicKey, ByteView wrappedKey,
                      ByteView metaEnc) {
  // The ephemeral key is passed twice, as the peer of the agreement and as the first half of the
  // salt.
  const SecretBytes key = dropKey(owner, ephemeralPublicKey, ephemeralPublicKey, owner.publicKey());
  SecretBytes fileKey = TWCrypto::open(key, wrappedKey, CryptoContext::dropWrap);
  if (fileKey.size() != 32)
    throw TWCryptoError::invalidKeyLength(static_cast<std::int64_t>(fileKey.size()));
  const EntryMeta meta = MetaJSON::decode(TWCrypto::open(key, metaEnc, CryptoContext::dropMeta));
  MetaJSON::validate(meta);
  auto file = meta.fileMeta();
  if (!file) throw TWCryptoError::invalidMeta();
  return ReceivedItem{std::move(fileKey), std::move(*file)};
}

Bytes sealLink(ByteView mk, const LinkSecret& link) {
  JSON object = JSON::object();
  // Written as 1 whatever link.v holds, since openLink accepts no other version.
  object["v"] = 1;
  object["token"] = link.token;
  object["label"] = link.label;
  object["folderId"] = link.folderId;
  const std::string text = MetaJSON::canonicalText(object);
  return TWCrypto::seal(mk, viewOf(text), CryptoContext::dropLink);
}

LinkSecret openLink(ByteView mk, ByteView sealed) {
  // Opened outside the try block, so a wrong master key keeps its own error instead of turning
  // into invalidMeta.
  const SecretBytes plain = TWCrypto::open(mk, sealed, CryptoContext::dropLink);
  try {
    // The view carries the length, so a zero byte inside the text does not end it early and hide
    // what follows.
    const JSON document =
        TWJSON::parse(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
    const JSONReader reader(document);
    LinkSecret link;
    link.v = reader.required<std::int64_t>("v");
    link.token = reader.required<std::string>("token");
    link.label = reader.required<std::string>("label");
    link.folderId = reader.required<std::string>("folderId");
    if (link.v != 1) throw TWCryptoError::invalidMeta();
    return link;
  } catch (const JSONDecodingError&) {
    throw TWCryptoError::invalidMeta();
  }
}

SecretBytes derivePasswordKey(std::string_view password, ByteView salt,
                              const Argon2Params& params) {
  if (password.empty()) throw TWCryptoError::invalidPassword();
  const SecretBytes stretched = TWCrypto::argon2id(password, salt, params);
  // The caller's salt goes into Argon2 only; this step adds the label that ties the key to drop
  // passwords.
  return TWCrypto::hkdf(stretched, CryptoContext::dropPassword, 32);
}

std::string sanitizeName(std::string_view name) {
  const std::u32string cleaned = cleanCharacters(Text::head(name, kRawNameMaxBytes));

  // The last path piece that still has something in it once dots and blanks are trimmed.
  std::u32string piece;
  bool found = false;
  // Searches from the end, where `end` is one past the current piece. "folder/report.pdf/" has 18
  // characters: the piece after the slash at 17 is empty, so `end` becomes 17, and the slash at 6
  // then gives "report.pdf".
  std::size_t end = cleaned.size();
  while (!found) {
    // `end` reaches 0 when the name starts with a slash. Without this test `end - 1` would wrap,
    // the same slash would be found again and `end - begin` would wrap too.
    const std::size_t slash =
        end == 0 ? std::u32string::npos : cleaned.find_last_of(U"/\\", end - 1);
    const std::size_t begin = slash == std::u32string::npos ? 0 : slash + 1;
    const std::u32string_view candidate(cleaned.data() + begin, end - begin);
    if (!trim(candidate, kDotSpace).empty()) {
      piece = candidate;
      found = true;
    } else if (slash == std::u32string::npos) {
      break;
    } else {
      end = slash;
    }
  }
  if (!found) return std::string(kReceivedFile);

  for (char32_t& c : piece) {
    if (reservedInNames(c)) c = U'_';
  }
  std::u32string result = trim(collapseSpaces(piece), kDotSpace);
  if (result.empty()) return std::string(kReceivedFile);

  // The device name is what stands before the first dot, so "Aux.tar.gz" becomes "_Aux.tar.gz".
  // The underscore goes in before the length is measured and so counts towards the 200 bytes.
  const std::size_t firstDot = result.find(U'.');
  if (isReservedDeviceName(std::u32string_view(result).substr(0, firstDot)))
    result.insert(result.begin(), U'_');

  if (utf8Length(result) > kNameMaxBytes) {
    // An extension is kept if it takes at most 20 bytes with its dot; a longer one is cut like the
    // rest of the name. ".pdf" leaves a budget of 196 bytes for the stem.
    std::u32string extension;
    const std::size_t lastDot = result.rfind(U'.');
    if (lastDot != std::u32string::npos && lastDot > 0 &&
        utf8Length(std::u32string_view(result).substr(lastDot)) <= kExtensionMaxBytes) {
      extension = result.substr(lastDot);
    }
    const std::u32string_view stem(result.data(), result.size() - extension.size());
    const std::size_t budget = kNameMaxBytes - utf8Length(extension);
    std::size_t bytes = 0, keep = 0;
    // Steps by whole scalars, so no character is split: with a budget of 196, 98 two-byte letters
    // fit.
    while (keep < stem.size() && bytes + utf8Length(stem[keep]) <= budget) {
      bytes += utf8Length(stem[keep]);
      ++keep;
    }
    // The cut may leave a blank or dot before the extension, hence the trim. The new string is
    // complete before `result`, which `stem` points into, is replaced.
    result = trim(stem.substr(0, keep), kDotSpace) + extension;
    if (result.empty()) return std::string(kReceivedFile);
  }
  return Text::fromCodePoints(result);
}

std::string sanitizeMime(std::string_view mime) {
  static const std::string kFallback = "application/octet-stream";
  const std::string text = Text::lowercased(Text::trimmingWhitespace(mime));
  if (text.size() > 127) return kFallback;
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos || text.find('/', slash + 1) != std::string::npos)
    return kFallback;
  for (const std::string_view piece :
       {std::string_view(text).substr(0, slash), std::string_view(text).substr(slash + 1)}) {
    if (piece.empty()) return kFallback;
    const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!alnum(piece.front())) return kFallback;
    // Parameters are not stripped: in "text/plain; charset=utf-8" the ";" alone leads to the
    // fallback.
    for (char c : piece) {
      if (!alnum(c) && c != '+' && c != '-' && c != '.') return kFallback;
    }
  }
  // Matched anywhere in the text, so "application/xhtml+xml" is caught as well as "text/html".
  for (const char* active : {"html", "svg", "xml", "javascript", "ecmascript"}) {
    if (text.find(active) != std::string::npos) return kFallback;
  }
  return text;
}

FileMeta sanitizeMeta(const FileMeta& meta) {
  FileMeta clean;
  clean.v = 1;
  // Normalised again because removing an invisible character can bring a letter and its combining
  // mark together after the first NFC pass.
  clean.name = Text::nfc(sanitizeName(meta.name));
  clean.mime = sanitizeMime(meta.mime);
  clean.size = meta.size;
  clean.sha256 = meta.sha256;
  // A time in another form is dropped, not repaired, and the rest of the metadata stays.
  if (meta.mtime && isPlainUTCTime(*meta.mtime)) clean.mtime = meta.mtime;
  return clean;
}

}  // namespace tw::DropCrypto
