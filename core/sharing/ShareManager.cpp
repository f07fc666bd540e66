#include "core/sharing/ShareManager.h"

#include <algorithm>
#include <cstdint>
#include <future>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "core/api/APIError.h"
#include "core/foundation/BestEffort.h"
#include "core/foundation/Error.h"
#include "core/foundation/Log.h"
#include "core/foundation/TWJSON.h"
#include "core/foundation/Text.h"
#include "core/foundation/UUID.h"
#include "crypto/B64.h"
#include "crypto/CryptoContext.h"
#include "crypto/EntryMeta.h"
#include "crypto/LinkKey.h"
#include "crypto/TWCrypto.h"

namespace tw {

namespace {

constexpr std::string_view kFolderType = "folder";
constexpr std::string_view kFileType = "file";
constexpr std::string_view kRootFolderName = "My Files";
constexpr std::size_t kSaltLength = 16;
constexpr std::size_t kMaxTokenLength = 256;
// As far up as the local index follows parents.
constexpr std::size_t kMaxAncestors = 512;

const Logger& sharingLog() {
  static const Logger log("ShareManager");
  return log;
}

// The token is pasted into the link unencoded: anything outside the URL-unreserved characters
// could end the path or start a query or fragment of the link.
bool isUsableToken(const std::optional<std::string>& token) {
  if (!token || token->empty() || token->size() > kMaxTokenLength) return false;
  return std::all_of(token->begin(), token->end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
  });
}

// Wipes a password's bytes however the create ends.
class WipedPassword {
 public:
  explicit WipedPassword(std::optional<std::string>& password) : password_(password) {}
  WipedPassword(const WipedPassword&) = delete;
  WipedPassword& operator=(const WipedPassword&) = delete;
  ~WipedPassword() {
    if (password_) cleanse(password_->data(), password_->size());
  }

