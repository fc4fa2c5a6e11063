// Placeholder until the firmware update is built: no update command is carried out, no copy
// switch happens and no image is loaded; every task reports failure.
#include "update/update_tasks.h"

extern "C" {
int32_t handle_opencpu_upgrade_task(int32_t, const uint8_t*, int32_t) { return 0; }
int32_t handle_update_opencpu_task(void) { return 0; }
int32_t handle_ota_gd_task(void) { return 0; }
}
