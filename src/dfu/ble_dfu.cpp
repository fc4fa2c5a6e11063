// The BLE module update over serial DFU: the switch of the BLE MCU into its bootloader (the
// boot-switch port with its receive thread), the DFU port, the package (a ZIP archive with its
// manifest, init packets and images) and the transfer of each image with SLIP-framed requests,
// streamed writes and CRC checks.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ble/ble.h"
#include "link/link.h"
#include "core/core.h"
#include "platform/platform.h"
#include "dfu/dfu.h"
#include "update/update.h"

namespace iot_dfu {
namespace {

constexpr const char* kEntryManifest = "manifest.json";
constexpr int32_t kBootTries = 3;
constexpr int32_t kBootCheckTries = 3;
constexpr uint32_t kBootBufSize = 64;
constexpr int32_t kBootWaitMs = 2000;  // request_dfu_data's wait for the receive thread
constexpr int32_t kBootReadS = 1;      // the receive thread's read time-out
constexpr uint32_t kImageRestartS = 5;

uint32_t pause_num = 1;
uint32_t pause_den = 1;
void pause_s(uint32_t seconds) { plat_sleep_ms(seconds * 1000u * pause_num / pause_den); }

// One update (or abort request) at a time owns the BLE UART.
std::atomic<bool> update_running{false};

// ---- the DFU state ----
uint16_t dfu_mtu = 0;
uint8_t ping_id = 0;
uint8_t recv_buf[kRecvBufSize];
uint8_t send_buf[kSendBufSize];
uint8_t slip_buf[kSlipBufSize];
dfu_object_t dfu_objects[kMaxImages];

using iot_update::load_le32;
using iot_update::store_le32;

// Opens a port raw, 8N1, receiver on, modem lines ignored, at the BLE UART's speed.
int open_port(const char* path, bool nonblock) {
  const int fd = plat_open(path, O_RDWR | O_NOCTTY | (nonblock ? O_NONBLOCK : 0));
  if (fd < 0) return -1;
  iot_link::uart_configure_raw(fd, ble::mcu_baud_rate() == 115200 ? B115200 : B38400);
  return fd;
}

// ---- the boot-switch port and its receive thread ----
struct BootPort {
  std::atomic<int> fd{-1};
  // Each receive thread reads while its generation is the current one; closing the port starts
  // the next generation under the lock, so a thread still waiting on the closed descriptor (whose
  // number the next port may reuse) never takes a byte.
  std::atomic<uint32_t> generation{0};
  mutex_type mutex = nullptr;  // the buffer, its count and the marks
  cond_type cond = nullptr;
  uint8_t buf[kBootBufSize] = {};
  uint32_t count = 0;
  bool fresh = false;      // bytes arrived since the last signal
  bool signalled = false;  // the receive thread signalled since the requester cleared
};
BootPort boot;

void boot_init() {
  static const bool ready = [] {
    int32_t st = 0;
    boot.mutex = Thread_create_mutex(&st);
    boot.cond = Thread_create_cond(&st);
    return true;
  }();
  (void)ready;
}

void* dfu_uart_recv_loop(void* arg) {
  const uint32_t generation = uint32_t(reinterpret_cast<uintptr_t>(arg));
  for (;;) {
    const int fd = boot.fd.load();
    if (fd < 0 || generation != boot.generation.load()) break;
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd, &rd);
    struct timeval tv = {kBootReadS, 0};
    const int rc = plat_select(fd + 1, &rd, nullptr, nullptr, &tv);
    if (rc < 0 && errno != EINTR) {
      plat_sleep(kBootReadS);  // a failing descriptor waits its time-out out instead of spinning
      continue;
    }
    if (rc == 0) {
      bool signal = false;
      Thread_lock_mutex(boot.mutex);
      if (generation == boot.generation.load() && boot.count > 0 && boot.fresh) {
        printf("%d/%s dfu_recvbuf_len %d.\n", __LINE__, __func__, int(boot.count));
        boot.fresh = false;
        boot.signalled = true;
        signal = true;
      }
      Thread_unlock_mutex(boot.mutex);
      if (signal) Thread_signal_cond(boot.cond);
      continue;
    }
    if (rc < 0) continue;
    uint8_t byte = 0;
    Thread_lock_mutex(boot.mutex);
    const bool current = generation == boot.generation.load() && fd == boot.fd.load();
    const ssize_t n = current ? read(fd, &byte, 1) : 0;
    const int err = errno;
    if (current && n == 1) {
      if (boot.count >= kBootBufSize) boot.count = 0;  // after the 64th byte it restarts at 1
      boot.buf[boot.count++] = byte;
      boot.fresh = true;
    }
    Thread_unlock_mutex(boot.mutex);
    if (!current) break;
    if (n < 0 && (err == EAGAIN || err == EINTR)) continue;
    if (n != 1) plat_sleep(kBootReadS);  // a hung-up line: no busy loop
  }
  return nullptr;
}

bool boot_open() {
  boot_init();
  const int fd = open_port(ble::link().device, true);
  if (fd < 0) return false;
  Thread_lock_mutex(boot.mutex);
  const uint32_t generation = boot.generation.fetch_add(1) + 1;
  boot.fd.store(fd);
  boot.count = 0;
  boot.fresh = false;
  boot.signalled = false;
  Thread_unlock_mutex(boot.mutex);
  if (!Thread_start(dfu_uart_recv_loop, reinterpret_cast<void*>(uintptr_t(generation)))) {
    printf("%d/%s cannot start the receive thread.\n", __LINE__, __func__);
  }
  return true;
}

void boot_close() {
  boot_init();
  Thread_lock_mutex(boot.mutex);
  boot.generation.fetch_add(1);
  const int fd = boot.fd.exchange(-1);
  if (fd >= 0) close(fd);
  Thread_unlock_mutex(boot.mutex);
}

bool boot_signalled(void*) {
  Thread_lock_mutex(boot.mutex);
  const bool got = boot.signalled;
  Thread_unlock_mutex(boot.mutex);
  return got;
}

// ---- the DFU port: SLIP packets ----
int32_t slip_send(int fd, const uint8_t* request, uint32_t len) {
  uint32_t n = sizeof slip_buf;
  if (encode_slip(slip_buf, &n, request, len) != 0) {
    logger_error("Cannot encode SLIP!");
    return kErrLocal;
  }
  logger_trace("-->", request, len);
  uint32_t sent = 0;
  while (sent < n) {
    const ssize_t w = write(fd, slip_buf + sent, n - sent);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      logger_error("Cannot write TTY port!");
      return kErrLocal;
    }
    sent += uint32_t(w);
  }
  if (tcdrain(fd) != 0) {
    logger_error("Cannot drain TTY TX buffer!");
    return kErrLocal;
  }
  return kErrNone;
}

