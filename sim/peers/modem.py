"""The LTE module behind the box's AT port (R/dev/smd7), and the one truth about the modem.

The modem's facts live in one model (ModemModel): identity (IMEI, ICCID, IMSI, module serial
number), radio (signal, technology, radio on/off), SIM state, registration, the serving cell,
the data call (whether it can come up, its addresses) and the NV and EFS items. The AT
interpreter answers from it, the control socket changes it, and every change is written to
R/run/modem/state.json (the whole model as JSON, replaced atomically) so that the substitutes of
the modem's other services (QMI client, data-call manager, location client) report the same
facts; the control command "state" gives the same JSON.

NV and EFS items, the NV backup state and the context list are the modem's non-volatile memory:
they are kept in R/run/modem/nv.json and survive restarts of the box and of this peer. When the
box restarts (a modem reset, or the box's own reboot seen through the loader's boot counter) the
modem restarts with it: the radio comes back on and any data call is gone.

Replies, as the module gives them: the command echoed as sent, then "\\r\\n", the reply line(s),
then "\\r\\n\\r\\nOK\\r\\n" (or the error line: "ERROR", "+CME ERROR: SIM not inserted",
"+CME ERROR: SIM busy"). NV items answer '+NVRW:"VALUE"', EFS items "+EFSRW:VALUE", the serial
number '+LCTSN:"SERIAL"', the signal "+CSQ: 17,99", the technology "+PSRAT: FDD LTE" (or
"+PSRAT:NONE"), the backup state "nvburs: 0", the context list one "+CGDCONT: n,..." line per
context. The echo is written first and the reply a moment later (a real module echoes while it
takes the command in); "coalesce on" sends both in one piece.

Control commands (one line each, besides those of peers.base):
  state                         ok {the model}
  set KEY VALUE                 a fact: csq, ber, rat, sim (ready|absent|busy), registered
                                (0|1), reg_state, imei, iccid, imsi, serial, mcc, mnc, cell_id,
                                tac, rsrp, operator, data (up|down: whether a call can come up),
                                ipv4, gateway, dns1, dns2, ipv6, dns6_1, dns6_2, radio (0|1)
  nv ITEM [VALUE|--delete]      read or write an NV item
  efs PATH [VALUE|--delete]     read or write an EFS item
  nvburs [N]                    read or set the NV backup state
  contexts [LIST]               read or set the context list; LIST is a comma-separated list of
                                context numbers, each optionally with ":APN" (1:cmnet,1:cmnet,2)
  echo on|off                   echo commands
  silent on|off                 answer nothing at all
  slow SECONDS                  delay between the echo and the reply (the box's seconds)
  chunked N|off                 send the reply in pieces of N bytes, 50 ms (box time) apart
  coalesce on|off               echo and reply in one write
  nvwrite refuse|accept         refuse NV writes (at+nvrw=1, at+efsrw=1, at+nvburs=N answer
                                "ERROR" and the memory keeps its values) or take them again
  urc TEXT                      send the unsolicited result code "\\r\\nTEXT\\r\\n" now
  urc-in-reply N [TEXT]         the next N replies carry an unsolicited result code (default
                                "+CREG: 1") between the echo and the reply; 0 stops it
  linenoise PERCENT             line noise: before the echo and after every line of a reply, a
                                burst of 1 to 3 bytes 0x80-0xFF with this probability (the
                                replies' own bytes stay as they are; "noise" flips bits instead)
  commands [clear]              ok [the command lines received, oldest first]
  resets                        ok {"reset": N, "poweroff": N}
"""

import json
import os
import random
import sys
import threading
import time

if __package__ in (None, ""):
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from peers import base
else:
    from . import base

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

# Times of the module, in the box's seconds: divided by IOT_TIME_SCALE like the box's own waits,
# so that a scenario ("slow 3": beyond the box's 2 s of silence) means the same at every scale.
REPLY_GAP = 0.02     # between the echo and the reply
CHUNK_GAP = 0.05     # between the pieces of a chunked reply
LINE_WAIT = 0.05     # a lone CR at the end of the input ends the line after this long (real time)


