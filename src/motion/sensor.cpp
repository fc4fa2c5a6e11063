// The six-axis inertial sensor through its kernel driver's sysfs attributes: discovery of the
// two input devices by name, switching on and off, reads in g and rad/s, range, rate and
// any-motion settings, and the die temperature.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "motion/motion.h"

extern "C" {
// Drives the sensor by reading and writing text attributes of two kernel input devices, one for
// acceleration and one for rotation. sensor_mdm_init finds their numbers, switches them on, reads
// their ranges and starts the sampling thread; until it has run, both numbers are 255 and the
// attribute paths lead to no discovered device. Raw counts are divided by two shared scale values,
// which the range setters and getters update. The setters and getters go through set_setting and
// get_setting, which hold the range checks and messages.
int32_t bmi160_accel_fid = 255;
int32_t bmi160_gyro_fid = 255;
// Counts per g and per rad/s. They must follow the range set in the sensor, which update_acc_value
// and update_gyro_value see to.
float gsensor_acc_value = 16384.0f;
float gsensor_gyro_value = 938.7618f;
int32_t mdm_gsensor_enable = 0;
int32_t m_iot_sensor_type = 0;
}

namespace {

int32_t m_gsensor_level = 1;
thread_type sensor_handle_thread = nullptr;

void attr_path(char* out, size_t size, int32_t fid, const char* attr) {
  board::input_attr_path(out, size, fid, attr);
}

// Up to size-1 bytes of an attribute, terminated; the count read (0 when nothing).
int32_t read_attr(int32_t fid, const char* attr, char* buf, int32_t size) {
  char path[96];
  attr_path(path, sizeof path, fid, attr);
  memset(buf, 0, size_t(size));
  int32_t n = get_file_buf(path, buf, size - 1);
  if (n < 0) n = 0;
  buf[n] = 0;
  return n;
}

int32_t write_attr(int32_t fid, const char* attr, int32_t value) {
  char path[96];
  attr_path(path, sizeof path, fid, attr);
  return set_file_buf(path, "%d", int(value));
}

// Three decimal integers separated by blanks; false for anything else (a cut or non-numeric
// text, or a number beyond 32 bits).
bool three_ints(const char* text, int32_t v[3]) {
  // strtoll moves end past the digits it took, so end == p means there was no number. Text after
  // the third number is ignored, such as a closing newline.
  const char* p = text;
  for (int32_t i = 0; i < 3; ++i) {
    while (*p == ' ' || *p == '\t') ++p;
    char* end = nullptr;
    errno = 0;
    const long long x = strtoll(p, &end, 10);
    if (end == p || errno == ERANGE || x > INT32_MAX || x < INT32_MIN) return false;
    v[i] = int32_t(x);
    p = end;
  }
  return true;
}

// A decimal integer attribute; false when unread or not a number.
bool read_int_attr(int32_t fid, const char* attr, int32_t* out) {
  char buf[64];
  if (read_attr(fid, attr, buf, sizeof buf) < 1) return false;
  char* end = nullptr;
  errno = 0;
  const long v = strtol(buf, &end, 10);
  if (end == buf || errno == ERANGE || v > INT32_MAX || v < INT32_MIN) return false;
  *out = int32_t(v);
  return true;
}

// A setting: the value range, the attribute, and its message name.
int32_t set_setting(int32_t fid, const char* attr, int32_t v, int32_t lo, int32_t hi,
                    const char* name) {
  // Callers can tell three results apart: -1 for a value out of range, with nothing written, 0 for
  // a failed write and 1 for success.
  if (v < lo || v > hi) {
    printf("%d/%s failed.\n", __LINE__, name);
    return -1;
  }
  if (write_attr(fid, attr, v) != 1) {
    char path[96];
    attr_path(path, sizeof path, fid, attr);
    printf("%d/%s set_file_buf [%d][%s] failed.\n", __LINE__, name, int(v), path);
    return 0;
  }
  return 1;
}

// out keeps its value when the read fails or the text is not a number.
int32_t get_setting(int32_t fid, const char* attr, int32_t* out, const char* name) {
  int32_t v = 0;
  if (!out || !read_int_attr(fid, attr, &v)) {
    printf("%d/%s get_file_buf [%d] failed.\n", __LINE__, name, int(fid));
    return 0;
  }
  *out = v;
  return 1;
}

bool read_acc(iot_gsensor_info_t* info, bool messages) {
  if (!info) return false;
  char buf[64];
  if (read_attr(bmi160_accel_fid, "acc_value", buf, sizeof buf) < 2) {
    if (messages) printf("## rtn < 2 \r");
    return false;
  }
  int32_t v[3];
  if (!three_ints(buf, v)) {
    if (messages) printf("## rtn != 3 \r");
    return false;
  }
  // With 16384 counts per g, a raw 8192 reads as 0.5 g. info is written after all three numbers
  // have parsed, so a failed read leaves it as it was.
  info->x = float(v[0]) / gsensor_acc_value;
  info->y = float(v[1]) / gsensor_acc_value;
  info->z = float(v[2]) / gsensor_acc_value;
  return true;
}

bool read_gyro(iot_gyroscope_info_t* info) {
  if (!info) return false;
  char buf[64];
  if (read_attr(bmi160_gyro_fid, "gyro_value", buf, sizeof buf) < 2) return false;
  int32_t v[3];
  if (!three_ints(buf, v)) return false;
  info->x = float(v[0]) / gsensor_gyro_value;
  info->y = float(v[1]) / gsensor_gyro_value;
  info->z = float(v[2]) / gsensor_gyro_value;
  return true;
}

}  // namespace

