"""The modem peer: the model, the AT port, the NV commands, the network and the GNSS engine put
together, the control socket's commands, and the box the module restarts with.

Control commands (one line each, besides those of peers.base and of the parts):
  state                         ok {the model}
  set KEY VALUE                 a fact: csq, ber, rat, sim (ready|absent|busy), registered
                                (0|1), reg_state, imei, iccid, imsi, serial, mcc, mnc, cell_id,
                                tac, rsrp, operator, data (up|down: whether a call can come up),
                                ipv4, gateway, dns1, dns2, ipv6, dns6_1, dns6_2, radio (0|1)
  resets                        ok {"reset": N, "poweroff": N}
"""

import json
import os

from .. import base
from .at import AtPort
from .gnss import DEFAULT_NMEA, USAGE as GNSS_USAGE, Gnss
from .model import ModemModel
from .network import Network
from .nv import NvCommands


class Modem(base.Peer):
    """The LTE module: AT interpreter on the box's AT port and the modem's facts."""
    NAME = "modem"
    DEVICE = "/dev/smd7"
    BAUD = 115200

    @classmethod
    def add_arguments(cls, parser):
        parser.add_argument("--nmea", default=None, metavar="FILE",
                            help="capture file the GNSS engine replays (default: %s)"
                            % DEFAULT_NMEA)
        parser.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                            help="a fact from the start, as the control command set takes it "
                            "(imei, iccid, imsi, serial, ...; repeatable)")

    def setup(self):
        self.model = ModemModel(os.path.join(self.root, "run", "modem"))
        for item in self.args.set:
            key, sep, value = item.partition("=")
            if not sep:
                raise base.CommandError("--set wants KEY=VALUE, got %r" % item)
            self.model.set_fact(key.strip(), value.strip())
        self.counts = {"reset": 0, "poweroff": 0}
        # The module powers on with the box's first boot: a later boot, even one that came
        # before the first look at the loader, restarts it.
        self.loader_boots = 1
        self.at = AtPort(self, self.model, self.box_reset, self.box_poweroff)
        self.nv = NvCommands(self.model)
        self.network = Network(self, self.model)
        self.gnss = Gnss(self.network.events, self.args.nmea or DEFAULT_NMEA)
        at, nv, network = self.at, self.nv, self.network
        for word, fn, usage in (
                ("state", lambda a: self.model.snapshot(), "state"),
                ("set", self.cmd_set, "set KEY VALUE"),
                ("nv", nv.cmd_nv, "nv ITEM [VALUE|--delete]"),
                ("efs", nv.cmd_efs, "efs PATH [VALUE|--delete]"),
                ("nvburs", nv.cmd_nvburs, "nvburs [N]"),
                ("contexts", nv.cmd_contexts, "contexts [N[:APN],...]"),
                ("echo", lambda a: at.switch("echo", a), "echo on|off"),
                ("silent", lambda a: at.switch("silent", a), "silent on|off"),
                ("coalesce", lambda a: at.switch("coalesce", a), "coalesce on|off"),
                ("slow", at.cmd_slow, "slow SECONDS"),
                ("chunked", at.cmd_chunked, "chunked N|off"),
                ("commands", at.cmd_commands, "commands [clear]"),
                ("resets", lambda a: dict(self.counts), "resets"),
                ("nvwrite", at.cmd_nvwrite, "nvwrite refuse|accept"),
                ("urc", at.cmd_urc, "urc TEXT"),
                ("urc-in-reply", at.cmd_urc_in_reply, "urc-in-reply N [TEXT]"),
                ("linenoise", at.cmd_linenoise, "linenoise PERCENT"),
                ("qmi", network.cmd_qmi, "qmi SERVICE WHAT [ARGS] (the QMI stand-in)"),
                ("dsi", network.cmd_dsi, "dsi WHAT HANDLE [ARGS] (the data-call stand-in)"),
                ("network", network.cmd_network,
                 "network [clear|drop|refuse|service|pin|operator|profile ...]"),
                ("gnss", self.gnss.cmd_gnss, GNSS_USAGE)):
            self.command(word, fn, usage)
        self.every(1.0, self.watch_box)
        self.every(1.0 / self.time_scale, self.gnss.tick)

    def ready_info(self):
        return {"state": self.model.state_path}

    def cmd_set(self, a):
        key, _, value = a.strip().partition(" ")
        if not key or not value.strip():
            raise base.CommandError("usage: set KEY VALUE")
        return self.model.set_fact(key, value.strip())

    # ---- the box -----------------------------------------------------------------------------
    def loader_control(self):
        return os.environ.get("IOT_LOADER_CONTROL") or os.path.join(self.root, "run",
                                                                    "loader.sock")

    def loader_request(self, line):
        try:
            return base.control_request(self.loader_control(), line)
        except OSError as e:
            return "error %s" % e

    def box_reset(self):
        """The module resets, and the box with it."""
        self.counts["reset"] += 1
        self.log("reset: %s" % self.loader_request("reset"))

    def box_poweroff(self):
        self.counts["poweroff"] += 1
        self.log("poweroff: %s" % self.loader_request("poweroff"))

    def watch_box(self):
        """A new boot of the box (its own reboot, a modem reset, a crash) restarts the module
        too: both run on one chip."""
        if not os.path.exists(self.loader_control()):
            return
        reply = self.loader_request("status")
        if not reply.startswith("ok "):
            return
        try:
            status = json.loads(reply[3:])
            boots = int(status.get("boots") or 0)
            pid = int(status.get("pid") or 0)
        except (ValueError, TypeError, AttributeError):
            return
        if boots > self.loader_boots:
            # Seen up to a second late: the new box may have its call up already, and keeps it.
            self.log("boot %d of the box (pid %d): the module restarts with it" % (boots, pid))
            self.model.boots = boots
            self.model.restart()
            self.network.box_restarted(pid)
        self.loader_boots = boots
