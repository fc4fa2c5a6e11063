"""The network: QMI services and the data call for the modem-service stand-ins.

The stand-ins of the modem's QMI client and data-call manager (sim/platform) ask on the control
socket ("qmi SERVICE WHAT ...", "dsi WHAT HANDLE ...", answered "ok KEY=VALUE ..." with
percent-encoded values) and listen on R/run/modem/events.sock for what the modem tells them:
"ind nas 36 STATE" (serving system), "down SERVICE" / "up SERVICE", "dsi HANDLE EVENT".

Scenario controls (besides set registered/sim/imsi/mcc/mnc/rat/csq/rsrp/data of the model):
  network                       ok {calls, radio, services, profiles, pin}: what the box did
  network clear                 forget the recorded calls and radio switches
  network drop                  the network drops the data call(s)
  network refuse on|off         the network refuses every data call (event "no network")
  network service NAME down|up  a QMI service (dms, nas, uim, wds) goes down or comes back
  network pin locked|ready|disabled|blocked   the SIM's PIN 1 state
  network operator MCCMNC       the SIM's operator: IMSI prefix, MCC and MNC
  network profile N [CTX [APN]|--delete]      read, set or delete a 3GPP profile
"""

import os
import socket
import threading
from urllib.parse import quote, unquote

from .. import base

RADIO_IF = {"NONE": 0, "GSM": 4, "GPRS": 4, "EDGE": 4, "WCDMA": 5, "HSDPA": 5, "HSUPA": 5,
            "HSPA+": 5, "TDSCDMA": 9, "FDD LTE": 8, "TDD LTE": 8, "CDMA": 1, "CDMA&EVDO": 1,
            "EVDO": 2, "EHRPD": 2}
PIN_STATES = {"ready": 2, "locked": 1, "disabled": 3, "blocked": 4}
CALL_DELAY = 0.3   # box seconds between a start and its outcome


def kv(**values):
    """KEY=VALUE words with percent-encoded values, as the stand-ins read them."""
    return " ".join("%s=%s" % (k, quote(str(v), safe="")) for k, v in values.items())


