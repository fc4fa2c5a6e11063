// LTE bring-up and the data connection: the APN by the SIM's operator, the data call on
// profile 1, the default route and name servers of the new interface, and the two connection
// facts (gLte_Status, reg_cs_ok).
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "cellular/cellular.h"
#include "config/config.h"
#include "sdk/sdk.h"

extern "C" {
// Raised by state 2 of the connection callback and lowered by states 0 and 3 and by release_lte.
// While it is not 0, check_lte_network neither counts rounds nor redials.
std::atomic<int32_t> gLte_Status{0};
// Once this is 1, check_lte_network puts invalid_count back to 0 when it passes 600, so the reset
// marks from 800 up drop out of the cycle.
std::atomic<int32_t> lte_dial_success{0};
}

namespace {

// Entries 4, 6, 10, 11 and 12 (46003, 46005, 46011, 46012, 46013) carry the operator's user name and password; they are settings
// (empty by default) and never printed.
constexpr const char* kUserKey = "LteApnUser";
constexpr const char* kPassKey = "LteApnPassword";

// One operator row copied into fixed arrays together with its credentials. The arrays add up to 8
// + 32 + 32 + 36 = 108 bytes without padding, which the assertion below pins.
struct apn_item_t {
  char mccmnc[8];
  char apn[32];
  char user[32];
  char password[36];
};
static_assert(sizeof(apn_item_t) == 108, "108-byte operator entry");

struct OperatorEntry {
  const char* mccmnc;
  const char* apn;
  bool credentials;
};
// The first prefix match wins. All codes here have five digits and differ, so their order does not
// matter now; a six-digit code would have to stand before a five-digit one that it begins with.
// kOperatorCount must equal the number of rows, because a row left out would hold a null mccmnc
// that operator_entry passes to strlen.
constexpr OperatorEntry kOperators[iot_cellular::kOperatorCount] = {
    {"46000", "cmnet", false},           {"46001", "3gnet", false},
    {"46002", "cmnet", false},           {"46003", "ctnet", true},
    {"46004", "cmiot", false},           {"46005", "ctlte", true},
    {"46006", "3gnet", false},           {"46007", "cmnet", false},
    {"46008", "cmnet", false},           {"46011", "CTNET", true},
    {"46012", "ctnet", true},            {"46013", "CTNET", true},
    {"23450", "hologram", false},        {"24042", "internet.lte.cxn", false},
    // 20801: the operator's M2M access point, its name exactly as the network knows it (the
    // compiler joins the two pieces into one name).
    {"20801", "orange.m2m.sp" "ec", false}, {"20404", "internet4gd.gdsp", false},
    {"23201", "linksnet", false},        {"46009", "3gnet", false},
};

// Set once a default route command has been issued, whatever it returned, and not cleared
// afterwards. It tells setup_wwan_iproute on a later connect that an older route has to go first.
bool route_installed = false;

// The index must be valid, since it is not checked here. The record is zeroed first, so an
// operator without credentials has an empty user, which init_lte takes as "pass no login".
apn_item_t entry(int32_t i) {
  apn_item_t e;
  memset(&e, 0, sizeof e);
  snprintf(e.mccmnc, sizeof e.mccmnc, "%s", kOperators[i].mccmnc);
  snprintf(e.apn, sizeof e.apn, "%s", kOperators[i].apn);
  if (kOperators[i].credentials) {
    iniGetString(iot_config::kSection, kUserKey, e.user, sizeof e.user, "");
    iniGetString(iot_config::kSection, kPassKey, e.password, sizeof e.password, "");
  }
  return e;
}

// Only logs what profile 1 holds, before and after the APN is set. The password is fetched along
// with the rest but left out of the line.
void read_profile(const char* when) {
  char apn[20] = "", user[20] = "", pass[20] = "";
  int32_t rc = KX_WWAN_GetAPN(1, apn, sizeof apn, user, sizeof user, pass, sizeof pass);
  printf("%s KX_WWAN_GetAPN ret=%d, apn=%s, user=%s\n", when, rc, apn, user);
}

// The address bytes of a storage as text.
void format(const dsi_addr_storage_t& s, int family, char* out, size_t size) {
  out[0] = 0;
  const uint8_t* bytes = s.data + (kDsiAddrOffset - 2);
  // A failed conversion leaves an empty string, so the callers print and test a terminated text in
  // either case.
  if (!inet_ntop(family, bytes, out, static_cast<socklen_t>(size))) out[0] = 0;
}

// The text is safe inside a shell command: only what addresses and interface names hold.
bool plain(const char* text) {
  // strspn measures the leading run of permitted characters; when that run is as long as the text,
  // no space, quote or semicolon can occur in it.
  return strspn(text, "0123456789abcdefABCDEF.:_-") == strlen(text) || text[0] == 0;
}
// Unlike plain, this refuses an empty text, so when no interface name was obtained no route
// command is built.
bool plain_name(const char* text) {
  return text[0] && strspn(text, "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_.-") ==
                        strlen(text);
}

// Formats with one or two texts, depending on whether b is given, so the number of %s in fmt must
// match. A command that does not fit the buffer with its terminator is dropped with -1, because a
// cut command could mean something else to the shell.
int32_t run(const char* fmt, const char* a, const char* b = nullptr) {
  char cmd[64];
  int n = b ? snprintf(cmd, sizeof cmd, fmt, a, b) : snprintf(cmd, sizeof cmd, fmt, a);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof cmd) return -1;
  return execute_cmd_ignore_output(cmd);
}

