/*
 * Loads a JSON object from a file and answers lookups by key. The parsed object is held in info_
 * as shared constant data; while info_ is null, lookups find nothing. main() chains mainInfoPath
 * and load once per process.
 */
#include "platform/bundle/Bundle.h"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

namespace tw::platform {

Bundle::Bundle(nlohmann::ordered_json info) {
  if (info.is_object()) info_ = std::make_shared<const nlohmann::ordered_json>(std::move(info));
}

Bundle Bundle::load(const std::filesystem::path& file) {
  std::error_code ec;
  // A missing file gives an empty bundle without a load error. If the check itself fails, opening
  // the file decides.
  if (!std::filesystem::exists(file, ec) && !ec) return Bundle();
  std::ifstream stream(file, std::ios::binary);
  Bundle bundle;
  if (!stream) {
    bundle.loadError_ = "cannot read bundle information " + file.string();
    return bundle;
  }
  std::ostringstream text;
  text << stream.rdbuf();
  auto info = nlohmann::ordered_json::parse(text.str(), nullptr, false);
  if (!info.is_object()) {
    bundle.loadError_ = "bundle information " + file.string() + " is not a JSON object";
    return bundle;
  }
  bundle.info_ = std::make_shared<const nlohmann::ordered_json>(std::move(info));
  return bundle;
}

std::filesystem::path Bundle::mainInfoPath() {
  if (const char* override = std::getenv("TW_BUNDLE_INFO"); override && *override) return override;
  std::error_code ec;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  // += adds no separator, so /usr/bin/app becomes /usr/bin/app.json.
  executable += ".json";
  return executable;
}

const Bundle& Bundle::main() {
  // Initialised on the first call, so later changes to TW_BUNDLE_INFO have no effect.
  static const Bundle bundle = [] {
    const auto path = mainInfoPath();
    return path.empty() ? Bundle() : load(path);
  }();
  return bundle;
}

const nlohmann::ordered_json* Bundle::object(std::string_view key) const {
  if (!info_) return nullptr;
  const auto found = info_->find(key);
  // The pointer refers into the shared object and must not outlive it.
  return found == info_->end() ? nullptr : &*found;
}

std::optional<std::string> Bundle::string(std::string_view key) const {
  const auto* value = object(key);
  // Other types are not converted: a number 3 gives nullopt.
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace tw::platform
