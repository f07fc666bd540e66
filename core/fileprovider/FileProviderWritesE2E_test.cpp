// The File Provider extension's requests that write to the drive, creating and modifying items,
// driven through the test host against the local test server: with the extension built in this
// process, and (for what needs none of its internals) with the extension program behind the
// channel.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/api/testing/Gate.h"
#include "core/fileprovider/FileProviderItem.h"
#include "core/fileprovider/testing/FileProviderE2E.h"
#include "core/foundation/Naming.h"
#include "core/foundation/SharedContainer.h"
#include "core/foundation/TWIdentifiers.h"
#include "core/foundation/UUID.h"
#include "core/foundation/testing/Eventually.h"
#include "core/keychain/KeyVault.h"
#include "platform/fileprovider/FileProviderError.h"

namespace tw::testing_support {
namespace {

namespace fs = std::filesystem;
namespace FileProviderContainer = platform::FileProviderContainer;
namespace Field = platform::FileProviderItemField;
using platform::FileProviderError;
using platform::UTType;

// Lets a creation be answered with an item that is already there instead of a second one.
constexpr auto kMayAlreadyExist = platform::FileProviderCreateItemOption::mayAlreadyExist;

std::string root() { return std::string(FileProviderContainer::root); }

// Reads the bytes unchanged, without newline translation; a file that can't be opened reads as an
// empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The error must not be null, since rethrowing a null pointer is undefined. An error of another
// type gives no description.
std::optional<std::string> descriptionOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const FileProviderError& e) {
    return e.localizedDescription();
  } catch (...) {
    return std::nullopt;
  }
}

unsigned modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // The mask drops the file type from st_mode and keeps the permission bits, so the result
  // compares directly with values such as 0700.
  return info.st_mode & 07777;
}

// Where the extension runs.
enum class Mode { inProcess, program };

std::string modeName(const ::testing::TestParamInfo<Mode>& info) {
  return info.param == Mode::program ? "Program" : "InProcess";
}

// GoogleTest finds this function through the namespace of Mode and uses it to print the parameter
// of a failing test.
void PrintTo(Mode mode, std::ostream* out) {
  *out << (mode == Mode::program ? "program" : "in process");
}

// Sets up an account and a running extension for both suites. The app service in app_ plays the
// app beside the extension: tests use it to prepare items, to read the index that both share and
// to fetch what the server holds.
class WritesE2E : public FileProviderE2E {
 protected:
  void SetUp() override {
    FileProviderE2E::SetUp();
    app_ = appService();
    // The sign-up comes before the host starts, so an account exists by the time the extension
    // runs.
    signUpApp("writes");
    // SetUp runs after construction, so this virtual call reaches the override of the derived
    // fixture.
    if (mode() == Mode::program) {
      startProgramHost(TW_FILEPROVIDER_PROGRAM);
    } else {
      startHost();
    }
  }

  virtual Mode mode() const { return Mode::inProcess; }

  // The shared index's row of an answered item, which the extension wrote before it answered.
  IndexItem rowOf(const ChangeAnswer& answer) {
    // Needs an answer with an item, so ASSERT_ANSWERED has to come first in the test.
    const auto row =
        app_->index()->item(FileProviderItem::serverId(answer.item->itemIdentifier(), root_));
    // A missing row is recorded as a failure and replaced by an empty one, so the test can go on
    // without reading an empty optional.
    if (!row) ADD_FAILURE() << "no index row for " << answer.item->itemIdentifier();
    return row.value_or(IndexItem{});
  }

  // The server version the answered item carries.
  static std::optional<std::int64_t> versionOf(const ChangeAnswer& answer) {
    return FileProviderItem::serverVersion(answer.item->itemVersion());
  }