 private:
  std::optional<std::string>& password_;
};

ShareEntry folderEntry(ByteView entryKey, const std::string& folderId, std::string_view name,
                       std::string entryId, std::optional<std::string> parentEntryId) {
  ShareEntry entry;
  entry.entryId = std::move(entryId);
  entry.entityType = kFolderType;
  entry.entityId = folderId;
  entry.parentEntryId = std::move(parentEntryId);
  entry.metaEnc = sealLinkMeta(entryKey, EntryMeta::folder(FolderMeta(Text::nfc(name))));
  entry.encryptedSize = 0;
  entry.chunkCount = 0;
  return entry;
}

struct FileContent {
  std::optional<std::string> blobId;
  std::int64_t encryptedSize = 0;
  std::int64_t chunkCount = 0;
};

ShareEntry fileEntry(ByteView entryKey, const std::string& fileId, const EntryMeta& meta,
                     ByteView fk, FileContent content, std::string entryId,
                     std::optional<std::string> parentEntryId) {
  ShareEntry entry;
  entry.entryId = std::move(entryId);
  entry.entityType = kFileType;
  entry.entityId = fileId;
  entry.parentEntryId = std::move(parentEntryId);
  entry.metaEnc = sealLinkMeta(entryKey, meta);
  entry.wrappedKey = wrapLinkKey(entryKey, fk);
  entry.blobId = std::move(content.blobId);
  entry.encryptedSize = content.encryptedSize;
  entry.chunkCount = content.chunkCount;
  return entry;
}

ShareEntry remoteFileEntry(ByteView entryKey, const MasterKey& mk, const RemoteFile& file,
                           std::optional<std::string> parentEntryId) {
  const SecretBytes fk = mk.unwrapFileKey(file.wrappedFileKey);
  return fileEntry(entryKey, file.id, mk.openMeta(file.metaEnc), fk,
                   {file.blobId, file.encryptedSize, file.chunkCount}, randomUUIDString(),
                   std::move(parentEntryId));
}

std::string folderName(const RemoteFolder& folder, const MasterKey& mk) {
  if (!folder.parentId) return std::string(kRootFolderName);
  if (!folder.metaEnc) throw APIError::decoding("folder metadata missing");
  return mk.openMeta(*folder.metaEnc).name();
}

// Elements [offset, offset + count) of `values`, cut at its end.
template <class T>
std::vector<T> slice(const std::vector<T>& values, std::size_t offset, std::size_t count) {
  const auto begin = values.begin() + static_cast<std::ptrdiff_t>(std::min(offset, values.size()));
  const auto end =
      values.begin() + static_cast<std::ptrdiff_t>(std::min(offset + count, values.size()));
  return std::vector<T>(begin, end);
}

// Takes the entries of the gone items out of the map, and with them every entry whose parent
// chain leads to one of those: a folder moved or trashed on another device reaches the upkeep
// as one changed id, and what lay below it must leave the link with it. An entry whose item
// stays in the link (`staying`) keeps its place and what hangs below it. Returns the entry ids
// to delete, the gone items' own first.
std::vector<std::string> removeEntries(std::map<std::string, ShareEntry>& map,
                                       const std::vector<std::string>& gone,
                                       const std::set<std::string>& staying) {
  std::map<std::string, std::vector<std::string>> childrenOf;  // entry id -> entity ids
  for (const auto& [entityId, entry] : map) {
    if (entry.parentEntryId) childrenOf[*entry.parentEntryId].push_back(entityId);
  }
  std::vector<std::string> deletes;
  const auto take = [&](const std::string& entityId) {
    const auto found = map.find(entityId);
    if (found == map.end()) return;
    deletes.push_back(found->second.entryId);
    map.erase(found);
  };
  for (const std::string& id : gone) take(id);
  // Each entry leaves the map once, so parent links that loop end the walk as well.
  for (std::size_t next = 0; next < deletes.size(); ++next) {
    const auto children = childrenOf.find(deletes[next]);
    if (children == childrenOf.end()) continue;
    for (const std::string& entityId : children->second) {
      if (!staying.contains(entityId)) take(entityId);
    }
  }
  return deletes;
}

// A text that may spell out a key, in memory that is wiped when released (a vector: no short
// text is ever kept inside the object itself).
using SecretText = std::vector<char, CleansingAllocator<char>>;

std::string_view textOf(const SecretText& text) { return {text.data(), text.size()}; }

// Reads the stored link record without a JSON library, whose lexer keeps each token in a
// growing buffer of its own and would leave pieces of the key text in the storage it gives
// back. Strings are decoded straight into wiped memory; every other value is checked against
// JSON's grammar and passed over. The text is one object, nested at most
// TWJSON::kMaxNestingDepth deep; of a member named twice, the last counts. Anything else throws
// JSONDecodingError (dataCorrupted).
class RecordReader {
 public:
  enum class Kind { string, null, other };
  struct Value {
    Kind kind = Kind::other;
    SecretText text;  // a string's decoded text
  };

  explicit RecordReader(std::string_view text) : text_(text) {}

  std::map<std::string, Value> members() {
    std::map<std::string, Value> found;
    space();
    expect('{');
    space();
    if (!take('}')) {
      do {
        space();
        expect('"');
        const SecretText name = string();
        space();
        expect(':');
        space();
        Value value;
        if (take('"')) {
          value.kind = Kind::string;
          value.text = string();
        } else if (literal("null")) {
          value.kind = Kind::null;
        } else {
          skipValue(2);
        }
        found.insert_or_assign(std::string(textOf(name)), std::move(value));
        space();
      } while (take(','));
      expect('}');
    }
    space();
    if (pos_ != text_.size()) fail();
    return found;
  }

 private:
  [[noreturn]] static void fail() {
    throw JSONDecodingError(JSONDecodingError::Kind::dataCorrupted, "",
                            "The given data was not valid JSON.");
  }

