// The peripheral bootloader protocol: flashes the displays, the motor controllers and the
// controller MCU over the controller link with the images of the HEX loader.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>

#include "ble/ble.h"
#include "buslink/buslink.h"
#include "link/link.h"
#include "platform/platform.h"
#include "power/power.h"
#include "state/state.h"
#include "update/update.h"

namespace iot_update {
namespace {

using iot_link::build_frame;
using iot_link::seal_frame;

constexpr uint16_t kBootVersion = 0x0003;
// Carries every bootloader exchange except the version probe. The payload tells them apart: empty
// reads the state, two bytes give a command, and a payload starting with 0x08 writes a block.
constexpr uint16_t kBoot = 0x0007;
constexpr uint16_t kMasterSlave = 0xFF12;
// Sizes the static frame in write_blocks, so no target may have a larger block_bytes.
constexpr int32_t kMaxBlock = 2048;

// Not atomic, so it may only be changed while no update is running.
uint32_t g_attempt_pause_ms = 1000;
std::atomic<bool> g_flashing{false};

// Bytes copies the image block as it is; Units reads it as 16-bit values and sends each one low
// byte first, which needs an even block_bytes.
enum class Data { Bytes, Units };
// How the start of the application is confirmed after command 0x40: not at all, by the state in
// the answer to the command itself, or by polling the state afterwards.
enum class App { NotAwaited, Awaited, AppState };

// The target tables below fill this by position, so adding or moving a field means changing each
// of them.
struct BootTarget {
  const char* name;
  uint8_t dst, src;
  int32_t boot_tries, boot_wait_s;
  int32_t state_tries;  // 100 ms each
  // Both sector bounds are inclusive. The number goes out as one byte, so it must stay below 256.
  int32_t sector_first, sector_last, erase_tries, erase_wait_s;
  int32_t block_bytes;
  // Block n is read at n * block_bytes in the image but written at first_block + n * block_step.
  // The two steps differ where the target does not count addresses in bytes: K14 moves 2048 image
  // bytes per block and 0x400 addresses, so block 3 is read at offset 6144 and goes to 0x3E8C00.
  uint32_t first_block, block_step, blocks;
  Data data;
  int32_t block_tries, block_wait_s;
  int32_t crc_tries, crc_wait_s;
  App app;
  uint16_t app_state;
  int32_t app_tries, app_wait_s;
  uint8_t* (*image)();
};

// One answer of a request with retries: the wanted state or a failed try.
struct Ask {
  const char* missing;     // printed for a missing answer (nullptr: nothing)
  // Used as a printf format with a single int, so it must hold exactly one %d.
  const char* state_line;  // printed with each answer's state
};
const Ask kAskQuery = {"not response \r", "bootloader_state =%d \r\n"};
const Ask kAskStep = {"not response  \r", "bootloader_state =%d \r\n"};
const Ask kAskQuiet = {nullptr, "bootloader_state =%d \r\n"};
const Ask kAskDisplay = {nullptr, "display_state =%d \r\n"};
const Ask kAskMK26App = {"response error \r", "ApplicationState =%d \r\n"};

uint16_t answer_state(const uint8_t* r) { return load_le16(r + 7); }

// Sends frame up to tries times with the wait (wait_s 0: 100 ms) until an answer carries the
// wanted state (want_nonzero: any state but 0).
bool request(uint16_t id, const uint8_t* frame, int32_t len, int32_t tries, int32_t wait_s,
             uint16_t want, bool want_nonzero, const Ask& ask) {
  // Silence and a wrong state each use up one try, and the same frame is sent again. With tries 0
  // nothing is sent and the result is false.
  for (int32_t t = 0; t < tries; t++) {
    uint8_t reply[256];
    memset(reply, 0, sizeof reply);
    const int32_t n = wait_s > 0 ? request_lock_com(id, frame, len, wait_s, reply)
                                 : request_lock_ms_data(id, frame, len, 0, reply);
    if (n <= 0) {
      if (ask.missing) printf("%s", ask.missing);
      continue;
    }
    // An answer too short to hold a state becomes 0xFFFF, which equals none of the exact states
    // asked for here (0, 1 and 2).
    const uint16_t st = n >= 9 ? answer_state(reply) : 0xFFFF;
    printf(ask.state_line, int(st));
    if (want_nonzero ? st != 0 : st == want) return true;
  }
  return false;
}

// The 16 is the size of the callers' f arrays, so the two must change together.
int32_t small_frame(uint8_t* out, const BootTarget& t, uint16_t id, const uint8_t* p, uint16_t n) {
  return build_frame(out, 16, t.dst, t.src, id, p, n);
}

// The answer to the command itself must carry the wanted state. Erasing sector 7, for example,
// sends the payload 01 07 and wants state 2.
bool ask_cmd(const BootTarget& t, uint8_t a, uint8_t b, int32_t tries, int32_t wait_s,
             uint16_t want, const Ask& ask) {
  uint8_t f[16];
  const uint8_t p[2] = {a, b};
  const int32_t n = small_frame(f, t, kBoot, p, 2);
  return request(kBoot, f, n, tries, wait_s, want, false, ask);
}

// Waits for no answer, so a caller that needs the outcome has to poll it with read_state.
void send_cmd(const BootTarget& t, uint8_t a, uint8_t b) {
  uint8_t f[16];
  const uint8_t p[2] = {a, b};
  dev_send_to_GD32(f, small_frame(f, t, kBoot, p, 2));
}

// Any answer counts, since only its length is looked at and not the version in it. This is a probe
// for whether the target responds.
bool boot_version(const BootTarget& t) {
  uint8_t f[16];
  const int32_t n = small_frame(f, t, kBootVersion, nullptr, 0);
  for (int32_t i = 0; i < t.boot_tries; i++) {
    uint8_t reply[256];
    if (request_lock_com(kBootVersion, f, n, t.boot_wait_s, reply) > 0) return true;
    printf("not response \r");
  }
  return false;
}

bool read_state(const BootTarget& t, int32_t tries, int32_t wait_s, uint16_t want,
                const Ask& ask) {
  uint8_t f[16];
  const int32_t n = small_frame(f, t, kBoot, nullptr, 0);
  return request(kBoot, f, n, tries, wait_s, want, false, ask);
}

// The switch command is not acknowledged; entry is proved by polling until the state reads 0. With
// state_tries 10 and wait_s 0 that is ten polls of 100 ms after the first pause.
bool to_bootloader(const BootTarget& t) {
  send_cmd(t, 0x20, 0x00);
  plat_sleep_ms(100);
  return read_state(t, t.state_tries, 0, 0, kAskQuery);
}

// The tries apply to each sector, and the first sector that does not reach state 2 ends the pass.
// HD52 has 0 as both first and last sector, so a single erase command precedes its 114 blocks.
bool erase(const BootTarget& t) {
  for (int32_t s = t.sector_first; s <= t.sector_last; s++) {
    if (t.dst == TOREL_ADDR_GD32) printf("erase_gd32_sector %d  \r\n", int(s));
    if (!ask_cmd(t, 0x01, uint8_t(s), t.erase_tries, t.erase_wait_s, 2, kAskStep)) return false;
  }
  return true;
}

// Builds the write-block frame of block n; false when the block holds only erased data.
bool block_frame(const BootTarget& t, uint32_t n, uint8_t* f) {
  const uint8_t* img = t.image() + size_t(n) * uint32_t(t.block_bytes);
  bool erased = true;
  for (int32_t i = 0; i < t.block_bytes && erased; i++) erased = img[i] == 0xFF;
  if (erased) return false;
  const uint32_t address = t.first_block + n * t.block_step;
  const uint16_t plen = uint16_t(t.block_bytes + 7);
  f[0] = 0x02;
  f[1] = t.dst;
  f[2] = t.src;
  store_le16(f + 3, uint16_t(kBoot));
  store_le16(f + 5, plen);
  f[7] = 0x08;
  store_le32(f + 8, address);
  store_le16(f + 12, uint16_t(t.block_bytes));
  if (t.data == Data::Bytes) {
    memcpy(f + 14, img, size_t(t.block_bytes));
  } else {
    for (int32_t i = 0; i < t.block_bytes; i += 2) {
      uint16_t u;
      memcpy(&u, img + i, 2);
      store_le16(f + 14 + i, u);
    }
  }
  seal_frame(f, t.block_bytes + 17);
  return true;
}

bool write_blocks(const BootTarget& t) {
  // Static, so the function is not reentrant; FlashGuard keeps the handle_ota_ tasks from sharing
  // it.
  static uint8_t frame[kMaxBlock + 17];
  const bool gd = t.dst == TOREL_ADDR_GD32;
  // With one try per block there is no resend, so a single unanswered or refused block ends the
  // pass and only a new run of the whole sequence can recover.
  const bool single = t.block_tries == 1;
  bool last_ok = false;
  uint32_t sent = 0;
  for (uint32_t n = 0; n < t.blocks; n++) {
    last_ok = false;
    if (gd) printf("block_word %d \r\n", int(n));
    if (!block_frame(t, n, frame)) continue;
    const int32_t len = t.block_bytes + 17;
    const Ask ask = gd ? Ask{"not response  \r", "firmware_state =%d \r\n"} : kAskStep;
    if (!request(kBoot, frame, len, t.block_tries, t.block_wait_s, 2, false, ask)) {
      if (single) printf("block %d refused \r\n", int(n));
      return false;
    }
    last_ok = true;
    ++sent;
    if (!gd) printf("ready send next frame \r");
    // Counts positions and not frames sent, so the numbers jump over blank blocks.
    print_progress(t.name, int32_t(n + 1), int32_t(t.blocks));
  }
  printf("%s: %u of %u blocks sent, the others erased \r\n", t.name, unsigned(sent),
         unsigned(t.blocks));
  return last_ok;
}

// No checksum is sent from here: the target is asked to check with 0x10 and has to answer state 2,
// the same state that confirms an erase or a block.
bool check_crc(const BootTarget& t) {
  return ask_cmd(t, 0x10, 0x00, t.crc_tries, t.crc_wait_s, 2, kAskQuiet);
}

// Only the addresses are filled in because small_frame reads nothing else of the target. Slave
// mode accepts any state but 0, while master mode needs exactly 0.
bool display_mode(uint8_t slave) {
  BootTarget t{};
  t.dst = TOREL_ADDR_HMI;
  t.src = TOREL_ADDR_TOOL;
  uint8_t f[16];
  const uint8_t p[2] = {slave, 0};
  const int32_t n = small_frame(f, t, kMasterSlave, p, 2);
  return request(kMasterSlave, f, n, 3, 2, 0, slave != 0, kAskDisplay);
}

// Step lines of one sequence.
struct Lines {
  const char* erase;
  const char* erase_err;
  const char* write;
  const char* write_err;
  const char* crc;
  const char* crc_err;
  const char* bootloader_err;
  const char* ok;
};

// Prints the line before evaluating cond, so the log names the step while it runs. It returns 0
// from the enclosing function, so anything needing cleanup must be handled by that function's
// caller. Both strings must be non-null.
#define STEP(cond, line, err) \
  do {                        \
    printf("%s", line);       \
    if (!(cond)) {            \
      printf("%s", err);      \
      return 0;               \
    }                         \
  } while (0)

// The tables hold these functions and not buffer addresses, so the buffer is looked up afresh for
// each block.
uint8_t* disp() { return display_image(); }
uint8_t* k14() { return k14_image(); }
uint8_t* mk26() { return mk26_image(); }
uint8_t* gd() { return gd32_image(); }

const BootTarget kHD52 = {"HD52", 0x03, 0xAA, 5, 2, 10, 0, 0, 5, 2, 2048, 0x8006000, 0x800, 114,
                          Data::Bytes, 1, 5, 3, 2, App::Awaited, 2, 3, 12, disp};
const BootTarget kHC17 = {"HC17", 0x03, 0xAA, 5, 2, 10, 0, 0, 5, 2, 2048, 0x8006000, 0x800, 52,
                          Data::Bytes, 5, 5, 3, 2, App::NotAwaited, 0, 0, 0, disp};
const BootTarget kHC19 = {"HC19", 0x03, 0xAA, 5, 2, 10, 0, 119, 5, 2, 2048, 0x8004000, 0x800,
                          120, Data::Bytes, 5, 5, 3, 2, App::NotAwaited, 0, 0, 0, disp};
// Here 2048 bytes span 0x400 addresses, as each address holds 16 bits. The 56 blocks therefore
// cover 0x3E8000 up to, but not including, 0x3F6000.
const BootTarget kK14 = {"K14", 0x01, 0xAA, 5, 2, 10, 1, 7, 3, 2, 2048, 0x3E8000, 0x400, 56,
                         Data::Units, 3, 2, 1, 10, App::AppState, 1, 2, 20, k14};
const BootTarget kMK26 = {"MK26", 0x01, 0xAA, 5, 2, 5, 1, 7, 5, 2, 2048, 0x8005000, 0x800, 110,
                          Data::Units, 5, 5, 3, 2, App::Awaited, 1, 5, 1, mk26};
const BootTarget kGD32 = {"GD32", 0x08, 0x06, 5, 1, 10, 0, 111, 3, 2, 1024, 0x8004000, 0x400,
                          112, Data::Bytes, 3, 2, 3, 2, App::NotAwaited, 0, 0, 0, gd};

// The order matters: erase needs the bootloader state, writing needs erased sectors, and the
// application is started only after the check has passed. Without App::Awaited the start is sent
// unconfirmed, and 1 then means only that the check passed.
int32_t display_sequence(const BootTarget& t, const Lines& l) {
  STEP(boot_version(t), "check_boot_version \r", "check_boot_version err\r");
  STEP(to_bootloader(t), "switch_display_to_bootloader \r", "check_correct_bootloader_state err\r");
  STEP(erase(t), l.erase, l.erase_err);
  STEP(write_blocks(t), l.write, l.write_err);
  STEP(check_crc(t), "check_display_crc_cmd \r", "check_display_crc_cmd err\r");
  printf("switch_display_to_app \r");
  if (t.app == App::Awaited) {
    if (!ask_cmd(t, 0x40, 0x00, t.app_tries, t.app_wait_s, t.app_state, kAskStep)) {
      printf("switch_display_to_app err\r");
      return 0;
    }
  } else {
    send_cmd(t, 0x40, 0x00);
  }
  printf("OTA Display OK \r");
  return 1;
}

int32_t motor_sequence(const BootTarget& t, const Lines& l) {
  STEP(boot_version(t), "check_boot_version \r", "check_boot_version err\r");
  // A display that does not confirm slave mode is only logged and the update goes on. None of the
  // returns below undo the mode; handle_ota_motor_task restores it.
  if (!display_mode(1)) printf("display enter slave mode err\r");
  send_cmd(t, 0x20, 0x00);
  plat_sleep_ms(100);
  if (!read_state(t, t.state_tries, 0, 0, kAskQuery)) {
    printf("check_correct_bootloader_state err\r");
    return 0;
  }
  STEP(erase(t), "erase_controller_sectors \r", "erase_controller_sectors err\r");
  STEP(write_blocks(t), l.write, l.write_err);
  STEP(check_crc(t), "check_crc_cmd \r", "check_crc_cmd err\r");
  printf("switch_to_app \r");
  // Every value other than AppState waits for the answer to 0x40. A NotAwaited target with
  // app_tries 0 would thus always fail here, unlike in display_sequence.
  if (t.app == App::AppState) {
    send_cmd(t, 0x40, 0x00);
    plat_sleep_ms(1000);
    if (!read_state(t, t.app_tries, t.app_wait_s, t.app_state, kAskStep)) {
      printf("check_motor_app_state err\r");
      return 0;
    }
  } else if (!ask_cmd(t, 0x40, 0x00, t.app_tries, t.app_wait_s, t.app_state, kAskMK26App)) {
    printf("switch_to_app err\r");
    return 0;
  }
  printf("%s", l.ok);
  return 1;
}

int32_t gd_sequence() {
  const BootTarget& t = kGD32;
  STEP(boot_version(t), "check_boot_version \r", "check_boot_version err\r");
  send_cmd(t, 0x20, 0x00);
  plat_sleep_ms(100);
  if (!read_state(t, t.state_tries, 0, 0, kAskQuery)) {
    printf("check_bootloader_state err\r");
    return 0;
  }
  STEP(erase(t), "erase_controller_sectors \r", "erase_controller_sectors err\r");
  STEP(write_blocks(t), "send_controller_firmware \r", "send_controller_firmware err\r");
  STEP(check_crc(t), "check_crc_cmd \r", "check_crc_cmd err\r");
  printf("switch_to_app \r");
  // Nothing is read back after the start command, so success rests on the check before it.
  send_cmd(t, 0x40, 0x00);
  printf("OTA GD32 OK \r");
  return 1;
}

// The members not listed are null. display_sequence reads only these first four, so using another
// one there means filling it in first.
const Lines kHD52Lines = {"erase_hd52_sectors \r", "erase_hd52_sectors err\r",
                          "send_hd52_firmware \r", "send_hd52_firmware err\r"};
const Lines kHC17Lines = {"erase_controller_sectors \r", "erase_controller_sectors err\r",
                          "send_hc17_firmware \r", "send_hc17_firmware err\r"};
const Lines kHC19Lines = {"erase_controller_sectors \r", "erase_controller_sectors err\r",
                          "send_display_firmware \r", "send_display_firmware err\r"};
// The nulls are the erase, check and bootloader texts, for which motor_sequence uses its own
// literals. Passing one of them to STEP would print a null string.
const Lines kK14Lines = {nullptr, nullptr, "send_controller_firmware \r",
                         "send_controller_firmware err\r", nullptr, nullptr, nullptr,
                         "OTA MC OK \r"};
const Lines kMK26Lines = {nullptr, nullptr, "send_MK26_firmware \r", "send_MK26_firmware err\r",
                          nullptr, nullptr, nullptr, "OTA MK26 OK \r"};

// Runs a sequence up to three times, a pause apart, until one succeeds.
template <typename Fn>
int32_t attempts(Fn fn) {
  // Each attempt repeats the whole sequence from the version probe, including the erase. At most
  // two pauses occur, none before the first attempt or after the last.
  for (int i = 0; i < 3; i++) {
    if (i > 0) plat_sleep_ms(g_attempt_pause_ms);
    if (fn()) return 1;
  }
  return 0;
}

// One peripheral update at a time: the image buffers and the link's bootloader traffic are
// shared.
class FlashGuard {
 public:
  // exchange returns the former value, so exactly one of several concurrent callers sees false and
  // becomes the owner. The others must not clear the flag when they are destroyed, hence owner_.
  FlashGuard() : owner_(!g_flashing.exchange(true)) {}
  ~FlashGuard() {
    if (owner_) g_flashing.store(false);
  }
  bool owner() const { return owner_; }

