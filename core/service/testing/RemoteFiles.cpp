/*
 * Stages remote files for tests by two routes. An upload runs the real transfer pipeline over a
 * temporary source file and a temporary transfer row. A drop plays both ends in one process: the
 * sender's half encrypts content for the owner's public key and seeds it through the control API,
 * and the owner's half opens those same sealed parts and claims the item. The full drop route
 * needs a signed-up service, because the master key opens the stored drop key pair and seals the
 * claim; sending alone needs just the owner's public key.
 */
#include "core/service/testing/RemoteFiles.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "core/api/APIRequest.h"
#include "core/foundation/Encoding.h"
#include "core/foundation/TWJSON.h"
#include "core/foundation/UUID.h"
#include "core/transfer/ServerTransferPipeline.h"
#include "core/wire/DropBodies.h"
#include "crypto/ChunkCrypto.h"
#include "crypto/CryptoContext.h"
#include "crypto/DropCrypto.h"
#include "crypto/MasterKey.h"
#include "crypto/MetaJSON.h"
#include "crypto/PairingKeyPair.h"
#include "crypto/TWCrypto.h"

namespace tw::testing_support {

namespace {

// Turns a missing sign-up into a clear exception before the empty optional could be dereferenced.
MasterKey masterKeyOf(const TarnwellService& service) {
  auto mk = service.vault()->masterKey();
  if (!mk) throw std::logic_error("the service has no master key: sign up first");
  return std::move(*mk);
}

// The account's drop key pair, made and stored when it has none yet.
PairingKeyPair ownerKeyPair(APIClient& api, const MasterKey& mk) {
  // A stored pair is reopened, not replaced: items already sealed to its public key open only with
  // the matching private key.
  if (const auto stored = api.dropKey()) {
    return DropCrypto::openKeyPair(mk.bytes(), stored->wrappedPrivateKey, stored->publicKey);
  }
  PairingKeyPair pair = PairingKeyPair::generate();
  // The private key is sent only in wrapped form, so the branch above can recover it on a later
  // call with the same master key.
  api.putDropKey(pair.publicKey(),
                 DropCrypto::wrapPrivateKey(mk.bytes(), pair.privateKey().rawRepresentation()));
  return pair;
}

// The token is sent twice in different forms: as a hex SHA-256 hash in `tokenHash`, and inside
// `linkEnc`, sealed under the master key. The plain token is not in the request.
DropLink newDropLink(APIClient& api, const MasterKey& mk, const std::string& folderId) {
  const std::string token = randomUUIDString();
  CreateDropLinkRequest create;
  create.tokenHash = Hex::encode(TWCrypto::sha256(bytesOf(token)));
  create.folderId = folderId;
  create.linkEnc = DropCrypto::sealLink(mk.bytes(), DropCrypto::LinkSecret(token, "", folderId));
  create.expiresAt = Date{4'000'000'000};
  return decodeAnswer<DropLinkEnvelope>(api.send({.method = "POST",
                                                  .path = "/drops",
                                                  .body = create.toJSON(),
                                                  .authenticated = true}))
      .link;
}

}  // namespace

RemoteFile uploadFile(const TarnwellService& service, const std::filesystem::path& workDirectory,
                      const std::string& folderId, const std::string& name,
                      const std::string& content, const std::optional<IndexItem>& newVersionOf) {
  std::filesystem::create_directories(workDirectory);
  // A random file name keeps uploads that share a work directory apart. The visible `name` goes
  // only into the request, so it need not be usable as a local path.
  const std::filesystem::path source = workDirectory / randomUUIDString();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the pipeline reads it.
  std::ofstream(source, std::ios::binary) << content;

  ServerTransferPipeline pipeline(
      PipelineServices{.api = service.api(),
                       .index = service.index(),
                       .transport = service.transport(),
                       .masterKey = [vault = service.vault()] { return vault->masterKey(); },
                       .deviceName = [] { return std::string("Test Mac"); }});
  // `fileId` and `baseVersion` are set together or not at all. An item at version 3 gives its own
  // id and base version 3; without an item both stay empty and the upload makes a new file.
  UploadJob job(UploadRequest{
      .sourcePath = source.string(),
      .folderId = folderId,
      .name = name,
      .fileId = newVersionOf ? std::optional(newVersionOf->id) : std::nullopt,
      .baseVersion = newVersionOf ? std::optional(newVersionOf->version) : std::nullopt,
      .clientFileId = randomUUIDString(),
      .origin = TransferOrigin::manual()});
  TransferRecord record;
  record.id = randomUUIDString();
  record.kind = TransferRecord::Kind::upload;
  record.title = name;
  record.payload = bytesOf("{}");
  // Stored as done, so that the service's own queue, when it runs, never takes the row.
  record.state = TransferRecord::State::done;
  service.index()->insertTransfer(record, std::nullopt);
  // A default stop token has no stop state, so no stop can be requested through it.
  TransferJobContext context({}, service.index(), std::stop_token{});
  const RemoteFile file = pipeline.upload(job, record, context);
  service.index()->deleteTransfer(record.id);  // a queue started later must not find it
  std::filesystem::remove(source);
  return file;
}

namespace {

// An item as it waits in the inbox, with the sealed parts its owner opens.
struct SentItem {
  // Empty until the server has accepted the item and answered with its id.
  std::string id;
  Bytes ephemeralPublicKey;
  Bytes wrappedKey;
  Bytes metaEnc;
};

// The sender's half of a drop. The whole blob is built in memory, and the sealed parts are
// returned with the id so that a caller can open the item without fetching it.
SentItem seedDropItem(const testing::DevServerControl& control, const std::string& linkId,
                      const Bytes& ownerPublicKey, const DropSend& send) {
  const std::string& content = send.content;
  const SecretBytes fk = ChunkCrypto::generateFileKey();
  const std::int64_t size = static_cast<std::int64_t>(content.size());
  const std::int64_t chunkCount = ChunkCrypto::chunkCount(size, TWCrypto::effectiveChunkSize);
  Bytes blob;
  for (std::int64_t i = 0; i < chunkCount; ++i) {
    const std::int64_t start = i * TWCrypto::effectiveChunkSize;
    // The last chunk takes what is left: for a chunk size of C and C + 10 bytes of content, chunk
    // 1 starts at C and is 10 bytes long.
    const std::int64_t length = std::min<std::int64_t>(TWCrypto::effectiveChunkSize, size - start);
    // Each chunk is encrypted with its index and the total count, so the count has to be settled
    // before the loop starts.
    const ByteBuffer sealed = ChunkCrypto::encryptChunk(
        fk, i, chunkCount,
        ByteView(reinterpret_cast<const std::uint8_t*>(content.data()) + start,
                 static_cast<std::size_t>(std::max<std::int64_t>(length, 0))));
    blob.insert(blob.end(), sealed.begin(), sealed.end());
  }
  // Only the size can be made to differ from the content; the hash is computed from the real bytes
  // even when `declaredSize` is given.
  const FileMeta sent(send.name, send.mime, send.declaredSize.value_or(size),
                      Hex::encode(TWCrypto::sha256(bytesOf(content))));
  const PairingKeyPair ephemeral = PairingKeyPair::generate();
  // The file key and the metadata are both sealed under this agreed key, each with its own
  // context. The owner needs the ephemeral public key to reach the same key, so it travels with
  // the item.
  const SecretBytes key =
      DropCrypto::dropKey(ephemeral, ownerPublicKey, ephemeral.publicKey(), ownerPublicKey);
  SentItem item{"", ephemeral.publicKey(), TWCrypto::seal(key, fk, CryptoContext::dropWrap),
                TWCrypto::seal(key, MetaJSON::encode(sent), CryptoContext::dropMeta)};
  const HTTPResponse seeded =
      control.call("POST", "/__control/drops/items",
                   JSON{{"linkId", linkId},
                        {"ephemeralPublicKey", Base64::encode(item.ephemeralPublicKey)},
                        {"wrappedKey", Base64::encode(item.wrappedKey)},
                        {"metaEnc", Base64::encode(item.metaEnc)},
                        {"chunkCount", chunkCount},
                        {"blob", Base64::encode(blob)}});
  // Any status but 201 stops the test here with the server's own words, before the answer is
  // parsed for an id.
  if (seeded.status != 201) {
    throw std::runtime_error("the server refused the drop item: " + stringOf(seeded.body));
  }
  item.id = TWJSON::parse(stringOf(seeded.body)).at("id").get<std::string>();
  return item;
}

}  // namespace

std::string sendDropFile(const testing::DevServerControl& control, const std::string& linkId,
                         const Bytes& ownerPublicKey, const DropSend& send) {
  return seedDropItem(control, linkId, ownerPublicKey, send).id;
}

// The owner's key pair has to exist before the item is sealed, since the sender encrypts to its
// public half.
RemoteFile receiveDropFile(const TarnwellService& service, const testing::DevServerControl& control,
                           const std::string& folderId, const std::string& name,
                           const std::string& content) {
  APIClient& api = *service.api();
  const MasterKey mk = masterKeyOf(service);
  const PairingKeyPair owner = ownerKeyPair(api, mk);
  const DropLink link = newDropLink(api, mk, folderId);
  const SentItem sent =
      seedDropItem(control, link.id, owner.publicKey(), DropSend{.name = name, .content = content});

  // The owner's side: the item opened with the drop key pair and re-sealed under the master key.
  const DropCrypto::ReceivedItem received =
      DropCrypto::openItem(owner, sent.ephemeralPublicKey, sent.wrappedKey, sent.metaEnc);
  // Cleaning comes before sealing, so the sealed metadata and the blind index are both made from
  // the cleaned name.
  const FileMeta meta = DropCrypto::sanitizeMeta(received.meta);
  // The content is not encrypted again: the claim wraps the sender's file key under the master
  // key, and the seeded chunks stay readable with it.
  const ClaimDropItemRequest claim{folderId, mk.sealMeta(meta), mk.nameBlindIndex(meta.name),
                                   mk.wrapFileKey(received.fileKey)};
  return api.claimDropItem(sent.id, claim);
}

}  // namespace tw::testing_support