class ModemModel:
    """The modem's facts and memory. Not thread-safe: the peer's loop owns it."""

    def __init__(self, state_dir):
        self.state_dir = state_dir
        self.nv_path = os.path.join(state_dir, "nv.json")
        self.state_path = os.path.join(state_dir, "state.json")
        os.makedirs(state_dir, exist_ok=True)
        self.facts = dict(DEFAULT_FACTS)
        self.nv = dict(DEFAULT_NV)
        self.efs = dict(DEFAULT_EFS)
        self.nvburs = 0
        self.contexts = [dict(c) for c in DEFAULT_CONTEXTS]
        self.data_call = {"connected": False}
        self.boots = 0
        self._load_memory()
        self.save()

    # ---- persistence -------------------------------------------------------------------------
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

    @staticmethod
    def _write_json(path, obj):
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(obj, f, indent=1, sort_keys=True)
            f.write("\n")
        os.replace(tmp, path)

    def save(self):
        self._write_json(self.nv_path, {"nv": self.nv, "efs": self.efs, "nvburs": self.nvburs,
                                        "contexts": self.contexts})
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
        """The module restarts (with the box): volatile state only; the NV is kept."""
        self.facts["radio"] = 1
        self.data_call = {"connected": False}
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

    # ---- the AT interpreter ------------------------------------------------------------------
    def answer(self, line):
        """The reply to one command line (without its line end): (lines, final) where final is
        "OK" or an error line, or None for no reply at all."""
        text = line.strip()
        up = text.upper()
        if not up:
            return None
        if up == "AT":
            return [], "OK"
        if not up.startswith("AT"):
            return [], "ERROR"
        body = text[2:]
        ubody = up[2:]
        f = self.facts

        if ubody == "+CSQ":
            if not f["radio"]:
                return ["+CSQ: 99,99"], "OK"
            return ["+CSQ: %d,%d" % (f["csq"], f["ber"])], "OK"
        if ubody == "+PSRAT":
            if not self.in_service():
                return ["+PSRAT:NONE"], "OK"
            return ["+PSRAT: %s" % f["rat"]], "OK"
        if ubody == "+CPIN?":
            sim_error = self._sim_error()
            if sim_error:
                return [], sim_error
            return ["+CPIN: READY"], "OK"
        if ubody.startswith("+LCTSN=0"):
            return ['+LCTSN:"%s"' % f["serial"]], "OK"
        if ubody.startswith("+CFUN="):
            arg = ubody[6:].split(",")[0]
            if arg not in ("0", "1", "4"):
                return [], "ERROR"
            f["radio"] = 1 if arg == "1" else 0
            if not f["radio"]:
                self.data_call = {"connected": False}
            self.save()
            return [], "OK"
        if ubody == "+CFUN?":
            return ["+CFUN: %d" % (1 if f["radio"] else 0)], "OK"
        if ubody == "+CGMM":
            return ["+CGMM: %s" % f["model"]], "OK"
        if ubody == "+CGMI":
            return ["+CGMI: %s" % f["manufacturer"]], "OK"
        if ubody == "+SFHW":
            return ["HardwareVersion: %s" % f["hardware"]], "OK"
        if ubody in ("+CGSN", "+GSN"):
            return [f["imei"]], "OK"
        if ubody == "+CIMI":
            sim_error = self._sim_error()
            return ([], sim_error) if sim_error else ([f["imsi"]], "OK")
        if ubody == "+CNUM":
            sim_error = self._sim_error()
            if sim_error:
                return [], sim_error
            return ['+CNUM: "","%s",129' % f["number"]], "OK"
        if ubody.startswith("+SIMLOCKCFG"):
            return [], "OK"
        if ubody == "+SIMLOCKSTATE?":
            return ["+SIMLOCKSTATE: UNLOCK"], "OK"
        if ubody.startswith("+NVRW="):
            return self._nvrw(body[6:])
        if ubody.startswith("+EFSRW="):
            return self._efsrw(body[7:])
        if ubody.startswith("+NVBURS="):
            arg = ubody[8:]
            if arg == "2":
                return ["nvburs: %d" % self.nvburs], "OK"
            if arg in ("0", "1"):
                self.nvburs = int(arg)
                self.save()
                return ["nvburs: %d" % self.nvburs], "OK"
            return [], "ERROR"
        if ubody == "+CGDCONT?":
            return ['+CGDCONT: %d,"%s","%s","0.0.0.0",0,0' % (c["cid"], c.get("type", "IP"),
                                                             c.get("apn", ""))
                    for c in self.contexts], "OK"
        if ubody.startswith("+CGDCONT="):
            return self._cgdcont_set(body[9:])
        return [], "ERROR"

    def _sim_error(self):
        if self.facts["sim"] == "absent":
            return "+CME ERROR: SIM not inserted"
        if self.facts["sim"] == "busy":
            return "+CME ERROR: SIM busy"
        return None

    @staticmethod
    def _split_args(text):
        """Comma-separated arguments; a quoted argument keeps its commas."""
        args, cur, quoted = [], "", False
        for ch in text:
            if ch == '"':
                quoted = not quoted
            elif ch == "," and not quoted:
                args.append(cur)
                cur = ""
            else:
                cur += ch
        args.append(cur)
        return [a.strip() for a in args], quoted

    def _nvrw(self, text):
        args, open_quote = self._split_args(text)
        if open_quote or not args or not args[1:] or not args[1].isdigit():
            return [], "ERROR"
        item = str(int(args[1]))
        if args[0] == "0" and len(args) == 2:
            if item not in self.nv:
                return [], "ERROR"
            return ['+NVRW:"%s"' % self.nv[item]], "OK"
        if args[0] == "1" and len(args) == 3:
            self.nv[item] = args[2]
            self.save()
            return [], "OK"
        return [], "ERROR"

    def _efsrw(self, text):
        args, open_quote = self._split_args(text)
        if open_quote or len(args) < 3 or args[1] != "0":
            return [], "ERROR"
        path = args[2]
        if args[0] == "0" and len(args) == 3:
            if path not in self.efs:
                return [], "ERROR"
            return ["+EFSRW:%s" % self.efs[path]], "OK"
        if args[0] == "1" and len(args) == 4:
            self.efs[path] = args[3]
            self.save()
            return [], "OK"
        return [], "ERROR"

    def _cgdcont_set(self, text):
        args, open_quote = self._split_args(text)
        if open_quote or not args[0].isdigit():
            return [], "ERROR"
        cid = int(args[0])
        if len(args) == 1:
            # Deletes the context (every entry listed with that number).
            self.contexts = [c for c in self.contexts if c["cid"] != cid]
        else:
            entry = {"cid": cid, "type": args[1] or "IP", "apn": args[2] if len(args) > 2 else ""}
            for i, c in enumerate(self.contexts):
                if c["cid"] == cid:
                    self.contexts[i] = entry
                    break
            else:
                self.contexts.append(entry)
                self.contexts.sort(key=lambda c: c["cid"])
        self.save()
        return [], "OK"

    def set_contexts(self, listing):
        contexts = []
        for part in [p.strip() for p in listing.split(",") if p.strip()]:
            cid, _, apn = part.partition(":")
            if not cid.isdigit():
                raise base.CommandError("a context is NUMBER[:APN], got %r" % part)
            contexts.append({"cid": int(cid), "type": "IP", "apn": apn or "cmnet"})
        self.contexts = contexts
        self.save()