 private:
  bool owner_;
};

bool key_line(int32_t level) {
  // The second call is made only if the first did not return 1, so a request is repeated once at
  // most.
  return notify_ble_ctl_key_line(level) == 1 || notify_ble_ctl_key_line(level) == 1;
}

// The controller link open for the whole update, also while the box is in low power (it closes
// again afterwards when the box is still in low power).
class LinkHold {
 public:
  LinkHold() { lowpower_link_hold(); }
  ~LinkHold() { lowpower_link_release(); }
  LinkHold(const LinkHold&) = delete;
  LinkHold& operator=(const LinkHold&) = delete;
};

// One node's update: the record's names for it, its loader and sequence, and where its loaded
// image holds the CRC.
struct NodeUpdate {
  const char* name;
  uint8_t target, model;
  int32_t (*load)(void);
  int32_t (*sequence)(void);
  const BootTarget* boot;
  uint8_t* (*image)();
  uint32_t crc_at;
};

int32_t load_hd52() { return OnOpenHD52FirmwareButtonClick(); }
int32_t load_hc19() { return OnOpenHC19FirmwareButtonClick(); }
// The motor controller task says when its image was read.
int32_t parsed(int32_t loaded) {
  if (loaded) printf("## prase_hex_firmware_OK \r");
  return loaded;
}
int32_t load_k14() { return parsed(OnOpenControllerFirmwareButtonClick()); }
int32_t load_mk26() { return parsed(OnOpenMK26FirmwareButtonClick()); }
int32_t load_gd32() { return OnOpenGd32FirmwareButtonClick(); }
int32_t seq_hd52() { return display_sequence(kHD52, kHD52Lines); }
int32_t seq_hc19() { return display_sequence(kHC19, kHC19Lines); }
int32_t seq_k14() { return motor_sequence(kK14, kK14Lines); }
int32_t seq_mk26() { return motor_sequence(kMK26, kMK26Lines); }

const NodeUpdate kNodes[] = {
    {"HD52", kNodeDisplay, 3, load_hd52, seq_hd52, &kHD52, disp, 0x38FFC},
    {"HC19", kNodeDisplay, 0, load_hc19, seq_hc19, &kHC19, disp, 0x3BFFC},
    {"MK26", kNodeMotor, 1, load_mk26, seq_mk26, &kMK26, mk26, 0x36FFC},
    {"K14", kNodeMotor, 0, load_k14, seq_k14, &kK14, k14, 0x1BFFC},
    {"GD32", kNodeGd32, 0, load_gd32, gd_sequence, &kGD32, gd, 0x1BFFC},
};

const NodeUpdate* node_of(uint8_t target, uint8_t model) {
  switch (target) {
    case kNodeDisplay: return model == 3 ? &kNodes[0] : &kNodes[1];
    case kNodeMotor: return model == 1 ? &kNodes[2] : &kNodes[3];
    case kNodeGd32: return &kNodes[4];
  }
  return nullptr;
}

// Loads the node's image and runs its sequence up to three times. From the moment the node may
// be put into its bootloader until it runs the new image, the update's record is kept (with
// whoever is owed the outcome) and the image file stays. resumed: the record found at start,
// whose image must still be the one it names.
// loaded: run once the image is whole, before the node is touched.
int32_t flash_node(const NodeUpdate& n, const PendingUpdate* resumed,
                   const std::function<void()>& loaded = {}) {
  PendingUpdate rec = resumed ? *resumed : take_owed_answer();
  if (!n.load()) {
    if (resumed) clear_pending();
    return 0;
  }
  const uint32_t crc = load_le32(n.image() + n.crc_at);
  if (resumed && load_le32(resumed->image_crc) != crc) {
    printf("%s: the kept image is not the one of the update \r\n", n.name);
    mlog(1, "%s: the kept image is not the one of the update \r\n", n.name);
    clear_pending();
    return 0;
  }
  rec.target = n.target;
  rec.model = n.model;
  store_le32(rec.image_crc, crc);
  if (!write_pending(rec)) mlog(1, "%s: the update record was not written \r\n", n.name);
  if (loaded) loaded();
  const int32_t result = attempts(n.sequence);
  if (result == 1) {
    clear_pending();
  } else {
    // The node may be left in its bootloader: the next start flashes it again. The outcome is
    // answered now.
    rec.owed = kOwedNone;
    write_pending(rec);
  }
  return result;
}

// The node's state from its boot request: 0 in its bootloader, 1 running its application, -1
// no answer.
int32_t node_state(const BootTarget& t) {
  uint8_t f[16];
  const int32_t n = small_frame(f, t, kBoot, nullptr, 0);
  for (int32_t i = 0; i < 5; i++) {
    uint8_t reply[256];
    memset(reply, 0, sizeof reply);
    const int32_t got = request_lock_com(kBoot, f, n, 1, reply);
    if (got >= 9) return answer_state(reply);
  }
  return -1;
}

constexpr uint8_t kResumeStarts = 3;

}  // namespace

int32_t resume_pending_update(PendingUpdate* rec) {
  FlashGuard guard;
  if (!rec || !guard.owner()) return -1;
  const NodeUpdate* n = node_of(rec->target, rec->model);
  if (!n) {
    clear_pending();
    return -1;
  }
  const char* image = pending_image(*rec);
  auto drop = [&](const char* why) {
    printf("%s: update record dropped, %s \r\n", n->name, why);
    mlog(1, "%s: update record dropped, %s \r\n", n->name, why);
    clear_pending();
    system_remove_file(image);
    // Whoever still waits is told that the update did not complete.
    return rec->owed != kOwedNone ? 0 : -1;
  };
  if (++rec->starts > kResumeStarts) return drop("its node did not answer at three starts");
  write_pending(*rec);
  const bool motor = n->target == kNodeMotor;
  if (motor && !key_line(1)) {
    printf("## reset_key_line_failed \r");
    return -1;
  }
  const int32_t state = node_state(*n->boot);
  int32_t result = -1;
  if (state < 0) {
    printf("%s: no answer to the update record's state query \r\n", n->name);
    mlog(1, "%s: no answer to the update record's state query \r\n", n->name);
  } else if (state != 0) {
    result = drop("its node runs its application");
  } else {
    printf("%s: the node is in its bootloader, flashed again from the kept image \r\n", n->name);
    mlog(1, "%s: the node is in its bootloader, flashed again from the kept image \r\n",
         n->name);
    result = flash_node(*n, rec);
    if (result == 1) system_remove_file(image);
  }
  if (motor) {
    display_mode(0);
    if (!key_line(0)) printf("## set_key_line_failed \r");
  }
  return result;
}

bool peripheral_update_running() { return g_flashing.load(); }
void set_bootloader_pause_for_tests(uint32_t ms) { g_attempt_pause_ms = ms; }

void print_progress(const char* what, int32_t n, int32_t total) {
  // Prints every tenth block and the last one: for 114 blocks that is 10, 20 and so on to 110,
  // then 114.
  if (n == total || n % 10 == 0) printf("%s: block %d of %d \r\n", what, int(n), int(total));
}

}  // namespace iot_update

