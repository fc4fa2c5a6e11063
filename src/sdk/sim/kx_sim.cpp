// SIM unit of the platform SDK: ICCID and IMSI from the card's files, card state, PIN handling
// over UIM; operator lock and subscriber number over the SDK's own AT sender.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kx_dev.h"
#include "kx_log.h"
#include "kx_qmi.h"
#include "kx_sim.h"

// Reads identity files and card status from the modem's UIM service, manages PIN 1 through the
// same service, and uses AT commands for the operator lock and the subscriber number. UIM requests
// pass through uim_send, which creates the client when needed. File contents go from read_file to
// the kx_sdk parsers, which unpack digits into the caller's buffer. PIN functions check the length
// of the text before a request is built, so a malformed PIN does not reach the card.
#define KX_TAG "kx_sim"

namespace kx_sdk {

namespace {
constexpr char kHex[] = "0123456789ABCDEF";
// Refuses a character when it would take the last byte, which stays free for the terminator: size
// 3 holds two characters.
bool put(char* out, int32_t size, int32_t* n, uint8_t nibble) {
  if (*n + 1 >= size) return false;
  out[(*n)++] = kHex[nibble & 15];
  return true;
}
}  // namespace

// Unpacks two characters per byte, low nibble first, up to a byte of FF: the bytes 98 10 (hex)
// give "8901". Nibbles above 9 come out as the letters A to F. Null or empty data yields an empty
// string and 0; a buffer that is too small is emptied and gives -1.
int32_t iccid_from_file(const uint8_t* data, uint32_t len, char* out, int32_t size) {
  if (!out || size <= 0) return -1;
  int32_t n = 0;
  out[0] = 0;
  for (uint32_t i = 0; data && i < len && data[i] != 0xFF; ++i) {
    if (!put(out, size, &n, data[i] & 15) || !put(out, size, &n, data[i] >> 4)) {
      out[0] = 0;
      return -1;
    }
  }
  out[n] = 0;
  return n;
}

// Byte 0 is skipped, and byte 1 gives just its high nibble as the first digit; from byte 2 on, the
// low nibble precedes the high one. The bytes 08 29 26 10 (hex) give 2, then 6 2, then 0 1, so
// "26201". Returns the digit count, or -1 with an empty string.
int32_t imsi_from_file(const uint8_t* data, uint32_t len, char* out, int32_t size) {
  if (!out || size <= 0) return -1;
  out[0] = 0;
  if (!data || len < 2) return -1;
  int32_t n = 0;
  if (!put(out, size, &n, data[1] >> 4)) return -1;
  for (uint32_t i = 2; i < len && data[i] != 0xFF; ++i) {
    uint8_t lo = data[i] & 15, hi = data[i] >> 4;
    if (!put(out, size, &n, lo)) {
      out[0] = 0;
      return -1;
    }
    if (hi == 0xF) break;  // the filler of an even digit count
    if (!put(out, size, &n, hi)) {
      out[0] = 0;
      return -1;
    }
  }
  out[n] = 0;
  return n;
}

// Returns the command length, 0 for a null or empty code, and -1 for other bad input, so the
// caller can log the two cases apart. The codes 26201 and 310410 give
// AT+SIMLOCKCFG=1,"26201,310410".
int32_t operator_lock_command(int32_t count, const char* const* codes, char* out, int32_t size) {
  if (count < 1 || count > 10 || !out || size <= 0) return -1;
  char list[128] = "";
  size_t used = 0;
  for (int32_t i = 0; i < count; ++i) {
    const char* c = codes[i];
    if (!c || !*c) return 0;
    size_t n = strlen(c);
    // MCC-MNC: three MCC digits and two or three MNC digits; anything else would be pasted into
    // the AT command as it stands.
    if (n < 5 || n > 6 || strspn(c, "0123456789") != n) return -1;
    // Counts the comma as well and keeps a byte for the terminator. Ten six-digit codes with nine
    // commas need 69 characters.
    if (used + n + (i ? 1 : 0) >= sizeof list) return -1;
    if (i) list[used++] = ',';
    memcpy(list + used, c, n);
    used += n;
    list[used] = 0;
  }
  int len = snprintf(out, static_cast<size_t>(size), "AT+SIMLOCKCFG=1,\"%s\"", list);
  if (len <= 0 || len > 127 || len >= size) return -1;
  return len;
}

}  // namespace kx_sdk

