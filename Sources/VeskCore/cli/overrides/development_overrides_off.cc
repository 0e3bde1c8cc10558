// A release build: no setting weakens the update checks.
#include "VeskCore/cli/development_overrides.h"

namespace vesk::DevelopmentOverrides {

bool built() { return false; }

UpdateTools::UpdateTrust updateTrust() { return {}; }

void armStopPoint() {}

}  // namespace vesk::DevelopmentOverrides
