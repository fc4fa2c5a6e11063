// Stand-in for the modem's QMI client library, backed by the world's modem peer.
//
// Each request is one line to the peer ("qmi SERVICE WHAT ARGS"); its answer fills the
// response record. The peer's event socket brings the serving-system indication and the
// service down/up notes, delivered to the clients on the event reader's thread.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "peer_link.h"
#include "qmi_stand_in.h"

// Answers the QMI client calls by turning each request into a text line for the peer and its reply
// into the caller's response record. qmi_client_init_instance makes a client and subscribes to
// events; qmi_client_send_msg_sync then hands requests to send, which picks the line and the
// record by service name and message id. Events take the other way: on_event finds the clients of
// the named service and runs their callbacks. The client list, guarded by clients_lock, is shared
// by both ways. Releasing a client marks it and leaves it in the list, so pointers held by an
// event stay valid.
#define EXPORT extern "C" __attribute__((visibility("default")))

// The object behind the caller's client handle. new_client creates it zeroed, so each callback is
// null until it is registered, and on_event tests each one before the call.
struct qmi_client_opaque {
  // Its name selects the request branch in send and is compared with the service word of an event.
  qmi_idl_service_object_type service;
  // Set by qmi_client_init_instance; a client made by qmi_client_notifier_init keeps it null.
  qmi_client_ind_cb ind_cb;
  void* ind_data;
  qmi_client_error_cb err_cb;
  void* err_data;
  qmi_client_notify_cb notify_cb;
  void* notify_data;
  // Set once by qmi_client_release and not cleared again. From then on requests and registrations
  // are refused and new events pass the client by.
  bool released;
  // True for a client that exists for the down and up notes: it cannot send requests and gets no
  // indications.
  bool notifier;
};

namespace {

using namespace qmi_msg;

// Anything that is not a hex digit gives 0xF, the same nibble that fills unused places in the card
// files, so a stray character reads as "no digit".
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0xF;
}

// Held while the list is changed or scanned and while callbacks are registered. It is not
// recursive, so it must not be held while a client's callback runs.
std::mutex clients_lock;
// Never freed (nor the list): a late event may still name a client.
std::vector<qmi_client_opaque*>& clients = *new std::vector<qmi_client_opaque*>();

void set_result(Result* r, const char* reply) {
  // A nonzero result of whatever size becomes 1, so callers can test for 0 and 1; the reason stays
  // in error.
  r->result = static_cast<uint16_t>(peer_link::number(reply, "result", 0) ? 1 : 0);
  r->error = static_cast<uint16_t>(peer_link::number(reply, "error", 0));
}

template <typename T>
T* resp_as(void* resp, uint32_t len) {
  // A missing or too short buffer gives null, which send turns into QMI_INTERNAL_ERR.
  if (!resp || len < sizeof(T)) return nullptr;
  // Clears the caller's full length, not just sizeof(T). Fields and valid flags that a branch does
  // not set therefore read as 0, also when the peer then fails to answer.
  memset(resp, 0, len);
  return static_cast<T*>(resp);
}

void copy_text(const char* reply, const char* key, char* out, size_t size) {
  peer_link::value(reply, key, out, size);
}

// Three PLMN bytes from MCC and MNC digits, two digits a byte, low nibble first (F: no digit).
void plmn_bytes(const char* mcc, const char* mnc, uint8_t* out) {
  // The length test comes first, so a two-digit MNC gives 0xF for its missing third digit instead
  // of reading past the text.
  auto d = [](const char* s, size_t i) -> uint8_t {
    return (i < strlen(s) && s[i] >= '0' && s[i] <= '9') ? static_cast<uint8_t>(s[i] - '0') : 0xF;
  };
  // MCC "460" with MNC "01" gives 0x64, 0x00, 0xF1: 4 and 6 share the first byte, the two zeros
  // the second, and the 1 sits beside the filler in the last.
  out[0] = static_cast<uint8_t>(d(mcc, 0) | (d(mcc, 1) << 4));
  out[1] = static_cast<uint8_t>(d(mcc, 2) | (d(mnc, 0) << 4));
  out[2] = static_cast<uint8_t>(d(mnc, 1) | (d(mnc, 2) << 4));
}

