// The cloud records, byte for byte (packed, little-endian).
#pragma once
#include <cstddef>
#include <cstdint>

#include "cloud/cloud.h"

namespace iot_cloud {

#pragma pack(push, 1)
// Header of a command request and of its response; the body follows.
struct CmdHeader {
  uint8_t IoTVersion[4];
  // Chosen by the sender and copied unchanged into the response, so the two can be matched.
  uint32_t MsgSerial;
  uint8_t TargetAddress;
  // Sits at the odd offset 9; without the packing it would move to 10 and the header would grow
  // from 13 bytes to 16.
  uint16_t CmdId;
  uint16_t dataValidLength;
};

// Header of an OTA request; the reversed download address follows.
struct OtaHeader {
  uint8_t IoTVersion[4];
  uint32_t MsgSerial;
  uint8_t TargetAddress;
  uint16_t dataValidLength;
};

// Carries no length field; its size is fixed at 11 bytes.
struct OtaResponse {
  uint8_t IoTVersion[4];
  uint32_t MsgSerial;
  uint8_t TargetAddress;
  uint8_t result;
  uint8_t zero;
};

// One layout for two sources. The fields with "or" in their names hold the first meaning for a
// GNSS fix and the second for a serving cell, so a reader must look at source before using them.
struct TidyRecord {
  uint8_t kind;          // 0x04
  uint8_t source;        // 0x06 GNSS fix, 0x07 serving cell
  uint32_t time;
  int32_t lat_or_mcc;
  int32_t lon_or_cell;
  uint16_t alt_or_tac;
  uint16_t snr_or_mnc;
  uint8_t csq;
  uint32_t odometer;
  uint16_t range;
  uint16_t backup_voltage;
  uint8_t status1;
  uint16_t error1;
  uint16_t error2;
  uint16_t interval;
  uint8_t net_type;
  uint16_t mcc;
  uint8_t mnc;
  uint8_t soc[3];
  uint8_t status2;
};

struct BatteryRecord {
  uint16_t one;
  uint32_t time;
  uint8_t address;
  uint16_t capacity_left;
  uint16_t soc;
  uint16_t voltage;
  // Signed, unlike the other readings in this record.
  int16_t current;
  uint16_t temperature;
  uint16_t interval;
};

struct EventRecord {
  uint16_t one;
  uint32_t time;
  uint8_t type;
  uint16_t value_length;
  uint16_t value;
};

struct ExtraResponse {
  uint8_t IoTVersion[4];
  uint32_t MsgSerial;
  // Counts the bytes after this field: 207 - 10 = 197. It has to change with any field added or
  // resized below.
  uint16_t rest_length;      // 197
  uint8_t motor_sw[4];
  uint8_t motor_boot[4];
  // Twenty characters packed two to a byte.
  uint8_t iccid[10];
  uint8_t motor_sn[24];
  // Exactly six characters, so there is no room for a terminator.
  uint8_t model[6];          // "Kelo71"
  // 4 + 20 + 30 = 54, copied as one block. All 0xFF when the bike is off, like the motor fields.
  uint8_t display[54];       // software version 4, model 20, branch 30
  uint8_t motor_model[20];
  uint8_t motor_branch[30];
  uint8_t gd_sw[4];
  uint8_t ble_sw[4];
  // Zero-padded, but without a terminator when the text fills all 21 bytes; the same holds for
  // backup_model with its 10.
  uint8_t order_number[21];
  uint8_t backup_model[10];
  uint16_t backup_capacity;
  uint8_t module_variant;
  // 65535 when the serving cell could not be read, together with 255 in mnc.
  uint16_t mcc;
  uint8_t mnc;
};

struct BatteryResponse {
  uint8_t one;
  uint8_t zero;
  uint32_t MsgSerial;
  // 0xFF when the pack index was outside 0 to 2.
  uint8_t address;
  // The field itself starts at offset 7, so byte n of the pack's answer is also byte n of this
  // record.
  uint8_t answer[77];        // the pack's answer, its bytes 7 to 83
};
#pragma pack(pop)

// 4 + 4 + 1 + 2 + 2, the size of CmdHeader. build_cmd_response adds it to the body length and
// subtracts it from the buffer size to find the largest body, so it must follow any change of the
// struct.
constexpr int32_t kCmdHeaderSize = 13;
// 4 + 4 + 1 + 2, the size of OtaHeader; there is no CmdId in it.
constexpr int32_t kOtaHeaderSize = 11;

// These checks stop the build when a field is added, resized or reordered, or when the packing is
// lost. They cover sizes and offsets, not the meaning of a field, so swapping two neighbours of
// equal size needs care where no offset is checked.
static_assert(sizeof(CmdHeader) == 13 && offsetof(CmdHeader, MsgSerial) == 4 &&
                  offsetof(CmdHeader, TargetAddress) == 8 && offsetof(CmdHeader, CmdId) == 9 &&
                  offsetof(CmdHeader, dataValidLength) == 11,
              "command header");
static_assert(sizeof(OtaHeader) == 11 && offsetof(OtaHeader, dataValidLength) == 9, "OTA header");
static_assert(sizeof(OtaResponse) == 11 && offsetof(OtaResponse, result) == 9, "OTA response");
static_assert(sizeof(TidyRecord) == 42, "tidy record");
static_assert(offsetof(TidyRecord, time) == 2 && offsetof(TidyRecord, lat_or_mcc) == 6 &&
                  offsetof(TidyRecord, lon_or_cell) == 10 && offsetof(TidyRecord, alt_or_tac) == 14 &&
                  offsetof(TidyRecord, snr_or_mnc) == 16 && offsetof(TidyRecord, csq) == 18 &&
                  offsetof(TidyRecord, odometer) == 19 && offsetof(TidyRecord, range) == 23 &&
                  offsetof(TidyRecord, backup_voltage) == 25 && offsetof(TidyRecord, status1) == 27 &&
                  offsetof(TidyRecord, error1) == 28 && offsetof(TidyRecord, error2) == 30 &&
                  offsetof(TidyRecord, interval) == 32 && offsetof(TidyRecord, net_type) == 34 &&
                  offsetof(TidyRecord, mcc) == 35 && offsetof(TidyRecord, mnc) == 37 &&
                  offsetof(TidyRecord, soc) == 38 && offsetof(TidyRecord, status2) == 41,
              "tidy record fields");
static_assert(sizeof(BatteryRecord) == 19 && offsetof(BatteryRecord, address) == 6 &&
                  offsetof(BatteryRecord, capacity_left) == 7 && offsetof(BatteryRecord, soc) == 9 &&
                  offsetof(BatteryRecord, voltage) == 11 && offsetof(BatteryRecord, current) == 13 &&
                  offsetof(BatteryRecord, temperature) == 15 &&
                  offsetof(BatteryRecord, interval) == 17,
              "battery record");
static_assert(sizeof(EventRecord) == 11 && offsetof(EventRecord, type) == 6 &&
                  offsetof(EventRecord, value_length) == 7 && offsetof(EventRecord, value) == 9,
              "event record");
// The receiver finds fields by position, so each offset is the sum of the sizes before it:
// motor_sn at 28 plus 24 gives model at 52, plus 6 gives display at 58, plus 54 gives motor_model
// at 112.
static_assert(sizeof(ExtraResponse) == 207 && offsetof(ExtraResponse, motor_sw) == 10 &&
                  offsetof(ExtraResponse, motor_boot) == 14 && offsetof(ExtraResponse, iccid) == 18 &&
                  offsetof(ExtraResponse, motor_sn) == 28 && offsetof(ExtraResponse, model) == 52 &&
                  offsetof(ExtraResponse, display) == 58 &&
                  offsetof(ExtraResponse, motor_model) == 112 &&
                  offsetof(ExtraResponse, motor_branch) == 132 &&
                  offsetof(ExtraResponse, gd_sw) == 162 && offsetof(ExtraResponse, ble_sw) == 166 &&
                  offsetof(ExtraResponse, order_number) == 170 &&
                  offsetof(ExtraResponse, backup_model) == 191 &&
                  offsetof(ExtraResponse, backup_capacity) == 201 &&
                  offsetof(ExtraResponse, module_variant) == 203 &&
                  offsetof(ExtraResponse, mcc) == 204 && offsetof(ExtraResponse, mnc) == 206,
              "extra-data response");
static_assert(sizeof(BatteryResponse) == 84 && offsetof(BatteryResponse, MsgSerial) == 2 &&
                  offsetof(BatteryResponse, address) == 6 && offsetof(BatteryResponse, answer) == 7,
              "battery response");

// The shared response record buffer of the receive thread (1024 bytes) and the body lock.
uint8_t* response_buffer();
// Creates the mutex on first use. get_request_cmdValue holds the same mutex while it fills its
// buffer.
mutex_type body_lock();

}  // namespace iot_cloud