  // Stands for the file that the system hands over. Each call takes a new random name, and the
  // temporary stream is closed at the end of its statement, so the bytes are written before the
  // path is returned.
  fs::path writeSource(const std::string& content) {
    const fs::path path = scratch() / "sources" / randomUUIDString();
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Staged copies live in directories whose names start with this prefix; an empty list means that
  // no request left one behind.
  std::vector<fs::path> stagingDirectories() { return requestDirectories("fp-"); }

  // Matches a part of the path, so "/uploads" counts requests to both "/v1/uploads" and
  // "/storage/uploads/".
  int requestsTo(const std::string& pathPart) {
    const auto logged = requests();
    return static_cast<int>(std::count_if(logged.begin(), logged.end(), [&](const auto& r) {
      return r.path.find(pathPart) != std::string::npos;
    }));
  }

  // The item as the system holds it after asking the extension.
  std::shared_ptr<FileProviderItemRecord> recordOf(const std::string& id) {
    const auto answer = host().item(id)->wait();
    EXPECT_TRUE(answer && answer->item) << errorCode(answer ? answer->error : nullptr);
    // A shared copy that tests can edit: they set a new name or parent on it and send it back as
    // the wanted state.
    return std::make_shared<FileProviderItemRecord>(FileProviderItemRecord::of(*answer->item));
  }

  // Creates in the root folder and waits for the answer. Absent content sends no file along at
  // all, which isn't the same as sending an empty one.
  ChangeAnswer create(const std::string& name, const std::optional<UTType>& type,
                      const std::optional<std::string>& content,
                      platform::FileProviderCreateItemOptions options = 0) {
    const auto contents = content ? std::optional(writeSource(*content)) : std::nullopt;
    return *host().createItem({name, root(), type}, 0, contents, options)->wait();
  }

  // Returns while the request may still be running, for tests that also look at its progress.
  // Without an explicit base, the version in the record is sent, which is the one the system last
  // saw.
  FileProviderTestHost::Request<ChangeAnswer> sendModify(
      const std::shared_ptr<FileProviderItemRecord>& item, platform::FileProviderItemFields fields,
      const std::optional<std::string>& content = std::nullopt,
      std::optional<platform::FileProviderItemVersion> base = std::nullopt) {
    const auto contents = content ? std::optional(writeSource(*content)) : std::nullopt;
    return host().modifyItem(item, base.value_or(item->version), fields, contents);
  }

  ChangeAnswer modify(const std::shared_ptr<FileProviderItemRecord>& item,
                      platform::FileProviderItemFields fields,
                      const std::optional<std::string>& content = std::nullopt,
                      std::optional<platform::FileProviderItemVersion> base = std::nullopt) {
    return *sendModify(item, fields, content, std::move(base))->wait();
  }

  // The progress the host holds for a request: completed and total units.
  using Units = std::pair<std::int64_t, std::int64_t>;
  template <typename Answer>
  static Units unitsOf(const FileProviderTestHost::Request<Answer>& request) {
    const auto progress = request->progress();
    return {progress->completedUnitCount(), progress->totalUnitCount()};
  }

  // Fetches through the app rather than the extension, into a new file, so the bytes are the
  // server's and not a leftover of the request under test.
  std::string serverContents(const std::string& fileId) {
    const fs::path destination = scratch() / "downloads" / randomUUIDString();
    fs::create_directories(destination.parent_path());
    app_->download(fileId, destination);
    return readFile(destination);
  }
};

// The rows that hold wherever the extension runs.
class WritesE2ETest : public WritesE2E, public ::testing::WithParamInterface<Mode> {
 protected:
  // Hands the suite's parameter to SetUp in the base fixture, which starts the host accordingly.
  Mode mode() const override { return GetParam(); }
};

// Each TEST_P below runs once per mode, with InProcess or Program at the end of its name.
INSTANTIATE_TEST_SUITE_P(Modes, WritesE2ETest, ::testing::Values(Mode::inProcess, Mode::program),
                         modeName);

// The rows that reach into the extension built in this process.
using WritesInProcessE2ETest = WritesE2E;

// A macro because a fatal assertion returns only from the function it is written in; in a helper
// function, the test would carry on and read the absent item.
#define ASSERT_ANSWERED(answer) ASSERT_TRUE((answer).item) << "error " << errorCode((answer).error)

TEST_P(WritesE2ETest, ItemsThatAreNotSyncedAreRefusedBeforeAnyWork) {
  struct Case {
    std::string name;
    UTType type;
    std::string text;
  };
  // The first is refused for its name, the next two for their type, and the last for the package
  // type that its extension stands for.
  const std::vector<Case> cases = {
      {".DS_Store", UTType::data(),
       "\u201C.DS_Store\u201D is a system or temporary file and isn't synced."},
      {"shortcut", UTType::symbolicLink(), "Links and aliases aren't synced."},
      {"Alias of Notes", UTType::aliasFile(), "Links and aliases aren't synced."},
      {"Game.app", *UTType::forExtension("app"),
       "Packages and bundles (like \u201CGame.app\u201D) aren't synced; zip them first."},
  };
  // Drops what the setup sent, so that the empty log after the loop shows that no refusal reached
  // the server.
  clearLog();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request =
        host().createItem({c.name, root(), c.type}, 0, writeSource("bytes"), kMayAlreadyExist);
    // In process the refusal comes before the entry point returned; from a program it follows.
    if (mode() == Mode::inProcess) {
      EXPECT_TRUE(request->isCompleted());
    }
    const auto answer = request->wait();
    // A refusal has no units at all, unlike an upload that fails later and stays at 0 of 1.
    EXPECT_EQ(unitsOf(request), Units(0, 0));
    EXPECT_FALSE(answer->item);
    EXPECT_EQ(errorCode(answer->error), FileProviderError::excludedFromSync);
    EXPECT_EQ(descriptionOf(answer->error), c.text);
  }
  EXPECT_TRUE(stagingDirectories().empty());
  EXPECT_TRUE(requests().empty());

