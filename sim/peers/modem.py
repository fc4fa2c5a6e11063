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


def load_state(root):
    """The modem's facts as the peer last wrote them (for the other modem substitutes)."""
    with open(os.path.join(root, "run", "modem", "state.json")) as f:
        return json.load(f)


if __name__ == "__main__":
    sys.exit(base.main(Modem))
