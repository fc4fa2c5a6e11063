// The modem platform SDK's face: what the other folders use of it. The device unit (identity and
// versions of the module), the network unit (registration, operator, cells), the SIM unit, the
// WWAN unit (the data-call slots), the low-power services (wake-up events, the alarm timer,
// autosleep), and the modem vendor's location client as positioning uses it. The QMI and
// data-call clients behind the units stay the SDK's own.
#pragma once

#include "sdk/include/kx_dev.h"
#include "sdk/include/kx_nw.h"
#include "sdk/include/kx_sim.h"
#include "sdk/include/kx_wwan.h"
#include "sdk/include/modem_loc.h"
#include "sdk/lpm/kx_lpm.h"
