/*
 * Serves a Finder Sync extension to a host process over a channel of JSON lines. The main function
 * makes the principal class named by the bundle, then reads requests one at a time, lets handle
 * turn each into a call on the extension and sends back its answer. What the extension sets or
 * opens travels the other way as events, through the controller and opener, which share the same
 * channel. The selection flows through stored state: a "select" request saves it, and the
 * extension reads it back when it asks the controller.
 */
#include "platform/findersync/FinderSyncExtensionMain.h"

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "platform/bundle/Bundle.h"
#include "platform/extension/JsonLineChannel.h"

namespace tw::platform {
namespace {

using nlohmann::json;

json toJSON(const SymbolImage& image) {
  json out = {{"symbol", image.symbolName},
              {"accessibilityDescription", image.accessibilityDescription}};
  // Without a configuration the keys "pointSize", "weight" and "palette" are left out rather than
  // sent as null.
  if (image.configuration) {
    json palette = json::array();
    for (const SystemColor color : image.configuration->palette)
      palette.push_back(colorName(color));
    out["pointSize"] = image.configuration->pointSize;
    out["weight"] = weightName(image.configuration->weight);
    out["palette"] = std::move(palette);
  }
  return out;
}

json toJSON(const Menu& menu) {
  // Starts as an explicit array so that a menu without entries is sent as [] and not as null.
  json items = json::array();
  for (const auto& item : menu.items) {
    items.push_back({{"title", item.title},
                     {"action", item.action},
                     {"keyEquivalent", item.keyEquivalent},
                     {"image", toJSON(item.image)}});
  }
  return {{"title", menu.title}, {"items", std::move(items)}};
}

// Finder as the host plays it: what the extension sets goes to the host as events; the
// selection is what the host's last "select" request said.
class ChannelController final : public FinderSyncController {
 public:
  explicit ChannelController(JsonLineChannel& channel) : channel_(channel) {}

  void setDirectoryURLs(const std::set<std::string>& paths) override {
    // The set becomes a JSON array, sorted and without duplicates.
    channel_.send({{"event", "directories"}, {"paths", paths}});
  }
  void setBadgeImage(const SymbolImage& image, const std::string& label,
                     const std::string& identifier) override {
    channel_.send({{"event", "badgeImage"},
                   {"identifier", identifier},
                   {"label", label},
                   {"image", toJSON(image)}});
  }
  void setBadgeIdentifier(const std::string& identifier, const std::string& path) override {
    channel_.send({{"event", "badge"}, {"path", path}, {"identifier", identifier}});
  }
  // Answered from the stored selection without asking the host, so before the first "select"
  // request there is none.
  std::optional<std::vector<std::string>> selectedItemURLs() override { return selection_.items(); }
  std::optional<std::string> targetedURL() override { return selection_.targeted(); }
  bool hasSymbol(std::string_view name) override { return isSystemSymbol(name); }

  FinderSyncSelection& selection() { return selection_; }

 private:
  JsonLineChannel& channel_;  // outlives the controller
  FinderSyncSelection selection_;
};

// Tells the host of every link, and opens it unless told only to report.
class ReportingOpener final : public UrlOpener {
 public:
  ReportingOpener(JsonLineChannel& channel, bool reportOnly) : channel_(channel) {
    // In report-only mode the opener stays null, and open then stops after sending the event.
    if (!reportOnly) opener_ = std::make_unique<XdgUrlOpener>();
  }

  void open(const std::string& url) override {
    // The event goes out before the link is handed on, so the host is told even if opening fails.
    channel_.send({{"event", "opened"}, {"url", url}});
    if (opener_) opener_->open(url);
  }

