// Telemetry: the tidy, battery and event records and the two report threads with their start
// delays, intervals, clock-jump rule and low-power interval.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "ble/ble.h"
#include "buslink/buslink.h"
#include "state/state.h"
#include "cellular/cellular.h"
#include "cloud/cloud.h"
#include "cloud/records.h"
#include "gnss/gnss.h"
#include "platform/platform.h"
#include "power/power.h"
#include "core/core.h"
#include "cellular/cellular.h"
#include "config/config.h"
#include "update/update.h"

namespace {

using namespace iot_cloud;

constexpr int32_t kClockJump = 0xFFFFFE;

// Last report times, seconds since 1970; each a single word written by its report thread.
std::atomic<uint32_t> g_last_tidy{0};
// The tidy thread writes this one too, through reset_report_times, while the battery thread reads
// and writes it; hence the atomic.
std::atomic<uint32_t> g_last_battery{0};

uint32_t now_seconds() { return uint32_t(plat_time(nullptr)); }

bool reporting() { return get_workingMode() == 1 || get_TestMode() == 3; }

void reset_report_times() {
  uint32_t now = now_seconds();
  g_last_tidy = now;
  g_last_battery = now;
  printf("init_time =  %ld\n", long(now));
}

// Takes the oldest queued fault code; false (and 0) when none is queued. The reader's own
// result says nothing, so the queue is counted first; this thread is its only consumer.
bool take_error_code(uint16_t* code) {
  *code = 0;
  if (errorCode_count_read() < 2) return false;
  errorCode_read(code);
  return true;
}

// Encodes and publishes a record on a data topic with the IMEI; line names the console print.
int32_t post_record(const char* topic_fmt, const char* line, const uint8_t* rec, int32_t len) {
  char imei[20];
  if (!read_imei(imei)) printf("IMEI get failed \r");
  char topic[96];
  snprintf(topic, sizeof topic, topic_fmt, imei);
  printf(" %d /%s : pub topic:%s\n", __LINE__, __func__, topic);
  char text[2 * 64 + 1];
  int32_t n = encode_record(rec, len, text, sizeof text);
  printf(line, text);
  return publish(topic, reinterpret_cast<const uint8_t*>(text), n);
}

}  // namespace