// BCD file contents: ICCID digits pairwise, low nibble first, F-filled.
uint16_t iccid_file(const char* digits, uint8_t* out, size_t cap) {
  // "89860" becomes 0x98, 0x68, 0xF0: each pair is swapped, and the odd last digit gets F as its
  // high nibble. Up to 20 digits the file is ten bytes long; more digits make it longer, as far as
  // cap allows. An empty text gives ten bytes of 0xFF.
  size_t n = strlen(digits), o = 0;
  for (size_t i = 0; i < n && o < cap; i += 2, ++o) {
    uint8_t lo = static_cast<uint8_t>(hex_digit(digits[i]));
    uint8_t hi = i + 1 < n ? static_cast<uint8_t>(hex_digit(digits[i + 1])) : 0xF;
    out[o] = static_cast<uint8_t>(lo | (hi << 4));
  }
  while (o < 10 && o < cap) out[o++] = 0xFF;
  return static_cast<uint16_t>(o);
}

// The IMSI file: length byte, then the first digit in the high nibble beside the parity, then
// the further digits pairwise, low nibble first; 0xFF fills it to nine bytes.
uint16_t imsi_file(const char* digits, uint8_t* out, size_t cap) {
  size_t n = strlen(digits);
  // Nothing is written unless all nine bytes fit, and an empty IMSI yields length 0 rather than a
  // file of filler.
  if (cap < 9 || n == 0) return 0;
  memset(out, 0xFF, 9);
  // Counts the bytes in use after this one. The first digit shares its byte with the parity
  // nibble, so "12345" needs (5 + 2) / 2 = 3 bytes: 0x19, 0x32, 0x54.
  out[0] = static_cast<uint8_t>((n + 2) / 2);
  // The low nibble is 9 for an odd number of digits and 1 for an even one, which tells a reader
  // whether the last high nibble is a digit or filler.
  out[1] = static_cast<uint8_t>((hex_digit(digits[0]) << 4) | ((n & 1) ? 0x9 : 0x1));
  size_t o = 2;
  // Starts at the second digit because the first is already stored. The bound on o drops digits
  // beyond the sixteenth: one in out[1] and two in each of the seven bytes after it.
  for (size_t i = 1; i < n && o < 9; i += 2, ++o) {
    uint8_t lo = static_cast<uint8_t>(hex_digit(digits[i]));
    uint8_t hi = i + 1 < n ? static_cast<uint8_t>(hex_digit(digits[i + 1])) : 0xF;
    out[o] = static_cast<uint8_t>(lo | (hi << 4));
  }
  return 9;
}

