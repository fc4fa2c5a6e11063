// The box's own library: the slot file, the other-copy rule, the update over a link, the switch
// without transfer, the check of a new copy, and the backup after an update.
#include <elf.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "link/link.h"
#include "platform/platform.h"
#include "update/update.h"
#include "core/core.h"
#include "state/state.h"
#include "config/config.h"

namespace iot_update {
namespace {

// Updates the box's own library, which has two copies; a slot file names one of them. A new copy
// arrives over a link as a start, data blocks and a finish command gathered in g_firmware_info, or
// is already on disk and only needs naming. Either way the target is the copy that the slot does
// not name, it must pass the ELF check, and the slot is rewritten only after that. The restart
// command also sets a backup flag, which the recovery task reads and answers by flashing a file
// system image.
firmware_info_t g_firmware_info;
constexpr uint32_t kLibraryFileMax = 16u << 20;

#if defined(__arm__)
constexpr uint16_t kOwnMachine = EM_ARM;
#elif defined(__aarch64__)
constexpr uint16_t kOwnMachine = EM_AARCH64;
#elif defined(__x86_64__)
constexpr uint16_t kOwnMachine = EM_X86_64;
#elif defined(__i386__)
constexpr uint16_t kOwnMachine = EM_386;
#else
#error "the machine of the box's library is not known here"
#endif
constexpr unsigned char kOwnClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;

bool read_whole(const char* path, std::vector<uint8_t>* out) {
  FILE* fp = plat_fopen(path, "rb");
  if (!fp) return false;
  out->clear();
  uint8_t buf[4096];
  size_t n;
  bool ok = true;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) {
    if (out->size() + n > kLibraryFileMax) {
      ok = false;
      break;
    }
    out->insert(out->end(), buf, buf + n);
  }
  fclose(fp);
  return ok;
}

// The dynamic symbols of an ELF file of one class, read from its section headers without
// loading it: true when a defined global function call_iotmain is among them.
template <typename Ehdr, typename Shdr, typename Sym>
bool exports_entry(const std::vector<uint8_t>& f) {
  if (f.size() < sizeof(Ehdr)) return false;
  Ehdr eh;
  memcpy(&eh, f.data(), sizeof eh);
  if (eh.e_type != ET_DYN || eh.e_machine != kOwnMachine) return false;
  // The entry size must match because section() steps through the table by sizeof(Shdr).
  if (eh.e_shentsize != sizeof(Shdr) || eh.e_shnum == 0) return false;
  // Widened to 64 bits so that the 32-bit fields of a small header cannot wrap: offset 1000 with
  // 30 entries of 64 bytes ends at 2920.
  const uint64_t sh_end = uint64_t(eh.e_shoff) + uint64_t(eh.e_shnum) * sizeof(Shdr);
  if (sh_end > f.size()) return false;
  auto section = [&](uint32_t i) {
    Shdr s;
    memcpy(&s, f.data() + eh.e_shoff + size_t(i) * sizeof(Shdr), sizeof s);
    return s;
  };
  for (uint32_t i = 0; i < eh.e_shnum; i++) {
    const Shdr sym = section(i);
    if (sym.sh_type != SHT_DYNSYM || sym.sh_link >= eh.e_shnum) continue;
    const Shdr str = section(sym.sh_link);
    if (uint64_t(sym.sh_offset) + sym.sh_size > f.size() ||
        uint64_t(str.sh_offset) + str.sh_size > f.size())
      return false;
    const size_t count = size_t(sym.sh_size / sizeof(Sym));
    for (size_t k = 0; k < count; k++) {
      Sym s;
      memcpy(&s, f.data() + sym.sh_offset + k * sizeof(Sym), sizeof s);
      // An undefined symbol is one the library imports, not one it offers.
      if (s.st_shndx == SHN_UNDEF || s.st_name >= str.sh_size) continue;
      const char* name = reinterpret_cast<const char*>(f.data() + str.sh_offset + s.st_name);
      const size_t room = size_t(str.sh_size - s.st_name);
      // The name has no terminator before the table ends, and strcmp would read on past it.
      if (strnlen(name, room) == room) continue;
      // One byte packs both values: 0x12 is bind 1 (global) and type 2 (function).
      const unsigned type = s.st_info & 0xF, bind = s.st_info >> 4;
      if (strcmp(name, "call_iotmain") == 0 && type == STT_FUNC &&
          (bind == STB_GLOBAL || bind == STB_WEAK))
        return true;
    }
  }
  return false;
}

bool library_ok(const std::vector<uint8_t>& f) {
  if (f.size() < EI_NIDENT || memcmp(f.data(), ELFMAG, SELFMAG) != 0) return false;
  if (f[EI_CLASS] != kOwnClass || f[EI_DATA] != ELFDATA2LSB) return false;
  if (kOwnClass == ELFCLASS64) return exports_entry<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(f);
  return exports_entry<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(f);
}

// out needs 65 bytes: up to 64 characters and a terminator. Only the first line counts, and a file
// under 6 bytes is treated as no slot at all.
bool slot_text(char* out) {
  FILE* fp = plat_fopen(kSlotFile, "rb");
  if (!fp) return false;
  char buf[65];
  memset(buf, 0, sizeof buf);
  const size_t n = fread(buf, 1, 64, fp);
  fclose(fp);
  if (n < 6) return false;
  const size_t len = strcspn(buf, "\r\n");
  memcpy(out, buf, len);
  out[len] = 0;
  return true;
}

// The 12-byte answer [result, 0] of a link update command, on the link that carried it.
void answer(int32_t link, const uint8_t* f, uint8_t result) {
  uint8_t out[16];
  const uint8_t p[2] = {result, 0};
  const int32_t n =
      iot_link::build_frame(out, sizeof out, f[2], f[1], load_le16(f + 3), p, 2);
  if (link == 0)
    dev_send_to_ECU(out, n);
  else if (link == 2)
    dev_send_to_bluetooth(out, n);
  else
    dev_send_to_GD32(out, n);
}

// The finish command: checks the stored stream and installs it. 2 when installed, 8 otherwise.
uint8_t finish_link_update() {
  firmware_info_t& fw = g_firmware_info;
  printf("## total_len =%d \r\n", int(fw.total));
  uint8_t result = 8;
  // A total that the stored bytes do not cover cannot be checked: it fails like a bad CRC.
  if (fw.total >= 4 && fw.total <= fw.received && fw.total <= kFirmwareImageMax) {
    // The last four bytes of the stream are its CRC: a total of 1000 checks bytes 0 to 995 against
    // the value at 996. Bytes received beyond total are ignored.
    const uint32_t stored = load_le32(fw.image + fw.total - 4);
    printf("## ReadCRC =%x \r\n", stored);
    const uint32_t crc = CRCCCITT8bit(fw.image, fw.total - 4, 0xFFFFFFFFu, 0);
    printf("## FirmWareCRC =%x \r\n", crc);
    if (crc == stored) {
      printf("\r\n ## FirmWareCRC OK \r");
      char target[64];
      other_copy(target, sizeof target);
      // The order matters: if the install fails, the slot still names the old copy. The CRC is not
      // part of the library, hence the size without its four bytes.
      if (install_library(target, fw.image, fw.total - 4) && set_so_libiot(target) == 1)
        result = 2;
      else
        printf("## new copy not installed, slot kept \r\n");
    } else {
      printf("\r\n ## FirmWareCRC check failed \r");
    }
  } else {
    printf("\r\n ## FirmWareCRC check failed \r");
  }
  // Runs for both results: a second finish then fails because total is no longer covered, and
  // further blocks fill the buffer from its start.
  fw.received = 0;
  return result;
}

}  // namespace

