#include "core/sync/ReconcilePass.h"

namespace tw {

// The decisions come in a later change: until then a pass only moves and reports.
struct PathDecisions::Indexes {};

PathDecisions::PathDecisions(SyncEngine& engine, PassState& state)
    : engine_(engine), state_(state), indexes_(std::make_unique<Indexes>()) {}

PathDecisions::~PathDecisions() = default;

void PathDecisions::visit(const std::string&) {}

}  // namespace tw