  bool take(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  void expect(char c) {
    if (!take(c)) fail();
  }
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  void space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  // A value inside a container that is `depth` deep.
  void skipValue(int depth) {
    if (take('"')) {
      string();
    } else if (take('[') || take('{')) {
      const bool array = text_[pos_ - 1] == '[';
      if (depth > TWJSON::kMaxNestingDepth) fail();
      space();
      if (take(array ? ']' : '}')) return;
      do {
        space();
        if (!array) {
          expect('"');
          string();
          space();
          expect(':');
          space();
        }
        skipValue(depth + 1);
        space();
      } while (take(','));
      expect(array ? ']' : '}');
    } else if (!literal("true") && !literal("false") && !literal("null")) {
      take('-');
      if (!take('0') && !digits()) fail();
      if (take('.') && !digits()) fail();
      if (take('e') || take('E')) {
        if (!take('+')) take('-');
        if (!digits()) fail();
      }
    }
  }

  std::uint32_t hex4() {
    if (pos_ + 4 > text_.size()) fail();
    std::uint32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      unit <<= 4;
      if (c >= '0' && c <= '9') {
        unit |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        unit |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        unit |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        fail();
      }
    }
    return unit;
  }

  // The code point of a \u escape whose "\u" is read, a surrogate pair taken whole.
  std::uint32_t escapedCodePoint() {
    const std::uint32_t unit = hex4();
    if (unit >= 0xDC00 && unit <= 0xDFFF) fail();
    if (unit < 0xD800 || unit > 0xDBFF) return unit;
    if (!literal("\\u")) fail();
    const std::uint32_t low = hex4();
    if (low < 0xDC00 || low > 0xDFFF) fail();
    return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }

  static void appendUTF8(SecretText& out, std::uint32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }

  // The rest of a string whose opening quote is read, decoded.
  SecretText string() {
    SecretText out;
    for (;;) {
      if (pos_ >= text_.size()) fail();
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) fail();
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) fail();
      const char escaped = text_[pos_++];
      if (escaped == 'u') {
        appendUTF8(out, escapedCodePoint());
        continue;
      }
      // Each escape letter, followed by the character it stands for.
      constexpr std::string_view kEscapes = "\"\"\\\\//b\bf\fn\nr\rt\t";
      std::size_t at = 0;
      while (at < kEscapes.size() && kEscapes[at] != escaped) at += 2;
      if (at >= kEscapes.size()) fail();
      out.push_back(kEscapes[at + 1]);
    }
  }

  const std::string_view text_;
  std::size_t pos_ = 0;
};