firmware_info_t* get_firmware_info() { return &g_firmware_info; }

// Picks the copy the slot does not name. An unreadable slot counts as naming the main copy, so the
// result is then kLibEx.
void other_copy(char* out, size_t size) {
  char slot[65];
  const char* target = kLibEx;
  if (slot_text(slot) && strncmp(slot, kLibMain, 21) != 0) {
    target = kLibMain;
    printf("savefile is libIotSvr.so \r");
  } else {
    printf("savefile is libIotSvrEx.so \r");
  }
  snprintf(out, size, "%s", target);
  printf("save_file -> %s\r\n", out);
}

bool install_library_file(const char* downloaded, const char* target) {
  std::vector<uint8_t> f;
  if (!read_whole(downloaded, &f) || !library_ok(f)) {
    printf("## %s is not a library of this box, not installed \r\n", downloaded);
    return false;
  }
  if (plat_rename_durable(downloaded, target) != 0) return false;
  plat_sync();
  return true;
}

void remove_partial_copies() {
  char part[96];
  for (const char* f : {kLibMain, kLibEx, kSlotFile}) {
    snprintf(part, sizeof part, "%s.new", f);
    if (plat_unlink(part) == 0) printf("## %s of an interrupted update removed \r\n", part);
  }
}

// Writes to a ".new" file beside the target and renames it only when complete, so a short write
// leaves the target as it was; the part file is removed on failure.
bool install_library(const char* target, const uint8_t* data, uint32_t size) {
  char part[96];
  snprintf(part, sizeof part, "%s.new", target);
  FILE* fp = plat_fopen(part, "wb+");
  if (!fp) {
    printf("## cannot write %s \r\n", part);
    return false;
  }
  const bool written = fwrite(data, 1, size, fp) == size && fflush(fp) == 0;
  fclose(fp);
  if (written && install_library_file(part, target)) return true;
  system_remove_file(part);
  return false;
}

}  // namespace iot_update

using namespace iot_update;

