// Placeholder for the power-management entries that are not built yet (none remain for the
// low-power policy, which lives in lowpower_policy.cpp).
#include "core/subsystems.h"
#include "power/lowpower.h"