// Declared apart from its definition to carry the format attribute: the compiler then checks the
// arguments of each call against fmt, the third parameter, with the values starting at the fourth.
bool ask(char* reply, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Formats one request line and waits for the peer's reply in the caller's buffer. False means that
// there is no reply to read, so callers return before they parse it.
bool ask(char* reply, size_t size, const char* fmt, ...) {
  char line[2048];
  va_list ap;
  va_start(ap, fmt);
  // Cuts a line that is too long at 2047 characters and still ends it with a zero byte.
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  return peer_link::request(line, reply, size);
}

void pin_arg(const UimPin& p, char* out, size_t size) {
  char raw[kMaxPin + 1];
  // The length comes from the caller's record, so it is limited to kMaxPin before the copy; raw
  // has one more byte for the terminator.
  size_t n = p.len < kMaxPin ? p.len : kMaxPin;
  memcpy(raw, p.value, n);
  raw[n] = 0;
  // An empty PIN is sent as "-" so that the line keeps its number of words. Without it, an unblock
  // with an empty PUK would put the new PIN in the PUK's place.
  peer_link::encode(n ? raw : "-", out, size);
}

// Runs one request. QMI_INTERNAL_ERR means bad buffers or an unknown message, QMI_SERVICE_ERR that
// the peer gave no reply. QMI_NO_ERR says only that the exchange worked: a refusal by the modem is
// in the record's result and error. Branches read req after resp has been cleared, so the two
// buffers must not overlap.
qmi_client_error_type send(qmi_client_opaque* c, uint32_t id, void* req, uint32_t req_len,
                           void* resp, uint32_t resp_len) {
  const char* svc = c->service->name;
  char r[1600];
  bool ok = false;
  if (!strcmp(svc, "dms")) {
    if (id == kDmsGetSerialNumbers) {
      auto* o = resp_as<DmsSerialNumbersResp>(resp, resp_len);
      // The pattern of the requests without arguments: the record is checked and cleared first, so
      // the peer is not asked when there is nowhere to put the answer. The value of o then tells
      // the two failures apart.
      if (!o || !(ok = ask(r, sizeof r, "qmi dms serial"))) return o ? QMI_SERVICE_ERR : QMI_INTERNAL_ERR;
      set_result(&o->resp, r);
      copy_text(r, "esn", o->esn, sizeof o->esn);
      copy_text(r, "imei", o->imei, sizeof o->imei);
      copy_text(r, "meid", o->meid, sizeof o->meid);
      return QMI_NO_ERR;
    }
    if (id == kDmsGetSwVersion) {
      auto* o = resp_as<DmsSwVersionResp>(resp, resp_len);
      if (!o || !(ok = ask(r, sizeof r, "qmi dms version"))) return o ? QMI_SERVICE_ERR : QMI_INTERNAL_ERR;
      set_result(&o->resp, r);
      copy_text(r, "version", o->version, sizeof o->version);
      return QMI_NO_ERR;
    }
  } else if (!strcmp(svc, "nas")) {
    if (id == kNasGetSignalStrength) {
      auto* o = resp_as<NasSignalStrengthResp>(resp, resp_len);
      if (!o || !(ok = ask(r, sizeof r, "qmi nas signal"))) return o ? QMI_SERVICE_ERR : QMI_INTERNAL_ERR;
      set_result(&o->resp, r);
      o->signal = static_cast<int8_t>(peer_link::number(r, "signal", 0));
      o->radio_if = static_cast<uint8_t>(peer_link::number(r, "radio", 0));
      auto* q = static_cast<NasSignalStrengthReq*>(req);
      // RSRP is optional: the request must be long enough to hold the mask, flag the mask as valid
      // and carry the RSRP bit. Without a request record the plain signal is still answered.
      bool want_rsrp = q && req_len >= sizeof *q && q->mask_valid && (q->mask & kSignalMaskLteRsrp);
      if (want_rsrp && o->radio_if == kRadioLte) {
        o->rsrp_valid = 1;
        o->rsrp = static_cast<int16_t>(peer_link::number(r, "rsrp", 0));
      }
      return QMI_NO_ERR;
    }
    if (id == kNasGetServingSystem) {
      auto* o = resp_as<NasServingSystemResp>(resp, resp_len);
      if (!o || !(ok = ask(r, sizeof r, "qmi nas serving"))) return o ? QMI_SERVICE_ERR : QMI_INTERNAL_ERR;
      set_result(&o->resp, r);
      o->ss.registration_state = static_cast<uint32_t>(peer_link::number(r, "reg", 0));
      o->ss.cs_attach_state = static_cast<uint8_t>(peer_link::number(r, "cs", 0));
      o->ss.ps_attach_state = static_cast<uint8_t>(peer_link::number(r, "ps", 0));
      o->ss.radio_if = static_cast<uint8_t>(peer_link::number(r, "radio", 0));
      // The fallback -1 marks a reply without an MCC. The flag is then 0, and the next line stores
      // 0 as the MCC.
      o->ss.plmn_valid = peer_link::number(r, "mcc", -1) >= 0;
      o->ss.mcc = static_cast<uint16_t>(peer_link::number(r, "mcc", 0));
      o->ss.mnc = static_cast<uint16_t>(peer_link::number(r, "mnc", 0));
      o->ss.mnc_pcs_valid = 1;
      o->ss.mnc_includes_pcs_digit = static_cast<uint8_t>(peer_link::number(r, "pcs", 0));
      copy_text(r, "desc", o->ss.network_description, sizeof o->ss.network_description);
      return QMI_NO_ERR;
    }
    if (id == kNasGetSysInfo) {
      auto* o = resp_as<NasSysInfoResp>(resp, resp_len);
      if (!o || !(ok = ask(r, sizeof r, "qmi nas sysinfo"))) return o ? QMI_SERVICE_ERR : QMI_INTERNAL_ERR;
      set_result(&o->resp, r);
      o->srv_status = static_cast<uint8_t>(peer_link::number(r, "status", 0));
      o->sys_mode = static_cast<uint8_t>(peer_link::number(r, "mode", 0));
      o->roam_valid = 1;
      o->roam_status = static_cast<uint8_t>(peer_link::number(r, "roam", 0));
      return QMI_NO_ERR;
    }
    if (id == kNasGetCellLocation) {
      auto* o = resp_as<NasCellLocationResp>(resp, resp_len);
      if (!o || !(ok = ask(r, sizeof r, "qmi nas cell"))) return o ? QMI_SERVICE_ERR : QMI_INTERNAL_ERR;
      set_result(&o->resp, r);
      o->lte_valid = static_cast<uint8_t>(peer_link::number(r, "lte", 0));
      // Without an LTE cell the identity fields and the neighbour count keep the zeros from
      // resp_as.
      if (o->lte_valid) {
        // Read as text, not as numbers, because leading zeros and the digit count matter: "01" and
        // "001" give different PLMN bytes.
        char mcc[8], mnc[8];
        copy_text(r, "mcc", mcc, sizeof mcc);
        copy_text(r, "mnc", mnc, sizeof mnc);
        plmn_bytes(mcc, mnc, o->plmn);
        o->tac = static_cast<uint16_t>(peer_link::number(r, "tac", 0));
        o->global_cell_id = static_cast<uint32_t>(peer_link::number(r, "gci", 0));
        o->serving_cell_id = static_cast<uint16_t>(peer_link::number(r, "pci", 0));
        char list[600];
        copy_text(r, "ngbr", list, sizeof list);
        // Reads entries "pci,rsrq,rsrp,rssi" separated by ';'. The count limit keeps neighbours
        // within its array.
        for (char* p = list; *p && o->neighbour_count < kMaxLteNeighbours;) {
          int pci = 0, rsrq = 0, rsrp = 0, rssi = 0, used = 0;
          // %n stores how many characters were read and does not count towards the 4. For
          // "101,-10,-95,-65;" used is 15, which leaves p on the ';'. An entry that does not parse
          // ends the list, and those before it are kept.
          if (sscanf(p, "%d,%d,%d,%d%n", &pci, &rsrq, &rsrp, &rssi, &used) != 4) break;
          NasLteNeighbour& nb = o->neighbours[o->neighbour_count++];
          nb.pci = static_cast<uint16_t>(pci);
          nb.rsrq = static_cast<int16_t>(rsrq);
          nb.rsrp = static_cast<int16_t>(rsrp);
          nb.rssi = static_cast<int16_t>(rssi);
          p += used;
          if (*p == ';') ++p;
        }
      }
      return QMI_NO_ERR;
    }
  } else if (!strcmp(svc, "uim")) {
    if (id == kUimReadTransparent) {
      auto* q = static_cast<UimReadTransparentReq*>(req);
      auto* o = resp_as<UimReadTransparentResp>(resp, resp_len);
      if (!o || !q || req_len < sizeof *q) return QMI_INTERNAL_ERR;
      const char* file = q->file_id == kFileIccid ? "iccid" : q->file_id == kFileImsi ? "imsi" : "";
      // A file other than these two is refused here without asking the peer. The call itself still
      // succeeds; the refusal stands in the record.
      if (!*file) {
        o->resp.result = 1;
        o->resp.error = 0x5E;  // no such file
        return QMI_NO_ERR;
      }
      if (!(ok = ask(r, sizeof r, "qmi uim read %s", file))) return QMI_SERVICE_ERR;
      set_result(&o->resp, r);
      // Contents are built only after a successful read. On a refusal read_result_valid and
      // content_len stay 0.
      if (o->resp.result == 0) {
        char digits[64];
        copy_text(r, "digits", digits, sizeof digits);
        o->read_result_valid = 1;
        o->content_len = q->file_id == kFileIccid ? iccid_file(digits, o->content, kMaxFileContent)
                                                  : imsi_file(digits, o->content, kMaxFileContent);
      }
      return QMI_NO_ERR;
    }
    if (id == kUimGetCardStatus) {
      auto* o = resp_as<UimCardStatusResp>(resp, resp_len);
      if (!o || !(ok = ask(r, sizeof r, "qmi uim status"))) return o ? QMI_SERVICE_ERR : QMI_INTERNAL_ERR;
      set_result(&o->resp, r);
      o->card_state = static_cast<uint8_t>(peer_link::number(r, "card", 0));
      o->sim_busy_valid = 1;
      o->sim_busy = static_cast<uint8_t>(peer_link::number(r, "busy", 0));
      // One application is reported while a card is present and none in any other card state.
      o->app_count = o->card_state == kCardPresent ? 1 : 0;
      o->pin1_state = static_cast<uint8_t>(peer_link::number(r, "pin", 0));
      o->pin1_retries = static_cast<uint8_t>(peer_link::number(r, "pin_retries", 0));
      o->puk1_retries = static_cast<uint8_t>(peer_link::number(r, "puk_retries", 0));
      return QMI_NO_ERR;
    }
    // The four PIN operations share one response layout, so the record is prepared once. Each
    // branch then checks req_len against its own request type; a request that is too short falls
    // to the last else, and no PIN is sent.
    if (id == kUimVerifyPin || id == kUimSetPinProtection || id == kUimUnblockPin ||
        id == kUimChangePin) {
      auto* o = resp_as<UimPinResp>(resp, resp_len);
      if (!o || !req) return QMI_INTERNAL_ERR;
      char a[40], b[40];
      if (id == kUimVerifyPin && req_len >= sizeof(UimVerifyPinReq)) {
        pin_arg(static_cast<UimVerifyPinReq*>(req)->pin, a, sizeof a);
        ok = ask(r, sizeof r, "qmi uim verify %s", a);
      } else if (id == kUimSetPinProtection && req_len >= sizeof(UimSetPinProtectionReq)) {
        auto* q = static_cast<UimSetPinProtectionReq*>(req);
        pin_arg(q->pin, a, sizeof a);
        // The flag goes out as exactly 0 or 1, whatever nonzero value the caller used.
        ok = ask(r, sizeof r, "qmi uim protect %d %s", q->enable ? 1 : 0, a);
      } else if (id == kUimUnblockPin && req_len >= sizeof(UimUnblockPinReq)) {
        auto* q = static_cast<UimUnblockPinReq*>(req);
        pin_arg(q->puk, a, sizeof a);
        pin_arg(q->new_pin, b, sizeof b);
        ok = ask(r, sizeof r, "qmi uim unblock %s %s", a, b);
      } else if (id == kUimChangePin && req_len >= sizeof(UimChangePinReq)) {
        auto* q = static_cast<UimChangePinReq*>(req);
        pin_arg(q->old_pin, a, sizeof a);
        pin_arg(q->new_pin, b, sizeof b);
        ok = ask(r, sizeof r, "qmi uim change %s %s", a, b);
      } else {
        return QMI_INTERNAL_ERR;
      }
      if (!ok) return QMI_SERVICE_ERR;
      set_result(&o->resp, r);
      // Filled after a refused PIN as well as an accepted one, so the caller can tell how many
      // tries are left.
      o->retries_valid = 1;
      o->verify_left = static_cast<uint8_t>(peer_link::number(r, "pin_retries", 0));
      o->unblock_left = static_cast<uint8_t>(peer_link::number(r, "puk_retries", 0));
      return QMI_NO_ERR;
    }
  } else if (!strcmp(svc, "wds")) {
    if (id == kWdsGetProfileSettings) {
      auto* q = static_cast<WdsProfileReq*>(req);
      auto* o = resp_as<WdsProfileSettingsResp>(resp, resp_len);
      if (!o || !q || req_len < sizeof *q) return QMI_INTERNAL_ERR;
      if (!(ok = ask(r, sizeof r, "qmi wds get %u", q->profile_index))) return QMI_SERVICE_ERR;
      set_result(&o->resp, r);
      // Same use of -1 as for the MCC: context 0 counts as valid, a missing one does not.
      o->pdp_context_valid = peer_link::number(r, "ctx", -1) >= 0;
      o->pdp_context = static_cast<uint8_t>(peer_link::number(r, "ctx", 0));
      o->pdp_type = static_cast<uint8_t>(peer_link::number(r, "type", 0));
      copy_text(r, "apn", o->apn, sizeof o->apn);
      copy_text(r, "user", o->username, sizeof o->username);
      copy_text(r, "pass", o->password, sizeof o->password);
      return QMI_NO_ERR;
    }
    if (id == kWdsCreateProfile) {
      auto* q = static_cast<WdsCreateProfileReq*>(req);
      auto* o = resp_as<WdsCreateProfileResp>(resp, resp_len);
      if (!o || !q || req_len < sizeof *q) return QMI_INTERNAL_ERR;
      // A value the caller did not flag as valid is sent as 0, which keeps both places in the line
      // filled.
      if (!(ok = ask(r, sizeof r, "qmi wds create %d %d", q->pdp_context_valid ? q->pdp_context : 0,
                     q->pdp_type_valid ? q->pdp_type : 0)))
        return QMI_SERVICE_ERR;
      set_result(&o->resp, r);
      o->profile_index = static_cast<uint8_t>(peer_link::number(r, "index", 0));
      o->extended_error = static_cast<uint16_t>(peer_link::number(r, "ext", 0));
      // Flagged only when there is an error to report; 0 means none.
      o->extended_error_valid = o->extended_error != 0;
      return QMI_NO_ERR;
    }
    if (id == kWdsModifyProfile) {
      auto* q = static_cast<WdsModifyProfileReq*>(req);
      auto* o = resp_as<WdsModifyProfileResp>(resp, resp_len);
      if (!o || !q || req_len < sizeof *q) return QMI_INTERNAL_ERR;
      // Each optional part starts empty and gets its leading space together with its key, so a
      // field that is not flagged adds nothing to the line. Profile 1 with just type 3 set gives
      // "qmi wds modify 1 type=3".
      char apn[3 * kMaxApn + 16] = "", user[3 * kMaxApn + 16] = "",
           pass[3 * kMaxApn + 16] = "", type[16] = "";
      // Shared by the three texts, so each encoded value has to be copied into its own part before
      // the next one is encoded.
      char e[3 * kMaxApn + 4];
      if (q->apn_valid) {
        peer_link::encode(q->apn, e, sizeof e);
        snprintf(apn, sizeof apn, " apn=%s", e);
      }
      if (q->username_valid) {
        peer_link::encode(q->username, e, sizeof e);
        snprintf(user, sizeof user, " user=%s", e);
      }
      if (q->password_valid) {
        peer_link::encode(q->password, e, sizeof e);
        snprintf(pass, sizeof pass, " pass=%s", e);
      }
      if (q->pdp_type_valid) snprintf(type, sizeof type, " type=%u", q->pdp_type);
      if (!(ok = ask(r, sizeof r, "qmi wds modify %u%s%s%s%s", q->profile_index, apn, user, pass,
                     type)))
        return QMI_SERVICE_ERR;
      set_result(&o->resp, r);
      o->extended_error = static_cast<uint16_t>(peer_link::number(r, "ext", 0));
      o->extended_error_valid = o->extended_error != 0;
      return QMI_NO_ERR;
    }
    if (id == kWdsDeleteProfile) {
      auto* q = static_cast<WdsProfileReq*>(req);
      auto* o = resp_as<WdsDeleteProfileResp>(resp, resp_len);
      if (!o || !q || req_len < sizeof *q) return QMI_INTERNAL_ERR;
      if (!(ok = ask(r, sizeof r, "qmi wds delete %u", q->profile_index))) return QMI_SERVICE_ERR;
      set_result(&o->resp, r);
      return QMI_NO_ERR;
    }
  }
  // Reached for a service or message id without a branch; the response buffer has not been touched
  // then.
  return QMI_INTERNAL_ERR;
}

// Events of the peer: "ind SERVICE MSGID STATE", "down SERVICE", "up SERVICE".
void on_event(const char* line) {
  char word[8] = "", svc[8] = "";
  unsigned msg = 0, state = 0;
  // The widths leave room for the terminator in the 8-byte words. An indication needs all four
  // fields, the down and up notes just the first two.
  int n = sscanf(line, "%7s %7s %u %u", word, svc, &msg, &state);
  if (n < 2) return;
  std::vector<qmi_client_opaque*> targets;
  {
    // The lock covers the collecting only. The callbacks run without it, since one that registers
    // or releases a client would otherwise block on the same mutex.
    std::lock_guard<std::mutex> g(clients_lock);
    for (auto* c : clients)
      if (!c->released && !strcmp(c->service->name, svc)) targets.push_back(c);
  }
  for (auto* c : targets) {
    if (!strcmp(word, "ind") && n == 4 && c->ind_cb && !c->notifier) {
      NasServingSystem ss;
      // The event carries just the registration state, so the other fields are delivered as 0.
      memset(&ss, 0, sizeof ss);
      ss.registration_state = state;
      // The record lives on this stack, so it is valid only during the callback;
      // qmi_client_message_decode copies it out.
      c->ind_cb(c, msg, &ss, sizeof ss, c->ind_data);
    } else if (!strcmp(word, "down")) {
      // The error callback comes before the notify callback. The notify callback's third argument
      // is 1 for down and 0 for up.
      if (c->err_cb) c->err_cb(c, QMI_SERVICE_ERR, c->err_data);
      if (c->notify_cb) c->notify_cb(c, c->service, 1, c->notify_data);
    } else if (!strcmp(word, "up")) {
      if (c->notify_cb) c->notify_cb(c, c->service, 0, c->notify_data);
    }
  }
}

// Service and kind are set before the client enters the list, because on_event reads both as soon
// as it finds it there.
qmi_client_opaque* new_client(qmi_idl_service_object_type service, bool notifier) {
  auto* c = new qmi_client_opaque();
  c->service = service;
  c->notifier = notifier;
  std::lock_guard<std::mutex> g(clients_lock);
  clients.push_back(c);
  return c;
}

// The client itself is the client library's own: only a service the modem reports down refuses
// it. A modem that does not answer at all (no peer) lets every request fail on its own.
bool service_refused(qmi_idl_service_object_type service) {
  char r[128];
  // Refuses only on a reply that says up is 0. With no reply, or one without the value, the client
  // is still created.
  return ask(r, sizeof r, "qmi %s up", service->name) && peer_link::number(r, "up", 1) == 0;
}

}  // namespace