namespace {

int32_t uim_send(uint32_t id, void* req, uint32_t req_len, void* resp, uint32_t resp_len,
                 const char* what) {
  if (kx_qmi_uim_client_init() != 0) return -1;
  return kx_qmi::send(KX_TAG, get_qmi_uim_svc_client(), id, req, req_len, resp, resp_len,
                      kx_qmi::kTimeoutMs, what);
}

// Fetches one file of the card. A request that succeeds without a read result still counts as a
// failure. The path is copied unchecked, so it must fit the request's path field.
int32_t read_file(uint16_t file, const uint8_t* path, uint8_t path_len,
                  qmi_msg::UimReadTransparentResp* resp, const char* what) {
  qmi_msg::UimReadTransparentReq req;
  memset(&req, 0, sizeof req);
  req.session_type = 0;
  req.file_id = file;
  req.path_len = path_len;
  memcpy(req.path, path, path_len);
  memset(resp, 0, sizeof *resp);
  if (uim_send(qmi_msg::kUimReadTransparent, &req, sizeof req, resp, sizeof *resp, what) != 0 ||
      !resp->read_result_valid) {
    kx_log(KX_OL_LOG_ERROR, "%s failed.", what);
    return -1;
  }
  // The parsers trust this length, so it is capped to the size of the content array.
  if (resp->content_len > qmi_msg::kMaxFileContent) resp->content_len = qmi_msg::kMaxFileContent;
  return 0;
}

int32_t card_status(qmi_msg::UimCardStatusResp* resp) {
  memset(resp, 0, sizeof *resp);
  return uim_send(qmi_msg::kUimGetCardStatus, nullptr, 0, resp, sizeof *resp, "get card status");
}

// 0 when the PIN text has 4 to 8 characters, else -1 with the message.
int32_t check_pin(const char* pin) {
  if (!pin) {
    kx_log(KX_OL_LOG_ERROR, "parameter error:pin is null.");
    return -1;
  }
  // Looks at one character more than allowed, which is enough to tell a PIN that is too long
  // without scanning the whole text.
  size_t n = strnlen(pin, qmi_msg::kMaxPin + 1);
  if (n > qmi_msg::kMaxPin) {
    kx_log(KX_OL_LOG_ERROR, "param error pin code is too long.");
    return -1;
  }
  if (n < 4) {
    kx_log(KX_OL_LOG_ERROR, "param error pin code is too short.");
    return -1;
  }
  return 0;
}

// Applies the same limits as check_pin but logs nothing, so that KX_SIM_ChangePIN can say which of
// its two PINs is at fault.
bool pin_ok(const char* pin) {
  if (!pin) return false;
  size_t n = strnlen(pin, qmi_msg::kMaxPin + 1);
  return n >= 4 && n <= qmi_msg::kMaxPin;
}

// Expects a PIN that has passed a length check. The length travels beside the value, so a PIN of
// maximum length needs no terminator.
void fill_pin(qmi_msg::UimPin* out, const char* pin) {
  memset(out, 0, sizeof *out);
  out->len = static_cast<uint8_t>(strnlen(pin, qmi_msg::kMaxPin));
  memcpy(out->value, pin, out->len);
}

int32_t pin_request(uint32_t id, void* req, uint32_t len, const char* what) {
  qmi_msg::UimPinResp resp;
  memset(&resp, 0, sizeof resp);
  return uim_send(id, req, len, &resp, sizeof resp, what);
}

// Switches the PIN request of the card on or off; the card's current PIN has to be supplied either
// way.
int32_t protection(const char* pin, uint8_t enable) {
  if (check_pin(pin) != 0) return -1;
  qmi_msg::UimSetPinProtectionReq req;
  memset(&req, 0, sizeof req);
  req.pin_id = 1;
  req.enable = enable;
  fill_pin(&req.pin, pin);
  return pin_request(qmi_msg::kUimSetPinProtection, &req, sizeof req, "set pin protection");
}

// Gives the remaining tries from the card status. The counters are read after absent, busy and
// unknown cards have been ruled out, each of which returns -1 with its own message.
int32_t tries(bool puk) {
  qmi_msg::UimCardStatusResp st;
  if (card_status(&st) != 0) return -1;
  if (st.card_state == qmi_msg::kCardAbsent) {
    kx_log(KX_OL_LOG_ERROR, "sim not found.");
    return -1;
  }
  if (st.sim_busy_valid && st.sim_busy) {
    kx_log(KX_OL_LOG_ERROR, "sim busy.");
    return -1;
  }
  if (st.card_state != qmi_msg::kCardPresent || st.app_count == 0) {
    kx_log(KX_OL_LOG_ERROR, "sim unknown.");
    return -1;
  }
  return puk ? st.puk1_retries : st.pin1_retries;
}

}  // namespace