  // A folder is synced, whatever its name says; a template without a type is a file.
  const auto folder = create("Photos.app", UTType::folder(), std::nullopt);
  ASSERT_ANSWERED(folder);
  EXPECT_TRUE(rowOf(folder).isFolder);
  EXPECT_EQ(folder.item->contentType(), UTType::folder());
  const auto untyped = create("README", std::nullopt, "read me");
  ASSERT_ANSWERED(untyped);
  EXPECT_FALSE(rowOf(untyped).isFolder);
  EXPECT_EQ(serverContents(rowOf(untyped).id), "read me");
  EXPECT_FALSE(untyped.shouldFetchContent);
  EXPECT_TRUE(stagingDirectories().empty());
}

// The system's file is gone before it could be copied: the request fails at once and nothing
// is left behind.
TEST_P(WritesE2ETest, ContentsThatCannotBeStagedFailTheRequestAtOnce) {
  const RemoteFile file = putFile("kept.txt", "kept");
  const auto item = recordOf(file.id);
  // Nothing is ever written at this path, so the copy into the staging directory has nothing to
  // read.
  const fs::path missing = scratch() / "sources" / "missing";
  clearLog();
  // One creation and one modification, because each has its own way into staging and both must
  // clean up after themselves.
  const std::vector<FileProviderTestHost::Request<ChangeAnswer>> sent = {
      host().createItem({"new.txt", root(), UTType::data()}, 0, missing),
      host().modifyItem(item, item->version, Field::contents, missing),
  };
  for (const auto& request : sent) {
    SCOPED_TRACE(request->name());
    if (mode() == Mode::inProcess) {
      EXPECT_TRUE(request->isCompleted());
    }
    const auto answer = request->wait();
    EXPECT_EQ(unitsOf(request), Units(0, 0));
    EXPECT_FALSE(answer->item);
    // The kind of error is left open here; what counts is that the request ends with one.
    EXPECT_TRUE(answer->error);
  }
  EXPECT_TRUE(stagingDirectories().empty());
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(serverContents(file.id), "kept");
}

TEST_P(WritesE2ETest, AFolderThatMayAlreadyExistIsFoundInAnyLetterCase) {
  const IndexItem existing = makeFolder("Projects");
  clearLog();
  const auto found = create("PROJECTS", UTType::folder(), std::nullopt, kMayAlreadyExist);
  ASSERT_ANSWERED(found);
  EXPECT_EQ(found.item->itemIdentifier(), existing.id);
  // No request at all: the existing folder was found in the local index.
  EXPECT_TRUE(requests().empty());

  // Without the option the service creates one, numbering the name on the clash.
  const auto created = create("Projects", UTType::folder(), std::nullopt);
  ASSERT_ANSWERED(created);
  EXPECT_NE(created.item->itemIdentifier(), existing.id);
  EXPECT_EQ(created.item->filename(), "Projects (2)");
}