// Handles one address family. Every command that is run overwrites *last, so the caller learns the
// result of the latest one only.
void install_half(const kx_wwan_addr_half_t& h, int family, const char* ifname, int32_t* last) {
  char addr[64], dns1[64], dns2[64];
  format(h.iface_addr, family, addr, sizeof addr);
  format(h.dnsp_addr, family, dns1, sizeof dns1);
  format(h.dnss_addr, family, dns2, sizeof dns2);
  if (family == AF_INET) {
    printf("Interface IPV4 address =%s\n", addr);
  } else {
    printf("Interface IPV6 address =%s\n", addr);
  }
  if (plain(addr) && plain_name(ifname)) {
    *last = run("ip route add default via %s dev %s", addr, ifname);
    route_installed = true;
  }
  printf("Primary DNS address  =%s\n", dns1);
  // The single > replaces the file and the secondary server is then appended with >>. Swapping the
  // two would lose the secondary server.
  if (plain(dns1)) *last = run("echo 'nameserver %s' > /etc/resolv.conf", dns1);
  printf("Secondary DNS address=%s\n\n", dns2);
  if (plain(dns2)) *last = run("echo 'nameserver %s' >> /etc/resolv.conf", dns2);
}

}  // namespace

namespace iot_cellular {
int32_t operator_entry(const char* imsi) {
  if (!imsi) return -1;
  for (int32_t i = 0; i < kOperatorCount; ++i) {
    size_t n = strlen(kOperators[i].mccmnc);
    if (strncmp(imsi, kOperators[i].mccmnc, n) == 0) return i;
  }
  return -1;
}
// The range check lets a caller pass the -1 of operator_entry straight in and get null back.
const char* operator_apn(int32_t index) {
  return index >= 0 && index < kOperatorCount ? kOperators[index].apn : nullptr;
}
}  // namespace iot_cellular