class Modem(base.Peer):
    """The LTE module: AT interpreter on the box's AT port and the modem's facts."""
    NAME = "modem"
    DEVICE = "/dev/smd7"
    BAUD = 115200

    def setup(self):
        self.model = ModemModel(os.path.join(self.root, "run", "modem"))
        for item in self.args.set:
            key, sep, value = item.partition("=")
            if not sep:
                raise base.CommandError("--set wants KEY=VALUE, got %r" % item)
            self.model.set_fact(key.strip(), value.strip())
        self.echo = True
        self.silent = False
        self.slow = 0.0
        self.chunk = 0
        self.coalesce = False
        self.inbuf = bytearray()
        self.received_lines = []
        self.counts = {"reset": 0, "poweroff": 0}
        self.loader_boots = None
        self._cr_timer = None
        self.port = self.open_port(self.args.device, on_data=self.on_data)
        self.command("state", lambda a: self.model.snapshot(), "state")
        self.command("set", self.cmd_set, "set KEY VALUE")
        self.command("nv", self.cmd_nv, "nv ITEM [VALUE|--delete]")
        self.command("efs", self.cmd_efs, "efs PATH [VALUE|--delete]")
        self.command("nvburs", self.cmd_nvburs, "nvburs [N]")
        self.command("contexts", self.cmd_contexts, "contexts [N[:APN],...]")
        self.command("echo", lambda a: self._switch("echo", a), "echo on|off")
        self.command("silent", lambda a: self._switch("silent", a), "silent on|off")
        self.command("coalesce", lambda a: self._switch("coalesce", a), "coalesce on|off")
        self.command("slow", self.cmd_slow, "slow SECONDS")
        self.command("chunked", self.cmd_chunked, "chunked N|off")
        self.command("commands", self.cmd_commands, "commands [clear]")
        self.command("resets", lambda a: dict(self.counts), "resets")
        self.refuse_writes = False
        self.urc_in_reply = 0
        self.urc_text = "+CREG: 1"
        self.line_noise = 0.0
        self.noise_rng = random.Random(self.args.seed)
        self.command("nvwrite", self.cmd_nvwrite, "nvwrite refuse|accept")
        self.command("urc", self.cmd_urc, "urc TEXT")
        self.command("urc-in-reply", self.cmd_urc_in_reply, "urc-in-reply N [TEXT]")
        self.command("linenoise", self.cmd_linenoise, "linenoise PERCENT")
        self.every(1.0, self.watch_box)
        self.network_setup()
        self.gnss_setup()

    def ready_info(self):
        return {"state": self.model.state_path}

    # ---- the AT port -------------------------------------------------------------------------
    def on_data(self, data):
        if self._cr_timer is not None:
            self._cr_timer.cancel()
            self._cr_timer = None
        self.inbuf += data
        while True:
            line = self._take_line()
            if line is None:
                break
            self.handle_line(*line)
        if len(self.inbuf) > 4096:     # a line no module would take: forget it
            del self.inbuf[:]
        if self.inbuf.endswith(b"\r"):
            self._cr_timer = self.after(LINE_WAIT, self._lone_cr)

    def _take_line(self):
        """(raw bytes as sent, text) of the first complete line, or None."""
        buf = self.inbuf
        for i, b in enumerate(buf):
            if b == 0x0A or (b == 0x0D and i + 1 < len(buf)):
                end = i + 1
                if b == 0x0D and buf[i + 1] == 0x0A:
                    end = i + 2
                raw = bytes(buf[:end])
                del buf[:end]
                return raw, raw.rstrip(b"\r\n").decode("latin-1")
        return None

    def _lone_cr(self):
        self._cr_timer = None
        if self.inbuf.endswith(b"\r"):
            raw = bytes(self.inbuf)
            del self.inbuf[:]
            self.handle_line(raw, raw.rstrip(b"\r\n").decode("latin-1"))

    def handle_line(self, raw, text):
        if not text.strip():
            return
        self.received_lines.append(text)
        if len(self.received_lines) > 4096:
            del self.received_lines[:1024]
        if self.silent:
            return
        result = self.refused_write(text) or self.model.answer(text)
        echo = raw if self.echo else b""
        if result is None:
            if echo:
                self.port.write(echo)
            return
        lines, final = result
        if final == "OK" and lines:
            reply = "\r\n" + "\r\n".join(lines) + "\r\n\r\nOK\r\n"
        else:
            reply = "\r\n" + final + "\r\n"
        reply = reply.encode("latin-1")
        if self.urc_in_reply > 0:
            self.urc_in_reply -= 1
            reply = ("\r\n%s\r\n" % self.urc_text).encode("latin-1") + reply
        if self.line_noise:
            echo, reply = self.noisy(echo), self.noisy_lines(reply)
        self.send(echo, reply)
        up = text.strip().upper()
        if up == "AT+RESET":
            self.after(0.05, self.box_reset)
        elif up == "AT+POWEROFF":
            self.after(0.05, self.box_poweroff)

    # ---- scenarios: refused NV writes, unsolicited result codes, line noise ----------------------
    def refused_write(self, text):
        """The error answer of a refused NV write, or None."""
        if not self.refuse_writes:
            return None
        up = text.strip().upper()
        if up.startswith(("AT+NVRW=1,", "AT+EFSRW=1,")) or \
                (up.startswith("AT+NVBURS=") and up != "AT+NVBURS=2"):
            return [], "ERROR"
        return None

    def noise_burst(self):
        if self.noise_rng.random() >= self.line_noise:
            return b""
        return bytes(self.noise_rng.randrange(0x80, 0x100)
                     for _ in range(self.noise_rng.randrange(1, 4)))

    def noisy(self, data):
        return self.noise_burst() + data

    def noisy_lines(self, data):
        out = bytearray()
        for b in data:
            out.append(b)
            if b == 0x0A:
                out += self.noise_burst()
        return bytes(out)

    def cmd_nvwrite(self, a):
        a = a.strip()
        if a not in ("refuse", "accept"):
            raise base.CommandError("usage: nvwrite refuse|accept")
        self.refuse_writes = a == "refuse"
        return "nvwrite %s" % a

    def cmd_urc(self, a):
        text = a.strip()
        if not text or "\r" in text or "\n" in text:
            raise base.CommandError("usage: urc TEXT")
        self.port.write(("\r\n%s\r\n" % text).encode("latin-1"))
        return "urc %s" % text

    def cmd_urc_in_reply(self, a):
        parts = a.strip().split(None, 1)
        if not parts or not parts[0].isdigit():
            raise base.CommandError("usage: urc-in-reply N [TEXT]")
        self.urc_in_reply = int(parts[0])
        if len(parts) == 2:
            self.urc_text = parts[1].strip()
        return {"replies": self.urc_in_reply, "urc": self.urc_text}

    def cmd_linenoise(self, a):
        try:
            v = float(a)
        except ValueError:
            raise base.CommandError("usage: linenoise PERCENT")
        if not 0 <= v <= 100:
            raise base.CommandError("usage: linenoise PERCENT (0 to 100)")
        self.line_noise = v / 100.0
        return "linenoise %g" % v

    def send(self, echo, reply):
        scale = self.time_scale
        delay = self.slow / scale
        if self.coalesce and not delay and not self.chunk:
            self.port.write(echo + reply)
            return
        if echo:
            self.port.write(echo)
            delay = max(delay, max(REPLY_GAP / scale, 0.001))
        if self.chunk:
            pieces = [reply[i:i + self.chunk] for i in range(0, len(reply), self.chunk)]
        else:
            pieces = [reply]
        for n, piece in enumerate(pieces):
            if delay or n:
                self.after(delay + n * CHUNK_GAP / scale, self.port.write, piece)
            else:
                self.port.write(piece)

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
            boots = int(json.loads(reply[3:]).get("boots") or 0)
        except (ValueError, TypeError, AttributeError):
            return
        if self.loader_boots is not None and boots > self.loader_boots:
            self.model.boots = boots
            self.model.restart()
        self.loader_boots = boots

    # ---- control commands --------------------------------------------------------------------
    def cmd_set(self, a):
        key, _, value = a.strip().partition(" ")
        if not key or not value.strip():
            raise base.CommandError("usage: set KEY VALUE")
        return self.model.set_fact(key, value.strip())

    def cmd_nv(self, a):
        parts = a.split(None, 1)
        if not parts or not parts[0].isdigit():
            raise base.CommandError("usage: nv ITEM [VALUE|--delete]")
        item = str(int(parts[0]))
        if len(parts) == 2:
            if parts[1].strip() == "--delete":
                self.model.nv.pop(item, None)
            else:
                self.model.nv[item] = parts[1].strip()
            self.model.save()
        return {item: self.model.nv.get(item)}

    def cmd_efs(self, a):
        parts = a.split(None, 1)
        if not parts or not parts[0].startswith("/"):
            raise base.CommandError("usage: efs PATH [VALUE|--delete]")
        path = parts[0]
        if len(parts) == 2:
            if parts[1].strip() == "--delete":
                self.model.efs.pop(path, None)
            else:
                self.model.efs[path] = parts[1].strip()
            self.model.save()
        return {path: self.model.efs.get(path)}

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

    def _switch(self, name, a):
        a = a.strip()
        if a not in ("on", "off"):
            raise base.CommandError("usage: %s on|off" % name)
        setattr(self, name, a == "on")
        return "%s %s" % (name, a)

    def cmd_slow(self, a):
        try:
            v = float(a)
        except ValueError:
            raise base.CommandError("usage: slow SECONDS")
        if v < 0:
            raise base.CommandError("usage: slow SECONDS")
        self.slow = v
        return "slow %g" % v

    def cmd_chunked(self, a):
        a = a.strip()
        if a == "off":
            self.chunk = 0
        elif a.isdigit() and int(a) > 0:
            self.chunk = int(a)
        else:
            raise base.CommandError("usage: chunked N|off")
        return "chunked %s" % a

    def cmd_commands(self, a):
        lines = list(self.received_lines)
        if a.strip() == "clear":
            del self.received_lines[:]
        elif a.strip():
            raise base.CommandError("usage: commands [clear]")
        return lines


