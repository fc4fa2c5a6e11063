// The modem's facts read whole: the identity and the radio, for every subsystem that answers
// with them.
#include <cstring>

#include "ble/ble.h"
#include "cellular/cellular.h"

namespace iot_cellular {

Identity read_identity(uint32_t parts) {
  Identity id;
  memset(&id, 0, sizeof id);
  if (parts & kIdImei) id.imei_length = get_modem_imei(id.imei);
  if (parts & kIdIccid) id.iccid_length = get_iccid(id.iccid);
  if (parts & kIdSerial) get_modem_info(reinterpret_cast<uint8_t*>(id.serial));
  if (parts & kIdMac) id.mac_known = get_bt_mac_info(id.mac) == 1;
  return id;
}

Radio read_radio(bool with_cell) {
  Radio r;
  memset(&r, 0, sizeof r);
  if (with_cell) {
    r.cell_known = get_lte_cellinfo(&r.mcc, &r.mnc, &r.cell_id, &r.tac, &r.signal) == 1;
    if (!r.cell_known) r.mcc = r.mnc = r.cell_id = r.tac = r.signal = 0;
  }
  get_lte_csq(&r.csq);
  r.network_type = get_network_standard();
  return r;
}

}  // namespace iot_cellular
