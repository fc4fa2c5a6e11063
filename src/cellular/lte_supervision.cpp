// Network supervision: once a second the signal quality and network type are refreshed and,
// while the data call is down, the box redials at a fixed rhythm and resets the radio at a few
// growing marks. Also the radio on/off commands and the SIM recovery.
#include <cstdio>
#include <cstring>

#include "cellular/cellular.h"
#include "platform/platform.h"
#include "core/core.h"
#include "state/state.h"
#include "config/config.h"
#include "cloud/cloud.h"

namespace {

// Both counters are raised before the test, so the signal quality is refreshed on every 11th round
// and the network type on every 16th.
int32_t csq_counter = 0;
int32_t standard_counter = 0;
thread_type sim_thread = nullptr;

// Values of invalid_count, that is, rounds without a connection rather than seconds: a round that
// redials or resets the radio takes longer.
constexpr int32_t kResetMarks[] = {300, 500, 800, 1100, 1400, 1700};

// Returns 0 when the reply holds "OK", otherwise -1. The caller's name comes in as fn because
// __func__ would print "radio" here.
int32_t radio(const char* cmd, const char* fn) {
  printf("%d/%s --- entry ---.\n", __LINE__, fn);
  char reply[320];
  memset(reply, 0, sizeof reply);
  if (exec_at(cmd, reply, sizeof reply - 4) <= 0) {
    mlog(0, "%s exec at failed.\n", fn);
    return -1;
  }
  return strstr(reply, "OK") ? 0 : -1;
}

void* sim_thread_body(void*) {
  Thread_set_name("sim-recovery");
  check_sim_handle();
  return nullptr;
}

}  // namespace

extern "C" {

int32_t network_set_airplane_on(void) { return radio("AT+CFUN=0\r\n", __func__); }
int32_t network_set_airplane_off(void) { return radio("AT+CFUN=1\r\n", __func__); }

// The result is the reverse of radio's convention: 1 when the modem answered "OK", 0 for any
// failure.
int32_t lte_restart(void) {
  printf("%d/%s --- entry ---.\n", __LINE__, __func__);
  char reply[320];
  memset(reply, 0, sizeof reply);
  if (exec_at("AT+RESET\r\n", reply, sizeof reply - 4) <= 0) {
    mlog(0, "%s exec at failed.\n", __func__);
    return 0;
  }
  return strstr(reply, "OK") ? 1 : 0;
}

int32_t check_lte_network(void) {
  if (++csq_counter > 10) {
    csq_counter = 0;
    load_csq();
  }
  if (++standard_counter > 15) {
    standard_counter = 0;
    load_network_standard();
  }
  uint8_t mode = get_communication_mode();
  if (mode == 2) return 0;
  // Outside working mode 1 only communication mode 3 goes on to supervise the link; the others
  // stop here with the refreshes above already done.
  if (get_workingMode() != 1) {
    if (mode == 3) {
      printf(" test mode\n");
    } else {
      printf(" waiting activity\n");
      return 0;
    }
  }
  if (gLte_Status != 0) {
    invalid_count = 0;
    return 0;
  }
  int32_t rounds = invalid_count.load();
  if (rounds != 0) printf("lte:invalid_count %d\n", rounds);
  // With no registration event the redials fall on counts 3, 19, 39, 59 and so on. Stage 1 redials
  // at once, whatever the count.
  if (rounds == 3 || rounds % 20 == 19 || reg_cs_ok.load() == 1) {
    free_mqtt();
    release_lte();
    init_lte();
    // Only the stage "registered" moves on to "dialled": an indication that came meanwhile wins.
    int32_t registered = 1;
    reg_cs_ok.compare_exchange_strong(registered, 2);
    printf("%d/%s --registered isp success, dial network.\n", __LINE__, __func__);
  }
  // The count goes up after the redial test, so mark 300 is met in the round that began at 299,
  // which has just redialled as 299 % 20 is 19. The reset then drops that call, and the next dial
  // comes from a new registration or from count 319.
  ++invalid_count;
  for (int32_t mark : kResetMarks) {
    if (invalid_count == mark) {
      printf("%d/%s -- airplane on off re init lte \n", __LINE__, __func__);
      release_lte();
      network_set_airplane_on();
      plat_sleep(2);
      network_set_airplane_off();
      plat_sleep(5);
      break;
    }
  }
  if (lte_dial_success == 1 && invalid_count > 600) invalid_count = 0;
  return 0;
}

int32_t lte_connect_ctl(int32_t flag) {
  if (flag) return network_set_airplane_off();
  // Counters and stage are cleared before the call is stopped and the radio switched off.
  // Switching on only starts the radio; dialling is left to the supervisor.
  iot_cellular::lte_common_reset();
  release_lte();
  return network_set_airplane_on();
}

// Reads the ICCID, cycles the radio if that fails, reads again, and reboots if the SIM still gives
// nothing. The pauses alone take 4 seconds, which is why wakeup_check_sim_online runs it on its
// own thread.
int32_t check_sim_handle(void) {
  char iccid[32];
  printf("%s entry.\n", __func__);
  if (get_iccid(iccid) > 0) {
    printf("%s get_iccid.1 success .\n", __func__);
    return 0;
  }
  printf("%s start airplane on.\n", __func__);
  network_set_airplane_on();
  plat_sleep(2);
  printf("%s start airplane off.\n", __func__);
  network_set_airplane_off();
  plat_sleep(2);
  if (get_iccid(iccid) > 0) {
    printf("%s get_iccid.2 success .\n", __func__);
    return 0;
  }
  printf("%s get iccid failed. reboot now.\n", __func__);
  reboot_system_now();
  return 0;
}

// 1 means only that the thread was started; the outcome of the recovery is not reported back.
int32_t wakeup_check_sim_online(void) {
  sim_thread = Thread_start(sim_thread_body, nullptr);
  return sim_thread ? 1 : 0;
}

}  // extern "C"