// Makes a client for the notes and asks the peer nothing. The event subscription is not made here
// but in qmi_client_init_instance.
EXPORT qmi_client_error_type qmi_client_notifier_init(qmi_idl_service_object_type service,
                                                      qmi_client_os_params* os_params,
                                                      qmi_client_type* notifier) {
  if (!service || !notifier) return QMI_INTERNAL_ERR;
  if (os_params) memset(os_params, 0, sizeof *os_params);
  *notifier = new_client(service, true);
  return QMI_NO_ERR;
}

EXPORT qmi_client_error_type qmi_client_init_instance(qmi_idl_service_object_type service,
                                                      uint32_t, qmi_client_ind_cb ind_cb,
                                                      void* ind_cb_data,
                                                      qmi_client_os_params*, uint32_t,
                                                      qmi_client_type* client) {
  if (!service || !client) return QMI_INTERNAL_ERR;
  *client = nullptr;
  // The caller's handle is already null at this point, so a refused start leaves no old pointer in
  // it.
  if (service_refused(service)) return QMI_TIMEOUT_ERR;
  qmi_client_opaque* c = new_client(service, false);
  c->ind_cb = ind_cb;
  c->ind_data = ind_cb_data;
  // Comes after the callback and its data are stored, so an event brought by this subscription
  // finds them in place.
  peer_link::subscribe(on_event, "ind down up");
  *client = c;
  return QMI_NO_ERR;
}