extern "C" {

int32_t post_iot_tidy_data_message(int32_t) {
  TidyRecord rec;
  memset(&rec, 0, sizeof rec);
  rec.kind = 0x04;
  const iot_cellular::Radio radio = iot_cellular::read_radio(true);
  const int32_t mcc = radio.cell_known ? radio.mcc : -1;
  const int32_t mnc = radio.cell_known ? radio.mnc : -1;
  const int32_t cell = radio.cell_known ? radio.cell_id : -1;
  const int32_t tac = radio.cell_known ? radio.tac : -1;
  const gnss::Position pos = gnss::read_position();
  const iot_gps_info_t& gps = pos.info;
  if (pos.fix) {
    rec.source = 0x06;
    rec.lat_or_mcc = int32_t(gps.latitude * 1000000.0);
    rec.lon_or_cell = int32_t(gps.longitude * 1000000.0);
    rec.alt_or_tac = uint16_t(int32_t(gps.altitude));
    rec.snr_or_mnc = uint16_t(gps.snr_sum);
  } else {
    printf("gps_info failed \r");
    printf("Base station: mcc       --  %d   --- \r\n", mcc);
    printf("Base station: mnc       --  %d   --- \r\n", mnc);
    printf("Base station: cell_id   --  %d   --- \r\n", cell);
    printf("Base station: lac_id    --  %d   --- \r\n", tac);
    rec.source = 0x07;
    rec.lat_or_mcc = mcc;
    rec.lon_or_cell = cell;
    rec.alt_or_tac = uint16_t(tac);
    rec.snr_or_mnc = uint16_t(mnc);
  }
  rec.time = now_seconds();
  rec.csq = radio.csq;
  // The bus link's thread writes the records: a consistent copy, taken under their lock.
  mc_info_t motor_copy;
  buslink::motor_record_copy(&motor_copy);
  const mc_info_t* motor = &motor_copy;
  rec.odometer = motor->odometer;
  rec.range = motor->remaining_range;
  rec.backup_voltage = ble::battery().voltage;  // as the BLE MCU last reported it
  rec.status1 = get_bike_status1();
  printf("csq = %d, odometer = %u, range = %d, status1 = 0x%02X \r\n", rec.csq,
         unsigned(rec.odometer), rec.range, rec.status1);
  uint16_t first = 0, second = 0, code = 0;
  take_error_code(&first);
  if (first == 0) {
    take_error_code(&second);
  } else {
    while (take_error_code(&code)) {
      if (code != first) {
        second = code;
        break;
      }
    }
  }
  rec.error1 = first;
  rec.error2 = second;
  rec.interval = uint16_t(get_lowPower_status() ? get_low_power_report_interval(0)
                                                : get_tidyData_report_interval());
  rec.net_type = uint8_t(radio.network_type);
  rec.mcc = uint16_t(mcc);
  rec.mnc = uint8_t(mnc);
  battery_info_t bat_copy;
  buslink::battery_record_copy(&bat_copy);
  memcpy(rec.soc, bat_copy.soc, 3);
  rec.status2 = get_bike_status2();
  return post_record(kTidyTopic, " \r\n tidyData_post: %s \r\n",
                     reinterpret_cast<const uint8_t*>(&rec), sizeof rec);
}

int32_t post_iot_battery_data_message(int32_t) {
  battery_info_t bat_copy;
  buslink::battery_record_copy(&bat_copy);
  const battery_info_t* bat = &bat_copy;
  int32_t count = bat->battery_count;
  if (count <= 0) return 0;
  int32_t sent = 0;
  // At most three batteries are reported, each as a message of its own; the result is the sum of
  // what the posts return.
  for (int32_t i = 0; i < count && i < 3; i++) {
    BatteryRecord rec;
    rec.one = 1;
    rec.time = now_seconds();
    rec.address = bat->address[i];
    rec.capacity_left = bat->capacity_left[i];
    rec.soc = bat->soc[i];
    rec.voltage = bat->voltage[i];
    rec.current = bat->current[i];
    rec.temperature = bat->temperature[i];
    rec.interval = uint16_t(get_battery_report_interval());
    printf("Battery%dAddress   --  %d   --- \r\n", i + 1, rec.address);
    printf("Battery%dSoc   --  %d   --- \r\n", i + 1, rec.soc);
    printf("Battery%dVoltage   --  %d   --- \r\n", i + 1, rec.voltage);
    printf("Battery%dCurrent   --  %d   --- \r\n", i + 1, rec.current);
    sent += post_record(kBatteryDataTopic, " \r\n batteryData_post: %s \r\n",
                        reinterpret_cast<const uint8_t*>(&rec), sizeof rec);
  }
  return sent;
}

int32_t post_iot_event_trigger_message(int32_t type) {
  EventRecord rec;
  rec.one = 1;
  rec.time = now_seconds();
  rec.type = uint8_t(type);
  rec.value_length = 2;
  uint8_t status1 = get_bike_status1();
  // The switch uses the value already cut to one byte, so what is sent and what is chosen agree.
  // With status1 0x0A (bits 1 and 3 set), type 4 sends 0 while types 5 and 8 send 1.
  switch (rec.type) {
    case 3: rec.value = uint16_t(get_lowpower_threshold()); break;
    case 4: rec.value = status1 & 0x01; break;
    case 5: rec.value = (status1 >> 3) & 0x01; break;
    case 7: rec.value = uint16_t(get_auto_lock_status()); break;
    case 8: rec.value = (status1 >> 1) & 0x01; break;
    // Other types are still published, with a value length of 0.
    default:
      rec.value_length = 0;
      rec.value = 0;
  }
  return post_record(kEventTopic, " \r\n event_post: %s \r\n",
                     reinterpret_cast<const uint8_t*>(&rec), sizeof rec);
}

int32_t tidy_data_report_loop(void) {
  if (!reporting() || !get_iot_online_status()) return 0;
  uint32_t now = now_seconds();
  int32_t since = int32_t(now - g_last_tidy.load());
  if (since > kClockJump) {
    reset_report_times();
    return 0;
  }
  int32_t interval = get_lowPower_status() ? get_low_power_report_interval(0)
                                           : get_tidyData_report_interval();
  if (since < interval) return 0;
  post_iot_tidy_data_message(0);
  g_last_tidy = now;
  board::write_text(board::kNetLed, "1", board::Node::kCreate);
  printf("\r\n tidyData_interval = %d ,old_time = %ld\r\n", interval, long(now));
  return 1;
}

int32_t battery_data_report_loop(void) {
  if (!reporting() || !get_iot_online_status()) return 0;
  uint32_t now = now_seconds();
  // Unlike the tidy report, this interval does not depend on low power.
  int32_t interval = get_battery_report_interval();
  if (int32_t(now - g_last_battery.load()) < interval) return 0;
  post_iot_battery_data_message(0);
  g_last_battery = now;
  printf("\r\n battery_interval = %d ,old_time = %ld \r\n", interval, long(now));
  return 1;
}

void* tidy_data_report_task(void*) {
  Thread_set_name("tidy-report");
  plat_sleep(15);
  // Must come before the first pass: with the last time still 0, the gap would be the whole clock
  // value. The first tidy report is therefore due one interval after this point.
  reset_report_times();
  for (;;) {
    tidy_data_report_loop();
    plat_sleep(1);
  }
  return nullptr;
}

void* battery_data_report_task(void*) {
  Thread_set_name("battery-report");
  // Five seconds longer than the tidy thread's delay, so that thread has normally set
  // g_last_battery before it is first compared here.
  plat_sleep(20);
  for (;;) {
    battery_data_report_loop();
    plat_sleep(1);
  }
  return nullptr;
}

// Each call starts three more threads, and the two report loops never end, so call it once. The
// result is 1 whatever Thread_start returns.
int32_t init_dx410x(void) {
  Thread_start(tidy_data_report_task, nullptr);
  Thread_start(battery_data_report_task, nullptr);
  Thread_start(dp410_recovery_handle_task, nullptr);
  return 1;
}

}  // extern "C"

namespace iot_cloud {
// Lets a test make a report due without waiting, by placing a last time one interval back, or
// reach the clock-jump branch with a tidy time more than kClockJump back.
void set_report_times_for_tests(uint32_t tidy, uint32_t battery) {
  g_last_tidy = tidy;
  g_last_battery = battery;
}
}  // namespace iot_cloud
