// The process-wide hook run after the user has updated rule lists through the
// API, and the reload action that start-up binds to the Xray engine.
#pragma once

#include <functional>

namespace vostrel::xray {
class Manager;
}
namespace vostrel::engine {
class Engines;
}

namespace vostrel::api {

using RulesUpdatedHook = std::function<void()>;

// Sets (or, with an empty function, clears) the hook.
void SetOnRulesUpdated(RulesUpdatedHook hook);
// Runs the hook when one is set and returns after it has finished; false when
// none is set.
bool OnRulesUpdated();

// The action after a rule update: reload the Xray engine when it runs, so that
// new geo files take effect; log and record the outcome in the diary. The
// reload holds the proxy-control lock of `engines`.
RulesUpdatedHook reloadXrayAfterRulesUpdate(xray::Manager& m, const engine::Engines& engines);

}  // namespace vostrel::api
