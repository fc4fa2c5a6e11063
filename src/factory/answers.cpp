// The facts and settings the box answers on its request links (the service tool and the phone
// app), each kind once.
#include "factory/factory.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cellular/cellular.h"
#include "config/config.h"
#include "core/core.h"
#include "gnss/gnss.h"
#include "motion/motion.h"
#include "power/power.h"
#include "state/state.h"

namespace factory {
namespace {

using iot_core::store_le16;
using iot_core::store_le32;

void say_line(Say say, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void say_line(Say say, const char* fmt, ...) {
  char line[160];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (say == Say::kLog)
    mlog(1, "%s", line);
  else
    printf("%s", line);
}

// value * scale as a signed 32-bit number, truncated toward zero (saturated; NaN gives 0).
int32_t scaled_i32(double value, double scale) {
  const double x = value * scale;
  if (std::isnan(x)) return 0;
  if (x >= 2147483647.0) return INT32_MAX;
  if (x <= -2147483648.0) return INT32_MIN;
  return int32_t(x);
}

// value * 1 000 000 as an unsigned 32-bit number; a negative coordinate gives 0.
uint32_t scaled_u32(double value) {
  const double x = value * 1000000.0;
  if (std::isnan(x) || x <= 0.0) return 0;
  if (x >= 4294967295.0) return UINT32_MAX;
  return uint32_t(x);
}

bool text(const char* t, size_t max, size_t min, FactPayload* out) {
  const size_t n = strnlen(t, max < sizeof out->bytes ? max : sizeof out->bytes);
  if (n < min) return false;
  memcpy(out->bytes, t, n);
  out->n = uint16_t(n);
  return true;
}

void xyz(float x, float y, float z, FactPayload* out) {
  store_le32(out->bytes, uint32_t(scaled_i32(x, 10000.0)));
  store_le32(out->bytes + 4, uint32_t(scaled_i32(y, 10000.0)));
  store_le32(out->bytes + 8, uint32_t(scaled_i32(z, 10000.0)));
  out->n = 12;
}

// The position, with the failure line when there is no fix.
gnss::Position position(Say say) {
  const gnss::Position p = gnss::read_position();
  if (!p.fix) say_line(say, "gps_info failed \r");
  return p;
}

int32_t tidy_read(void) {
  return get_lowPower_status() == 1 ? get_low_power_report_interval(0)
                                    : get_tidyData_report_interval();
}

struct SettingRow {
  int32_t (*get)(void);
  int32_t (*set)(int32_t);
  bool only_when_different;
  int32_t (*read)(void);  // what a read answers, when not get
};

constexpr SettingRow kSettings[] = {
    {get_mqtt_report_interval, set_mqtt_report_interval, true, nullptr},
    {get_tidyData_report_interval, set_tidyData_report_interval, true, tidy_read},
    {get_battery_report_interval, set_battery_report_interval, true, nullptr},
    {get_auto_lock_status, set_auto_lock_status, true, nullptr},
    {get_backupbattery_capacity, set_backupbattery_capacity, false, nullptr},
};

}  // namespace

bool fact_payload(const FactRule& rule, Say say, FactPayload* out) {
  memset(out, 0, sizeof *out);
  using namespace iot_cellular;
  switch (rule.fact) {
    case Fact::kImei: {
      const Identity id = read_identity(kIdImei);
      if (strnlen(id.imei, rule.text_max) < 10) say_line(say, "IMEI get failed \r");
      return text(id.imei, rule.text_max, rule.text_min, out);
    }
    case Fact::kSerial: {
      const Identity id = read_identity(kIdSerial);
      char sn[sizeof id.serial];
      const size_t n = strnlen(id.serial, rule.text_max);
      memcpy(sn, id.serial, n);
      sn[n] = 0;
      say_line(say, "SN_buf %s\r\n", sn);
      return text(sn, rule.text_max, rule.text_min, out);
    }
    case Fact::kIccid:
      return text(read_identity(kIdIccid).iccid, rule.text_max, rule.text_min, out);
    case Fact::kAppVersion: {
      static const uint8_t kVersion[4] = {0x01, 0x03, 0x05, 0x02};
      memcpy(out->bytes, kVersion, sizeof kVersion);
      out->n = sizeof kVersion;
      return true;
    }
    case Fact::kModel:
      return text("Kelo71", 6, 0, out);
    case Fact::kHardware:
      return text("KL71QA", 6, 0, out);
    case Fact::kOperator: {
      const Radio r = read_radio(true);
      say_line(say, "cell_id   --  %d   --- \r\n", r.cell_id);
      say_line(say, "lac_id    --  %d   --- \r\n", r.tac);
      store_le16(out->bytes, uint16_t(r.mcc));
      store_le16(out->bytes + 2, uint16_t(r.mnc));
      out->n = 4;
      return true;
    }
    case Fact::kSignal: {
      const uint8_t csq = read_radio(false).csq;
      say_line(say, "4g_signal   --  %d   --- \r\n", csq);
      out->bytes[0] = csq;
      out->n = 1;
      return true;
    }
    case Fact::kGpsSignal: {
      const gnss::Position p = position(say);
      if (p.fix || !rule.signal_only_on_fix)
        say_line(say, "gps_signal   --  %d   --- \r\n", int(p.info.snr_sum));
      store_le16(out->bytes, uint16_t(p.info.snr_sum));
      out->n = 2;
      return true;
    }
    case Fact::kSatellites: {
      const gnss::Position p = position(say);
      out->bytes[0] = uint8_t(p.info.satellites > 255 ? 255 : p.info.satellites);
      out->n = 2;
      return true;
    }
    case Fact::kPosition: {
      const gnss::Position p = position(say);
      if (rule.signed_coords) {
        store_le32(out->bytes, uint32_t(scaled_i32(p.info.longitude, 1000000.0)));
        store_le32(out->bytes + 4, uint32_t(scaled_i32(p.info.latitude, 1000000.0)));
      } else {
        store_le32(out->bytes, scaled_u32(p.info.longitude));
        store_le32(out->bytes + 4, scaled_u32(p.info.latitude));
      }
      out->n = 8;
      return true;
    }
    case Fact::kAccel: {
      const iot_motion::Sensors m = iot_motion::read_sensors(iot_motion::kAccel);
      const iot_gsensor_info_t& s = m.accel;
      say_line(say, "%d.g_sensor:%d:%.5f/%.5f/%.5f-%.5f\n", __LINE__, m.accel_rc, double(s.x),
               double(s.y), double(s.z), double(s.w));
      xyz(s.x, s.y, s.z, out);
      return true;
    }
    case Fact::kGyro: {
      const iot_motion::Sensors m = iot_motion::read_sensors(iot_motion::kGyro);
      const iot_gyroscope_info_t& g = m.gyro;
      say_line(say, "%d.gyroscope:%d:%.5f/%.5f/%.5f\n", __LINE__, m.gyro_rc, double(g.x),
               double(g.y), double(g.z));
      xyz(g.x, g.y, g.z, out);
      return true;
    }
    case Fact::kNetworkType:
      out->bytes[0] = uint8_t(read_radio(false).network_type);
      out->n = 2;
      return true;
  }
  return false;
}

int32_t setting_read(Setting s) {
  const SettingRow& row = kSettings[size_t(s)];
  return row.read ? row.read() : row.get();
}

void setting_write(Setting s, int32_t value) {
  const SettingRow& row = kSettings[size_t(s)];
  if (!row.only_when_different || value != row.get()) row.set(value);
}

const TextSetting kOrderNumber{20, get_order_number, set_order_number};
const TextSetting kBackupBmsModel{9, get_backup_bms_model, set_backup_bms_model};

}  // namespace factory