TEST_P(WritesE2ETest, AFileThatMayAlreadyExistIsUploadedOnlyWhenItsContentsDiffer) {
  const RemoteFile existing = putFile("notes.txt", "the same notes");
  clearLog();
  const auto same = create("notes.txt", UTType::data(), "the same notes", kMayAlreadyExist);
  ASSERT_ANSWERED(same);
  EXPECT_EQ(same.item->itemIdentifier(), existing.id);
  EXPECT_EQ(versionOf(same), existing.version);
  // Equal contents end without an upload, and the version above hasn't moved.
  EXPECT_EQ(requestsTo("/uploads"), 0);
  EXPECT_TRUE(stagingDirectories().empty());

  // Different contents: a new version of that file, made against its version.
  const auto changed = create("Notes.TXT", UTType::data(), "other notes", kMayAlreadyExist);
  ASSERT_ANSWERED(changed);
  EXPECT_EQ(changed.item->itemIdentifier(), existing.id);
  EXPECT_EQ(versionOf(changed), existing.version + 1);
  EXPECT_EQ(serverContents(existing.id), "other notes");
  EXPECT_TRUE(stagingDirectories().empty());

  // Without contents the creation is of an empty file; one that exists already is the answer,
  // and the empty file made for the creation stays for the sweep at a later start.
  const RemoteFile empty = putFile("empty.txt", "");
  // Cleared again so that the upload that made the empty file isn't counted below.
  clearLog();
  const auto emptyAgain = create("empty.txt", UTType::data(), std::nullopt, kMayAlreadyExist);
  ASSERT_ANSWERED(emptyAgain);
  EXPECT_EQ(emptyAgain.item->itemIdentifier(), empty.id);
  EXPECT_EQ(requestsTo("/uploads"), 0);
  const auto left = stagingDirectories();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(fs::file_size(left[0] / "content"), 0u);
}