extern "C" {

int32_t setup_wwan_iproute(void) {
  printf("%d/%s entry ...\n", __LINE__, __func__);
  char ifname[32] = "";
  int32_t rc = KX_WWAN_GetDeviceName(1, ifname, sizeof ifname);
  printf("KX_WWAN_GetDeviceName ret = %d, name=%s\n", rc, ifname);
  kx_wwan_addr_info_t info;
  // Zeroed so that both valid flags read as unset unless the SDK fills them in.
  memset(&info, 0, sizeof info);
  rc = KX_WWAN_GetIPAddr(1, &info);
  printf("KX_WWAN_GetIPAddr ret = %d\n", rc);
  int32_t last = 0;
  // Adding a default route while an identical one exists fails, so the earlier one is deleted
  // before a reconnect adds its own. On the first connect there is none to remove.
  if (route_installed) last = execute_cmd_ignore_output("ip route del default");
  if (rc == 0 && info.v4.valid) install_half(info.v4, AF_INET, ifname, &last);
  if (rc == 0 && info.v6.valid) install_half(info.v6, AF_INET6, ifname, &last);
  return last;
}

void kx_wwan_connstate_cb_func(int32_t profile, int32_t state, void*) {
  switch (state) {
    case 0:
      gLte_Status = 0;
      printf("APPS IDLE wwan\n");
      break;
    case 1:
      printf("APPS connecting wwan...\n");
      break;
    case 2:
      // Raised before the route commands run, so a supervisor round that falls in between sees the
      // link as up and does not tear the new call down with a redial.
      gLte_Status = 1;
      setup_wwan_iproute();
      reg_cs_ok = 3;
      printf("APPS connect wwan done\n");
      break;
    case 3:
      gLte_Status = 0;
      printf("APPS disconnect wwan\n");
      break;
    default:
      printf("APPS connect wwan unkonwn evt\n");
      break;
  }
  printf("######### APN%d status:%d !  ######\n", profile, state);
}

void RegStateHandlerFunc(int32_t state) {
  // Bit 0x10 is ignored: states 1 and 0x11 both give stage 1, while 5, for example, stays 5 and
  // gives stage 0. Stage 1 makes the next supervisor round dial if the link is down; stage 0 stops
  // the data call at once.
  int32_t stage = (state & ~0x10) == 1 ? 1 : 0;
  reg_cs_ok = stage;
  if (stage == 0) release_lte();
  printf("%d/%s state: %d,\treg_cs_ok:%d \n", __LINE__, __func__, state, stage);
}

// Returns 1 once the data call has been requested, not once it is up; the outcome arrives later
// through kx_wwan_connstate_cb_func. Without an IMSI of at least 5 characters, the length of the
// table's codes, it returns 0 and starts nothing.
int32_t init_lte(void) {
  load_imei();
  char imsi[20] = "";
  int32_t n = get_imsi(imsi);
  if (n < 5) {
    printf("%d/%s --get_imsi:%d/%s failed\n", __LINE__, __func__, n, imsi);
    return 0;
  }
  printf(" --KX_WWAN_Initialize:%d\n", KX_WWAN_Initialize());
  read_profile("before");
  // In other modes, or when the operator is not in the table, the APN already stored in profile 1
  // is left as it is and the call is still started.
  if (get_workingMode() == 1 || get_TestMode() == 3) {
    int32_t i = iot_cellular::operator_entry(imsi);
    if (i >= 0) {
      apn_item_t e = entry(i);
      // User and password go together: with an empty user both are passed as null, even if a
      // password is configured.
      int32_t rc = KX_WWAN_SetAPN(1, e.apn, e.user[0] ? e.user : nullptr,
                                  e.user[0] ? e.password : nullptr);
      printf("apn line %d: KX_WWAN_SetAPN ret=%d, mccmnc=%s, apn=%s, user=%s\n", i + 1, rc,
             e.mccmnc, e.apn, e.user);
      memset(e.password, 0, sizeof e.password);
    }
  }
  read_profile("after");
  // Installed before the call is started, so that the first state changes already reach the
  // callback.
  KX_WWAN_AddConnStateEventHandler(kx_wwan_connstate_cb_func, nullptr);
  printf("KX_WWAN_StartDataCall ret=%d!\n", KX_WWAN_StartDataCall(1));
  return 1;
}

// Clears the status itself instead of waiting for the callback to report the disconnect, so the
// supervisor sees the link as down immediately. The result is 1 whatever the SDK returned.
int32_t release_lte(void) {
  KX_WWAN_StopDataCall(1);
  gLte_Status = 0;
  printf("%d/%s --\n", __LINE__, __func__);
  return 1;
}

int32_t get_lte_data_status(void) { return gLte_Status; }

int32_t set_dial_mqtt_success(void) {
  lte_dial_success = 1;
  return 1;
}

}  // extern "C"
