// A development or test build: the VESK_DEV_* settings weaken the update checks.
#include "VeskCore/cli/development_overrides.h"

#include <signal.h>

#include "VeskCore/copies/stop_points.h"
#include "VeskCore/core/environment.h"

namespace vesk::DevelopmentOverrides {

// Builds the update trust from defaults plus environment settings, and installs a hook that kills
// the process at a chosen stop point.
bool built() { return true; }

UpdateTools::UpdateTrust updateTrust() {
  UpdateTools::UpdateTrust trust;
  if (auto key = environmentValue("VESK_DEV_SIGNING_KEY")) trust.signers.keys.push_back(*key);
  // Only the exact text "1" turns this on; unset or "true" leaves it off.
  trust.signers.anySigner = environmentValue("VESK_DEV_ALLOW_ANY_SIGNER") == std::optional<std::string>("1");
  trust.caFile = environmentValue("VESK_DEV_CA_FILE");
  trust.loopbackFeeds = environmentValue("VESK_DEV_OFFSCREEN") == std::optional<std::string>("1");
  return trust;
}

void armStopPoint() {
  auto at = environmentValue("VESK_DEV_STOP_AT");
  if (!at) return;
  // The hook keeps its own copy of the name, since it outlives this call.
  StopPoints::setHook([at = *at](std::string_view name) {
    if (name == at) ::raise(SIGKILL);
  });
}

}  // namespace vesk::DevelopmentOverrides
