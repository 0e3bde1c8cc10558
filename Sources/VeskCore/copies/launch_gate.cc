/*
 * Runs an ordered chain of tests in which the first match wins, with the personal copy settled
 * before the plain app's own tests begin.
 */
#include "VeskCore/copies/launch_gate.h"

namespace vesk::LaunchGate {

LaunchChoice choose(const Input& input) {
  if (!input.state) return input.isPersonalCopy ? LaunchChoice::openPlain : LaunchChoice::runHere;
  const CopyState& state = *input.state;
  bool personal = state.active == CopyState::Active::personal;
  if (input.isPersonalCopy) {
    return !input.optionHeld && personal ? LaunchChoice::runHere : LaunchChoice::openPlain;
  }
  if (input.optionHeld || input.plainOnce || !personal) return LaunchChoice::runHere;
  // Tested before the crash count, so a missing copy isn't answered as fallBack.
  if (!input.personalExists) return LaunchChoice::personalMissing;
  return state.isCrashLooping() ? LaunchChoice::fallBack : LaunchChoice::openPersonal;
}

}  // namespace vesk::LaunchGate
