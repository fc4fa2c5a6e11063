// GNSS engine control: start and stop of the modem's engine through the location client, the
// six sentence slots filled by its callbacks, and the GNSS thread that once a second parses a
// snapshot of them and takes the box out of low power when the bike is on or moving.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gnss/gnss.h"
#include "gnss/gnss_engine.h"
#include "gnss/nmea.h"
#include "motion/motion.h"
#include "platform/platform.h"
#include "power/power.h"
#include "sdk/sdk.h"
#include "core/core.h"
#include "state/state.h"

extern "C" {
// Runs the positioning engine and passes its sentences from the location client's callbacks to a
// parsing thread. A start opens a client and keeps its record; incoming events fill that record's
// slots under gps_nmea_mut. Once a second the thread copies the slots under the same lock and
// parses the copy outside it, so that parsing does not hold up a callback. gps_enable_flag holds
// what was asked for, gps_start_flag whether the start request was accepted. init_gps has to come
// first, because it creates the lock that gps_module_ctl takes.
std::atomic<int32_t> gps_enable_flag{0};
std::atomic<uint8_t> gps_start_flag{0};
mutex_type gps_ctl_mutex = nullptr;
}

namespace {

constexpr uint64_t kAllEvents = ~uint64_t(0);

struct ClientRecord {
  locClientHandleType handle;
  char slot[gnss::kSlots][gnss::kSlotSize];
};

// The sentence kinds in slot order.
constexpr const char* kKinds[gnss::kSlots] = {"$GPGGA", "$GPVTG", "$GPRMC",
                                              "$GPGSA", "$GPGSV", "$GPGLL"};

// Guards g_priv and the slots behind it. It is created by the first start and kept across stops,
// so a late callback can still lock it.
mutex_type gps_nmea_mut = nullptr;
ClientRecord* g_priv = nullptr;
thread_type gps_thread = nullptr;

void event_cb(locClientHandleType handle, uint32_t id, const locClientEventIndUnionType payload,
              void* cookie) {
  dx410_loc_api_event_ind_callback(handle, id, payload.pRaw, cookie);
}
void resp_cb(locClientHandleType handle, uint32_t id, const locClientRespIndUnionType payload,
             uint32_t size, void* cookie) {
  (void)size;
  dx410_loc_api_resp_ind_callback(handle, id, payload.pRaw, cookie);
}

const locClientCallbacksType dx410_loc_api_callbacks = {16, event_cb, resp_cb, nullptr};

void* gps_thread_loop(void*) {
  Thread_set_name("gnss");
  static char snapshot[gnss::kSnapshotSize];
  memset(snapshot, 0, sizeof snapshot);
  for (;;) {
    plat_sleep(1);
    gps_thread_step(snapshot);
  }
  return nullptr;
}

}  // namespace

