// What the cloud link calls in subsystems that are not built yet.
//
// The low-power switch belongs to the low-power policy; until it exists this weak stand-in
// applies (low power is never entered), and its real definition replaces it without an edit
// here.
#include "cloud/cloud.h"

extern "C" {

__attribute__((weak)) int32_t lowPower_ctl(int32_t) { return 0; }

}  // extern "C"
