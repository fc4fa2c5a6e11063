// The modem's location client as the positioning subsystem uses it (this project's own
// declarations of the calls, ids and records used).
#pragma once
#include <cstdint>

extern "C" {

// Declares the C interface for running positioning sessions over an opaque client handle. A client
// is opened with an event mask, a callback table and a cookie, then start and stop requests go out
// through one send call that takes a message id and a pointer union. Position and NMEA reports
// come back through the event callback, and the id passed with each union tells which record its
// pointer addresses.
typedef void* locClientHandleType;
typedef int32_t locClientStatusEnumType;
enum : int32_t { eLOC_CLIENT_SUCCESS = 0, eLOC_CLIENT_FAILURE_GENERAL = 1 };

// Requests and events.
enum : uint32_t {
  QMI_LOC_START_REQ_V02 = 0x22,
  QMI_LOC_STOP_REQ_V02 = 0x23,
  QMI_LOC_EVENT_POSITION_REPORT_IND_V02 = 0x24,
  QMI_LOC_EVENT_NMEA_IND_V02 = 0x26,
};
// Longest sentence in characters; the buffer below adds one byte for the terminator, 201 in all.
constexpr uint32_t kLocMaxNmea = 200;

typedef struct {
  char nmea[kLocMaxNmea + 1];
} locClientEventNmea;
typedef struct {
  double latitude;
  double longitude;
  float altitude;
  float speed;
  float heading;
  uint32_t satellites;
} locClientEventPosition;
// Untagged: read the member that matches eventIndId, so 0x26 goes with pNmeaReportEvent and 0x24
// with pPositionReportEvent.
typedef union {
  const locClientEventNmea* pNmeaReportEvent;
  const locClientEventPosition* pPositionReportEvent;
  const void* pRaw;
} locClientEventIndUnionType;
typedef union {
  const void* pRaw;
} locClientRespIndUnionType;
typedef union {
  const void* pRaw;
} locClientReqUnionType;

// The start request (0x22): periodic fixes of one session; the stop request (0x23).
typedef struct {
  uint32_t sessionId;
  // Each _valid byte marks the optional field after it as present; with the flag at 0 the value is
  // ignored. The record is not packed, so three padding bytes follow each flag and the size is 36
  // bytes.
  uint8_t fixRecurrence_valid;
  uint32_t fixRecurrence;  // 1 = periodic
  uint8_t intermediateReportState_valid;
  uint32_t intermediateReportState;  // 1 = on
  uint8_t minInterval_valid;
  uint32_t minInterval;
  uint8_t configAltitudeAssumed_valid;
  uint32_t configAltitudeAssumed;  // 1 = altitude-assumed reporting in satellite information
} locClientStartReq;
typedef struct {
  // Must repeat the sessionId of the start request it ends.
  uint32_t sessionId;
} locClientStopReq;

typedef void (*locClientEventIndCbType)(locClientHandleType handle, uint32_t eventIndId,
                                        const locClientEventIndUnionType eventIndPayload,
                                        void* pClientCookie);
typedef void (*locClientRespIndCbType)(locClientHandleType handle, uint32_t respIndId,
                                       const locClientRespIndUnionType respIndPayload,
                                       uint32_t respIndPayloadSize, void* pClientCookie);
typedef void (*locClientErrorCbType)(locClientHandleType handle, int32_t errorId,
                                     void* pClientCookie);
typedef struct {
  // Holds sizeof(locClientCallbacksType), set by the caller before opening.
  uint32_t size;
  locClientEventIndCbType eventIndCb;
  locClientRespIndCbType respIndCb;
  locClientErrorCbType errorCb;
} locClientCallbacksType;

locClientStatusEnumType locClientOpen(uint64_t eventRegMask,
                                      const locClientCallbacksType* pLocClientCallbacks,
                                      locClientHandleType* pLocClientHandle,
                                      const void* pClientCookie);
locClientStatusEnumType locClientClose(locClientHandleType* pLocClientHandle);
int32_t locClientRegisterEventMask(locClientHandleType handle, uint64_t eventRegMask);
// The union carries only an address, so reqId must match the record behind pRaw: 0x22 with a
// locClientStartReq, 0x23 with a locClientStopReq.
locClientStatusEnumType locClientSendReq(locClientHandleType handle, uint32_t reqId,
                                         locClientReqUnionType reqPayload);
int32_t loc_sync_process_ind(locClientHandleType handle, uint32_t ind_id, const void* ind_payload,
                             uint32_t payload_size);

}  // extern "C"