 private:
  JsonLineChannel& channel_;  // outlives the opener
  std::unique_ptr<XdgUrlOpener> opener_;
};

// The "items" of a select request: absent or null for none, else texts only.
std::optional<std::vector<std::string>> selectedItems(const json& message) {
  const auto found = message.find("items");
  // No selection and an empty one are different: null or a missing field gives nullopt, while []
  // gives an empty list.
  if (found == message.end() || found->is_null()) return std::nullopt;
  std::vector<std::string> items;
  for (const auto& item : ChannelField::array(message, "items")) {
    // One entry that is not text rejects the whole request, instead of selecting the remaining
    // items.
    if (!item.is_string()) throw ChannelMessageError("The field \"items\" holds a non-text.");
    items.push_back(item.get<std::string>());
  }
  return items;
}

// Runs one request; the answer's fields besides "id" and "ok".
json handle(const json& message, FinderSyncExtension& extension, ChannelController& controller) {
  const std::string request = ChannelField::string(message, "request");
  if (request == "beginObserving") {
    extension.beginObservingDirectory(ChannelField::string(message, "path"));
  } else if (request == "endObserving") {
    extension.endObservingDirectory(ChannelField::string(message, "path"));
  } else if (request == "badge") {
    extension.requestBadgeIdentifier(ChannelField::string(message, "path"));
  } else if (request == "select") {
    // Both fields are parsed before select is called, so a malformed request leaves the previous
    // selection in place.
    controller.selection().select(selectedItems(message),
                                  ChannelField::optionalString(message, "targeted"));
  } else if (request == "menu") {
    const std::int64_t kind = ChannelField::integer(message, "kind");
    // Checked at 64 bits because the cast would wrap: 4294967299 would turn into 3 and pass for
    // the toolbar menu. Numbers within range but outside the enum, such as 7, go through
    // unchanged.
    if (kind < INT32_MIN || kind > INT32_MAX) {
      throw ChannelMessageError("The field \"kind\" is out of range.");
    }
    return {{"menu", toJSON(extension.menu(static_cast<MenuKind>(kind)))}};
  } else if (request == "action") {
    const std::string action = ChannelField::string(message, "action");
    // An action the extension does not have becomes an error answer through the exception.
    if (!extension.perform(action)) throw ChannelMessageError("Unknown action \"" + action + "\".");
  } else if (request == "toolbar") {
    return {{"name", extension.toolbarItemName()},
            {"toolTip", extension.toolbarItemToolTip()},
            {"image", toJSON(extension.toolbarItemImage())}};
  } else {
    throw ChannelMessageError("Unknown request \"" + request + "\".");
  }
  // Requests without a result give an empty object, to which the caller adds "id" and "ok".
  return json::object();
}

}  // namespace

int finderSyncExtensionMain(int input, int output) {
  // Declared first so that it is destroyed last: the controller and the opener hold references to
  // it.
  JsonLineChannel channel(input, output);
  const auto principal = Bundle::main().string(principalClassKey);
  // A bundle without the key and a name that is not registered both end as a null factory, and so
  // in the same message and exit status.
  const FinderSyncClassFactory* const factory =
      principal ? FinderSyncClasses::find(*principal) : nullptr;
  if (!factory) {
    std::cerr << "The bundle's NSExtensionPrincipalClass (" << principal.value_or("missing")
              << ") names no class of this program.\n";
    return 1;
  }
  const char* reportOnly = std::getenv(kReportOnlyOpenerVariable);
  auto controller = std::make_shared<ChannelController>(channel);
  // Only the exact value "1" turns on report-only mode. The null check comes first because a
  // string_view must not be built from a null pointer.
  auto opener = std::make_shared<ReportingOpener>(
      channel, reportOnly != nullptr && std::string_view(reportOnly) == "1");
  std::unique_ptr<FinderSyncExtension> extension;
  try {
    extension = (*factory)({controller, opener});
  } catch (const std::exception& error) {
    std::cerr << "The extension could not start: " << error.what() << "\n";
    return 1;
  }
  while (const auto message = channel.receive()) {
    const auto idField = message->find("id");
    // Kept as raw JSON, so a number or a text is repeated exactly as it came; a request without an
    // id gets an answer without one.
    const std::optional<json> id =
        idField == message->end() ? std::nullopt : std::optional<json>(*idField);
    try {
      // Events the extension sends during the call are passed to the channel before this answer.
      json answer = handle(*message, *extension, *controller);
      if (id) answer["id"] = *id;
      answer["ok"] = true;
      channel.send(answer);
    } catch (const ChannelMessageError& error) {
      // A bad request is answered with its own id and the loop goes on to the next message.
      channel.sendError(id, error.what());
    }
  }
  // The extension goes while the controller, opener and channel still exist, since its threads may
  // send events until it is destroyed.
  extension.reset();
  return 0;
}

}  // namespace tw::platform