extern "C" {

int32_t get_so_libiot(char* out) { return out && slot_text(out) ? 1 : 0; }
int32_t get_so_filename(char* out) { return get_so_libiot(out); }

int32_t set_so_libiot(const char* path) {
  if (!path) return 0;
  // Rewritten whole through a fresh file: a power cut never leaves half a slot file.
  char tmp[64];
  snprintf(tmp, sizeof tmp, "%s.new", kSlotFile);
  if (plat_replace_file(kSlotFile, tmp, path, strnlen(path, 64), 0644) != 0) {
    printf(" fp == NULL \r");
    return 0;
  }
  plat_sync();
  return 1;
}

int32_t check_library_image(const char* path) {
  std::vector<uint8_t> f;
  return path && read_whole(path, &f) && library_ok(f) ? 1 : 0;
}

int32_t handle_opencpu_upgrade_task(int32_t link, const uint8_t* frame, int32_t length) {
  if (!frame || length < 10) return 0;
  const uint8_t cmd = frame[7];
  firmware_info_t& fw = g_firmware_info;
  switch (cmd) {
    case 0x20:
      memset(&fw, 0, sizeof fw);
      set_communication_mode(4);
      answer(link, frame, 0);
      break;
    case 0x08: {
      if (length < 17) return 0;
      const uint32_t total = load_le32(frame + 8);
      const uint32_t block = uint32_t(load_le16(frame + 12));
      // The block must lie inside the frame (before its CRC and end byte) and fit the buffer:
      // otherwise it is refused without an answer and the buffer stays as it was.
      if (14 + block + 3 > uint32_t(length) || block > kFirmwareImageMax - fw.received) {
        printf("## firmware block refused \r\n");
        return 0;
      }
      fw.total = total;
      memcpy(fw.image + fw.received, frame + 14, block);
      fw.received += block;
      printf("## firmware_info_len =%d \r\n", int(fw.received));
      if (block > 0 && fw.received % 2048 == 0) answer(link, frame, 2);
      break;
    }
    case 0x10:
      answer(link, frame, finish_link_update());
      break;
    case 0x40:
      set_systerm_backup(1);
      printf("ready to restart \r");
      answer(link, frame, 1);
      reboot_system();
      break;
    default:
      break;
  }
  return 0;
}

int32_t handle_update_opencpu_task(void) {
  char target[64];
  other_copy(target, sizeof target);
  // The copy named must hold a library of the box: a missing or broken copy is never named.
  if (!check_library_image(target)) {
    printf("## %s is not a library of this box, slot kept \r\n", target);
    return 0;
  }
  if (!set_so_libiot(target)) return 0;
  reboot_system();
  return 1;
}

int32_t ota_opencpu_recovery_handle(void) {
  execute_cmd_ignore_output("rm -rf /iot/log/*");
  execute_cmd_ignore_output("umount /sdcard/");
  execute_cmd_ignore_output("mount -t ubifs /dev/ubi0_0 /sdcard");
  struct stat st;
  // Finding a known file shows that the mount worked; otherwise a bare mount point would be packed
  // and flashed as the backup.
  if (plat_stat("/sdcard/iot/bin/iotSvr", &st) != 0) {
    printf("%d/%s recover remount fs failed.\r\n", __LINE__, __func__);
    return 0;
  }
  execute_cmd_ignore_output("rm -rf /run/fs.ubifs");
  // 126976 is 131072 - 2 * 2048: UBI keeps two pages of each erase block for its own headers, so
  // the value must agree with the page and block sizes given to ubinize.
  execute_cmd_ignore_output("mkfs.ubifs -r /sdcard/ -o /run/fs.ubifs -m 2048 -e 126976 -c 2146 -F");
  printf(" fsfile_size=%d\r\n", int(get_filesize("/run/fs.ubifs")));
  // The partition takes a UBI image: the file system image is wrapped into one volume first.
  static const char kCfg[] =
      "[rootfs]\nmode=ubi\nimage=/run/fs.ubifs\nvol_id=0\nvol_type=dynamic\nvol_name=rootfs\n"
      "vol_flags=autoresize\n";
  write_buf2file("/run/ubinize.cfg", reinterpret_cast<const uint8_t*>(kCfg), int32_t(sizeof kCfg - 1));
  execute_cmd_ignore_output("ubinize -o /run/runsysfs.ubi -m 2048 -p 131072 -s 2048 /run/ubinize.cfg");
  execute_cmd_ignore_output("ubiformat /dev/mtd16 -f /run/runsysfs.ubi -y");
  execute_cmd_ignore_output("rm -rf /run/fs.ubifs /run/runsysfs.ubi /run/ubinize.cfg");
  execute_cmd_ignore_output("umount /sdcard/");
  printf("%d/%s recover sys_bak success.\r\n", __LINE__, __func__);
  return 2;
}

void* dp410_recovery_handle_task(void*) {
  Thread_set_name("recovery");
  remove_partial_copies();
  plat_sleep(10);
  if (get_systerm_backup() == 1) {
    printf(ota_opencpu_recovery_handle() == 2 ? "\r\n OPENCPU: backup_system_success. \r"
                                              : "\r\n OPENCPU: backup_system_failed. \r");
    set_systerm_backup(0);
  }
  return nullptr;
}

}  // extern "C"
