"""The one truth about the modem: its facts and memory, and the state file the other modem
substitutes read."""

import json
import os

from .. import base
from .at import AtInterpreter
from .nv import NvMemory

DEFAULT_FACTS = {
    "imei": "861234050000017",
    "iccid": "89860012345678901234",
    "imsi": "460001234567890",
    "serial": "LC10E2405110042",
    "model": "DX410",
    "manufacturer": "TOREL",
    "hardware": "V1.0",
    "firmware": "DX410_FW_1.0.0",
    "number": "",
    "csq": 17,
    "ber": 99,
    "rat": "FDD LTE",
    "radio": 1,
    "sim": "ready",
    "registered": 1,
    "reg_state": 1,
    "mcc": "460",
    "mnc": "00",
    "operator": "CMCC",
    "cell_id": 0x1A2B3C4,
    "tac": 0x2F1E,
    "rsrp": -95,
    "pci": 123,
    "data": "up",
    "ipv4": "10.64.12.34",
    "gateway": "10.64.12.33",
    "dns1": "127.0.0.53",
    "dns2": "127.0.0.54",
    "ipv6": "",
    "dns6_1": "",
    "dns6_2": "",
}
INT_FACTS = ("csq", "ber", "radio", "registered", "reg_state", "cell_id", "tac", "rsrp", "pci")
RATS = ("NONE", "GSM", "GPRS", "EDGE", "WCDMA", "HSDPA", "HSUPA", "HSPA+", "TDSCDMA", "FDD LTE",
        "TDD LTE", "CDMA", "CDMA&EVDO", "EVDO", "EHRPD")


class ModemModel(AtInterpreter, NvMemory):
    """The modem's facts and memory, and the AT interpreter that answers from them. Not
    thread-safe: the peer's loop owns it. on_change, when set, is called after every save."""

    def __init__(self, state_dir):
        self.state_dir = state_dir
        self.state_path = os.path.join(state_dir, "state.json")
        os.makedirs(state_dir, exist_ok=True)
        self.on_change = None
        self.facts = dict(DEFAULT_FACTS)
        self._init_memory(os.path.join(state_dir, "nv.json"))
        self.data_call = {"connected": False, "state": "down"}
        self.boots = 0
        self._load_memory()
        self.save()

    # ---- persistence -------------------------------------------------------------------------
    @staticmethod
    def _write_json(path, obj):
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(obj, f, indent=1, sort_keys=True)
            f.write("\n")
        os.replace(tmp, path)

    def save(self):
        self._write_json(self.nv_path, self.memory())
        self.save_state()
        if self.on_change is not None:
            self.on_change()

    def save_state(self):
        """The state file alone: what the network side changes (the data call) needs no one
        told of it."""
        self._write_json(self.state_path, self.snapshot())

    def snapshot(self):
        s = dict(self.facts)
        s["nv"] = dict(self.nv)
        s["efs"] = dict(self.efs)
        s["nvburs"] = self.nvburs
        s["contexts"] = [dict(c) for c in self.contexts]
        s["data_call"] = dict(self.data_call)
        s["in_service"] = self.in_service()
        s["boots"] = self.boots
        return s

    # ---- derived facts -----------------------------------------------------------------------
    def in_service(self):
        f = self.facts
        return bool(f["radio"]) and f["sim"] == "ready" and bool(f["registered"]) \
            and f["rat"] != "NONE"

    def restart(self):
        """The module restarts (with the box): volatile state only; the NV is kept. The data
        calls are the network's (Network.box_restarted)."""
        self.facts["radio"] = 1
        self.save()

    def set_fact(self, key, value):
        if key not in self.facts:
            raise base.CommandError("unknown fact %s (state lists them)" % key)
        if key in INT_FACTS:
            try:
                value = int(value, 0)
            except ValueError:
                raise base.CommandError("%s wants a number" % key)
        elif key == "sim":
            if value not in ("ready", "absent", "busy"):
                raise base.CommandError("sim is ready, absent or busy")
        elif key == "rat":
            value = value.upper()
            if value not in RATS:
                raise base.CommandError("rat is one of: %s" % ", ".join(RATS))
        elif key == "data":
            if value not in ("up", "down"):
                raise base.CommandError("data is up or down")
        self.facts[key] = value
        if key == "registered":
            self.facts["reg_state"] = 1 if value else 0
        self.save()
        return {key: value}


def load_state(root):
    """The modem's facts as the peer last wrote them (for the other modem substitutes)."""
    with open(os.path.join(root, "run", "modem", "state.json")) as f:
        return json.load(f)
