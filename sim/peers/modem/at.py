"""The modem's AT port: the interpreter of the command lines and the port that takes them in and
writes the replies.

Replies, as the module gives them: the command echoed as sent, then "\\r\\n", the reply line(s),
then "\\r\\n\\r\\nOK\\r\\n" (or the error line: "ERROR", "+CME ERROR: SIM not inserted",
"+CME ERROR: SIM busy"). NV items answer '+NVRW:"VALUE"', EFS items "+EFSRW:VALUE", the serial
number '+LCTSN:"SERIAL"', the signal "+CSQ: 17,99", the technology "+PSRAT: FDD LTE" (or
"+PSRAT:NONE"), the backup state "nvburs: 0", the context list one "+CGDCONT: n,..." line per
context. The echo is written first and the reply a moment later (a real module echoes while it
takes the command in); "coalesce on" sends both in one piece.

Control commands of the port:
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
"""

import random

from .. import base

# Times of the module, in the box's seconds: divided by IOT_TIME_SCALE like the box's own waits,
# so that a scenario ("slow 3": beyond the box's 2 s of silence) means the same at every scale.
REPLY_GAP = 0.02     # between the echo and the reply
CHUNK_GAP = 0.05     # between the pieces of a chunked reply
LINE_WAIT = 0.05     # a lone CR at the end of the input ends the line after this long (real time)


class AtInterpreter:
    """The AT commands of the module, answered from the model's facts and memory (mixed into
    ModemModel)."""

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
                self.data_call = {"connected": False, "state": "down"}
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
        return self._read_write(self.nv, str(int(args[1])), args[0], args[2:], '+NVRW:"%s"')

    def _efsrw(self, text):
        args, open_quote = self._split_args(text)
        if open_quote or len(args) < 3 or args[1] != "0":
            return [], "ERROR"
        return self._read_write(self.efs, args[2], args[0], args[3:], "+EFSRW:%s")

    def _read_write(self, items, key, op, rest, shown):
        """Operation "0" with nothing after the key reads items[key] (the reply line is shown
        % value), "1" with one value after it writes it."""
        if op == "0" and not rest:
            if key not in items:
                return [], "ERROR"
            return [shown % items[key]], "OK"
        if op == "1" and len(rest) == 1:
            items[key] = rest[0]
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


class AtPort:
    """The box's AT port: takes the command lines in, has the model answer them and writes the
    echo and the reply, shaped by the port's scenarios (echo, silence, slowness, pieces, refused
    NV writes, unsolicited result codes, line noise). on_reset and on_poweroff run a moment after
    "AT+RESET" and "AT+POWEROFF" are answered."""

    def __init__(self, peer, model, on_reset, on_poweroff):
        self.peer = peer
        self.model = model
        self.on_reset = on_reset
        self.on_poweroff = on_poweroff
        self.echo = True
        self.silent = False
        self.slow = 0.0
        self.chunk = 0
        self.coalesce = False
        self.inbuf = bytearray()
        self.received_lines = []
        self._cr_timer = None
        self.port = peer.open_port(peer.args.device, on_data=self.on_data)
        self.refuse_writes = False
        self.urc_in_reply = 0
        self.urc_text = "+CREG: 1"
        self.line_noise = 0.0
        self.noise_rng = random.Random(peer.args.seed)

    # ---- the lines in ------------------------------------------------------------------------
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
            self._cr_timer = self.peer.after(LINE_WAIT, self._lone_cr)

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
            self.peer.after(0.05, self.on_reset)
        elif up == "AT+POWEROFF":
            self.peer.after(0.05, self.on_poweroff)

    # ---- the replies out ---------------------------------------------------------------------
    def send(self, echo, reply):
        scale = self.peer.time_scale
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
                self.peer.after(delay + n * CHUNK_GAP / scale, self.port.write, piece)
            else:
                self.port.write(piece)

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

    # ---- control commands --------------------------------------------------------------------
    def switch(self, name, a):
        """echo, silent, coalesce: on|off."""
        a = a.strip()
        if a not in ("on", "off"):
            raise base.CommandError("usage: %s on|off" % name)
        if name == "echo":
            self.echo = a == "on"
        elif name == "silent":
            self.silent = a == "on"
        else:
            self.coalesce = a == "on"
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