using namespace iot_update;

extern "C" {

// Each of these runs a single pass on an image that must already be loaded. Loading, retrying and
// claiming g_flashing are left to the caller.
int32_t UpdateHD52Firmware(void) { return display_sequence(kHD52, kHD52Lines); }
int32_t UpdateHc17Firmware(void) { return display_sequence(kHC17, kHC17Lines); }
int32_t UpdateHc19Firmware(void) { return display_sequence(kHC19, kHC19Lines); }
int32_t Update_ZQ_Motor_Firmware(void) { return motor_sequence(kK14, kK14Lines); }
int32_t Update_DM_MK26_Firmware(void) { return motor_sequence(kMK26, kMK26Lines); }
int32_t UpdateGd32Firmware(void) { return gd_sequence(); }
int32_t enable_display_slave_mode(void) { return display_mode(1) ? 1 : 0; }
int32_t enable_display_master_mode(void) { return display_mode(0) ? 1 : 0; }

int32_t handle_ota_diaplay_task(int32_t display_type) {
  FlashGuard guard;
  if (!guard.owner()) {
    take_owed_answer();
    return 0;
  }
  if (display_type == 1) {
    take_owed_answer();
    for (int i = 0; i < 3; i++) plat_sleep(1);
    return 0;
  }
  LinkHold link;
  // A parked bike's display has no power: once its image is whole, the key line supplies it for
  // the update.
  bool powered = false;
  const int32_t result = flash_node(*node_of(kNodeDisplay, uint8_t(display_type)), nullptr,
                                    [&] { powered = get_BikeOnStatus() == 0 && key_line(1); });
  if (powered && !key_line(0)) printf("## set_key_line_failed \r");
  return result;
}

int32_t handle_ota_motor_task(int32_t kind) {
  FlashGuard guard;
  if (!guard.owner()) {
    take_owed_answer();
    return 0;
  }
  LinkHold link;
  if (!key_line(1)) {
    take_owed_answer();
    printf("## reset_key_line_failed \r");
    return 0;
  }
  const int32_t result = flash_node(*node_of(kNodeMotor, uint8_t(kind)), nullptr);
  enable_display_master_mode();
  if (!key_line(0)) printf("## set_key_line_failed \r");
  return result;
}

int32_t handle_ota_gd_task(void) {
  FlashGuard guard;
  if (!guard.owner()) {
    take_owed_answer();
    return 0;
  }
  LinkHold link;
  return flash_node(*node_of(kNodeGd32, 0), nullptr);
}

}  // extern "C"