// Reads one whole packet (up to its END) and decodes it into recv_buf.
int32_t slip_recv(int fd, uint32_t* len) {
  uint32_t n = 0;
  for (;;) {
    if (n >= kSlipBufSize) {
      logger_error("UART buffer overflow!");
      return kErrLocal;
    }
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd, &rd);
    struct timeval tv = {kReadTimeoutS, 0};
    const int rc = plat_select(fd + 1, &rd, nullptr, nullptr, &tv);
    if (rc < 0 && errno == EINTR) continue;
    // One byte per read: the bytes after an END belong to the next packet.
    const ssize_t r = rc > 0 ? read(fd, slip_buf + n, 1) : rc;
    if (r < 0 && rc > 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) {
      logger_error(r < 0 ? "Cannot read TTY port!" : "Read no data from UART!");
      return kErrLocal;
    }
    if (slip_buf[n++] != kSlipEnd) continue;
    uint32_t out = sizeof recv_buf;
    if (decode_slip(recv_buf, &out, slip_buf, n) != 0) {
      logger_error("Invalid response!");
      return kErrLocal;
    }
    *len = out;
    logger_trace("<--", recv_buf, out);
    return kErrNone;
  }
}

// Sends a request and checks its response (left in recv_buf, its length in *len).
int32_t dfu_request(int fd, const uint8_t* request, uint32_t len, uint32_t* rsp_len) {
  uint32_t got = 0;
  int32_t err = slip_send(fd, request, len);
  if (err == kErrNone) err = slip_recv(fd, &got);
  if (err == kErrNone) err = dfu_check_response(request[0], recv_buf, got);
  if (rsp_len) *rsp_len = got;
  return err;
}