extern "C" {

// The counts per g halve with each step of the index from 0 to 3: at index 2 they are 4096, so a
// raw 2048 is 0.5 g. Index 4 and values outside the table give the same as index 0.
void update_acc_value(int32_t index) {
  static const float kAcc[] = {16384.0f, 8192.0f, 4096.0f, 2048.0f, 16384.0f};
  gsensor_acc_value = (index >= 0 && index <= 4) ? kAcc[index] : 16384.0f;
}

// The table holds counts per degree a second; times 360 / 6.283 gives counts per rad/s. Index 1
// gives 32.768 * 360 / 6.283, about 1877.5. Index 0 and values outside the table take 938.7618,
// which is 16.384 converted the same way.
void update_gyro_value(int32_t index) {
  static const float kGyro[] = {16.384f, 32.768f, 65.536f, 131.072f, 262.144f};
  if (index >= 1 && index <= 4) {
    gsensor_gyro_value = kGyro[index] * 360.0f / 6.283f;
  } else {
    gsensor_gyro_value = 938.7618f;
  }
}

int32_t fw_sensor_enable(void) {
  write_attr(bmi160_accel_fid, "enable", 1);
  write_attr(bmi160_accel_fid, "enable", 0);
  write_attr(bmi160_accel_fid, "enable", 1);
  write_attr(bmi160_gyro_fid, "gyro_enable", 1);
  write_attr(bmi160_gyro_fid, "gyro_enable", 0);
  write_attr(bmi160_gyro_fid, "gyro_enable", 1);
  board::write_text(board::kCodecPower, "1", board::Node::kCreate);
  return 1;
}

int32_t fw_sensor_disable(void) {
  write_attr(bmi160_accel_fid, "enable", 0);
  write_attr(bmi160_gyro_fid, "gyro_enable", 0);
  board::write_text(board::kCodecPower, "0", board::Node::kCreate);
  return 1;
}

// The handle marks a started loop, so a second call starts no other thread and still returns 1.
int32_t sensor_handle_thread_create(void) {
  if (!sensor_handle_thread) sensor_handle_thread = Thread_start(sensor_handle_loop, nullptr);
  return sensor_handle_thread ? 1 : 0;
}

int32_t load_sensor_loop(void) { return sensor_handle_thread_create(); }

int32_t sensor_handle_thread_destroy(void) {
  if (sensor_handle_thread) {
    Thread_cancel(sensor_handle_thread);
    // Cleared so that a later sensor_handle_thread_create starts a new loop.
    sensor_handle_thread = nullptr;
  }
  return 0;
}

// Looks for the two halves among input0 to input3 and returns 0, before switching anything on,
// unless both are found. If two devices match the same half, the higher number wins. The loop is
// started last, after the scales have been taken from the sensor's ranges, so that its first
// sample is already divided by them; a range that cannot be read leaves its scale as it was.
int32_t sensor_mdm_init(void) {
  bmi160_accel_fid = 255;
  bmi160_gyro_fid = 255;
  for (int32_t n = 0; n <= 3; ++n) {
    char name[65];
    if (read_attr(n, "name", name, sizeof name) < 1) {
      printf("## get_file_buf < 1 \r");
      continue;
    }
    // Matched as a part of the name, because sysfs text usually ends in a newline and an exact
    // comparison would fail.
    if (strstr(name, "icm42607_accel") || strstr(name, "mi220_accel")) {
      bmi160_accel_fid = n;
      printf("##1 != NULL \r");
    } else if (strstr(name, "icm42607_gyro") || strstr(name, "mi220_gyro")) {
      bmi160_gyro_fid = n;
      printf("##2 != NULL \r");
    }
  }
  for (int32_t i = 0; i < 2; ++i)
    printf("%d/%s --bmi160_accel_fid:%d;bmi160_gyro_fid:%d.\n", __LINE__, "sensor_mdm_init",
           int(bmi160_accel_fid), int(bmi160_gyro_fid));
  if (bmi160_accel_fid == 255) {
    printf("## bmi160_accel_fid == 0xff \r");
    return 0;
  }
  if (bmi160_gyro_fid == 255) {
    printf("## bmi160_gyro_fid == 0xff \r");
    return 0;
  }
  mdm_gsensor_enable = 1;
  fw_sensor_enable();
  int32_t range = 0;
  if (gsensor_get_measure_range(&range) == 1) {
    update_acc_value(range);
    printf("%d/%s  -------- nRange:%d -----\n", __LINE__, "sensor_mdm_init", int(range));
  }
  if (gyroscope_get_measure_range(&range) == 1) update_gyro_value(range);
  m_iot_sensor_type = 1;
  load_sensor_loop();
  return 1;
}

int32_t open_sensor_mdm(void) {
  sensor_mdm_init();
  return 0;
}

// Switches the sensor off before the loop is cancelled; sensor_mdm_init brings both back.
int32_t close_sensor_mdm(void) {
  fw_sensor_disable();
  sensor_handle_thread_destroy();
  return 0;
}

int32_t check_mdm_gsensor_enable(void) { return 0; }

int32_t fw_gsensor_get_info(iot_gsensor_info_t* info) { return read_acc(info, true) ? 1 : 0; }
int32_t fw_gsensor_source_info(iot_gsensor_info_t* info) { return read_acc(info, false) ? 1 : 0; }
int32_t fw_gyroscope_get_info(iot_gyroscope_info_t* info) { return read_gyro(info) ? 1 : 0; }
int32_t fw_gyroscope_source_info(iot_gyroscope_info_t* info) {
  printf("%d/%s --- entry ---.\n", __LINE__, "fw_gyroscope_source_info");
  return read_gyro(info) ? 1 : 0;
}

// Fills info with zeros when the read fails, unlike fw_gsensor_get_info, which leaves it alone.
int32_t get_mdm_measure_gsensor_info(iot_gsensor_info_t* info) {
  iot_gsensor_info_t own{0, 0, 0, 0};
  const int32_t ok = fw_gsensor_get_info(&own);
  if (!ok) printf("## get gsensor failed \r");
  if (info) *info = ok ? iot_gsensor_info_t{own.x, own.y, own.z, 0} : iot_gsensor_info_t{0, 0, 0, 0};
  return ok && info ? 1 : 0;
}

int32_t get_mdm_gyroscope_info(iot_gyroscope_info_t* info) { return fw_gyroscope_get_info(info); }

int32_t kx_gsensor_get_temp_info(float* out) {
  char buf[65];
  if (read_attr(bmi160_accel_fid, "temperature", buf, sizeof buf) < 1) {
    printf("%d/%s get_file_buf [%d] failed.\n", __LINE__, "kx_gsensor_get_temp_info",
           int(bmi160_accel_fid));
    return 0;
  }
  // The attribute is hex text with a 0x prefix. Values below 0x8000 count in steps of 1/512 degree
  // above 23, so 0x0200 (512) gives 24.0. Text in another form returns 0 and leaves out as it was.
  unsigned v = 0;
  if (!out || sscanf(buf, "0x%x", &v) != 1) return 0;
  if (v == 0x8000) {
    *out = 0.0f;
  } else if (v < 0x8000) {
    *out = float(23.0 + double(v) / 512.0);
  } else {
    *out = float(double(v) / 1024.0 - 41.0);
  }
  return 1;
}

int32_t fw_gsensor_set_threshold(int32_t t) {
  return set_setting(bmi160_accel_fid, "anymot_threshold", t, 1, 255, "fw_gsensor_set_threshold");
}
int32_t fw_gsensor_set_duration(int32_t d) {
  return set_setting(bmi160_accel_fid, "anymot_duration", d, 0, 3, "fw_gsensor_set_duration");
}
int32_t fw_gsensor_set_sampled_frequency(int32_t f) {
  return set_setting(bmi160_accel_fid, "acc_odr", f, 5, 12, "fw_gsensor_set_sampled_frequency");
}
int32_t fw_gsensor_set_measure_range(int32_t r) {
  const int32_t rc =
      set_setting(bmi160_accel_fid, "acc_range", r, 0, 3, "fw_gsensor_set_measure_range");
  // The scale changes only after the range was written; otherwise readings would be divided by the
  // counts of a range the sensor is not in.
  if (rc == 1) update_acc_value(r);
  return rc;
}
int32_t fw_gyroscope_set_sampled_frequency(int32_t f) {
  return set_setting(bmi160_gyro_fid, "gyro_odr", f, 5, 12, "fw_gyroscope_set_sampled_frequency");
}
int32_t fw_gyroscope_set_measure_range(int32_t r) {
  printf("%d/%s --- nRange:%d ---.\n", __LINE__, "fw_gyroscope_set_measure_range", int(r));
  const int32_t rc =
      set_setting(bmi160_gyro_fid, "gyro_range", r, 0, 4, "fw_gyroscope_set_measure_range");
  if (rc == 1) update_gyro_value(r);
  return rc;
}
int32_t fw_gsensor_get_sampled_frequency(int32_t* out) {
  return get_setting(bmi160_accel_fid, "acc_odr", out, "fw_gsensor_get_sampled_frequency");
}
int32_t fw_gyroscope_get_sampled_frequency(int32_t* out) {
  return get_setting(bmi160_gyro_fid, "gyro_odr", out, "fw_gyroscope_get_sampled_frequency");
}
int32_t gsensor_get_measure_range(int32_t* out) {
  printf("%d/%s ------.\n", __LINE__, "gsensor_get_measure_range");
  const int32_t rc = get_setting(bmi160_accel_fid, "acc_range", out, "gsensor_get_measure_range");
  // Reading the range also sets the scale. With rc at 1, out is known not to be null.
  if (rc == 1) update_acc_value(*out);
  return rc;
}
int32_t gyroscope_get_measure_range(int32_t* out) {
  const int32_t rc =
      get_setting(bmi160_gyro_fid, "gyro_range", out, "gyroscope_get_measure_range");
  if (rc == 1) update_gyro_value(*out);
  return rc;
}

int32_t fw_set_enable_gyroscope_log_output_threshold(int32_t t) {
  if (t == 0) return 0;
  printf("%d/%s --- entry ---.\n", __LINE__, "fw_set_enable_gyroscope_log_output_threshold");
  return 1;
}

// Keeps the level in memory for get_mdm_measure_gsensor_para; nothing is written to the sensor.
int32_t set_mdm_measure_gsensor_para_cmd(int32_t level) {
  m_gsensor_level = level;
  return 1;
}
int32_t get_mdm_measure_gsensor_para(void) { return m_gsensor_level; }
int32_t iot_set_mcu_locked_mdm(int32_t flag) {
  m_iot_sensor_type = flag ? 1 : 0;
  return 1;
}

}  // extern "C"

namespace iot_motion {
Sensors read_sensors(uint32_t parts) {
  Sensors s;
  memset(&s, 0, sizeof s);
  if (parts & kAccel) {
    s.accel_rc = get_mdm_measure_gsensor_info(&s.accel);
    if (s.accel_rc != 1) memset(&s.accel, 0, sizeof s.accel);
  }
  if (parts & kGyro) {
    s.gyro_rc = get_mdm_gyroscope_info(&s.gyro) == 1 ? 1 : 0;
    if (s.gyro_rc != 1) memset(&s.gyro, 0, sizeof s.gyro);
  }
  return s;
}
}  // namespace iot_motion
