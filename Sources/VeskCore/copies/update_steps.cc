#include "VeskCore/copies/update_steps.h"

namespace vesk::UpdateTools {

UpdateSteps UpdateSteps::standard() {
  UpdateSteps steps;
  return steps;
}

}  // namespace vesk::UpdateTools
