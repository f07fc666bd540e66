/*
 * Checks that File Provider values survive encoding to JSON and decoding again, and that malformed
 * JSON values are refused. Many round trips also pass through dump and parse, so they cover the
 * text a peer would receive and not just the JSON object in memory.
 */
#include "platform/fileprovider/FileProviderChannel.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/extension/JsonLineChannel.h"
#include "platform/fileprovider/FileProviderError.h"
#include "platform/fileprovider/FileProviderItemRecord.h"

namespace tw::platform {
namespace {

using nlohmann::json;
namespace channel = FileProviderChannel;

TEST(FileProviderChannel, TypesComeBackWithTheirConformance) {
  // Besides built-in types the list has some that must be found again by extension or MIME type.
  // "x.y" has a dot of its own and conforms to folder, and both facts have to survive inside the
  // identifier's text.
  const std::vector<UTType> types = {
      UTType::data(),
      UTType::folder(),
      UTType::symbolicLink(),
      UTType::aliasFile(),
      *UTType::forExtension("png"),
      *UTType::forExtension("svg"),
      *UTType::forExtension("app"),
      *UTType::forExtension("weird-ext"),
      *UTType::forExtension("x.y", UTType::folder()),
      *UTType::forMIMEType("application/x-made-up"),
  };
  for (const auto& type : types) {
    SCOPED_TRACE(type.identifier());
    // Through the text of a line, as the channel carries it.
    const auto back = channel::decodeType(json::parse(channel::encodeType(type).dump()));
    EXPECT_EQ(back.identifier(), type.identifier());
    EXPECT_EQ(back.preferredMIMEType(), type.preferredMIMEType());
    // Equal identifiers do not prove equal conformance, so each parent is asked on both sides,
    // including those the type does not conform to.
    for (const UTType* parent : {&UTType::data(), &UTType::folder(), &UTType::package(),
                                 &UTType::directory(), &UTType::symbolicLink()}) {
      EXPECT_EQ(back.conforms(*parent), type.conforms(*parent)) << parent->identifier();
    }
  }
  // Neither a MIME type nor an extension is given, so nothing can be looked up and the fallback is
  // data.
  EXPECT_EQ(channel::decodeType({{"identifier", "org.example.unknown"}}), UTType::data());
}

TEST(FileProviderChannel, ItemsKeepEveryField) {
  auto item = std::make_shared<FileProviderItemRecord>();
  item->identifier = "3f1c";
  item->parent = std::string(FileProviderContainer::root);
  item->name = "Report \xE2\x88\x95 2026.pdf";
  item->type = *UTType::forExtension("pdf");
  item->itemCapabilities = 63;
  // The bytes 0 and 255 could not travel as plain JSON text, so they show that versions really go
  // through Base64. The size below needs more than 32 bits, and the fractions of the dates are
  // exact in binary, so comparing for equality is sound.
  item->version = {Bytes{0, 1, 255}, bytesOf("meta|x")};
  item->size = 1234567890123;
  item->created = Date{1.5};
  item->modified = Date{1767225600.25};
  const auto back = channel::decodeItem(json::parse(channel::encodeItem(item).dump()));
  ASSERT_NE(back, nullptr);
  const auto record = FileProviderItemRecord::of(*back);
  EXPECT_EQ(record.identifier, item->identifier);
  EXPECT_EQ(record.parent, item->parent);
  EXPECT_EQ(record.name, item->name);
  EXPECT_EQ(record.type, item->type);
  EXPECT_EQ(record.itemCapabilities, item->itemCapabilities);
  EXPECT_EQ(record.version, item->version);
  EXPECT_EQ(record.size, item->size);
  EXPECT_EQ(record.created, item->created);
  EXPECT_EQ(record.modified, item->modified);

  item->size.reset();
  item->created.reset();
  item->modified.reset();
  // With the optional values cleared, decoding must give nullopt and not zeros.
  const auto bare = channel::decodeItem(channel::encodeItem(item));
  EXPECT_EQ(bare->documentSize(), std::nullopt);
  EXPECT_EQ(bare->creationDate(), std::nullopt);
  EXPECT_EQ(bare->contentModificationDate(), std::nullopt);
  EXPECT_EQ(channel::decodeItem(channel::encodeItem(nullptr)), nullptr);
}

TEST(FileProviderChannel, TemplatesWithAndWithoutType) {
  const FileProviderItemTemplate typed{"a.txt", "p", UTType::forExtension("txt")};
  const auto back = channel::decodeTemplate(channel::encodeTemplate(typed));
  EXPECT_EQ(back.filename, "a.txt");
  EXPECT_EQ(back.parentItemIdentifier, "p");
  EXPECT_EQ(back.contentType, typed.contentType);
  EXPECT_EQ(channel::decodeTemplate(channel::encodeTemplate({"b", "p", std::nullopt})).contentType,
            std::nullopt);
}

TEST(FileProviderChannel, ErrorsKeepDomainCodeAndText) {
  // Encodes, passes through text and decodes; the result is again an exception_ptr, which the
  // checks below rethrow to look inside.
  const auto roundTrip = [](std::exception_ptr error) {
    return channel::decodeError(json::parse(channel::encodeError(error).dump()));
  };
  const auto excluded = FileProviderError::fileProvider(
      FileProviderError::excludedFromSync,
      "\xE2\x80\x9C.DS_Store\xE2\x80\x9D is a system or temporary file and isn't synced.");
  const auto cocoa = FileProviderError::cocoa(FileProviderError::userCancelled);
  for (const auto& error : {excluded, cocoa}) {
    try {
      // An error that came back as another type would not match the handler and would fail the
      // test as an uncaught exception.
      std::rethrow_exception(roundTrip(std::make_exception_ptr(error)));
    } catch (const FileProviderError& e) {
      EXPECT_EQ(e, error);
    }
  }
  try {
    // A standard exception has no domain to send, so only its text returns, in a RemoteError.
    std::rethrow_exception(roundTrip(std::make_exception_ptr(std::runtime_error("odd"))));
  } catch (const channel::RemoteError& e) {
    EXPECT_STREQ(e.what(), "odd");
  }
  EXPECT_EQ(roundTrip(nullptr), nullptr);
}

TEST(FileProviderChannel, MalformedValuesAreMessageErrors) {
  // Each call breaks one decoder's rules: text that is not Base64, a wrong JSON type, or a
  // required field left out.
  const std::vector<std::function<void()>> reads = {
      [] { channel::decodeBytes("not base64!", "page"); },
      [] { channel::decodeBytes(3, "page"); },
      [] {
        channel::decodeVersion({{"content", ""}});
      },
      [] { channel::decodeVersion("x"); },
      [] {
        // Has an identifier but no "parent", the next field that decodeItem requires.
        channel::decodeItem({{"identifier", "a"}});
      },
      [] { channel::decodeItem(json::array()); },
      [] {
        channel::decodeTemplate({{"filename", 1}, {"parent", "p"}});
      },
      [] {
        // A domain without a code is refused rather than given a default code.
        channel::decodeError({{"domain", "d"}});
      },
      [] {
        // 2^40 fits the 64-bit integer that is read but not the int it would be narrowed to.
        channel::decodeError({{"domain", "d"}, {"code", 1ll << 40}});
      },
      [] {
        channel::decodeType({{"identifier", 5}});
      },
  };
  for (std::size_t i = 0; i < reads.size(); ++i) {
    // The functions have no names, so the index tells which case failed.
    EXPECT_THROW(reads[i](), ChannelMessageError) << i;
  }
}

}  // namespace
}  // namespace tw::platform