int32_t dfu_ping(int fd) {
  const uint8_t req[2] = {kOpPing, ++ping_id};
  uint32_t len = 0;
  const int32_t err = dfu_request(fd, req, sizeof req, &len);
  if (err != kErrNone) return err;
  if (len != 4 || recv_buf[3] != ping_id) {
    logger_error("Bad ping id!");
    return kErrLocal;
  }
  return kErrNone;
}

int32_t dfu_set_prn(int fd) {
  const uint8_t req[3] = {kOpReceiptNotif, 0x00, 0x00};
  logger_info(2, "Set Packet Receipt Notification %u", 0u);
  return dfu_request(fd, req, sizeof req, nullptr);
}

int32_t dfu_get_mtu(int fd) {
  const uint8_t req[1] = {kOpMtu};
  uint32_t len = 0;
  const int32_t err = dfu_request(fd, req, sizeof req, &len);
  if (err != kErrNone) return err;
  if (len != 5) {
    logger_error("Invalid MTU!");
    return kErrLocal;
  }
  dfu_mtu = uint16_t(recv_buf[3] | recv_buf[4] << 8);
  return kErrNone;
}

int32_t dfu_select(int fd, uint8_t type, uint32_t* max_size) {
  const uint8_t req[2] = {kOpSelect, type};
  logger_info(2, "Selecting Object: type:%u", unsigned(type));
  uint32_t len = 0;
  const int32_t err = dfu_request(fd, req, sizeof req, &len);
  if (err != kErrNone) return err;
  if (len != 15) {
    logger_error("Invalid response!");
    return kErrLocal;
  }
  *max_size = load_le32(recv_buf + 3);
  logger_info(2, "Object selected:  max_size:%u offset:%u crc:0x%08X", unsigned(*max_size),
              unsigned(load_le32(recv_buf + 7)), unsigned(load_le32(recv_buf + 11)));
  return kErrNone;
}

int32_t dfu_create(int fd, uint8_t type, uint32_t size) {
  uint8_t req[6] = {kOpCreate, type};
  store_le32(req + 2, size);
  return dfu_request(fd, req, sizeof req, nullptr);
}

int32_t dfu_execute(int fd) {
  const uint8_t req[1] = {kOpExecute};
  return dfu_request(fd, req, sizeof req, nullptr);
}

// ---- the package ----
// Reads a whole entry into a fresh buffer (freed by the caller); false with its error line.
bool read_entry(zip_t* za, const char* name, const char* open_err, const char* read_err,
                uint8_t** data, uint32_t* len) {
  *data = nullptr;
  *len = 0;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(za, name, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    logger_error("%s", open_err);
    return false;
  }
  // A larger entry is refused before it is read: the box has little memory.
  if (st.size > kEntryMax) {
    logger_error("Package entry %s too large (%llu bytes)!", name,
                 static_cast<unsigned long long>(st.size));
    logger_error("%s", read_err);
    return false;
  }
  zip_file_t* zf = zip_fopen(za, name, 0);
  if (!zf) {
    logger_error("%s", open_err);
    return false;
  }
  const uint32_t size = uint32_t(st.size);
  uint8_t* buf = static_cast<uint8_t*>(malloc(size ? size : 1));
  zip_int64_t got = buf ? zip_fread(zf, buf, size) : -1;
  zip_fclose(zf);
  if (got < 0 || uint64_t(got) != size) {
    free(buf);
    logger_error("%s", read_err);
    return false;
  }
  *data = buf;
  *len = size;
  return true;
}

int32_t send_init_packet(int fd, const uint8_t* dat, uint32_t len) {
  logger_info(1, "Sending init packet...");
  uint32_t max_size = 0;
  int32_t err = dfu_select(fd, kObjCommand, &max_size);
  if (err != kErrNone) return err;
  if (len > max_size) {
    logger_error("Init packet too big!");
    return kErrLocal;
  }
  err = dfu_create(fd, kObjCommand, len);
  uint32_t crc = 0;
  if (err == kErrNone) err = dfu_serial_stream_data_crc(fd, dat, len, 0, &crc);
  if (err == kErrNone) err = dfu_execute(fd);
  return err;
}

