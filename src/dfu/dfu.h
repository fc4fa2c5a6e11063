// Internals of the BLE module update over serial DFU (ble_dfu.cpp: ports, boot switch, transfer;
// dfu_codec.cpp: SLIP, the response check, the manifest matcher, the DFU log) shared with the
// tests and the fuzz targets. The exported operations are declared in include/iot_api.h.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/core.h"
#include "iot/dfu.h"

namespace iot_dfu {

// ---- sizes ----
constexpr uint32_t kRecvBufSize = 128;  // a decoded response
constexpr uint32_t kSendBufSize = 128;  // a request before encoding
constexpr uint32_t kSlipBufSize = 257;  // a fully escaped request or a raw response
// SLIP: the end of every packet, and the escapes of END and ESC inside one.
constexpr uint8_t kSlipEnd = 0xC0;
constexpr uint8_t kSlipEsc = 0xDB;
constexpr uint8_t kSlipEscEnd = 0xDC;
constexpr uint8_t kSlipEscEsc = 0xDD;
constexpr int32_t kMaxTokens = 30;
constexpr int32_t kMaxImages = 3;
constexpr uint32_t kNameMax = 128;  // a file name of the manifest with its terminator
// The largest package entry that is read into memory (the box has less than 8 MiB).
constexpr uint32_t kEntryMax = 1048576;
constexpr uint32_t kPortNameMax = 14;
constexpr int32_t kReadTimeoutS = 5;

// ---- requests and results ----
constexpr uint8_t kOpCreate = 0x01;
constexpr uint8_t kOpReceiptNotif = 0x02;
constexpr uint8_t kOpCrc = 0x03;
constexpr uint8_t kOpExecute = 0x04;
constexpr uint8_t kOpSelect = 0x06;
constexpr uint8_t kOpMtu = 0x07;
constexpr uint8_t kOpWrite = 0x08;
constexpr uint8_t kOpPing = 0x09;
constexpr uint8_t kOpAbort = 0x0C;
constexpr uint8_t kOpResponse = 0x60;
constexpr uint8_t kResSuccess = 0x01;
constexpr uint8_t kObjCommand = 1;
constexpr uint8_t kObjData = 2;

constexpr int32_t kErrNone = 0;
constexpr int32_t kErrLocal = 1;
constexpr int32_t kErrMismatch = 2;

// Image types of the manifest.
constexpr uint8_t kImageApplication = 1;
constexpr uint8_t kImageBootloader = 2;
constexpr uint8_t kImageSoftDevice = 3;
constexpr uint8_t kImageSoftDeviceBootloader = 4;

struct dfu_object_t {
  uint8_t type;  // 0 = empty
  char bin_file[kNameMax];
  char dat_file[kNameMax];
};

// ---- the DFU log ----
// Errors go to the standard error stream with a line end; info lines need the level.
void logger_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logger_info(int32_t level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int32_t logger_level();
// "SLIP: --> [1, 2, 3]" at level 3.
void logger_trace(const char* arrow, const uint8_t* data, uint32_t len);

// ---- codecs ----
// Checks a decoded response to request opcode: 0 when it starts with 0x60, the opcode and the
// success result; else 1 with its error line.
int32_t dfu_check_response(uint8_t opcode, const uint8_t* rsp, uint32_t len);
// The data bytes of one write request for the target's MTU (0: the MTU is too small). A fully
// escaped request fits the MTU and the request fits the send buffer.
uint32_t dfu_write_size(uint16_t mtu);
// Matches a manifest (len bytes, not terminated) into objects; the image count into *count.
// 0, or 1 with its error line.
int32_t dfu_parse_manifest(const char* json, uint32_t len, dfu_object_t* objects, int32_t* count);

// ---- the transfer (ble_dfu.cpp) ----
int32_t dfu_send_object(int fd, void* archive, const dfu_object_t& object);
int32_t dfu_serial_stream_data_crc(int fd, const uint8_t* data, uint32_t len, uint32_t offset,
                                   uint32_t* crc);
// The waits of the update scaled by num/den in tests (the 1-s, 3-s and 5-s pauses).
void set_dfu_pause_for_tests(uint32_t num, uint32_t den);
// Opens "/dev/" + name as the DFU port (blocking, raw, the port's speed): the descriptor or -1.
int dfu_uart_open(const char* name);

}  // namespace iot_dfu