std::string_view textOf(const SecretBytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

// --- Local share keys ---------------------------------------------------------------------------

std::string ShareManager::LocalShareKey::serialized() const {
  // Only the keys' text is secret: it goes straight into the result, which is allocated once at
  // its final size (the caller wipes it), and its working copies are wiped here.
  constexpr std::string_view kBetweenKeys = "\",\"entryKey\":\"";
  const auto quoted = [](const std::string& text) { return TWJSON::serialize(JSON(text)); };
  const std::string before =
      "{" + (token ? "\"token\":" + quoted(*token) + "," : std::string()) + "\"linkKey\":\"";
  const std::string after =
      "\",\"entityId\":" + quoted(entityId) + ",\"entityType\":" + quoted(entityType) + "}";
  std::string link = B64::encode(linkKey);
  std::string entry = B64::encode(entryKey);
  std::string text;
  text.reserve(before.size() + link.size() + kBetweenKeys.size() + entry.size() + after.size());
  text.append(before).append(link).append(kBetweenKeys).append(entry).append(after);
  cleanse(link.data(), link.size());
  cleanse(entry.data(), entry.size());
  return text;
}

ShareManager::LocalShareKey ShareManager::LocalShareKey::parse(std::string_view json) {
  auto members = RecordReader(json).members();
  // The text of a string member; none when the member is absent (or null and `nullable`).
  const auto text = [&](const std::string& name, bool nullable) -> const SecretText* {
    const auto found = members.find(name);
    if (found == members.end()) {
      if (nullable) return nullptr;
      throw JSONDecodingError(JSONDecodingError::Kind::keyNotFound, name,
                              "No value associated with key \"" + name + "\".");
    }
    if (nullable && found->second.kind == RecordReader::Kind::null) return nullptr;
    if (found->second.kind != RecordReader::Kind::string) {
      throw JSONDecodingError(JSONDecodingError::Kind::typeMismatch, name,
                              "Expected to decode a string.");
    }
    return &found->second.text;
  };
  LocalShareKey key;
  if (const SecretText* token = text("token", true)) key.token = std::string(textOf(*token));
  key.linkKey = B64::decode(textOf(*text("linkKey", false)));
  key.entryKey = B64::decode(textOf(*text("entryKey", false)));
  key.entityId = std::string(textOf(*text("entityId", false)));
  key.entityType = std::string(textOf(*text("entityType", false)));
  return key;
}

// --- Construction -------------------------------------------------------------------------------

ShareManager::ShareManager(std::shared_ptr<ShareAPI> api, std::shared_ptr<ShareIndex> index,
                           std::shared_ptr<KeyVault> vault, TWConfiguration configuration,
                           Options options)
    : api_(std::move(api)),
      index_(std::move(index)),
      vault_(std::move(vault)),
      configuration_(std::move(configuration)),
      options_(std::move(options)) {}

// The index's items and ancestor chains for one walk or upkeep call: every row is read at most
// once, however many changed ids and shares share its ancestors.
class ShareManager::Ancestry {
 public:
  explicit Ancestry(ShareIndex& index) : index_(index) {}

  const std::optional<IndexItem>& item(const std::string& id) {
    auto found = items_.find(id);
    if (found == items_.end()) found = items_.emplace(id, index_.item(id)).first;
    return found->second;
  }

  // The ids of the folders above the item, nearest first: the chain the index's own ancestor
  // walk follows, which ends at a missing row, at the root and after 512 folders.
  std::vector<std::string> above(const std::string& id) {
    std::vector<std::string> chain;
    const auto& start = item(id);
    if (!start) return chain;
    std::optional<std::string> next = start->parentId;
    while (next && chain.size() < kMaxAncestors) {
      const auto& folder = item(*next);
      if (!folder) break;
      chain.push_back(*next);
      next = folder->parentId;
    }
    return chain;
  }

 private:
  ShareIndex& index_;
  std::map<std::string, std::optional<IndexItem>> items_;
};

// --- Links --------------------------------------------------------------------------------------

ShareManager::CreatedShare ShareManager::create(const std::string& itemId,
                                                std::optional<std::string> password,
                                                const std::optional<Date>& expiresAt,
                                                std::stop_token stop) {
  const WipedPassword wipe(password);
  const auto mk = vault_->masterKey();
  if (!mk) throw APIError::notSignedIn();

  bool isFolder = false;
  if (const auto local = index_->item(itemId)) {
    isFolder = local->isFolder;
  } else {
    // An item the index has not seen yet: a folder when the server has one of that id.
    isFolder = bestEffort(sharingLog(), "looking the shared item up as a folder",
                          [&] { api_->folder(itemId, stop); });
  }

  const LinkKey linkKey = LinkKey::generate();
  std::optional<Bytes> salt;
  if (password && !password->empty()) salt = TWCrypto::randomBytes(kSaltLength);
  SecretBytes entryKey;
  if (salt) {
    // Argon2id is slow and memory-hungry: it runs on a thread of its own, which the caller's
    // stop token does not reach, and no lock of this manager is held while it runs.
    entryKey = std::async(std::launch::async, [&] {
                 const auto derive = [&] { return linkKey.entryKey(password, salt, options_.argon2); };
                 return options_.runDerivation ? options_.runDerivation(derive) : derive();
               }).get();
  } else {
    entryKey = linkKey.entryKey(std::nullopt, std::nullopt, options_.argon2);
  }

  // Every entry is made before the first write, so a failure leaves the server untouched.
  std::vector<ShareEntry> entries = walkEntries(itemId, isFolder, *mk, entryKey, stop);

  CreateShareRequest request;
  request.entityType = isFolder ? kFolderType : kFileType;
  request.entityId = itemId;
  request.passwordSalt = salt;
  request.expiresAt = expiresAt;
  request.entries = slice(entries, 0, kBatchSize);
  const Share share = api_->createShare(request, stop);
  if (!isUsableToken(share.token)) throw APIError::decoding("share token missing");

  for (std::size_t offset = kBatchSize; offset < entries.size(); offset += kBatchSize) {
    try {
      api_->updateShareEntries(share.id, slice(entries, offset, kBatchSize), {}, stop);
    } catch (...) {
      // A link that lacks entries would show a partial tree.
      bestEffort(sharingLog(), "revoking a link whose entries could not all be sent",
                 [&] { api_->revokeShare(share.id, {}); });
      throw;
    }
  }

  LocalShareKey key{share.token, linkKey.bytes(), entryKey, itemId, request.entityType};
  std::string json = key.serialized();
  Bytes sealed;
  try {
    sealed = TWCrypto::seal(mk->bytes(), viewOf(json), CryptoContext::localShareKey);
  } catch (...) {
    cleanse(json.data(), json.size());
    throw;
  }
  cleanse(json.data(), json.size());
  index_->saveShareKey(share.id, itemId, sealed);

  EntryMap map;
  for (auto& entry : entries) {
    std::string entityId = entry.entityId;
    map.insert_or_assign(std::move(entityId), std::move(entry));
  }
  storeCache(share.id, std::move(map));

  const auto url = urlOf(key);
  if (!url) throw APIError::badRequest("bad web URL");
  bestEffort(sharingLog(), "logging a created link",
             [&] { index_->log(kActivityKind, kCreatedTitle, url->host, false); });
  return {share, *url};
}

std::vector<ShareEntry> ShareManager::walkEntries(const std::string& itemId, bool isFolder,
                                                  const MasterKey& mk, ByteView entryKey,
                                                  std::stop_token stop) {
  std::vector<ShareEntry> entries;
  if (!isFolder) {
    entries.push_back(remoteFileEntry(entryKey, mk, api_->file(itemId, stop), std::nullopt));
    return entries;
  }
  const RemoteFolder folder = api_->folder(itemId, stop);
  entries.push_back(
      folderEntry(entryKey, itemId, folderName(folder, mk), randomUUIDString(), std::nullopt));
  // A listing that names a folder met before, or one above the shared folder, would lead the
  // walk round in a circle: the server's tree is not a tree, and nothing is sent.
  std::set<std::string> met{itemId};
  if (folder.parentId) met.insert(*folder.parentId);
  for (std::string& id : Ancestry(*index_).above(itemId)) met.insert(std::move(id));
  // Depth first, always from the folder added last: each listing gives its folders, then its
  // files, and the last listed subfolder's tree comes next.
  std::vector<std::pair<std::string, std::string>> pending{{itemId, entries.front().entryId}};
  while (!pending.empty()) {
    const auto [folderId, entryId] = std::move(pending.back());
    pending.pop_back();
    if (stop.stop_requested()) throw CancellationError();
    const FolderChildren children = api_->allChildren(folderId, stop);
    for (const RemoteFolder& child : children.folders) {
      if (!met.insert(child.id).second) {
        throw APIError::decoding("the folder listing names a folder of the walk again");
      }
      entries.push_back(
          folderEntry(entryKey, child.id, folderName(child, mk), randomUUIDString(), entryId));
      pending.emplace_back(child.id, entries.back().entryId);
    }
    for (const RemoteFile& child : children.files) {
      entries.push_back(remoteFileEntry(entryKey, mk, child, entryId));
    }
  }
  return entries;
}

std::map<std::string, ShareManager::LocalShareKey> ShareManager::loadLocalKeys(
    const MasterKey& mk) {
  std::map<std::string, LocalShareKey> keys;
  for (const auto& row : index_->shareKeys()) {
    bestEffort(sharingLog(), "opening a stored link key", [&] {
      const SecretBytes json = TWCrypto::open(mk.bytes(), row.sealed, CryptoContext::localShareKey);
      keys.insert_or_assign(row.shareId, LocalShareKey::parse(textOf(json)));
    });
  }
  return keys;
}

std::optional<URL> ShareManager::urlOf(const LocalShareKey& key) const {
  if (!isUsableToken(key.token)) return std::nullopt;
  std::optional<URL> url;
  bestEffort(sharingLog(), "rebuilding a link", [&] {
    std::string fragment = LinkKey(key.linkKey).fragment();
    url = configuration_.shareURL(*key.token, fragment);
    cleanse(fragment.data(), fragment.size());
  });
  return url;
}

std::optional<URL> ShareManager::linkURL(const std::string& shareId) {
  const auto mk = vault_->masterKey();
  if (!mk) return std::nullopt;
  const auto keys = loadLocalKeys(*mk);
  const auto found = keys.find(shareId);
  if (found == keys.end()) return std::nullopt;
  return urlOf(found->second);
}

std::set<std::string> ShareManager::knownShareIds() {
  std::set<std::string> ids;
  for (const auto& row : index_->shareKeys()) ids.insert(row.shareId);
  return ids;
}

std::vector<Share> ShareManager::list(std::stop_token stop) { return api_->shares(stop); }

void ShareManager::revoke(const std::string& shareId, std::stop_token stop) {
  api_->revokeShare(shareId, stop);
  index_->removeShareKey(shareId);
  dropCache(shareId);
}

Share ShareManager::setExpiry(const std::string& shareId, const std::optional<Date>& expiresAt,
                              std::stop_token stop) {
  return api_->updateShare(shareId, expiresAt, stop);
}

std::optional<URL> ShareManager::existingLink(const std::string& itemId) {
  const auto mk = vault_->masterKey();
  if (!mk) return std::nullopt;
  for (const auto& [shareId, key] : loadLocalKeys(*mk)) {
    if (key.entityId != itemId) continue;
    if (auto url = urlOf(key)) return url;
  }
  return std::nullopt;
}

// --- Upkeep -------------------------------------------------------------------------------------

// Holds one share for one upkeep step.
struct ShareManager::ShareStep {
  ShareStep(ShareManager& manager, std::string shareId)
      : manager(manager), shareId(std::move(shareId)) {
    manager.beginStep(this->shareId);
  }
  ShareStep(const ShareStep&) = delete;
  ShareStep& operator=(const ShareStep&) = delete;
  ~ShareStep() { manager.endStep(shareId); }

  ShareManager& manager;
  const std::string shareId;
};

void ShareManager::maintain(const std::set<std::string>& changedEntityIds, std::stop_token stop) {
  if (changedEntityIds.empty()) return;
  const auto mk = vault_->masterKey();
  if (!mk) return;
  const auto keys = loadLocalKeys(*mk);
  Ancestry ancestry(*index_);
  for (const auto& [id, key] : keys) {
    if (stop.stop_requested()) return;
    const std::string& shareId = id;  // named for the lambda below
    const ShareStep step(*this, shareId);
    try {
      maintainShare(shareId, key, changedEntityIds, *mk, ancestry, stop);
    } catch (const std::exception& error) {
      const auto* apiError = dynamic_cast<const APIError*>(&error);
      if (apiError && apiError->kind() == APIError::Kind::notFound) {
        bestEffort(sharingLog(), "forgetting a link the server no longer knows",
                   [&] { index_->removeShareKey(shareId); });
      }
      // Part of the changes may have been applied: the next step reads the server's entries.
      dropCache(shareId);
      if (stop.stop_requested()) return;
      sharingLog().debug(std::string("bringing a link's entries up to date: ") + error.what());
    }
  }
}

void ShareManager::maintainShare(const std::string& shareId, const LocalShareKey& key,
                                 const std::set<std::string>& changedEntityIds, const MasterKey& mk,
                                 Ancestry& ancestry, std::stop_token stop) {
  struct Live {
    std::size_t depth = 0;
    IndexItem item;
  };
  std::vector<Live> live;
  std::vector<std::string> gone;
  const bool folderShare = key.entityType == kFolderType;
  for (const std::string& id : changedEntityIds) {
    const auto& item = ancestry.item(id);
    if (!item) {
      gone.push_back(id);
      continue;
    }
    const std::vector<std::string> chain =
        folderShare ? ancestry.above(id) : std::vector<std::string>();
    const bool inside =
        id == key.entityId || std::find(chain.begin(), chain.end(), key.entityId) != chain.end();
    if (!inside || item->isDeleted()) {
      gone.push_back(id);
    } else {
      live.push_back({chain.size(), *item});
    }
  }

  EntryMap map = entryCache(shareId);
  if (map.empty()) {
    ShareDetail detail = api_->share(shareId, stop);
    if (detail.share.revokedAt) {
      bestEffort(sharingLog(), "forgetting a revoked link",
                 [&] { index_->removeShareKey(shareId); });
      return;
    }
    for (auto& entry : detail.entries) {
      std::string entityId = entry.entityId;
      map.emplace(std::move(entityId), std::move(entry));
    }
  }

  std::set<std::string> staying;
  for (const Live& each : live) staying.insert(each.item.id);
  const std::vector<std::string> deletes = removeEntries(map, gone, staying);

  // Parents before their children, so that a new folder's entry id is known to its contents;
  // the set gave item-id order, which the stable sort keeps within one depth.
  std::stable_sort(live.begin(), live.end(),
                   [](const Live& a, const Live& b) { return a.depth < b.depth; });
  std::vector<ShareEntry> upserts;
  for (const Live& each : live) {
    const IndexItem& item = each.item;
    std::optional<std::string> parentEntryId;
    if (item.id != key.entityId) {
      if (!item.parentId) continue;
      const auto parent = map.find(*item.parentId);
      if (parent == map.end()) continue;
      parentEntryId = parent->second.entryId;
    }
    const auto existing = map.find(item.id);
    std::string entryId = existing != map.end() ? existing->second.entryId : randomUUIDString();
    ShareEntry entry;
    if (item.isFolder) {
      entry = folderEntry(key.entryKey, item.id, item.name, std::move(entryId),
                          std::move(parentEntryId));
    } else {
      const auto meta = item.fileMeta();
      if (!meta || !item.wrappedFileKey) continue;
      const SecretBytes fk = mk.unwrapFileKey(*item.wrappedFileKey);
      entry = fileEntry(key.entryKey, item.id, EntryMeta::file(*meta), fk,
                        {item.blobId, item.encryptedSize, item.chunkCount}, std::move(entryId),
                        std::move(parentEntryId));
    }
    map.insert_or_assign(item.id, entry);
    upserts.push_back(std::move(entry));
  }

  const std::size_t requests = std::max(upserts.size(), deletes.size());
  for (std::size_t offset = 0; offset < requests; offset += kBatchSize) {
    api_->updateShareEntries(shareId, slice(upserts, offset, kBatchSize),
                             slice(deletes, offset, kBatchSize), stop);
  }
  storeCache(shareId, std::move(map));
}

// --- State --------------------------------------------------------------------------------------

ShareManager::EntryMap ShareManager::entryCache(const std::string& shareId) const {
  MutexLock lock(mutex_);
  const auto found = entryCache_.find(shareId);
  return found == entryCache_.end() ? EntryMap() : found->second;
}

void ShareManager::beginStep(const std::string& shareId) {
  MutexLock lock(mutex_);
  while (busyShares_.contains(shareId)) stepEnded_.wait(mutex_);
  busyShares_.insert(shareId);
}

void ShareManager::endStep(const std::string& shareId) {
  {
    MutexLock lock(mutex_);
    busyShares_.erase(shareId);
  }
  stepEnded_.notifyAll();
}

void ShareManager::storeCache(const std::string& shareId, EntryMap map) {
  MutexLock lock(mutex_);
  entryCache_.insert_or_assign(shareId, std::move(map));
}

void ShareManager::dropCache(const std::string& shareId) {
  MutexLock lock(mutex_);
  entryCache_.erase(shareId);
}

}  // namespace tw