int32_t send_firmware(int fd, const uint8_t* bin, uint32_t len, const char* what) {
  logger_info(1, "Sending firmware file...");
  uint32_t max_size = 0;
  int32_t err = dfu_select(fd, kObjData, &max_size);
  if (err != kErrNone) return err;
  if (max_size == 0) {
    logger_error("Invalid object size!");
    return kErrLocal;
  }
  const uint32_t objects = len / max_size + (len % max_size ? 1 : 0);
  uint32_t crc = 0;
  uint32_t n = 0;
  for (uint32_t offset = 0; offset < len && err == kErrNone; ++n) {
    const uint32_t block = len - offset < max_size ? len - offset : max_size;
    err = dfu_create(fd, kObjData, block);
    if (err == kErrNone) err = dfu_serial_stream_data_crc(fd, bin + offset, block, offset, &crc);
    if (err == kErrNone) err = dfu_execute(fd);
    offset += block;
    if (err == kErrNone) {
      printf("%s: object %u of %u, %u of %u bytes \r\n", what, unsigned(n + 1),
             unsigned(objects), unsigned(offset), unsigned(len));
    }
  }
  return err;
}

const char* image_name(uint8_t type) {
  switch (type) {
    case kImageSoftDeviceBootloader: return "SoftDevice+Bootloader";
    case kImageSoftDevice: return "SoftDevice";
    case kImageBootloader: return "Bootloader";
    default: return "Application";
  }
}

}  // namespace

int dfu_uart_open(const char* name) {
  if (!name || strlen(name) > kPortNameMax || strchr(name, '/')) return -1;
  char path[5 + kPortNameMax + 1];
  snprintf(path, sizeof path, "/dev/%s", name);
  return open_port(path, false);
}

void set_dfu_pause_for_tests(uint32_t num, uint32_t den) {
  pause_num = num;
  pause_den = den ? den : 1;
}

int32_t dfu_serial_stream_data_crc(int fd, const uint8_t* data, uint32_t len, uint32_t offset,
                                   uint32_t* crc) {
  logger_info(2, "Streaming Data: len:%u offset:%u crc:0x%08X", unsigned(len), unsigned(offset),
              unsigned(*crc));
  const uint32_t chunk = dfu_write_size(dfu_mtu);
  if (chunk == 0) {
    logger_error("MTU is too small to send data!");
    return kErrLocal;
  }
  for (uint32_t pos = 0; pos < len;) {
    const uint32_t n = len - pos < chunk ? len - pos : chunk;
    send_buf[0] = kOpWrite;
    memcpy(send_buf + 1, data + pos, n);
    const int32_t err = slip_send(fd, send_buf, n + 1);
    if (err != kErrNone) return err;
    pos += n;
  }
  // The running CRC continues over every byte of this part of the image sent so far.
  *crc = crc32_compute(data, len, offset == 0 ? nullptr : crc);
  const uint8_t req[1] = {kOpCrc};
  uint32_t rsp_len = 0;
  const int32_t err = dfu_request(fd, req, sizeof req, &rsp_len);
  if (err != kErrNone) return err;
  if (rsp_len != 11) {
    logger_error("Invalid CRC response!");
    return kErrLocal;
  }
  const uint32_t got_offset = load_le32(recv_buf + 3);
  const uint32_t got_crc = load_le32(recv_buf + 7);
  if (got_offset != offset + len) {
    logger_error("Invalid offset (%u -> %u)!", unsigned(offset + len), unsigned(got_offset));
    return kErrMismatch;
  }
  if (got_crc != *crc) {
    logger_error("Invalid CRC (0x%08X -> 0x%08X)!", unsigned(*crc), unsigned(got_crc));
    return kErrMismatch;
  }
  return kErrNone;
}

