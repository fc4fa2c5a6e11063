"""The operator view: a page on loopback that shows every box on the broker, live, and sends
them the everyday commands; and the report of a recorded ride as one self-contained page.

The tool holds the one MQTT session (subscribed to every box's topics); the page gets decoded
records from it over Server-Sent Events (GET /events) and asks for commands with small JSON
posts (POST /api/cmd, /api/query, /api/ota), each answered with the request id at once; the
box's answers come as records on the event stream. Neither the account nor its password ever
reach the page. Only requests addressed to this server's own loopback address are served, and a
post must be JSON from the page's own origin, so that no other web page can drive the boxes.
"""

import collections
import http.server
import json
import os
import queue
import random
import re
import socketserver
import threading
import time

import cloudrec

HERE = os.path.dirname(os.path.realpath(__file__))
STATIC = os.path.join(HERE, "opview")
FILES = {"/": ("index.html", "text/html; charset=utf-8"),
         "/view.js": ("view.js", "text/javascript; charset=utf-8"),
         "/view.css": ("view.css", "text/css; charset=utf-8")}
TOPICS = "zq/ebike/devices/+/#"
IMEI = re.compile(r"^[0-9]{6,20}$")
KEEP_RECORDS = 5000      # per box: what a page that opens later still gets
CLIENT_QUEUE = 2000      # records a slow page may lag behind before it is dropped
MAX_POST = 4096


def box_of(topic):
    parts = topic.split("/")
    if len(parts) > 4 and parts[:3] == ["zq", "ebike", "devices"] and IMEI.match(parts[3]):
        return parts[3]
    return None


class Hub:
    """Decoded records of every box, and the pages that listen."""

    def __init__(self):
        self.lock = threading.Lock()
        self.records = collections.OrderedDict()   # imei -> deque of records
        self.clients = set()
        self.requests = {}                          # request id -> what was asked (for the page)

    def add(self, topic, payload):
        imei = box_of(topic)
        if imei is None:
            return None
        kind, rid = cloudrec.classify(topic, imei)
        if kind is None:
            return None      # a request to the box, ours or another console's
        try:
            rec = cloudrec.decode(topic, payload, imei)
        except cloudrec.RecordError as e:
            rec = {"kind": "undecodable", "error": str(e)}
        rec["imei"] = imei
        rec["topic"] = topic
        rec["received"] = round(time.time(), 3)
        if rid is not None and rid in self.requests:
            rec["request"] = self.requests[rid]
        self.publish(imei, rec)
        return rec

    def publish(self, imei, rec):
        with self.lock:
            self.records.setdefault(imei, collections.deque(maxlen=KEEP_RECORDS)).append(rec)
            for q in list(self.clients):
                try:
                    q.put_nowait(rec)
                except queue.Full:   # the page ends its stream and opens it anew
                    self.clients.discard(q)
                    q.dropped = True

    def listen(self):
        """A queue that gets every record from now on, and the records so far."""
        q = queue.Queue(CLIENT_QUEUE)
        q.dropped = False
        with self.lock:
            self.clients.add(q)
            so_far = [r for recs in self.records.values() for r in recs]
        return q, so_far

    def leave(self, q):
        with self.lock:
            self.clients.discard(q)