# ---- the network: QMI services and the data call for the modem-service stand-ins ------------
#
# The stand-ins of the modem's QMI client and data-call manager (sim/platform) ask on the control
# socket ("qmi SERVICE WHAT ...", "dsi WHAT HANDLE ...", answered "ok KEY=VALUE ..." with
# percent-encoded values) and listen on R/run/modem/events.sock for what the modem tells them:
# "ind nas 36 STATE" (serving system), "down SERVICE" / "up SERVICE", "dsi HANDLE EVENT".
#
# Scenario controls (besides set registered/sim/imsi/mcc/mnc/rat/csq/rsrp/data of the model):
#   network                       ok {calls, radio, services, profiles, pin}: what the box did
#   network clear                 forget the recorded calls and radio switches
#   network drop                  the network drops the data call(s)
#   network refuse on|off         the network refuses every data call (event "no network")
#   network service NAME down|up  a QMI service (dms, nas, uim, wds) goes down or comes back
#   network pin locked|ready|disabled|blocked   the SIM's PIN 1 state
#   network operator MCCMNC       the SIM's operator: IMSI prefix, MCC and MNC
#   network profile N [CTX [APN]|--delete]      read, set or delete a 3GPP profile

import socket as _socket
from urllib.parse import quote as _quote, unquote as _unquote