extern "C" {

void gps_thread_step(char* snapshot) {
  // Done even while GNSS is switched off, so the thread has to keep running then. The movement
  // flag is cleared once used; otherwise one movement would take the box out of low power again on
  // every pass.
  if (get_BikeOnStatus() != 0 || get_ebike_move_status() == 1) {
    lowPower_ctl(0);
    set_ebike_move_status(0);
  }
  if (gps_enable_flag.load() == 1) {
    // Cleared first because the copy leaves the buffer alone when the engine is not started; the
    // parser then sees empty slots and not the last pass's sentences.
    memset(snapshot, 0, gnss::kSnapshotSize);
    dx410_loc_get_nmea_info(snapshot);
    check_gps_nmea_data(snapshot);
  }
}

void dx410_loc_api_event_ind_callback(void* handle, uint32_t event_id, const void* payload,
                                      void* cookie) {
  (void)handle;
  (void)cookie;
  if (!gps_nmea_mut) return;
  Thread_lock_mutex(gps_nmea_mut);
  if (event_id == QMI_LOC_EVENT_POSITION_REPORT_IND_V02) {
    if (!payload) printf("%d/%s PositionReportEvent is NULL when it shouldn't be.\n", __LINE__,
                         "dx410_loc_api_event_ind_callback");
  } else if (event_id == QMI_LOC_EVENT_NMEA_IND_V02 && payload && g_priv) {
    // The sentence text, at most 200 characters (the indication's size) and its terminator.
    char text[gnss::kSlotSize] = {0};
    memcpy(text, static_cast<const locClientEventNmea*>(payload)->nmea,
           strnlen(static_cast<const locClientEventNmea*>(payload)->nmea, gnss::kSlotSize - 1));
    // The first kind found in the text decides the slot, and a newer sentence replaces the older
    // one of its kind. Text that matches no kind is dropped.
    for (int32_t i = 0; i < gnss::kSlots; ++i) {
      if (!strstr(text, kKinds[i])) continue;
      memset(g_priv->slot[i], 0, gnss::kSlotSize);
      memcpy(g_priv->slot[i], text, gnss::kSlotSize);
      // Slot 4 is $GPGSV. A satellite list can span several such sentences while the slot keeps
      // only the latest, so each one is handed on as it arrives.
      if (i == 4) dx410_get_all_gpgsv_data(g_priv->slot[i]);
      break;
    }
  }
  Thread_unlock_mutex(gps_nmea_mut);
}

void dx410_loc_api_resp_ind_callback(void* handle, uint32_t resp_id, const void* payload,
                                     void* cookie) {
  (void)cookie;
  loc_sync_process_ind(handle, resp_id, payload, 0);
  const bool known = resp_id == 0x4A || (resp_id >= 0x4C && resp_id <= 0x4F) ||
                     (resp_id >= 0x56 && resp_id <= 0x5B) || resp_id == 0x68 || resp_id == 0x6F;
  const bool failed = !payload || *static_cast<const uint32_t*>(payload) == 0;
  if (failed && !known)
    printf("%d/%s Error - invalid msg type in cb: %u.\n", __LINE__,
           "dx410_loc_api_resp_ind_callback", unsigned(resp_id));
}

int32_t dx410_loc_start_navigation(void) {
  if (gps_start_flag.load() == 1) {
    printf("%d/%s gps has been started.\n", __LINE__, "dx410_gps_start");
    return -1;
  }
  // The lock must exist before the client is opened, because callbacks may come from then on and
  // they drop their event without it.
  if (!gps_nmea_mut) {
    int32_t status = 0;
    gps_nmea_mut = Thread_create_mutex(&status);
    if (!gps_nmea_mut) {
      printf("%d/%s gps init failed.\n", __LINE__, "dx410_gps_start");
      return -1;
    }
  }
  auto* rec = static_cast<ClientRecord*>(calloc(1, sizeof(ClientRecord)));
  bool opened = false;
  if (!rec) {
    printf("%d/%s malloc error.\n", __LINE__, "dx410_gps_open");
  } else if (locClientOpen(kAllEvents, &dx410_loc_api_callbacks, &rec->handle, nullptr) !=
             eLOC_CLIENT_SUCCESS) {
    rec->handle = nullptr;
    printf("%d/%s Could not initialize Loc Api Client.\n", __LINE__, "dx410_gps_open");
  } else {
    opened = true;
  }
  if (!opened) {
    printf("%d/%s dx410_gps_open failed.\n", __LINE__, "dx410_gps_open");
    free(rec);
    return -1;
  }
  // Swapped under the lock because a callback may be writing into the old record's slots. Events
  // that arrived before this point found no new record to fill.
  Thread_lock_mutex(gps_nmea_mut);
  free(g_priv);  // a record left by a start whose request failed
  g_priv = rec;
  Thread_unlock_mutex(gps_nmea_mut);
  if (locClientRegisterEventMask(rec->handle, kAllEvents) == 0)
    printf("%d/%s locClientRegisterEventMask failed.\n", __LINE__, "dx410_gps_open");
  locClientStartReq start;
  memset(&start, 0, sizeof start);
  start.sessionId = 1;
  start.fixRecurrence_valid = 1;
  start.fixRecurrence = 1;
  start.intermediateReportState_valid = 1;
  start.intermediateReportState = 1;
  start.minInterval_valid = 1;
  start.minInterval = 0;
  start.configAltitudeAssumed_valid = 1;
  start.configAltitudeAssumed = 1;
  locClientReqUnionType req;
  req.pRaw = &start;
  if (locClientSendReq(rec->handle, QMI_LOC_START_REQ_V02, req) != eLOC_CLIENT_SUCCESS) {
    printf("%d/%s locClientSendReq error.\n", __LINE__, "dx410_gps_start");
    return -1;
  }
  // Set only after the request was accepted; until then snapshots return -1 and a stop is turned
  // away.
  gps_start_flag.store(1);
  printf("%d/%s success.\n", __LINE__, "dx410_gps_start");
  return 0;
}

int32_t dx410_loc_stop_navigation(void) {
  if (gps_start_flag.load() == 0) {
    printf("%d/%s gps not start.\n", __LINE__, "dx410_gps_stop");
    return -1;
  }
  locClientStopReq stop;
  memset(&stop, 0, sizeof stop);
  stop.sessionId = 1;
  locClientReqUnionType req;
  req.pRaw = &stop;
  // The close works on a local copy of the handle, and the record is freed only afterwards, so a
  // callback still running during the close finds its slots valid.
  locClientHandleType handle = g_priv ? g_priv->handle : nullptr;
  if (locClientSendReq(handle, QMI_LOC_STOP_REQ_V02, req) != eLOC_CLIENT_SUCCESS)
    printf("%d/%s locClientSendReq error.\n", __LINE__, "dx410_gps_stop");
  // Closed outside the sentence lock: the close waits for a callback that may be running.
  if (locClientClose(&handle) != eLOC_CLIENT_SUCCESS)
    printf("%d/%s locClientClose error.\n", __LINE__, "dx410_gps_close");
  Thread_lock_mutex(gps_nmea_mut);
  free(g_priv);
  g_priv = nullptr;
  Thread_unlock_mutex(gps_nmea_mut);
  gps_start_flag.store(0);
  printf("%d/%s success.\n", __LINE__, "dx410_gps_close");
  return 0;
}

int32_t dx410_loc_get_nmea_info(char* out) {
  // out must have room for all six slots, 6 x 201 = 1206 bytes. It is untouched when -1 is
  // returned.
  if (!out || gps_start_flag.load() != 1 || !gps_nmea_mut) return -1;
  memset(out, 0, gnss::kSnapshotSize);
  Thread_lock_mutex(gps_nmea_mut);
  if (g_priv) memcpy(out, g_priv->slot, gnss::kSnapshotSize);
  Thread_unlock_mutex(gps_nmea_mut);
  return 0;
}

int32_t gps_module_ctl(int32_t on) {
  if (on == 1) {
    if (gps_enable_flag.load() != 0) return 0;
    Thread_lock_mutex(gps_ctl_mutex);
    printf(" --- Start GPS --- ");
    gps_enable_flag.store(1);
    dx410_loc_start_navigation();
    board::write_text(board::kGpsLed, "1", board::Node::kCreate);
    Thread_unlock_mutex(gps_ctl_mutex);
    return 0;
  }
  if (gps_enable_flag.load() != 1) return 0;
  Thread_lock_mutex(gps_ctl_mutex);
  printf(" --- Stop GPS --- ");
  gps_enable_flag.store(0);
  dx410_loc_stop_navigation();
  board::write_text(board::kGpsLed, "0", board::Node::kCreate);
  Thread_unlock_mutex(gps_ctl_mutex);
  return 0;
}

int32_t init_gps(void) {
  nmea_reset_fix_state();
  if (!gps_ctl_mutex) {
    int32_t status = 0;
    gps_ctl_mutex = Thread_create_mutex(&status);
  }
  // The thread handle marks a finished set-up, so a second call does not start another thread. The
  // control lock above must exist before the switch-on.
  if (!gps_thread) {
    gps_module_ctl(1);
    gps_thread = Thread_start(gps_thread_loop, nullptr);
  }
  return 1;
}

int32_t deinit_gps(void) {
  gps_module_ctl(0);
  if (gps_thread) {
    Thread_cancel(gps_thread);
    // Forgetting the handle lets a later init_gps start a new thread. The cancel does not wait for
    // the old one to end.
    gps_thread = nullptr;
  }
  return 1;
}

}  // extern "C"
