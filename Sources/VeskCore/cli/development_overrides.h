// The settings that weaken the update checks, for development and tests only:
// VESK_DEV_SIGNING_KEY (one more trusted signer), VESK_DEV_ALLOW_ANY_SIGNER=1
// (unsigned apps and any signer), VESK_DEV_CA_FILE (certificates in place of
// the system's) and VESK_DEV_OFFSCREEN=1 (plain http to 127.0.0.1); and, for
// the tests of stopped commands, VESK_DEV_STOP_AT (a stop point's name). Only
// a build configured with VESK_DEVELOPMENT_OVERRIDES reads them; every other
// build answers the release's own trust whatever the environment holds, and
// never stops itself. Any thread.
#pragma once

#include "VeskCore/copies/update_steps.h"

namespace vesk::DevelopmentOverrides {

// Whether this build reads the settings at all.
bool built();

// What the update commands trust: the release's own (UpdateTrust's
// defaults), plus what the settings say when this build reads them.
UpdateTools::UpdateTrust updateTrust();

// When this build reads the settings and VESK_DEV_STOP_AT names a stop point
// (StopPoints), the program kills itself with SIGKILL the first time it
// reaches that point, as a machine that goes off there would: nothing after
// it runs, no destructor, no handler. Otherwise does nothing.
void armStopPoint();

}  // namespace vesk::DevelopmentOverrides