class _NetworkEvents:
    """The event socket: accepts the stand-ins' connections on its own thread and writes each
    event line to every connection that takes its kind. A stand-in names the kinds it takes on
    its first line, "want KIND ..." (the first words of the event lines: "dsi", "ind", "loc");
    a connection that names none takes every event."""

    def __init__(self, path):
        self.path = path
        if os.path.lexists(path):
            os.unlink(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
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
            except socket.timeout:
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


class Network:
    """The network side of the modem: the QMI services, the data calls, and the event socket
    that tells the stand-ins (and the GNSS engine's listeners) what changed. Told of every
    change of the model through changed(), on the peer's loop."""

    def __init__(self, peer, model):
        self.peer = peer
        self.model = model
        self.events = _NetworkEvents(os.path.join(peer.root, "run", "modem", "events.sock"))
        self.services = {"dms": True, "nas": True, "uim": True, "wds": True}
        self.refuse = False
        self.pin = "disabled"
        self.profiles = {1: {"ctx": 1, "type": 0, "apn": "cmnet", "user": "", "pass": ""}}
        self.calls = {}        # handle -> call
        self.last_call = None  # the call started last (the state file shows it when none is up)
        self.history = []      # calls started and stopped, radio switches
        self.last_reg = None
        self.last_radio = model.facts["radio"]
        model.on_change = lambda: peer.call_soon(self.changed)
        self.changed()

    # ---- the network's state -----------------------------------------------------------------
    def reg(self):
        f = self.model.facts
        if not f["radio"] or f["sim"] != "ready" or not f["registered"]:
            return 0 if not f["radio"] else 2
        return f["reg_state"]

    def changed(self):
        f = self.model.facts
        if f["radio"] != self.last_radio:
            self.last_radio = f["radio"]
            self.history.append({"radio": "on" if f["radio"] else "off"})
        reg = self.reg()
        if reg != self.last_reg:
            self.last_reg = reg
            self.events.send("ind nas 36 %d" % reg)
        if not self.model.in_service() or self.model.facts["data"] != "up":
            self.drop("no service")

    def _note_connected(self):
        """The data call in the state file: the call that is up, else the last call that was
        started, with its state (up, connecting or down), APN, profile, user and IP version."""
        up = [c for c in self.calls.values() if c["state"] == "up"]
        shown = up[-1] if up else self.last_call
        call = {"connected": bool(up), "state": "down"}
        if shown is not None:
            call.update({k: shown[k] for k in ("apn", "profile", "user", "ip_version")})
            call["state"] = shown["state"]
        if call != self.model.data_call:
            self.model.data_call = call
            self.model.save_state()

    def drop(self, why):
        for handle, call in list(self.calls.items()):
            if call["state"] in ("up", "connecting"):
                call["state"] = "down"
                self.history.append({"call": "dropped", "handle": handle, "why": why})
                self.events.send("dsi %s 2" % handle)
        self._note_connected()

    def end_calls(self, ended, why):
        """Ends the calls that are not down and for which ended(handle, call) holds: a call of a
        box process that is gone has nobody left to stop it or to hear its end."""
        changed = False
        for handle, call in list(self.calls.items()):
            if call["state"] != "down" and ended(handle, call):
                call["state"] = "down"
                self.history.append({"call": "ended", "handle": handle, "why": why})
                changed = True
        if changed:
            self._note_connected()

    def box_restarted(self, pid):
        """The module restarted with a new box (process pid): the calls of every earlier box are
        gone, those the new box has already started stay."""
        self.end_calls(lambda handle, _call: _handle_pid(handle) != pid,
                       "the module restarted with the box")

    def reap(self):
        """Ends the calls of box processes that have ended."""
        def gone(handle, _call):
            pid = _handle_pid(handle)
            return pid is not None and not _process_alive(pid)
        self.end_calls(gone, "box process gone")

    def outcome(self, handle):
        call = self.calls.get(handle)
        if call is None or call["state"] != "connecting":
            return
        if self.refuse or not self.model.in_service() or self.model.facts["data"] != "up":
            call["state"] = "down"
            self.history.append({"call": "refused", "handle": handle})
            self.events.send("dsi %s 2" % handle)
            self._note_connected()
            return
        call["state"] = "up"
        self._note_connected()
        self.events.send("dsi %s 1" % handle)

    # ---- the QMI stand-in's requests ---------------------------------------------------------
    def cmd_qmi(self, a):
        parts = a.split()
        if len(parts) < 2:
            raise base.CommandError("usage: qmi SERVICE WHAT [ARGS]")
        svc, what, args = parts[0], parts[1], parts[2:]
        if svc not in self.services:
            raise base.CommandError("no service %s" % svc)
        if what == "up":
            return kv(up=1 if self.services[svc] else 0)
        if not self.services[svc]:
            raise base.CommandError("service %s is down" % svc)
        answer = {"dms": self._dms, "nas": self._nas, "uim": self._uim, "wds": self._wds}[svc]
        reply = answer(what, args, self.model.facts)
        if reply is None:
            raise base.CommandError("unknown request qmi %s %s" % (svc, what))
        return reply

    @staticmethod
    def _dms(what, _args, f):
        if what == "serial":
            return kv(result=0, esn="", imei=f["imei"], meid="")
        if what == "version":
            return kv(result=0, version=f["firmware"])
        return None

    def _nas(self, what, _args, f):
        radio_if = RADIO_IF.get(f["rat"], 0) if self.model.in_service() else 0
        if what == "signal":
            return kv(result=0, signal=-113 + 2 * min(f["csq"], 31) if f["radio"] else -125,
                      radio=radio_if, rsrp=f["rsrp"])
        if what == "serving":
            mcc, mnc = f["mcc"], f["mnc"]
            return kv(result=0, reg=self.reg(), cs=1 if radio_if else 0,
                      ps=1 if radio_if else 0, radio=radio_if, mcc=int(mcc or 0),
                      mnc=int(mnc or 0), pcs=1 if len(mnc) == 3 else 0, desc=f["operator"])
        if what == "sysinfo":
            return kv(result=0, status=2 if radio_if else 0, mode=radio_if, roam=0)
        if what == "cell":
            if radio_if != 8:
                return kv(result=0, lte=0)
            return kv(result=0, lte=1, mcc=f["mcc"], mnc=f["mnc"], tac=f["tac"],
                      gci=f["cell_id"], pci=f["pci"], ngbr=f.get("neighbours", ""))
        return None

    def _uim(self, what, args, f):
        if what == "status":
            if f["sim"] == "absent":
                return kv(result=0, card=0, busy=0, pin=0, pin_retries=0, puk_retries=0)
            return kv(result=0, card=1, busy=1 if f["sim"] == "busy" else 0,
                      pin=PIN_STATES[self.pin], pin_retries=3, puk_retries=10)
        if f["sim"] != "ready" or self.pin in ("locked", "blocked") and what == "read":
            return kv(result=1, error=0x10 if f["sim"] == "absent" else 0x25)
        if what == "read" and args and args[0] in ("iccid", "imsi"):
            return kv(result=0, digits=f[args[0]])
        if what in ("verify", "protect", "unblock", "change"):
            if what == "verify" and self.pin == "locked":
                self.pin = "ready"
            return kv(result=0, pin_retries=3, puk_retries=10)
        return None

    def _wds(self, what, args, _f):
        if not args:
            return None
        if what == "get":
            p = self.profiles.get(int(args[0]))
            if p is None:
                return kv(result=1, error=0x11)
            return kv(result=0, ctx=p["ctx"], type=p["type"], apn=p["apn"], user=p["user"],
                      **{"pass": p["pass"]})
        if what == "create":
            ctx = int(args[0])
            index = ctx if ctx not in self.profiles else max(self.profiles) + 1
            self.profiles[index] = {"ctx": ctx, "type": int(args[1]) if len(args) > 1 else 0,
                                    "apn": "", "user": "", "pass": ""}
            return kv(result=0, index=index, ext=0)
        if what == "delete":
            if self.profiles.pop(int(args[0]), None) is None:
                return kv(result=1, error=0x11)
            return kv(result=0)
        if what == "modify":
            p = self.profiles.get(int(args[0]))
            if p is None:
                return kv(result=1, error=0x11)
            for item in args[1:]:
                k, _, v = item.partition("=")
                if k in ("apn", "user", "pass"):
                    p[k] = unquote(v)
                elif k == "type":
                    p["type"] = int(v)
            return kv(result=0, ext=0)
        return None

    # ---- the data-call stand-in's requests ---------------------------------------------------
    def cmd_dsi(self, a):
        parts = a.split()
        if len(parts) < 2:
            raise base.CommandError("usage: dsi WHAT HANDLE [ARGS]")
        what, handle, args = parts[0], parts[1], parts[2:]
        call = self.calls.get(handle)
        if what == "start":
            return self._start(handle, args)
        if call is None:
            return kv(result=1)
        if what == "stop":
            self.history.append({"call": "stop", "handle": handle, "profile": call["profile"],
                                 "apn": call["apn"], "ip_version": call["ip_version"]})
            was = call["state"]
            call["state"] = "down"
            self._note_connected()
            if was != "down":
                self.peer.after(CALL_DELAY / self.peer.time_scale, self.events.send,
                                "dsi %s 2" % handle)
            return kv(result=0)
        if call["state"] != "up":
            return kv(result=1)
        f = self.model.facts
        if what == "addr":
            values = dict(result=0, ip=f["ipv4"], gw=f["gateway"], dns1=f["dns1"], dns2=f["dns2"])
            if call["ip_version"] in (6, 10):
                values.update(ip6=f["ipv6"], gw6="", dns6_1=f["dns6_1"], dns6_2=f["dns6_2"])
            if call["ip_version"] == 6:
                values.pop("ip")
            return kv(**values)
        if what == "device":
            return kv(result=0, name="rmnet_data0")
        if what == "bearer":
            return kv(result=0, tech=RADIO_IF.get(f["rat"], 0))
        raise base.CommandError("unknown request dsi %s" % what)

    def _start(self, handle, args):
        if len(args) < 3:
            raise base.CommandError("usage: dsi start HANDLE PROFILE IPVER APN "
                                    "[USER PASSWORD AUTH]")
        profile, ipver, apn = int(args[0]), int(args[1]), unquote(args[2])
        self.reap()
        pid = _handle_pid(handle)
        if pid is not None and not any(_handle_pid(h) == pid for h in self.calls):
            # The first call of a new box: the calls an earlier box left on this profile end.
            self.end_calls(
                lambda h, c: c["profile"] == profile and _handle_pid(h) not in (pid, None),
                "a new box started a call on its profile")
        if apn == "-":
            p = self.profiles.get(profile)
            apn = p["apn"] if p else ""
        user = unquote(args[3]) if len(args) > 3 else "-"
        call = {"state": "connecting", "profile": profile, "ip_version": ipver, "apn": apn,
                "user": "" if user == "-" else user}
        self.calls[handle] = call
        self.last_call = call
        self._note_connected()
        self.history.append({"call": "start", "handle": handle, "profile": profile,
                             "apn": apn, "ip_version": ipver})
        self.peer.after(CALL_DELAY / self.peer.time_scale, self.outcome, handle)
        return kv(result=0)

    # ---- scenario controls -------------------------------------------------------------------
    def cmd_network(self, a):
        self.reap()
        parts = a.split()
        if not parts:
            return {"calls": [h for h in self.history if "call" in h],
                    "radio": [h["radio"] for h in self.history if "radio" in h],
                    "services": dict(self.services), "pin": self.pin,
                    "profiles": {str(k): {x: y for x, y in v.items() if x != "pass"}
                                 for k, v in self.profiles.items()},
                    "active": {h: c for h, c in self.calls.items() if c["state"] != "down"}}
        word, args = parts[0], parts[1:]
        if word == "clear":
            del self.history[:]
            return "cleared"
        if word == "drop":
            self.drop("dropped by the network")
            return "dropped"
        if word == "refuse" and args and args[0] in ("on", "off"):
            self.refuse = args[0] == "on"
            return "refuse %s" % args[0]
        if word == "service" and len(args) == 2 and args[0] in self.services \
                and args[1] in ("down", "up"):
            self.services[args[0]] = args[1] == "up"
            self.events.send("%s %s" % (args[1], args[0]))
            return "%s %s" % (args[0], args[1])
        if word == "pin" and args and args[0] in PIN_STATES:
            self.pin = args[0]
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
                self.profiles.pop(n, None)
            elif len(args) > 1 and args[1].isdigit():
                self.profiles[n] = {"ctx": int(args[1]), "type": 0,
                                    "apn": args[2] if len(args) > 2 else "", "user": "",
                                    "pass": ""}
            p = self.profiles.get(n)
            return {x: y for x, y in p.items() if x != "pass"} if p else None
        raise base.CommandError("usage: network [clear|drop|refuse on|off|service NAME down|up|"
                                "pin STATE|operator MCCMNC|profile N [CTX [APN]|--delete]]")