RADIO_IF = {"NONE": 0, "GSM": 4, "GPRS": 4, "EDGE": 4, "WCDMA": 5, "HSDPA": 5, "HSUPA": 5,
            "HSPA+": 5, "TDSCDMA": 9, "FDD LTE": 8, "TDD LTE": 8, "CDMA": 1, "CDMA&EVDO": 1,
            "EVDO": 2, "EHRPD": 2}
PIN_STATES = {"ready": 2, "locked": 1, "disabled": 3, "blocked": 4}
CALL_DELAY = 0.3   # box seconds between a start and its outcome


def _kv(**values):
    return " ".join("%s=%s" % (k, _quote(str(v), safe="")) for k, v in values.items())


class _NetworkEvents:
    """The event socket: accepts the stand-ins' connections on its own thread and writes each
    event line to every connection that takes its kind. A stand-in names the kinds it takes on
    its first line, "want KIND ..." (the first words of the event lines: "dsi", "ind", "loc");
    a connection that names none takes every event."""

    def __init__(self, path):
        self.path = path
        if os.path.lexists(path):
            os.unlink(path)
        self.sock = _socket.socket(_socket.AF_UNIX, _socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(8)
        self.conns = []          # [connection, set of kinds or None for all]
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, name="network events", daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.settimeout(1.0)
            with self.lock:
                self.conns.append([conn, None])
            threading.Thread(target=self._read_wants, args=(conn,), name="event wants",
                             daemon=True).start()

    def _read_wants(self, conn):
        """Takes the connection's "want" line; reads on until the stand-in closes it."""
        data = b""
        while True:
            try:
                chunk = conn.recv(256)
            except _socket.timeout:
                continue
            except OSError:
                return
            if not chunk:
                return
            data += chunk
            while b"\n" in data:
                line, _, data = data.partition(b"\n")
                words = line.decode("ascii", "replace").split()
                if words[:1] == ["want"]:
                    with self.lock:
                        for entry in self.conns:
                            if entry[0] is conn:
                                entry[1] = set(words[1:])
            data = data[-256:]

    def send(self, line):
        self.send_all([line])

    def send_all(self, lines):
        """Lines sent in one write, so that a reader takes them in with one wake-up."""
        with self.lock:
            for entry in list(self.conns):
                conn, kinds = entry
                picked = [l for l in lines if kinds is None or l.split(" ", 1)[0] in kinds]
                if not picked:
                    continue
                try:
                    conn.sendall("".join(l + "\n" for l in picked).encode())
                except OSError:
                    self.conns.remove(entry)
                    conn.close()


def _network_setup(self):
    self.net_events = _NetworkEvents(os.path.join(self.root, "run", "modem", "events.sock"))
    self.net_services = {"dms": True, "nas": True, "uim": True, "wds": True}
    self.net_refuse = False
    self.net_pin = "disabled"
    self.net_profiles = {1: {"ctx": 1, "type": 0, "apn": "cmnet", "user": "", "pass": ""}}
    self.net_calls = {}        # handle -> call
    self.net_history = []      # calls started and stopped, radio switches
    self.net_last_reg = None
    self.net_last_radio = self.model.facts["radio"]
    save = self.model.save

    def save_and_tell():
        save()
        self.call_soon(self.network_changed)
    self.model.save = save_and_tell
    self.command("qmi", self.cmd_qmi, "qmi SERVICE WHAT [ARGS] (the QMI stand-in)")
    self.command("dsi", self.cmd_dsi, "dsi WHAT HANDLE [ARGS] (the data-call stand-in)")
    self.command("network", self.cmd_network, "network [clear|drop|refuse|service|pin|operator|"
                 "profile ...]")
    self.network_changed()


def _network_reg(self):
    f = self.model.facts
    if not f["radio"] or f["sim"] != "ready" or not f["registered"]:
        return 0 if not f["radio"] else 2
    return f["reg_state"]


def _network_changed(self):
    f = self.model.facts
    if f["radio"] != self.net_last_radio:
        self.net_last_radio = f["radio"]
        self.net_history.append({"radio": "on" if f["radio"] else "off"})
    reg = self.network_reg()
    if reg != self.net_last_reg:
        self.net_last_reg = reg
        self.net_events.send("ind nas 36 %d" % reg)
    if not self.model.in_service() or self.model.facts["data"] != "up":
        self.network_drop("no service")


def _network_drop(self, why):
    for handle, call in list(self.net_calls.items()):
        if call["state"] in ("up", "connecting"):
            call["state"] = "down"
            self.net_history.append({"call": "dropped", "handle": handle, "why": why})
            self.net_events.send("dsi %s 2" % handle)
    self.model.data_call = {"connected": any(c["state"] == "up" for c in self.net_calls.values())}


def _handle_pid(handle):
    """The box process of a data-call handle ("PID.N"); None when the handle names none."""
    pid = handle.partition(".")[0]
    return int(pid) if pid.isdigit() else None


def _process_alive(pid):
    """True while pid exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            data = f.read()
    except OSError:
        return False
    fields = data[data.rfind(")") + 2:].split()
    return bool(fields) and fields[0] not in ("Z", "X")


def _network_end_calls(self, ended, why):
    """Ends the calls that are not down and for which ended(handle, call) holds: a call of a box
    process that is gone has nobody left to stop it or to hear its end."""
    changed = False
    for handle, call in list(self.net_calls.items()):
        if call["state"] != "down" and ended(handle, call):
            call["state"] = "down"
            self.net_history.append({"call": "ended", "handle": handle, "why": why})
            changed = True
    if changed:
        self.model.data_call = {"connected": any(c["state"] == "up"
                                                 for c in self.net_calls.values())}


def _network_reap(self):
    """Ends the calls of box processes that have ended."""
    def gone(handle, _call):
        pid = _handle_pid(handle)
        return pid is not None and not _process_alive(pid)
    self.network_end_calls(gone, "box process gone")


def _cmd_qmi(self, a):
    parts = a.split()
    if len(parts) < 2:
        raise base.CommandError("usage: qmi SERVICE WHAT [ARGS]")
    svc, what, args = parts[0], parts[1], parts[2:]
    if svc not in self.net_services:
        raise base.CommandError("no service %s" % svc)
    if what == "up":
        return _kv(up=1 if self.net_services[svc] else 0)
    if not self.net_services[svc]:
        raise base.CommandError("service %s is down" % svc)
    f = self.model.facts
    ok = dict(result=0)
    if svc == "dms":
        if what == "serial":
            return _kv(result=0, esn="", imei=f["imei"], meid="")
        if what == "version":
            return _kv(result=0, version=f["firmware"])
    elif svc == "nas":
        radio_if = RADIO_IF.get(f["rat"], 0) if self.model.in_service() else 0
        if what == "signal":
            return _kv(result=0, signal=-113 + 2 * min(f["csq"], 31) if f["radio"] else -125,
                       radio=radio_if, rsrp=f["rsrp"])
        if what == "serving":
            mcc, mnc = f["mcc"], f["mnc"]
            return _kv(result=0, reg=self.network_reg(), cs=1 if radio_if else 0,
                       ps=1 if radio_if else 0, radio=radio_if, mcc=int(mcc or 0),
                       mnc=int(mnc or 0), pcs=1 if len(mnc) == 3 else 0, desc=f["operator"])
        if what == "sysinfo":
            return _kv(result=0, status=2 if radio_if else 0, mode=radio_if, roam=0)
        if what == "cell":
            if radio_if != 8:
                return _kv(result=0, lte=0)
            return _kv(result=0, lte=1, mcc=f["mcc"], mnc=f["mnc"], tac=f["tac"],
                       gci=f["cell_id"], pci=f["pci"], ngbr=f.get("neighbours", ""))
    elif svc == "uim":
        if what == "status":
            if f["sim"] == "absent":
                return _kv(result=0, card=0, busy=0, pin=0, pin_retries=0, puk_retries=0)
            return _kv(result=0, card=1, busy=1 if f["sim"] == "busy" else 0,
                       pin=PIN_STATES[self.net_pin], pin_retries=3, puk_retries=10)
        if f["sim"] != "ready" or self.net_pin in ("locked", "blocked") and what == "read":
            return _kv(result=1, error=0x10 if f["sim"] == "absent" else 0x25)
        if what == "read" and args and args[0] in ("iccid", "imsi"):
            return _kv(result=0, digits=f[args[0]])
        if what in ("verify", "protect", "unblock", "change"):
            if what == "verify" and self.net_pin == "locked":
                self.net_pin = "ready"
            return _kv(result=0, pin_retries=3, puk_retries=10)
    elif svc == "wds":
        if what == "get" and args:
            p = self.net_profiles.get(int(args[0]))
            if p is None:
                return _kv(result=1, error=0x11)
            return _kv(result=0, ctx=p["ctx"], type=p["type"], apn=p["apn"], user=p["user"],
                       **{"pass": p["pass"]})
        if what == "create" and args:
            ctx = int(args[0])
            index = ctx if ctx not in self.net_profiles else max(self.net_profiles) + 1
            self.net_profiles[index] = {"ctx": ctx, "type": int(args[1]) if len(args) > 1 else 0,
                                        "apn": "", "user": "", "pass": ""}
            return _kv(result=0, index=index, ext=0)
        if what == "delete" and args:
            if self.net_profiles.pop(int(args[0]), None) is None:
                return _kv(result=1, error=0x11)
            return _kv(**ok)
        if what == "modify" and args:
            p = self.net_profiles.get(int(args[0]))
            if p is None:
                return _kv(result=1, error=0x11)
            for item in args[1:]:
                k, _, v = item.partition("=")
                if k in ("apn", "user", "pass"):
                    p[k] = _unquote(v)
                elif k == "type":
                    p["type"] = int(v)
            return _kv(result=0, ext=0)
    raise base.CommandError("unknown request qmi %s %s" % (svc, what))


def _cmd_dsi(self, a):
    parts = a.split()
    if len(parts) < 2:
        raise base.CommandError("usage: dsi WHAT HANDLE [ARGS]")
    what, handle, args = parts[0], parts[1], parts[2:]
    call = self.net_calls.get(handle)
    if what == "start":
        if len(args) < 3:
            raise base.CommandError("usage: dsi start HANDLE PROFILE IPVER APN [USER PASSWORD AUTH]")
        profile, ipver, apn = int(args[0]), int(args[1]), _unquote(args[2])
        self.network_reap()
        pid = _handle_pid(handle)
        if pid is not None and not any(_handle_pid(h) == pid for h in self.net_calls):
            # The first call of a new box: the calls an earlier box left on this profile end.
            self.network_end_calls(
                lambda h, c: c["profile"] == profile and _handle_pid(h) not in (pid, None),
                "a new box started a call on its profile")
        if apn == "-":
            p = self.net_profiles.get(profile)
            apn = p["apn"] if p else ""
        call = {"state": "connecting", "profile": profile, "ip_version": ipver, "apn": apn}
        self.net_calls[handle] = call
        self.net_history.append({"call": "start", "handle": handle, "profile": profile,
                                 "apn": apn, "ip_version": ipver})
        self.after(CALL_DELAY / self.time_scale, self.network_outcome, handle)
        return _kv(result=0)
    if call is None:
        return _kv(result=1)
    if what == "stop":
        self.net_history.append({"call": "stop", "handle": handle, "profile": call["profile"],
                                 "apn": call["apn"], "ip_version": call["ip_version"]})
        was = call["state"]
        call["state"] = "down"
        self.model.data_call = {"connected": False}
        if was != "down":
            self.after(CALL_DELAY / self.time_scale, self.net_events.send, "dsi %s 2" % handle)
        return _kv(result=0)
    if call["state"] != "up":
        return _kv(result=1)
    f = self.model.facts
    if what == "addr":
        values = dict(result=0, ip=f["ipv4"], gw=f["gateway"], dns1=f["dns1"], dns2=f["dns2"])
        if call["ip_version"] in (6, 10):
            values.update(ip6=f["ipv6"], gw6="", dns6_1=f["dns6_1"], dns6_2=f["dns6_2"])
        if call["ip_version"] == 6:
            values.pop("ip")
        return _kv(**values)
    if what == "device":
        return _kv(result=0, name="rmnet_data0")
    if what == "bearer":
        return _kv(result=0, tech=RADIO_IF.get(f["rat"], 0))
    raise base.CommandError("unknown request dsi %s" % what)


def _network_outcome(self, handle):
    call = self.net_calls.get(handle)
    if call is None or call["state"] != "connecting":
        return
    if self.net_refuse or not self.model.in_service() or self.model.facts["data"] != "up":
        call["state"] = "down"
        self.net_history.append({"call": "refused", "handle": handle})
        self.net_events.send("dsi %s 2" % handle)
        return
    call["state"] = "up"
    self.model.data_call = {"connected": True, "apn": call["apn"], "profile": call["profile"],
                            "ip_version": call["ip_version"]}
    self.net_events.send("dsi %s 1" % handle)


def _cmd_network(self, a):
    self.network_reap()
    parts = a.split()
    if not parts:
        return {"calls": [h for h in self.net_history if "call" in h],
                "radio": [h["radio"] for h in self.net_history if "radio" in h],
                "services": dict(self.net_services), "pin": self.net_pin,
                "profiles": {str(k): {x: y for x, y in v.items() if x != "pass"}
                             for k, v in self.net_profiles.items()},
                "active": {h: c for h, c in self.net_calls.items() if c["state"] != "down"}}
    word, args = parts[0], parts[1:]
    if word == "clear":
        del self.net_history[:]
        return "cleared"
    if word == "drop":
        self.network_drop("dropped by the network")
        return "dropped"
    if word == "refuse" and args and args[0] in ("on", "off"):
        self.net_refuse = args[0] == "on"
        return "refuse %s" % args[0]
    if word == "service" and len(args) == 2 and args[0] in self.net_services \
            and args[1] in ("down", "up"):
        self.net_services[args[0]] = args[1] == "up"
        self.net_events.send("%s %s" % (args[1], args[0]))
        return "%s %s" % (args[0], args[1])
    if word == "pin" and args and args[0] in PIN_STATES:
        self.net_pin = args[0]
        return "pin %s" % args[0]
    if word == "operator" and args and args[0].isdigit() and len(args[0]) in (5, 6):
        code = args[0]
        f = self.model.facts
        f["imsi"] = (code + f["imsi"][len(code):])[:15]
        f["mcc"], f["mnc"] = code[:3], code[3:]
        self.model.save()
        return {"imsi": f["imsi"], "mcc": f["mcc"], "mnc": f["mnc"]}
    if word == "profile" and args and args[0].isdigit():
        n = int(args[0])
        if len(args) > 1 and args[1] == "--delete":
            self.net_profiles.pop(n, None)
        elif len(args) > 1 and args[1].isdigit():
            self.net_profiles[n] = {"ctx": int(args[1]), "type": 0,
                                    "apn": args[2] if len(args) > 2 else "", "user": "",
                                    "pass": ""}
        p = self.net_profiles.get(n)
        return {x: y for x, y in p.items() if x != "pass"} if p else None
    raise base.CommandError("usage: network [clear|drop|refuse on|off|service NAME down|up|pin "
                            "STATE|operator MCCMNC|profile N [CTX [APN]|--delete]]")


for _name, _fn in (("network_setup", _network_setup), ("network_reg", _network_reg),
                   ("network_changed", _network_changed), ("network_drop", _network_drop),
                   ("network_end_calls", _network_end_calls), ("network_reap", _network_reap),
                   ("cmd_qmi", _cmd_qmi), ("cmd_dsi", _cmd_dsi),
                   ("network_outcome", _network_outcome), ("cmd_network", _cmd_network)):
    setattr(Modem, _name, _fn)


# ---- GNSS: the engine's NMEA bursts --------------------------------------------------------------
# While the box's location client has started the engine ("gnss start", sent by the location
# stand-in), the peer writes one burst a second (box time) to the event socket, one line per
# sentence: "loc nmea <percent-encoded sentence>", then "loc position KEY=VALUE ..." when the burst
# carries a fix. The sentences come from a capture file replayed in a loop (comment lines
# skipped, line ends removed; a burst is the run of sentences of one time of day) or, while any
# are queued, from sentences a test injected. Control:
#   gnss                     ok {"file", "started", "bursts", "fix", "queued", "sent"}
#   gnss file PATH           replay another capture (from its start)
#   gnss inject SENTENCE     queue one sentence (delivered in the next burst, replay paused)
#   gnss replay on|off       pause the replay (only injected sentences are delivered)
#   gnss fix on|off          take the fix away (antenna lost: no-fix sentences) or give it back
#   gnss start|stop          the location stand-in's engine requests

DEFAULT_NMEA = os.path.normpath(os.path.join(
    os.environ.get("IOT_TESTDATA",
                   os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testdata")),
    "nmea", "garmin15x.log"))
TIMED = ("GGA", "RMC", "GLL", "ZDA")


def nmea_checksum(body):
    crc = 0
    for ch in body.encode("latin-1", "replace"):
        crc ^= ch
    return "%02X" % crc


def read_bursts(path):
    """A capture's sentences grouped into bursts: a new burst begins where a sentence carrying a
    time of day names another time than the burst's."""
    bursts, current, when = [], [], None
    with open(path, "rb") as f:
        for raw in f:
            line = raw.rstrip(b"\r\n").decode("latin-1")
            if not line or line.startswith("#"):
                continue
            parts = line.split(",")
            stamp = parts[1][:6] if len(parts) > 1 and parts[0][3:6] in TIMED and \
                parts[0][3:6] != "GLL" else (parts[5][:6] if parts[0][3:6] == "GLL" and
                                             len(parts) > 5 else None)
            if stamp and when is not None and stamp != when and current:
                bursts.append(current)
                current = []
            if stamp:
                when = stamp
            current.append(line)
    if current:
        bursts.append(current)
    return bursts


def no_fix_burst():
    """What an engine without its antenna says: no fix, no satellites."""
    return ["$%s*%s" % (b, nmea_checksum(b)) for b in
            ("GPGGA,,,,,,0,00,99.99,,,,,,", "GPRMC,,V,,,,,,,,,,N", "GPVTG,,,,,,,,,N",
             "GPGSA,A,1,,,,,,,,,,,,,99.99,99.99,99.99", "GPGSV,1,1,00")]


def position_of(burst):
    for line in burst:
        p = line.split("*")[0].split(",")
        if p[0].endswith("GGA") and len(p) > 9 and p[6] not in ("", "0") and p[2] and p[4]:
            try:
                lat = int(p[2][:2]) + float(p[2][2:]) / 60
                lon = int(p[4][:3]) + float(p[4][3:]) / 60
                return {"lat": -lat if p[3] == "S" else lat, "lon": -lon if p[5] == "W" else lon,
                        "alt": float(p[9] or 0), "sats": int(p[7] or 0)}
            except ValueError:
                return None
    return None


def _gnss_setup(self):
    self.gnss_file = None
    self.gnss_bursts = []
    self.gnss_cursor = 0
    self.gnss_started = False
    self.gnss_replay = True
    self.gnss_fix = True
    self.gnss_queue = []
    self.gnss_sent = 0
    self.gnss_load(self.args.nmea or DEFAULT_NMEA)
    self.command("gnss", self.cmd_gnss, "gnss [file PATH|inject SENTENCE|replay on|off|fix on|off|"
                 "start|stop]")
    self.every(1.0 / self.time_scale, self.gnss_tick)


def _gnss_load(self, path):
    try:
        bursts = read_bursts(path)
    except OSError as e:
        raise base.CommandError("cannot read %s: %s" % (path, e))
    self.gnss_file, self.gnss_bursts, self.gnss_cursor = path, bursts, 0


def _gnss_tick(self):
    if not self.gnss_started:
        return
    if self.gnss_queue:
        burst, self.gnss_queue = self.gnss_queue, []
    elif not self.gnss_fix:
        burst = no_fix_burst()
    elif self.gnss_replay and self.gnss_bursts:
        burst = self.gnss_bursts[self.gnss_cursor % len(self.gnss_bursts)]
        self.gnss_cursor = (self.gnss_cursor + 1) % len(self.gnss_bursts)
    else:
        return
    # The burst and its position report in one write, as the engine delivers a burst at once.
    lines = ["loc nmea " + _quote(line[:200], safe="") for line in burst]
    self.gnss_sent += len(burst)
    pos = position_of(burst)
    if pos:
        lines.append("loc position " + _kv(**pos))
    self.net_events.send_all(lines)


def _cmd_gnss(self, a):
    word, _, rest = a.strip().partition(" ")
    rest = rest.strip()
    if not word:
        return {"file": self.gnss_file, "started": self.gnss_started,
                "bursts": len(self.gnss_bursts), "fix": self.gnss_fix,
                "replay": self.gnss_replay, "queued": len(self.gnss_queue), "sent": self.gnss_sent}
    if word == "file" and rest:
        self.gnss_load(rest)
        return {"file": rest, "bursts": len(self.gnss_bursts)}
    if word == "inject" and rest:
        self.gnss_queue.append(rest)
        return {"queued": len(self.gnss_queue)}
    if word in ("replay", "fix") and rest in ("on", "off"):
        setattr(self, "gnss_" + word, rest == "on")
        return "%s %s" % (word, rest)
    if word in ("start", "stop"):
        self.gnss_started = word == "start"
        return _kv(result=0)
    raise base.CommandError("usage: gnss [file PATH|inject SENTENCE|replay on|off|fix on|off|"
                            "start|stop]")


def _modem_arguments(cls, parser):
    parser.add_argument("--nmea", default=None, metavar="FILE",
                        help="capture file the GNSS engine replays (default: %s)" % DEFAULT_NMEA)
    parser.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                        help="a fact from the start, as the control command set takes it "
                        "(imei, iccid, imsi, serial, ...; repeatable)")


for _name, _fn in (("gnss_setup", _gnss_setup), ("gnss_load", _gnss_load),
                   ("gnss_tick", _gnss_tick), ("cmd_gnss", _cmd_gnss)):
    setattr(Modem, _name, _fn)
Modem.add_arguments = classmethod(_modem_arguments)


def load_state(root):
    """The modem's facts as the peer last wrote them (for the other modem substitutes)."""
    with open(os.path.join(root, "run", "modem", "state.json")) as f:
        return json.load(f)


if __name__ == "__main__":
    sys.exit(base.main(Modem))