class Operator:
    """What the page may ask: the requests of iot-cloud, on the one session."""

    def __init__(self, session, hub):
        self.session = session
        self.hub = hub

    def _send(self, imei, kind, record, what):
        if not IMEI.match(imei or ""):
            raise ValueError("not an IMEI: %r" % imei)
        rid = str(int(time.time() * 1000) * 1000 + random.randrange(1000))
        self.hub.requests[rid] = what
        self.session.publish("zq/ebike/devices/%s/%s/request/%s" % (imei, kind, rid), record)
        return {"id": rid, "imei": imei, "request": what}

    def cmd(self, body):
        name, arg = str(body.get("name", "")), body.get("arg")
        arg = str(arg) if arg not in (None, "") else None
        cmd_id, data = cloudrec.command_body(name, arg)
        what = name + (" " + arg if arg else "")
        return self._send(body.get("imei"), "cmd",
                          cloudrec.cmd_request(random.getrandbits(32), cmd_id, data), what)

    def query(self, body):
        kind = {"extra": "extra_data", "battery": "battery"}.get(body.get("what"))
        if kind is None:
            raise ValueError("query extra|battery")
        return self._send(body.get("imei"), kind,
                          cloudrec.query_request(random.getrandbits(32)),
                          "query " + body["what"])

    def ota(self, body):
        try:
            target = int(body.get("target"))
            model = body.get("model")
            model = int(model) if model not in (None, "") else None
        except (TypeError, ValueError):
            raise ValueError("the target and the model are numbers")
        url = str(body.get("url", ""))
        if not url.startswith("http://") or not url.isascii():
            raise ValueError("the image's address is an http:// URL")
        if not 0 <= target <= 255 or (model is not None and not 0 <= model <= 255):
            raise ValueError("the target and the model are one byte each")
        return self._send(body.get("imei"), "ota",
                          cloudrec.ota_request(random.getrandbits(32), target, url, model),
                          "ota %d %s" % (target, url))


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "iot-view"
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _allowed(self):
        want = {"127.0.0.1:%d" % self.server.server_port, "localhost:%d" % self.server.server_port}
        if self.headers.get("Host") not in want:      # another name resolving to loopback
            self._answer(403, b"wrong host\n", "text/plain")
            return False
        return True

    def _answer(self, code, data, ctype, extra=()):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def _json(self, code, obj):
        self._answer(code, json.dumps(obj).encode(), "application/json")

    def do_GET(self):
        if not self._allowed():
            return
        path = self.path.split("?", 1)[0]
        if path == "/events":
            return self._events()
        if path in FILES:
            name, ctype = FILES[path]
            with open(os.path.join(STATIC, name), "rb") as f:
                data = f.read()
            return self._answer(200, data, ctype,
                                [("Content-Security-Policy",
                                  "default-src 'self'; style-src 'self' 'unsafe-inline'")])
        self._answer(404, b"not found\n", "text/plain")

    def _events(self):
        q, so_far = self.server.hub.listen()
        try:
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(b"event: snapshot\ndata: " + json.dumps(so_far).encode() + b"\n\n")
            self.wfile.flush()
            while not self.server.stopping.is_set() and not (q.dropped and q.empty()):
                try:
                    rec = q.get(timeout=60.0)
                except queue.Empty:
                    self.wfile.write(b": idle\n\n")   # finds a page that has gone
                    self.wfile.flush()
                    continue
                self.wfile.write(b"data: " + json.dumps(rec).encode() + b"\n\n")
                self.wfile.flush()
        except OSError:
            pass
        finally:
            self.server.hub.leave(q)
            self.close_connection = True

    def do_POST(self):
        if not self._allowed():
            return
        origin = self.headers.get("Origin")
        if origin is not None and origin not in ("http://" + self.headers.get("Host"),):
            return self._json(403, {"error": "another origin"})
        if self.headers.get("Content-Type", "").split(";")[0].strip() != "application/json":
            return self._json(415, {"error": "JSON only"})
        try:
            n = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            n = -1
        if not 0 < n <= MAX_POST:
            return self._json(400, {"error": "a body of 1 to %d bytes" % MAX_POST})
        try:
            body = json.loads(self.rfile.read(n))
            if not isinstance(body, dict):
                raise ValueError("a JSON object")
        except ValueError as e:
            return self._json(400, {"error": "not JSON: %s" % e})
        op = {"/api/cmd": self.server.operator.cmd, "/api/query": self.server.operator.query,
              "/api/ota": self.server.operator.ota}.get(self.path)
        if op is None:
            return self._json(404, {"error": "no such request"})
        try:
            return self._json(200, op(body))
        except (ValueError, TypeError) as e:
            return self._json(400, {"error": str(e)})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def pump(session, hub, stopping):
    """Hands every message of the session to the hub, until stopping is set."""
    while not stopping.is_set():
        m = session.next_message(time.monotonic() + 1.0)
        if m is not None:
            hub.add(*m)


def serve(session, port, announce):
    """Serves the view on 127.0.0.1:port (0: a free port) until interrupted. announce(url) is
    called once the page can be loaded."""
    hub = Hub()
    session.subscribe(TOPICS)
    httpd = Server(("127.0.0.1", port), Handler)
    httpd.hub = hub
    httpd.operator = Operator(session, hub)
    httpd.stopping = threading.Event()
    t = threading.Thread(target=pump, args=(session, hub, httpd.stopping), daemon=True)
    t.start()
    announce("http://127.0.0.1:%d/" % httpd.server_port)
    try:
        httpd.serve_forever(poll_interval=3600)
    finally:
        httpd.stopping.set()
        httpd.server_close()


# ---- the report of a recorded ride ---------------------------------------------------------

def read_ride(lines):
    """The records of `iot-cloud watch` output (one JSON object a line); lines that are no
    record are skipped."""
    out = []
    for line in lines:
        line = line.strip()
        if not line:
            continue
        try:
            rec = json.loads(line)
        except ValueError:
            continue
        if isinstance(rec, dict) and "kind" in rec:
            topic = rec.get("topic") or ""
            rec.setdefault("imei", box_of(topic) or rec.get("imei") or "recorded")
            out.append(rec)
    return out


def _script_json(obj):
    # Inside <script>: no "</" may end the element early.
    return json.dumps(obj).replace("</", "<\\/").replace("<!--", "<\\!--")


def report(records, title="Recorded ride"):
    """One self-contained HTML page (styles, script and data inside) of the records."""
    def read(name):
        with open(os.path.join(STATIC, name), encoding="utf-8") as f:
            return f.read()
    page = read("index.html")
    css, js = read("view.css"), read("view.js")
    page = page.replace('<link rel="stylesheet" href="view.css">', "<style>\n%s</style>" % css)
    page = page.replace('<script src="view.js"></script>',
                        "<script>window.IOT_RIDE = %s;\n%s</script>" % (_script_json(records),
                                                                       js.replace("</", "<\\/")))
    page = page.replace("<title>Operator view</title>",
                        "<title>%s</title>" % title.replace("<", "&lt;"))
    return page