// Replaces the earlier callback and its data as a pair; a null callback turns the error calls off.
EXPORT qmi_client_error_type qmi_client_register_error_cb(qmi_client_type client,
                                                          qmi_client_error_cb err_cb,
                                                          void* err_cb_data) {
  if (!client || client->released) return QMI_INTERNAL_ERR;
  std::lock_guard<std::mutex> g(clients_lock);
  client->err_cb = err_cb;
  client->err_data = err_cb_data;
  return QMI_NO_ERR;
}

// Works for both kinds of client, unlike sending, which a notifier is refused.
EXPORT qmi_client_error_type qmi_client_register_notify_cb(qmi_client_type client,
                                                           qmi_client_notify_cb notify_cb,
                                                           void* notify_cb_data) {
  if (!client || client->released) return QMI_INTERNAL_ERR;
  std::lock_guard<std::mutex> g(clients_lock);
  client->notify_cb = notify_cb;
  client->notify_data = notify_cb_data;
  return QMI_NO_ERR;
}

// Does not delete the object. Releasing the same client twice succeeds both times.
EXPORT qmi_client_error_type qmi_client_release(qmi_client_type client) {
  if (!client) return QMI_INTERNAL_ERR;
  std::lock_guard<std::mutex> g(clients_lock);
  client->released = true;
  return QMI_NO_ERR;
}