int32_t dfu_send_object(int fd, void* archive, const dfu_object_t& object) {
  zip_t* za = static_cast<zip_t*>(archive);
  uint8_t* dat = nullptr;
  uint8_t* bin = nullptr;
  uint32_t dat_len = 0;
  uint32_t bin_len = 0;
  int32_t err = kErrLocal;
  if (read_entry(za, object.dat_file, "Cannot open package DAT file!",
                 "Cannot read package DAT file!", &dat, &dat_len) &&
      read_entry(za, object.bin_file, "Cannot open package BIN file!",
                 "Cannot read package BIN file!", &bin, &bin_len)) {
    if (dat_len == 0) {
      logger_error("Invalid init packet!");
    } else if (bin_len == 0) {
      logger_error("Invalid firmware data!");
    } else {
      err = dfu_ping(fd);
      if (err == kErrNone) err = dfu_set_prn(fd);
      if (err == kErrNone) err = dfu_get_mtu(fd);
      if (err == kErrNone) err = send_init_packet(fd, dat, dat_len);
      if (err == kErrNone) err = send_firmware(fd, bin, bin_len, image_name(object.type));
    }
  }
  free(dat);
  free(bin);
  return err;
}

}  // namespace iot_dfu

using namespace iot_dfu;

extern "C" {

int32_t dfu_send_package(int32_t fd, const char* package) {
  const int zfd = package ? plat_open(package, O_RDONLY) : -1;
  int zerr = 0;
  zip_t* za = zfd >= 0 ? zip_fdopen(zfd, ZIP_RDONLY, &zerr) : nullptr;
  if (!za) {
    if (zfd >= 0) close(zfd);
    logger_error("Cannot open ZIP package file!");
    return kErrLocal;
  }
  uint8_t* manifest = nullptr;
  uint32_t manifest_len = 0;
  int32_t count = 0;
  int32_t err = kErrLocal;
  if (read_entry(za, kEntryManifest, "Cannot open package manifest file!",
                 "Cannot read package manifest file!", &manifest, &manifest_len) &&
      dfu_parse_manifest(reinterpret_cast<const char*>(manifest), manifest_len, dfu_objects,
                         &count) == kErrNone) {
    // The images go in this order, whatever their order in the manifest.
    static const uint8_t kOrder[] = {kImageSoftDeviceBootloader, kImageSoftDevice,
                                     kImageBootloader, kImageApplication};
    err = kErrNone;
    for (size_t k = 0; k < sizeof kOrder && err == kErrNone; ++k) {
      for (int32_t i = 0; i < count && err == kErrNone; ++i) {
        if (dfu_objects[i].type != kOrder[k]) continue;
        printf("Sending %s image.\n", image_name(kOrder[k]));
        err = dfu_send_object(fd, za, dfu_objects[i]);
        // The module restarts after every image but the application.
        if (err == kErrNone && count > 1 && kOrder[k] != kImageApplication) pause_s(kImageRestartS);
      }
    }
  }
  free(manifest);
  zip_discard(za);  // read only: nothing to write back
  return err;
}

int32_t request_dfu_data(const uint8_t* data, int32_t count, uint8_t* reply) {
  if (!data || count <= 0 || !reply) return 0;
  boot_init();
  display_hex("request_dfu_data:", data, uint32_t(count));
  Thread_lock_mutex(boot.mutex);
  boot.count = 0;
  boot.fresh = false;
  boot.signalled = false;
  const int fd = boot.fd.load();
  if (fd >= 0) tcflush(fd, TCIFLUSH);
  Thread_unlock_mutex(boot.mutex);
  // No flush after the write: it could drop the start of the answer.
  const ssize_t n = fd >= 0 ? write(fd, data, size_t(count)) : -1;
  if (n != count) {
    printf("%d/%s write_com data .\n", __LINE__, __func__);
    return 0;
  }
  const int64_t deadline = plat_uptime_ms() + kBootWaitMs;
  while (!boot_signalled(nullptr)) {
    const int64_t left = deadline - plat_uptime_ms();
    if (left <= 0) {
      printf("----%d/%s---wait cond faild----\n", __LINE__, __func__);
      return 0;
    }
    Thread_wait_ms_cond_unless(boot.cond, int32_t(left), boot_signalled, nullptr);
  }
  Thread_lock_mutex(boot.mutex);
  const uint32_t got = boot.count;
  memcpy(reply, boot.buf, got);
  Thread_unlock_mutex(boot.mutex);
  display_hex("dfu_recv_data:", reply, got);
  return int32_t(got);
}

int32_t switch_mcu_to_boot(void) {
  CloseMCUCom();
  pause_s(1);
  if (!boot_open()) {
    printf("%d/%s open com failed.\n", __LINE__, __func__);
    return 0;
  }
  pause_s(1);
  const uint8_t payload[2] = {0x20, 0x00};
  uint8_t frame[iot_link::kFrameMin + sizeof payload];
  const int32_t total = iot_link::build_frame(frame, sizeof frame, TOREL_ADDR_BLE, TOREL_ADDR_IOT,
                                             0x0007, payload, sizeof payload);
  uint8_t reply[kBootBufSize];
  for (int32_t i = 0; i < kBootTries; ++i) {
    const int32_t n = request_dfu_data(frame, total, reply);
    if (n > 7 && reply[7] == 0x20) {
      printf("%d/%s get success.\n", __LINE__, __func__);
      break;
    }
  }
  boot_close();
  pause_s(3);  // the BLE MCU restarts into its bootloader
  if (!boot_open()) {
    printf("%d/%s open com failed.\n", __LINE__, __func__);
    return 0;
  }
  static const uint8_t kCheck[3] = {kOpPing, 0x01, kSlipEnd};
  for (int32_t i = 0; i < kBootCheckTries; ++i) {
    const int32_t n = request_dfu_data(kCheck, sizeof kCheck, reply);
    if (n > 1 && reply[1] == kOpPing) {
      printf("%d/%s check_mcu_boot_mode success.\n", __LINE__, __func__);
      boot_close();
      return 1;
    }
    printf("%d/%s check_mcu_boot_mode %d.\n", __LINE__, __func__, int(i + 1));
  }
  boot_close();
  printf("%d/%s check_mcu_boot_mode failed.\n", __LINE__, __func__);
  return 0;
}

int32_t reset_dfu_boot_to_app(void) {
  if (update_running.exchange(true)) {
    printf("%d/%s the BLE module update is running.\n", __LINE__, __func__);
    return 0;
  }
  ble::set_port_lent(true);
  CloseMCUCom();
  int32_t result = 0;
  if (boot_open()) {
    static const uint8_t kAbort[2] = {kOpAbort, kSlipEnd};
    uint8_t reply[kBootBufSize];
    result = request_dfu_data(kAbort, sizeof kAbort, reply) > 0 ? 1 : 0;
    boot_close();
  } else {
    printf("%d/%s open com failed.\n", __LINE__, __func__);
  }
  OpenMCUCom();
  ble::set_port_lent(false);
  update_running.store(false);
  return result;
}

int32_t uart_mcu_update(const char* port, const char* package) {
  if (update_running.exchange(true)) {
    printf("%d/%s the BLE module update is running already.\n", __LINE__, __func__);
    return kErrLocal;
  }
  ble::set_port_lent(true);  // before switch_mcu_to_boot closes the link's port
  if (switch_mcu_to_boot() == 1) printf("%d/%s  success.\n", __LINE__, __func__);
  int32_t err = kErrLocal;
  const int fd = dfu_uart_open(port);
  if (fd < 0) {
    printf(" uart_slip_open err_code:%d \r\n", int(err));
  } else {
    err = dfu_send_package(fd, package);
    printf(" dfu_send_package___ err_code:%d \r\n", int(err));
    close(fd);
  }
  pause_s(1);
  OpenMCUCom();
  printf("%d/%s ___ err_code:%d _____\r\n", __LINE__, __func__, int(err));
  // Given back before the next update may start and take it again.
  ble::set_port_lent(false);
  update_running.store(false);
  return err;
}

int32_t handle_ota_ble_task(void) {
  if (uart_mcu_update("ttyHSL2", "/iot/conf/ble_dfu_package.zip") == 0) {
    printf("## ota_ble success \r");
    return 1;
  }
  printf("## ota_ble failed \r");
  return 0;
}

}  // extern "C"