extern "C" {

// Needs room for the digits and a terminator; a smaller buffer ends in -1 with an empty string.
int32_t KX_SIM_GetICCID(char* buf, int32_t size) {
  if (!buf) {
    kx_log(KX_OL_LOG_ERROR, "parameter error:iccid is null.");
    return -1;
  }
  static const uint8_t kPath[] = {0x00, 0x3F};
  qmi_msg::UimReadTransparentResp resp;
  if (read_file(qmi_msg::kFileIccid, kPath, sizeof kPath, &resp, "read iccid") != 0) return -1;
  if (kx_sdk::iccid_from_file(resp.content, resp.content_len, buf, size) < 0) {
    kx_log(KX_OL_LOG_ERROR, "iccid too long for the buffer.");
    return -1;
  }
  return 0;
}

int32_t KX_SIM_GetIMSI(char* buf, int32_t size) {
  if (!buf) {
    kx_log(KX_OL_LOG_ERROR, "parameter error:imsi is null.");
    return -1;
  }
  static const uint8_t kPath[] = {0x00, 0x3F, 0xFF, 0x7F};
  qmi_msg::UimReadTransparentResp resp;
  if (read_file(qmi_msg::kFileImsi, kPath, sizeof kPath, &resp, "read imsi") != 0) return -1;
  if (kx_sdk::imsi_from_file(resp.content, resp.content_len, buf, size) < 0) {
    kx_log(KX_OL_LOG_ERROR, "imsi unreadable.");
    return -1;
  }
  return 0;
}

// Takes the state from the UIM card status first and turns to AT+CPIN? when that leaves it at 7,
// the value for unknown. An absent card gives 0 and a busy one 5, both ahead of the PIN state. No
// error code exists: a failed query ends as 7 unless the AT reply settles it.
int32_t KX_SIM_GetState(void) {
  int32_t state = 7;
  qmi_msg::UimCardStatusResp st;
  if (card_status(&st) == 0) {
    if (st.card_state == qmi_msg::kCardAbsent) {
      state = 0;
    } else if (st.sim_busy_valid && st.sim_busy) {
      state = 5;
    } else if (st.app_count > 0) {
      switch (st.pin1_state) {
        case qmi_msg::kPinEnabledNotVerified: state = 3; break;
        case qmi_msg::kPinEnabledVerified: state = 2; break;
        case qmi_msg::kPinDisabled: state = 1; break;
        case qmi_msg::kPinBlocked: state = 4; break;
        case qmi_msg::kPinPermBlocked: state = 6; break;
        default: state = 7; break;
      }
    }
  }
  // Reached when the status request failed, no application was listed or the PIN state was not
  // recognised. The AT reply can change the result to 0 or 5 alone; other replies leave 7.
  if (state == 7) {
    char reply[kx_sdk::kAtReplySize];
    if (kx_sdk::at_send("AT+CPIN?", reply, "+CME ERROR", KX_TAG) != 0) {
      kx_log(KX_OL_LOG_NOTICE, "sim status AT calibration failure.");
    } else if (strstr(reply, "+CME ERROR: SIM not inserted")) {
      state = 0;
    } else if (strstr(reply, "+CME ERROR: SIM busy")) {
      state = 5;
    }
  }
  return state;
}

int32_t KX_SIM_VerifyPIN(const char* pin) {
  if (check_pin(pin) != 0) return -1;
  qmi_msg::UimVerifyPinReq req;
  memset(&req, 0, sizeof req);
  req.pin_id = 1;
  fill_pin(&req.pin, pin);
  return pin_request(qmi_msg::kUimVerifyPin, &req, sizeof req, "verify pin");
}

// Both PINs are checked before the request is filled, since fill_pin would silently shorten a long
// one.
int32_t KX_SIM_ChangePIN(const char* old_pin, const char* new_pin) {
  if (!pin_ok(old_pin)) {
    kx_log(KX_OL_LOG_ERROR, "param error old_pin code is too long or too short.");
    return -1;
  }
  if (!pin_ok(new_pin)) {
    kx_log(KX_OL_LOG_ERROR, "param error new_pin code is too long or too short.");
    return -1;
  }
  qmi_msg::UimChangePinReq req;
  memset(&req, 0, sizeof req);
  req.pin_id = 1;
  fill_pin(&req.old_pin, old_pin);
  fill_pin(&req.new_pin, new_pin);
  return pin_request(qmi_msg::kUimChangePin, &req, sizeof req, "change pin");
}

// Turns the PIN protection off, which is different from entering the PIN with KX_SIM_VerifyPIN.
int32_t KX_SIM_Unlock(const char* pin) { return protection(pin, 0); }
int32_t KX_SIM_Lock(const char* pin) { return protection(pin, 1); }

// The PUK goes through the same length check as the new PIN, and the request is sent when both
// pass.
int32_t KX_SIM_Unblock(const char* puk, const char* new_pin) {
  if (check_pin(puk) != 0 || check_pin(new_pin) != 0) return -1;
  qmi_msg::UimUnblockPinReq req;
  memset(&req, 0, sizeof req);
  req.pin_id = 1;
  fill_pin(&req.puk, puk);
  fill_pin(&req.new_pin, new_pin);
  return pin_request(qmi_msg::kUimUnblockPin, &req, sizeof req, "unblock pin");
}

int32_t KX_SIM_GetPINTriesCnt(void) { return tries(false); }
int32_t KX_SIM_GetPUKTriesCnt(void) { return tries(true); }

// Expects exactly count arguments of type const char* after the count, because va_arg cannot
// detect missing ones. The range check comes before the arguments are read, which keeps them
// within the array of ten.
int32_t KX_SIM_Operator_Lock(int32_t count, ...) {
  if (count < 1 || count > 10) {
    kx_log(KX_OL_LOG_ERROR, "param error count:%d.", count);
    return -1;
  }
  const char* codes[10];
  va_list ap;
  va_start(ap, count);
  for (int32_t i = 0; i < count; ++i) codes[i] = va_arg(ap, const char*);
  va_end(ap);
  char cmd[128];
  int32_t n = kx_sdk::operator_lock_command(count, codes, cmd, sizeof cmd);
  if (n == 0) {
    kx_log(KX_OL_LOG_ERROR, "param is null.");
    return -1;
  }
  if (n < 0) {
    kx_log(KX_OL_LOG_ERROR, "param error operator code.");
    return -1;
  }
  char reply[kx_sdk::kAtReplySize];
  // A delivered command is not enough; the reply must also contain OK for the lock to count as
  // set.
  if (kx_sdk::at_send(cmd, reply, "+CME ERROR", KX_TAG) != 0 || !strstr(reply, "OK")) {
    kx_log(KX_OL_LOG_ERROR, "at response error.");
    return -1;
  }
  return 0;
}

int32_t KX_SIM_Operator_Unlock(void) {
  char reply[kx_sdk::kAtReplySize];
  if (kx_sdk::at_send("AT+SIMLOCKCFG=0", reply, "+CME ERROR", KX_TAG) != 0 ||
      !strstr(reply, "OK")) {
    kx_log(KX_OL_LOG_ERROR, "at response error.");
    return -1;
  }
  return 0;
}

// Writes 0 for unlocked and 1 for locked; on failure the caller's value stays as it was.
int32_t KX_SIM_Get_Operator_Lockstate(int32_t* state) {
  if (!state) {
    kx_log(KX_OL_LOG_ERROR, "parameter error:state is null.");
    return -1;
  }
  char reply[kx_sdk::kAtReplySize];
  if (kx_sdk::at_send("AT+SIMLOCKSTATE?", reply, "+CME ERROR", KX_TAG) != 0) {
    kx_log(KX_OL_LOG_ERROR, "at response error.");
    return -1;
  }
  // The search for the state words starts at the response prefix, so text ahead of it cannot
  // match.
  const char* p = strstr(reply, "+SIMLOCKSTATE:");
  if (!p) {
    kx_log(KX_OL_LOG_ERROR, "at parsing error, not found string \"+simlockstate\"");
    return -1;
  }
  if (strstr(p, "UNLOCK")) {
    *state = 0;
  } else if (strstr(p, "VALID SIM")) {
    *state = 1;
  } else {
    kx_log(KX_OL_LOG_ERROR, "response analyse error.");
    return -1;
  }
  return 0;
}

// Copies the text between the quotes after the first comma: from +CNUM: "","5550100",129 it takes
// 5550100. A number longer than the buffer is cut.
int32_t KX_SIM_GetNumber(char* buf, int32_t size) {
  if (!buf) {
    kx_log(KX_OL_LOG_ERROR, "parameter error:number is null.");
    return -1;
  }
  if (size <= 0) return -1;
  buf[0] = 0;
  char reply[kx_sdk::kAtReplySize];
  if (kx_sdk::at_send("AT+CNUM", reply, "+CME ERROR", KX_TAG) != 0) {
    kx_log(KX_OL_LOG_ERROR, "at response error.");
    return -1;
  }
  const char* comma = strchr(reply, ',');
  // A reply without a comma carries no number; this is a success with an empty string.
  if (!comma) return 0;
  const char* p = comma + 1;
  if (*p) ++p;  // two characters after the comma: past the opening quote
  int32_t o = 0;
  while (*p && *p != '"' && o + 1 < size) buf[o++] = *p++;
  buf[o] = 0;
  return 0;
}

}  // extern "C"