// Runs the exchange on the calling thread and returns once send is done. The last argument is not
// used.
EXPORT qmi_client_error_type qmi_client_send_msg_sync(qmi_client_type client, uint32_t msg_id,
                                                      void* req, uint32_t req_len, void* resp,
                                                      uint32_t resp_len, uint32_t) {
  if (!client || client->released || client->notifier) return QMI_INTERNAL_ERR;
  return send(client, msg_id, req, req_len, resp, resp_len);
}

EXPORT qmi_client_error_type qmi_client_message_decode(qmi_client_type client, int32_t type,
                                                       uint32_t msg_id, const void* in_buf,
                                                       uint32_t in_buf_len, void* out,
                                                       uint32_t out_len) {
  if (!client || !in_buf || !out || type != QMI_IDL_INDICATION) return QMI_INTERNAL_ERR;
  // The one indication it decodes is the serving system, whose message id is that of the request.
  // The buffer already holds the record in its memory layout, so decoding is a checked copy.
  if (msg_id != qmi_msg::kNasGetServingSystem || in_buf_len < sizeof(qmi_msg::NasServingSystem) ||
      out_len < sizeof(qmi_msg::NasServingSystem))
    return QMI_INTERNAL_ERR;
  // Clears the caller's full length first, so the part of a larger record beyond the copy reads as
  // 0.
  memset(out, 0, out_len);
  memcpy(out, in_buf, sizeof(qmi_msg::NasServingSystem));
  return QMI_NO_ERR;
}
