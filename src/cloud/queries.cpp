// Inventory queries from the cloud: the extra-data response (component versions, serial numbers,
// the box's identity and serving network) and one battery response per pack present.
#include <cstdio>
#include <cstring>

#include "cellular/cellular.h"
#include "cloud/cloud.h"
#include "cloud/records.h"
#include "buslink/buslink.h"
#include "state/state.h"
#include "cellular/cellular.h"
#include "config/config.h"

namespace {

using namespace iot_cloud;

// The request's header, zero-padded when the decoded request is shorter.
void request_header(const uint8_t* request, int32_t length, uint8_t out[16]) {
  memset(out, 0, 16);
  // The response builders read the serial at bytes 4 to 7, so a 6-byte request yields two real
  // serial bytes and two zeros instead of a read past its end.
  if (request && length > 0) memcpy(out, request, size_t(length < 16 ? length : 16));
}

// A text setting into a fixed field: zero-padded, cut to the field without terminator.
void text_field(int32_t (*get)(char*), uint8_t* field, size_t size) {
  char text[64];
  memset(text, 0, sizeof text);
  memset(field, 0, size);
  if (!get(text)) return;
  text[sizeof text - 1] = 0;
  size_t n = strlen(text);
  // A 30-character text in the 21-byte order number keeps its first 21 characters; a shorter one
  // is followed by the zeros set above.
  memcpy(field, text, n < size ? n : size);
}

}  // namespace

extern "C" {

int32_t build_extra_response(const uint8_t* request, const uint8_t* iccid, int32_t iccid_len,
                             uint8_t* out, int32_t* out_length) {
  if (!request || !out) return 0;
  ExtraResponse rec;
  memset(&rec, 0, sizeof rec);
  uint8_t display[54], motor[105];
  memset(display, 0xFF, sizeof display);
  memset(motor, 0xFF, sizeof motor);
  get_extra_ble_info_t(rec.ble_sw);
  get_extra_gd_info_t(rec.gd_sw);
  text_field(get_order_number, rec.order_number, sizeof rec.order_number);
  text_field(get_backup_bms_model, rec.backup_model, sizeof rec.backup_model);
  const iot_cellular::Radio radio = iot_cellular::read_radio(true);
  const int32_t mcc = radio.cell_known ? radio.mcc : -1;
  const int32_t mnc = radio.cell_known ? radio.mnc : -1;
  if (get_BikeOnStatus()) {
    get_extra_motor_info_t(motor);
    get_extra_display_info_t(display);
  } else {
    printf(" BikeOnStatus = POWER_OFF \r");
  }
  Thread_lock_mutex(body_lock());
  memcpy(rec.IoTVersion, kIoTVersion, 4);
  memcpy(&rec.MsgSerial, request + 4, 4);
  rec.rest_length = 197;
  memcpy(rec.motor_sw, motor + 47, 4);
  memcpy(rec.motor_boot, motor + 51, 4);
  if (iccid && iccid_len > 0) memcpy(rec.iccid, iccid, size_t(iccid_len < 10 ? iccid_len : 10));
  memcpy(rec.motor_sn, motor + 23, 24);
  memcpy(rec.model, "Kelo71", 6);
  memcpy(rec.display, display, 54);
  memcpy(rec.motor_model, motor + 55, 20);
  memcpy(rec.motor_branch, motor + 75, 30);
  rec.backup_capacity = uint16_t(get_backupbattery_capacity());
  rec.module_variant = uint8_t(get_kvr220_version());
  rec.mcc = uint16_t(mcc);
  rec.mnc = uint8_t(mnc);
  memcpy(out, &rec, sizeof rec);
  Thread_unlock_mutex(body_lock());
  if (out_length) *out_length = int32_t(sizeof rec);
  return 1;
}

int32_t post_iot_extra_message(const char* id, const uint8_t* request, int32_t length) {
  if (!id) return 0;
  uint8_t header[16];
  request_header(request, length, header);
  char iccid[40];
  memset(iccid, 0, sizeof iccid);
  get_iccid(iccid);
  iccid[32] = 0;
  size_t n = strlen(iccid);
  printf("## iccid %s \r\n", iccid);
  printf("## iccid_len %d \r\n", int(n));
  // The SIM reports a 19-digit ICCID with the filler nibble F as its 20th character.
  if (n == 19 || (n == 20 && (iccid[19] == 'F' || iccid[19] == 'f'))) {
    iccid[19] = '0';
    printf("## iccid_20 %s \r\n", iccid);
  }
  uint8_t packed[10];
  for (int32_t i = 0; i < 10; i++) packed[i] = char2hex(iccid[2 * i], iccid[2 * i + 1]);
  dhex("--->>> ccid_buf <<<---", packed, sizeof packed);
  uint8_t* out = response_buffer();
  memset(out, 0, kRecordSize);
  int32_t out_len = 0;
  build_extra_response(header, packed, 10, out, &out_len);
  return send_response(kExtraResponseTopic, id, out, out_len);
}

int32_t build_battery_response(const uint8_t* request, int32_t pack_index, uint8_t* out,
                               int32_t* out_length) {
  if (!request || !out) return 0;
  uint8_t answer[84];
  // Bytes that no query writes go out as 0xFF, and so does the address for an index outside 0 to
  // 2; the response is still built.
  memset(answer, 0xFF, sizeof answer);
  uint8_t address = 0xFF;
  static int32_t (*const kQueries[3])(uint8_t*) = {
      get_battery1_response_info, get_battery2_response_info, get_battery3_response_info};
  if (pack_index >= 0 && pack_index <= 2) {
    address = battery_info_get_protocol()->address[pack_index];
    kQueries[pack_index](answer);
  } else {
    printf("no battery->%d \r\n", pack_index);
  }
  BatteryResponse rec;
  rec.one = 0x01;
  rec.zero = 0x00;
  memcpy(&rec.MsgSerial, request + 4, 4);
  rec.address = address;
  memcpy(rec.answer, answer + 7, sizeof rec.answer);
  memcpy(out, &rec, sizeof rec);
  if (out_length) *out_length = int32_t(sizeof rec);
  return 1;
}

int32_t iot_battery_task_handle(const char* id, const uint8_t* request, int32_t length) {
  if (!id) return 0;
  uint8_t header[16];
  request_header(request, length, header);
  char imei[20];
  read_imei(imei);
  int32_t count = battery_info_get_protocol()->battery_count;
  printf("battery number->%d \r\n", count);
  int32_t sent = 0;
  // The query table holds three packs, hence the cap. One buffer serves them in turn because
  // send_response turns each record into text before the next pass clears it.
  for (int32_t i = 0; i < count && i < 3; i++) {
    uint8_t* out = response_buffer();
    memset(out, 0, kRecordSize);
    int32_t out_len = 0;
    build_battery_response(header, i, out, &out_len);
    sent += send_response(kBatteryResponseTopic, id, out, out_len);
  }
  return sent;
}

}  // extern "C"
