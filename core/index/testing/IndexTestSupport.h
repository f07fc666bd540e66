#pragma once

// Test helpers of the local index's tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "core/foundation/concurrency/Clock.h"
#include "core/index/LocalIndex.h"

namespace tw::testing_support {

// A fresh index in a directory of its own, with a manual clock.
class IndexFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tw-index-" + std::to_string(::getpid()) +
                                                     "-" + std::to_string(std::random_device{}()));
    clock_ = std::make_shared<ManualClock>(Date{1'700'000'000});
    index_ = std::make_unique<LocalIndex>(path(), clock_);
  }
  void TearDown() override {
    index_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path path() const { return dir_ / "db" / "index.sqlite"; }

  // Runs one statement on a second connection of the same file.
  void rawExecute(std::string_view sql) {
    SQLiteDatabase db(path());
    db.execute(sql);
  }

  static IndexItem folder(std::string id, std::optional<std::string> parent, std::string name) {
    IndexItem item;
    item.id = std::move(id);
    item.isFolder = true;
    item.parentId = std::move(parent);
    item.name = std::move(name);
    return item;
  }

  static IndexItem file(std::string id, std::string parent, std::string name,
                        std::int64_t size = 0) {
    IndexItem item;
    item.id = std::move(id);
    item.parentId = std::move(parent);
    item.name = std::move(name);
    item.size = size;
    item.sha256 = "00";
    item.blobId = "blob-" + item.id;
    return item;
  }

  std::filesystem::path dir_;
  std::shared_ptr<ManualClock> clock_;
  std::unique_ptr<LocalIndex> index_;
};

}  // namespace tw::testing_support
