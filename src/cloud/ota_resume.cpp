// The start-up side of the peripheral updates: an update that a cut interrupted is taken up
// again on a thread of its own (flashing takes minutes), and its outcome goes to whoever was
// waiting for it (the OTA response topic, the service tool) or to the log.
#include <cstdio>
#include <cstring>

#include "link/link.h"
#include "cloud/cloud.h"
#include "platform/platform.h"
#include "update/update.h"
#include "state/state.h"

namespace iot_cloud {
namespace {

constexpr int32_t kOnlineWaitS = 180;  // how long an owed answer waits for the cloud session

void answer_cloud(const iot_update::PendingUpdate& rec, uint8_t result) {
  for (int32_t s = 0; s < kOnlineWaitS && get_mqtt_connected() != 1; s++) plat_sleep(1);
  uint8_t out[64];
  int32_t n = 0;
  if (!build_ota_response(rec.request, result, out, &n)) return;
  const int64_t start = plat_uptime_ms();
  while (send_response(kOtaResponseTopic, rec.id, out, n) != 1) {
    printf(" \r\n mqtt_post failed \r");
    if (plat_uptime_ms() - start >= 3000) return;
    plat_sleep(1);
  }
}

void answer_tool(uint8_t result) {
  uint8_t out[16];
  const int32_t n =
      iot_link::build_frame(out, sizeof out, TOREL_ADDR_TOOL, TOREL_ADDR_IOT, 0xF434, &result, 1);
  dev_send_to_GD32(out, n);
}

void* resume_task(void*) {
  iot_update::PendingUpdate rec;
  if (!iot_update::read_pending(&rec)) return nullptr;
  set_communication_mode(4);
  const int32_t result = iot_update::resume_pending_update(&rec);
  set_communication_mode(0);
  if (result < 0) return nullptr;
  printf("resumed update of node %d: result %d \r\n", int(rec.target), int(result));
  mlog(1, "resumed update of node %d: result %d \r\n", int(rec.target), int(result));
  if (rec.owed == iot_update::kOwedCloud) answer_cloud(rec, uint8_t(result));
  if (rec.owed == iot_update::kOwedTool) answer_tool(uint8_t(result));
  return nullptr;
}

}  // namespace
}  // namespace iot_cloud

extern "C" int32_t resume_peripheral_update(void) {
  iot_update::PendingUpdate rec;
  if (!iot_update::read_pending(&rec)) return 0;
  Thread_start(iot_cloud::resume_task, nullptr);
  return 1;
}
