"""The modem's non-volatile memory: NV and EFS items, the NV backup state and the context list.

They are kept in R/run/modem/nv.json and survive restarts of the box and of this peer.

Control commands:
  nv ITEM [VALUE|--delete]      read or write an NV item
  efs PATH [VALUE|--delete]     read or write an EFS item
  nvburs [N]                    read or set the NV backup state
  contexts [LIST]               read or set the context list; LIST is a comma-separated list of
                                context numbers, each optionally with ":APN" (1:cmnet,1:cmnet,2)
"""

import json

from .. import base

UE_USAGE = "/nv/item_files/modem/mmode/ue_usage_setting"
IMS_ENABLE = "/nv/item_files/ims/IMS_enable"

# What a module that suits the box holds.
DEFAULT_NV = {
    "850": "0001",     # service domain: packet only
    "5596": "0000",
    "50003": "1",      # RF calibration done
    "50004": "1",      # PCBA test 1 passed
    "50005": "1",      # PCBA test 2 passed
}
DEFAULT_EFS = {
    UE_USAGE: "01",
    IMS_ENABLE: "00",
}
DEFAULT_CONTEXTS = [{"cid": 1, "type": "IP", "apn": "cmnet"}]


class NvMemory:
    """The memory part of the modem's model (mixed into ModemModel, which saves it)."""

    def _init_memory(self, nv_path):
        self.nv_path = nv_path
        self.nv = dict(DEFAULT_NV)
        self.efs = dict(DEFAULT_EFS)
        self.nvburs = 0
        self.contexts = [dict(c) for c in DEFAULT_CONTEXTS]

    def _load_memory(self):
        try:
            with open(self.nv_path) as f:
                mem = json.load(f)
        except (OSError, ValueError):
            return
        if isinstance(mem.get("nv"), dict):
            self.nv = {str(k): str(v) for k, v in mem["nv"].items()}
        if isinstance(mem.get("efs"), dict):
            self.efs = {str(k): str(v) for k, v in mem["efs"].items()}
        if isinstance(mem.get("nvburs"), int):
            self.nvburs = mem["nvburs"]
        if isinstance(mem.get("contexts"), list):
            self.contexts = [c for c in mem["contexts"] if isinstance(c, dict) and "cid" in c]

    def memory(self):
        """What nv.json holds."""
        return {"nv": self.nv, "efs": self.efs, "nvburs": self.nvburs, "contexts": self.contexts}

    def set_contexts(self, listing):
        contexts = []
        for part in [p.strip() for p in listing.split(",") if p.strip()]:
            cid, _, apn = part.partition(":")
            if not cid.isdigit():
                raise base.CommandError("a context is NUMBER[:APN], got %r" % part)
            contexts.append({"cid": int(cid), "type": "IP", "apn": apn or "cmnet"})
        self.contexts = contexts
        self.save()


class NvCommands:
    """The control commands that read and write the memory of a model."""

    def __init__(self, model):
        self.model = model

    def _item(self, items, key, value):
        """Writes (or with "--delete" removes) items[key] when a value is given."""
        if value is not None:
            if value.strip() == "--delete":
                items.pop(key, None)
            else:
                items[key] = value.strip()
            self.model.save()
        return {key: items.get(key)}

    def cmd_nv(self, a):
        parts = a.split(None, 1)
        if not parts or not parts[0].isdigit():
            raise base.CommandError("usage: nv ITEM [VALUE|--delete]")
        return self._item(self.model.nv, str(int(parts[0])), parts[1] if len(parts) == 2 else None)

    def cmd_efs(self, a):
        parts = a.split(None, 1)
        if not parts or not parts[0].startswith("/"):
            raise base.CommandError("usage: efs PATH [VALUE|--delete]")
        return self._item(self.model.efs, parts[0], parts[1] if len(parts) == 2 else None)

    def cmd_nvburs(self, a):
        a = a.strip()
        if a:
            if not a.isdigit():
                raise base.CommandError("usage: nvburs [N]")
            self.model.nvburs = int(a)
            self.model.save()
        return {"nvburs": self.model.nvburs}

    def cmd_contexts(self, a):
        if a.strip():
            self.model.set_contexts(a)
        return self.model.contexts
