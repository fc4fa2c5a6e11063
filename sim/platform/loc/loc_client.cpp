// Stand-in for the modem's location client. It opens a client and accepts the start and stop
// requests; position and NMEA events are delivered by the positioning stand-in when there is one.
#include <cstring>
#include <mutex>

#include "modem_loc.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
struct Client {
  locClientCallbacksType callbacks;
  uint64_t mask;
  const void* cookie;
  bool started;
};
std::mutex lock;
}  // namespace

EXPORT locClientStatusEnumType locClientOpen(uint64_t mask, const locClientCallbacksType* cbs,
                                             locClientHandleType* handle, const void* cookie) {
  if (!cbs || !handle) return eLOC_CLIENT_FAILURE_GENERAL;
  auto* c = new Client();
  c->callbacks = *cbs;
  c->mask = mask;
  c->cookie = cookie;
  *handle = c;
  return eLOC_CLIENT_SUCCESS;
}

EXPORT locClientStatusEnumType locClientClose(locClientHandleType* handle) {
  if (!handle || !*handle) return eLOC_CLIENT_FAILURE_GENERAL;
  delete static_cast<Client*>(*handle);
  *handle = nullptr;
  return eLOC_CLIENT_SUCCESS;
}

EXPORT int32_t locClientRegisterEventMask(locClientHandleType handle, uint64_t mask) {
  if (!handle) return 0;
  std::lock_guard<std::mutex> g(lock);
  static_cast<Client*>(handle)->mask = mask;
  return 1;
}

EXPORT locClientStatusEnumType locClientSendReq(locClientHandleType handle, uint32_t id,
                                                locClientReqUnionType) {
  if (!handle) return eLOC_CLIENT_FAILURE_GENERAL;
  std::lock_guard<std::mutex> g(lock);
  if (id == QMI_LOC_START_REQ_V02) {
    static_cast<Client*>(handle)->started = true;
    return eLOC_CLIENT_SUCCESS;
  }
  if (id == QMI_LOC_STOP_REQ_V02) {
    static_cast<Client*>(handle)->started = false;
    return eLOC_CLIENT_SUCCESS;
  }
  return eLOC_CLIENT_FAILURE_GENERAL;
}

EXPORT int32_t loc_sync_process_ind(locClientHandleType, uint32_t, const void*, uint32_t) {
  return 0;
}