TEST_P(WritesE2ETest, CreatedFilesTakeSafeNamesAndTheTypeOfTheNameAsGiven) {
  struct Case {
    std::string name;
    std::optional<std::string> content;
    std::string expectedName;
  };
  // A slash would split the name into a path, so it becomes the similar character U+2215, and the
  // space at the end goes. A name of nothing but spaces falls back to a fixed one.
  const std::vector<Case> cases = {
      {"empty.txt", std::nullopt, "empty.txt"},
      {"plans/2027.pdf ", "plans", "plans\u22152027.pdf"},
      {"   ", "blank", "Untitled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = create(c.name, UTType::data(), c.content);
    ASSERT_ANSWERED(answer);
    const IndexItem row = rowOf(answer);
    EXPECT_EQ(row.name, c.expectedName);
    // The type comes from the name as it was sent, not from the cleaned one in the row.
    EXPECT_EQ(row.mime, Naming::mimeType(c.name));
    EXPECT_EQ(row.size, static_cast<std::int64_t>(c.content.value_or("").size()));
    EXPECT_EQ(serverContents(row.id), c.content.value_or(""));
  }
  // The empty file made for the creation without contents went with its upload.
  EXPECT_TRUE(stagingDirectories().empty());
}

TEST_P(WritesE2ETest, TrashingTogetherWithARenameOnlyTrashes) {
  const RemoteFile file = putFile("old.txt", "x");
  auto item = recordOf(file.id);
  // The record is edited in place and keeps its version; the field bits passed to modify say which
  // of the edits count.
  item->parent = std::string(FileProviderContainer::trash);
  item->name = "new.txt";
  clearLog();
  const auto answer =
      modify(item, Field::parentItemIdentifier | Field::filename | Field::contents, "new contents");
  ASSERT_ANSWERED(answer);
  EXPECT_EQ(answer.item->parentItemIdentifier(), FileProviderContainer::trash);
  // The answer carries the old name, so the system drops the rename that it had asked for.
  EXPECT_EQ(answer.item->filename(), "old.txt");
  EXPECT_FALSE(answer.shouldFetchContent);
  // Trashing keeps the row in the index and marks it as deleted, which is why it can still be
  // looked up by id.
  EXPECT_TRUE(app_->index()->item(file.id)->isDeleted());
  EXPECT_EQ(requestsTo("/uploads"), 0);
  EXPECT_TRUE(stagingDirectories().empty());
  const auto trash = app_->trashListing();
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(trash[0].name, "old.txt");
}

TEST_P(WritesE2ETest, ATrashedItemMovedToAFolderIsRestoredThenMovedWhenTheFolderDiffers) {
  const IndexItem destination = makeFolder("Destination");
  struct Case {
    std::string parent;  // server id
    bool moves;
  };
  // The file was made in the root, so for the second case the restore alone already puts it where
  // the system wants it.
  for (const Case& c : {Case{destination.id, true}, Case{root_, false}}) {
    SCOPED_TRACE(c.moves ? "moved" : "restored in place");
    const RemoteFile file = putFile(randomUUIDString() + ".txt", "x");
    // Trashed by the app, so the extension first meets the item in the trash when recordOf asks
    // for it.
    app_->trash(*app_->index()->item(file.id));
    auto item = recordOf(file.id);
    ASSERT_EQ(item->parent, FileProviderContainer::trash);
    // The record takes the system's identifiers, so the server id has to be translated first.
    item->parent = FileProviderItem::identifier(c.parent, root_);
    clearLog();
    const auto answer = modify(item, Field::parentItemIdentifier);
    ASSERT_ANSWERED(answer);
    EXPECT_EQ(rowOf(answer).parentId, c.parent);
    EXPECT_FALSE(rowOf(answer).isDeleted());

    const auto logged = requests();
    const auto restore = std::find_if(logged.begin(), logged.end(), [&](const auto& r) {
      return r.is("POST", "/v1/trash/" + file.id + "/restore");
    });
    const auto update = std::find_if(logged.begin(), logged.end(), [&](const auto& r) {
      return r.is("PATCH", "/v1/files/" + file.id);
    });
    ASSERT_NE(restore, logged.end());
    ASSERT_NE(update, logged.end());
    // Both iterators point into the same log, so the smaller one is the earlier request. A move
    // sent before the restore would be for an item still in the trash.
    EXPECT_LT(restore, update);
    ASSERT_TRUE(update->body);
    // An update goes out in both cases; the folder in its body tells whether it moves the file.
    EXPECT_EQ(update->body->contains("folderId"), c.moves) << update->body->dump();
  }
}

TEST_P(WritesE2ETest, ARenameThatOnlyChangesTheNormalisationChangesNothing) {
  const RemoteFile file = putFile("Caf\u00E9.txt", "x");
  auto item = recordOf(file.id);
  // The same word in other bytes: the accented letter is one code point above, and here a plain e
  // followed by the combining accent U+0301.
  item->name = "Cafe\u0301.txt";
  clearLog();
  const auto answer = modify(item, Field::filename | Field::parentItemIdentifier);
  ASSERT_ANSWERED(answer);
  EXPECT_EQ(answer.item->filename(), "Caf\u00E9.txt");
  const auto logged = requests();
  const auto update = std::find_if(logged.begin(), logged.end(), [&](const auto& r) {
    return r.is("PATCH", "/v1/files/" + file.id);
  });
  ASSERT_NE(update, logged.end());
  ASSERT_TRUE(update->body);
  // The update is sent, but with neither a folder nor metaEnc in its body it has nothing to
  // change, and the answer keeps the first spelling.
  EXPECT_FALSE(update->body->contains("folderId")) << update->body->dump();
  EXPECT_FALSE(update->body->contains("metaEnc")) << update->body->dump();
}

TEST_P(WritesE2ETest, ChangesWithoutWorkAnswerTheItemAsItStands) {
  const IndexItem folder = makeFolder("Folder");
  const RemoteFile file = putFile("file.txt", "x");
  struct Case {
    std::string what;
    std::string id;
    platform::FileProviderItemFields fields;
    bool withContents;
  };
  // An upload needs a file as its target, the contents bit and the bytes themselves. Each case
  // lacks one of the three: the first targets a folder, the second doesn't set the bit, and the
  // third brings no bytes.
  const std::vector<Case> cases = {
      {"new contents for a folder", folder.id, Field::contents, true},
      {"only dates and tags", file.id, 8 | 16 | 32, true},
      {"the contents bit without contents", file.id, Field::contents, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto item = recordOf(c.id);
    clearLog();
    const auto answer =
        modify(item, c.fields, c.withContents ? std::optional<std::string>("new") : std::nullopt);
    ASSERT_ANSWERED(answer);
    EXPECT_EQ(answer.item->itemIdentifier(), c.id);
    // An unchanged version keeps the system from taking the answer for a newer state of the item.
    EXPECT_EQ(FileProviderItemRecord::of(*answer.item).version, item->version);
    EXPECT_FALSE(answer.shouldFetchContent);
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(stagingDirectories().empty());
  }
  EXPECT_EQ(serverContents(file.id), "x");
}

TEST_P(WritesE2ETest, ARenameWithNewContentsRenamesFirstAndUploadsUnderTheNewName) {
  const RemoteFile file = putFile("draft.txt", "first draft");
  auto item = recordOf(file.id);
  item->name = "final.txt";
  clearLog();
  const auto request = sendModify(item, Field::filename | Field::contents, "final text");
  const auto answer = *request->wait();
  ASSERT_ANSWERED(answer);
  // One upload is one unit, complete by the time the answer arrives; the rename adds none.
  EXPECT_EQ(unitsOf(request), Units(1, 1));
  EXPECT_EQ(answer.item->itemIdentifier(), file.id);
  EXPECT_EQ(answer.item->filename(), "final.txt");
  // One step for two changes: the new contents raise the version and the rename doesn't.
  EXPECT_EQ(versionOf(answer), file.version + 1);
  EXPECT_FALSE(answer.shouldFetchContent);
  EXPECT_EQ(serverContents(file.id), "final text");
  EXPECT_EQ(app_->index()->item(file.id)->name, "final.txt");

  const auto logged = requests();
  const auto rename = std::find_if(logged.begin(), logged.end(), [&](const auto& r) {
    return r.is("PATCH", "/v1/files/" + file.id);
  });
  const auto upload = std::find_if(logged.begin(), logged.end(),
                                   [&](const auto& r) { return r.is("POST", "/v1/uploads"); });
  ASSERT_NE(rename, logged.end());
  ASSERT_NE(upload, logged.end());
  EXPECT_LT(rename, upload);
  EXPECT_TRUE(stagingDirectories().empty());
}

// The version the system last saw goes with the save: behind the server's, the edit becomes a
// conflict copy and the user's file is answered as the server holds it, to be fetched again. A
// base version that does not read stands for the version the index holds.
TEST_P(WritesE2ETest, ASaveAgainstAnOutdatedVersionBecomesAConflictCopy) {
  const platform::FileProviderItemVersion unreadable{bytesOf("no version here"), {}};
  struct Case {
    std::string name;
    std::optional<platform::FileProviderItemVersion> base;  // none: the one the system saw
    bool indexBehind;  // the index still holds the version the system saw
    bool conflicts;
  };
  // Take the first version as 1 and the server's as 2. In the first case the base is 1, so the
  // save conflicts. In the second, the unreadable base is replaced by the index's 2, which is
  // current, and the save becomes 3. In the third, the index has been set back to 1, so the
  // replacement is outdated too and the save conflicts.
  const std::vector<Case> cases = {
      {"behind.txt", std::nullopt, false, true},
      {"unreadable current.txt", unreadable, false, false},
      {"unreadable behind.txt", unreadable, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The system saw the first version; a save since made the second.
    const RemoteFile original = putFile(c.name, "version one");
    const auto seen = recordOf(original.id);
    ASSERT_ANSWERED(modify(seen, Field::contents, "version two"));
    const std::int64_t serverVersion = original.version + 1;
    ASSERT_EQ(app_->index()->item(original.id)->version, serverVersion);
    // Writes the row of the first version over the newer one, which leaves the index behind the
    // server without a further change there.
    if (c.indexBehind) app_->index()->apply(original, *app_->vault()->masterKey());

    const std::string edit = "the user's edit of " + c.name;
    // The record wasn't read again after the second version was saved, so its own version is still
    // the first.
    const auto answer = modify(seen, Field::contents, edit, c.base);
    ASSERT_ANSWERED(answer);
    EXPECT_EQ(answer.item->itemIdentifier(), original.id);
    EXPECT_EQ(answer.shouldFetchContent, c.conflicts);
    EXPECT_TRUE(stagingDirectories().empty());
    if (!c.conflicts) {
      EXPECT_EQ(versionOf(answer), serverVersion + 1);
      EXPECT_EQ(serverContents(original.id), edit);
      continue;
    }
    // The server's file is unchanged and answered as it stands; the user's bytes are beside it.
    EXPECT_EQ(versionOf(answer), serverVersion);
    // The index must agree with the answer; a row with the version of the conflict copy would
    // describe the wrong file.
    EXPECT_EQ(app_->index()->item(original.id)->version, serverVersion);
    EXPECT_EQ(serverContents(original.id), "version two");
    std::vector<IndexItem> copies;
    for (const auto& child : app_->refreshFolder(root_)) {
      // The copy is looked for by its contents, because its exact name isn't fixed here; the name
      // then has to be recognised as that of a conflict copy.
      if (child.id != original.id && serverContents(child.id) == edit) copies.push_back(child);
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(Naming::isConflictCopy(copies[0].name)) << copies[0].name;
  }
}

TEST_P(WritesE2ETest, ASaveWhosePartsAreRefusedFailsWithATextWithoutURLs) {
  const RemoteFile file = putFile("refused.txt", "x");
  // The count is high so that repeated attempts meet the same refusal and the save can't succeed
  // on a later try.
  fault({{"action", "status"},
         {"status", 400},
         {"method", "PUT"},
         {"path", "/storage/uploads/*"},
         {"count", 100}});
  clearLog();
  const auto request = sendModify(recordOf(file.id), Field::contents, "refused contents");
  const auto answer = *request->wait();
  EXPECT_FALSE(answer.item);
  ASSERT_TRUE(answer.error);
  // A failure leaves the progress where it stood.
  EXPECT_EQ(unitsOf(request), Units(0, 1));
  // Shows that the save got as far as sending parts and didn't fail at an earlier step.
  EXPECT_GT(requestsTo("/storage/uploads/"), 0);
  try {
    std::rethrow_exception(answer.error);
  } catch (const std::exception& e) {
    const std::string text = e.what();
    EXPECT_FALSE(text.empty());
    // Pieces that the address of a part upload would bring into a message; finding one of them
    // means that the address got into the error's text.
    for (const std::string& part : {std::string("http"), std::string("/storage/"),
                                    std::string("expires="), std::string("signature=")}) {
      EXPECT_EQ(text.find(part), std::string::npos) << text;
    }
  }
  EXPECT_TRUE(stagingDirectories().empty());
  EXPECT_EQ(serverContents(file.id), "x");
}

TEST_P(WritesE2ETest, ACancelledSaveLeavesNoStagedCopy) {
  const RemoteFile file = putFile("slow.txt", "x");
  // Thirty seconds keep the part in flight long enough to look at the staged copy and then cancel.
  fault({{"action", "delay"}, {"method", "PUT"}, {"path", "/storage/uploads/*"}, {"ms", 30000}});
  clearLog();
  const auto item = recordOf(file.id);
  const auto request =
      host().modifyItem(item, item->version, Field::contents, writeSource("never saved"));
  // Once a part has reached the server, the staged copy must be in place and the cancellation
  // meets a running upload.
  ASSERT_TRUE(eventually([&] { return requestsTo("/storage/uploads/") > 0; }));
  // While it waits, the staged copy is the owner's alone.
  const auto staged = stagingDirectories();
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(modeOf(staged[0]), 0700u);
  EXPECT_EQ(modeOf(staged[0] / "content"), 0600u);
  EXPECT_EQ(readFile(staged[0] / "content"), "never saved");

  request->cancel();
  const auto answer = request->wait();
  EXPECT_FALSE(answer->item);
  // A cancelled request is still answered, with the error that stands for the user's own
  // cancellation.
  EXPECT_EQ(errorCode(answer->error), FileProviderError::userCancelled);
  EXPECT_TRUE(stagingDirectories().empty());
}

TEST_F(WritesInProcessE2ETest, WithoutTheQueueDatabaseASaveCannotSynchronize) {
  const RemoteFile file = putFile("stuck.txt", "x");
  // A directory where the database goes; the running extension keeps its unlinked file.
  const fs::path queueURL =
      SharedContainer::directory("db", TWIdentifiers::appGroup) / "fileprovider-queue.sqlite";
  // SQLite keeps a write-ahead log and a shared-memory file beside the database; all three go, so
  // the name is free for a directory.
  for (const auto* suffix : {"", "-wal", "-shm"}) fs::remove(queueURL.string() + suffix);
  // SQLite can't open a directory as a database, so the next extension to start has no queue.
  fs::create_directories(queueURL);
  startHost();
  // Checks the arrangement itself: with a working uploader, the rest of the test would say nothing
  // about a missing queue.
  ASSERT_FALSE(extension().hasUploader());
  const auto answer = modify(recordOf(file.id), Field::contents, "new");
  EXPECT_FALSE(answer.item);
  EXPECT_EQ(errorCode(answer.error), FileProviderError::cannotSynchronize);
  EXPECT_TRUE(stagingDirectories().empty());
}

// The preparation is held in its sweep of the staging root: a save waits for its end, a
// metadata request does not.
TEST_F(WritesInProcessE2ETest, ASaveWaitsForThePreparationAndALookupDoesNot) {
  const RemoteFile file = putFile("held.txt", "x");
  const auto item = recordOf(file.id);
  // Has to exist before the host starts, because the sweep at the start is what comes across it.
  fs::create_directories(domainTemporaryDirectory() / "fp-held");
  // Two gates for two directions: sweeping tells the test that the sweep has reached the entry,
  // and gate holds the sweep there until the test opens it. The callback shares ownership, so the
  // gates last as long as the extension keeps it.
  auto gate = std::make_shared<testing::Gate>();
  auto sweeping = std::make_shared<testing::Gate>();
  TarnwellFileProviderExtension::Options options;
  options.entryDate = [gate, sweeping](const fs::path& entry) -> std::optional<Date> {
    if (entry.filename() == "fp-held") {
      sweeping->open();
      gate->wait();
    }
    // Other entries get their real date at once, so the sweep stops at the one directory.
    return TarnwellFileProviderExtension::modificationDate(entry);
  };
  startHost(options);
  // Nothing is sent until the sweep is known to be held; otherwise the save could be over before
  // there was anything to wait for.
  ASSERT_TRUE(sweeping->wait());

  clearLog();
  const auto save = host().modifyItem(item, item->version, Field::contents, writeSource("held"));
  // A lookup the index cannot answer goes to the server while the save is held.
  app_->index()->remove(file.id);
  const auto lookup = host().item(file.id)->wait();
  ASSERT_TRUE(lookup->item) << errorCode(lookup->error);
  // By now the lookup has been to the server and back, so the save had time to run if nothing were
  // holding it.
  EXPECT_FALSE(save->isCompleted());
  EXPECT_EQ(requestsTo("/uploads"), 0);

  // Has to come before the wait below, since the save can't finish while the sweep is held.
  gate->open();
  const auto saved = save->wait();
  ASSERT_ANSWERED(*saved);
  EXPECT_EQ(serverContents(file.id), "held");
}

}  // namespace
}  // namespace tw::testing_support
