#!/usr/bin/python3
"""A private machine for one run of ks-installer.

prepare() lays out a case folder from a scenario; run() starts
    unshare --mount --net --propagation private python3 sandbox.py inside CASE
which, inside fresh mount and network namespaces, brings up loopback with the cloud metadata
address 169.254.169.254 on it, bind-mounts the case's files over /etc/os-release, /etc/hosts,
/etc/systemd/system, /var/lib and the CA bundle, starts the fake services (integration API,
metadata services, the agent publisher's HTTPS download host, a recording proxy or Debian's
squid, see squid.py), runs the binary with fake programs first on PATH and writes what happened
into the case folder.
Nothing is written outside the case folder; the host's network is never reached."""
import base64
import email.utils
import http.server
import io
import resource
import json
import os
import signal
import shutil
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
import warnings

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import elf  # noqa: E402
import squid  # noqa: E402
RUNNING = []  # process ids of the installer runs in progress (inside the namespaces)
FIXTURES = os.path.join(HERE, "..", "fixtures")
FAKES = ("systemctl", "snap", "dpkg", "rpm", "hostname")
PUBLISHER_HOST = "ec2-downloads-windows.s3.amazonaws.com"
METADATA_IP = "169.254.169.254"
API_IP = "10.77.0.1"  # a non-loopback service address, so that proxy rules apply to it
API_HOST = "api.ks.test"
PROXY_PORT = 3128
API_PORT = 8080
API_ALT_PORT = 8081  # the same service on another port, a redirect target
API_SUBDOMAIN = "sub." + API_HOST
DROPIN_DIR = "amazon-ssm-agent.service.d"
SYSTEM_TOOLS = ("gpgv", "gpg", "python3", "env", "cat", "sh", "bash")


def fixture(rel, mode="r"):
    with open(os.path.join(FIXTURES, rel), mode) as f:
        return f.read()


DEFAULT = {
    "os_release": "debian-12",
    "agent": {"installed": True, "form": "systemd", "running": False},
    "registration": None,          # None: no file; a dict or a str: the file's content
    "hostname": "web-01.example.internal\n",
    "provider": "none",            # none | aws | aws-v2 | azure | gcp | html (a page for every path)
    "clock_offset": 0,             # seconds the services' Date headers are off from the real clock
    "package": None,               # {"deb": bytes, "sig": bytes} served by the publisher host
                                   # ({"release-NAME": bytes} is served as /release/NAME)
    "config": {"iam_role": "ks-hybrid-role", "proxy_iam_role": "ks-proxy-role",
               "activation": {"id": "11111111-2222-3333-4444-555555555555",
                              "code": "ActivationCodeSecret0123", "region": "eu-west-1"}},
    "config_statuses": [],         # statuses answered before the real reply, e.g. [504]
    "register_statuses": [],       # e.g. [504, 504, 504] or [409] or [500]; an entry may also be a
                                   # scripted reply (see Handler.scripted), e.g. {"status": 200, "cut": 10}
    "metadata_replies": {},        # path -> scripted reply that the metadata service gives instead
    "register_reply": {"message": "Machine registered successfully"},  # a str: sent as it is
    "aws_document": None,          # None: the fixture; a str: the identity document sent instead
    "api_url": f"http://127.0.0.1:{API_PORT}/prod",
    "proxy": False,                # start the recording proxy on 127.0.0.1:3128
    "args": ["ApiKeySecret-0123456789abcdef"],
    "env": {},
    "fail": {},                    # fake program failures, e.g. {"systemctl start": 1}
    "register_writes": True,
    "new_instance_id": "mi-0123456789abcdef0",
    "omit": [],                    # fake programs this machine does not have
    "signal_at": {},               # a fake program's call that signals the installer, e.g.
                                   # {"systemctl daemon-reload": "TERM"} (once, after its work)
    "publisher_signal": None,      # "INT": the package host sends half the package, then signals
    "stdout_closed": False,        # the installer's stdout is a pipe whose reader has gone
    "concurrent": 1,               # runs started together on the same machine
    "systemd_tmpfs_kb": None,      # /etc/systemd/system on a tmpfs of this size, filled up
    "existing_dropin": None,       # the drop-in's content before the run
    "register_error_body": None,   # the body of a failed registration reply
    "snapshot_processes": False,   # each fake program call records every process's command line
    "ignore_signals": [],          # signals ignored when the installer starts, e.g. ["HUP"] (nohup)
    "fake_tools": [],              # system tools that fake.py stands in front of, e.g. ["gpgv"]: it
                                   # records the call, runs the real tool, then acts on signal_at
    "hangup_at": [],               # fake program calls that, before their work, send SIGHUP to the
                                   # installer and to themselves (a dropped SSH session), once
    "kick": None,                  # {"call": N, "signal": "TERM", "delay": seconds}: after its work, the
                                   # N-th fake program call (from 1) has the installer sent the signal
                                   # that much later, by a forked helper, as the next step starts
    "signal_after": None,          # ["TERM", seconds]: the installer is sent the signal that long after
                                   # it started (if it still runs)
    "track_orphans": False,        # record the programs that outlive the installer ("orphans"), then
                                   # wait up to 10 s for them to end
    "flood_at": {},                # a captured call that, after its work, ignores the signal, sends it
                                   # to the installer and writes 1 MiB more, e.g. {"systemctl show": "TERM"}
    "hang_at": {},                 # a call that, after its work, ignores SIGTERM and SIGINT, sends the
                                   # installer the signals listed, in order (a number: a pause in
                                   # seconds; "EXPIRE": the `wrap` timeout expires), and hangs until
                                   # killed, e.g. {"systemctl stop": ["TERM", 2, "INT"]}
    "linger_at": {},               # the same, but the call ends 1.5 s after the first SIGTERM or
                                   # SIGINT it gets, noting "CALL ended" in the case's "lingered" file
    "wrap": [],                    # a command the installer runs under, e.g. ["/usr/bin/timeout", "600"]
    "core_limit": False,           # the installer may dump core (RLIMIT_CORE unlimited) into its
                                   # working directory, TMPDIR, where the kernel's "core" pattern puts it
    "inherited_fd": False,         # the installer starts with one more open descriptor, as from a
                                   # careless caller (a pipe without close-on-exec)
    "tls_server": None,            # the HTTPS host on 127.0.0.1:443 as tls_context() takes it
                                   # (None: server.crt and server.key of the case folder)
    "tls_proxy": None,             # the same for the proxy: it speaks HTTPS (proxy must be True)
    "redirects": {},               # path -> Location: the HTTPS host answers these paths with a 302
    "systemd_booted": True,        # /run/systemd/system exists: systemd is the init system
    "squid": None,                 # Debian's squid on 127.0.0.1:3128 instead of the recording proxy,
                                   # with these options (squid.DEFAULT; True: those); see squid.py
    "tls_ports": [],               # more ports where the HTTPS host listens too, e.g. [8443]
    "binary_override": None,       # another program run in the binary's place (with "args"), on the
                                   # same machine; the binary given to prepare() still sets the arch
}


def package_arch(binary):
    """The architecture in the agent package addresses a binary asks for: the one it was built for
    (from its ELF header's machine field)."""
    return elf.debian_arch(elf.file_machine(binary))


def emulated(binary):
    """True when the binary is for another architecture than this machine's, so it runs under a
    user-mode emulator (tests/support/arm64.py)."""
    return package_arch(binary) != {"x86_64": "amd64", "aarch64": "arm64"}.get(os.uname().machine)


def prepare(case, binary, **overrides):
    sc = json.loads(json.dumps(DEFAULT))
    sc.update(overrides)
    os.makedirs(case, exist_ok=True)
    for d in ("bin", "sysbin", "tmp", "systemd", "varlib/amazon/ssm", "etc", "out", "run"):
        os.makedirs(os.path.join(case, d), exist_ok=True)
    if sc["systemd_booted"]:  # what systemd makes at boot, and sd_booted() looks for
        os.makedirs(os.path.join(case, "run", "systemd", "system"), exist_ok=True)
    for name in FAKES:
        if name in sc["omit"]:
            continue
        os.symlink(os.path.join(HERE, "fake.py"), os.path.join(case, "bin", name))
    for name in sc["fake_tools"]:
        os.symlink(os.path.join(HERE, "fake.py"), os.path.join(case, "bin", name))
    agent = sc["agent"]
    if agent.get("installed") and agent.get("form") == "systemd":
        os.symlink(os.path.join(HERE, "fake.py"), os.path.join(case, "bin", "amazon-ssm-agent"))
    for tool in SYSTEM_TOOLS:
        path = shutil.which(tool)
        if path:
            os.symlink(path, os.path.join(case, "sysbin", tool))
    with open(os.path.join(case, "state.json"), "w") as f:
        json.dump({"installed": agent.get("installed", False), "form": agent.get("form", "systemd"),
                   "running": agent.get("running", False), "hostname": sc["hostname"],
                   "fail": sc["fail"], "register_writes": sc["register_writes"],
                   "new_instance_id": sc["new_instance_id"], "signal_at": sc["signal_at"],
                   "snapshot_processes": sc["snapshot_processes"], "hangup_at": sc["hangup_at"],
                   "flood_at": sc["flood_at"], "kick": sc["kick"], "hang_at": sc["hang_at"],
                   "linger_at": sc["linger_at"]}, f)
    reg = sc["registration"]
    if reg is not None:
        with open(os.path.join(case, "varlib/amazon/ssm/registration"), "w") as f:
            f.write(reg if isinstance(reg, str) else json.dumps(reg))
    with open(os.path.join(case, "etc", "os-release"), "w") as f:
        f.write(fixture("os-release/" + sc["os_release"]) if sc["os_release"] else "")
    with open(os.path.join(case, "etc", "hosts"), "w") as f:
        f.write(f"127.0.0.1 localhost\n::1 localhost\n127.0.0.1 {PUBLISHER_HOST}\n"
                f"{METADATA_IP} metadata.google.internal\n{API_IP} {API_HOST}\n{API_IP} {API_SUBDOMAIN}\n")
    pkg = sc.pop("package")
    if pkg:
        for key, data in pkg.items():
            with open(os.path.join(case, "publisher-" + key), "wb") as f:
                f.write(data)
    if sc["squid"]:
        if sc["proxy"]:
            raise ValueError("squid and the recording proxy both listen on 127.0.0.1:3128")
        sc["squid"] = squid.prepare(case, sc["squid"])
    sc["binary"] = os.path.abspath(binary)
    sc["package_arch"] = package_arch(binary)
    with open(os.path.join(case, "scenario.json"), "w") as f:
        json.dump(sc, f)
    return sc


def run(case, timeout=None):
    """Runs the prepared case in private namespaces; gives the result record. The limit is the
    case's own ("timeout", for each run of the binary) with room for setting up, 120 s at least."""
    if timeout is None:
        with open(os.path.join(case, "scenario.json")) as f:
            timeout = max(120, json.load(f).get("timeout", 90) + 30)
    subprocess.run(["unshare", "--mount", "--net", "--propagation", "private", "--",
                    sys.executable, os.path.realpath(__file__), "inside", case],
                   check=True, timeout=timeout)
    with open(os.path.join(case, "out", "result.json")) as f:
        return json.load(f)


# ---------------------------------------------------------------- inside the namespaces

class Recorder:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def __call__(self, entry):
        with self.lock, open(self.path, "a") as f:
            f.write(json.dumps(entry) + "\n")


def as_body(reply):
    """A reply record as JSON; a str as it is (for replies that are not what they should be)."""
    return reply.encode() if isinstance(reply, str) else json.dumps(reply).encode()


def handler_for(sc, case, recorders):
    config_statuses = list(sc["config_statuses"])
    register_statuses = list(sc["register_statuses"])
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def date_time_string(self, timestamp=None):
            # the Date header of every reply, off by the scenario's clock_offset
            return email.utils.formatdate((timestamp or time.time()) + sc["clock_offset"], usegmt=True)

        def reply(self, status, body=b"", ctype="application/json"):
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def scripted(self, plan, default_body=b""):
            """A reply as a hostile or broken peer gives it. plan: "status"; "body" (text) or
            "size" bytes of "x"; "cut": only the first N bytes of the announced body are sent;
            "end": "close" (the default) or "reset" after what was sent; "location": a Location
            header."""
            body = plan["body"].encode() if "body" in plan else default_body
            size = plan.get("size", len(body))
            send = min(plan.get("cut", size), size)
            self.send_response(plan.get("status", 200))
            if "location" in plan:
                self.send_header("Location", plan["location"])
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            try:
                if "size" in plan:
                    chunk = b"x" * 65536
                    left = send
                    while left > 0:
                        self.wfile.write(chunk[:min(left, len(chunk))])
                        left -= min(left, len(chunk))
                else:
                    self.wfile.write(body[:send])
                self.wfile.flush()
            except OSError:
                pass  # the client may stop reading early (a size limit): that is what is tested
            self.close_connection = True
            if send < size and plan.get("end", "close") == "reset":
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                # closed now, before the server's own shutdown would send a FIN ahead of the RST;
                # what the server still does with the connection goes to harmless stand-ins
                self.rfile.close()
                self.connection.close()
                self.rfile, self.wfile = io.BytesIO(), io.BytesIO()

        def body(self):
            n = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(n) if n else b""

        def handle_any(self):
            host = self.headers.get("Host", "")
            port = self.server.server_address[1]
            data = self.body()
            entry = {"method": self.command, "path": self.path, "host": host,
                     "headers": [[k, v] for k, v in self.headers.items()],
                     "raw_header_names": [line.split(":", 1)[0] for line in self.headers.as_string().splitlines() if ":" in line],
                     "body": data.decode("utf-8", "replace")}
            # The service over HTTPS, when a case starts there: its paths under /prod/ on port 443 (and
            # on the case's tls_ports).
            over_tls = (port == 443 or port in sc["tls_ports"]) and \
                urllib.parse.urlsplit(self.path).path.startswith("/prod/")
            if port in (API_PORT, API_ALT_PORT) or over_tls:
                recorders["api"](entry)
                return self.api(data)
            if port == 443:
                recorders["publisher"](entry)
                return self.publisher()
            recorders["metadata"](entry)
            return self.metadata()

        do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = handle_any

        def api(self, data):
            path = urllib.parse.urlsplit(self.path).path
            if path.endswith("/machine_config") and self.command == "GET":
                with lock:
                    st = config_statuses.pop(0) if config_statuses else 200
                if isinstance(st, dict):
                    default = {200: as_body(sc["config"]), 504: b"gateway timeout"}
                    return self.scripted(st, default.get(st.get("status", 200), b"config failed"))
                if st != 200:
                    return self.reply(st, b"gateway timeout" if st == 504 else b"config failed", "text/plain")
                return self.reply(200, as_body(sc["config"]))
            if path.endswith("/register_machine") and self.command == "POST":
                with lock:
                    st = register_statuses.pop(0) if register_statuses else 200
                if isinstance(st, dict):
                    default = {200: as_body(sc["register_reply"]), 504: b"gateway timeout"}
                    return self.scripted(st, default.get(st.get("status", 200), b"oops"))
                if st != 200:
                    body = sc["register_error_body"]
                    body = body.encode() if body is not None else \
                        {504: b"gateway timeout", 409: b'{"error":"exists"}'}.get(st, b"oops")
                    return self.reply(st, body, "text/plain")
                return self.reply(200, as_body(sc["register_reply"]))
            return self.reply(404, b"no such path", "text/plain")

        def publisher(self):
            if self.path in sc["redirects"]:
                return self.scripted({"status": 302, "location": sc["redirects"][self.path], "body": ""})
            arch = sc["package_arch"]  # only the binary's own architecture is served
            name = {f"/SSMAgent/latest/debian_{arch}/amazon-ssm-agent.deb": "deb",
                    f"/SSMAgent/latest/debian_{arch}/amazon-ssm-agent.deb.sig": "deb.sig",
                    f"/SSMAgent/latest/linux_{arch}/amazon-ssm-agent.rpm": "rpm",
                    f"/SSMAgent/latest/linux_{arch}/amazon-ssm-agent.rpm.sig": "rpm.sig"}.get(self.path)
            if self.path.startswith("/release/") and "/" not in self.path[len("/release/"):]:
                name = "release-" + self.path[len("/release/"):]  # a ks-installer release, for its own downloaders
            path = os.path.join(case, "publisher-" + name) if name else None
            if not path or not os.path.exists(path):
                return self.reply(404, b"<html><body><h1>404 Not Found</h1></body></html>", "text/html")
            with open(path, "rb") as f:
                data = f.read()
            if sc["publisher_signal"] and name in ("deb", "rpm"):
                # half the package, then the operator interrupts the run while it downloads
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data[:len(data) // 2])
                self.wfile.flush()
                time.sleep(0.3)
                for pid in RUNNING:
                    os.kill(pid, getattr(signal, "SIG" + sc["publisher_signal"]))
                time.sleep(1)
                self.close_connection = True
                return
            return self.reply(200, data, "application/octet-stream")

        def metadata(self):
            prov = sc["provider"]
            url = urllib.parse.urlsplit(self.path)
            p = url.path
            host = self.headers.get("Host", "")
            if p in sc["metadata_replies"]:
                return self.scripted(sc["metadata_replies"][p])
            if prov == "html":  # a firewall's page on the metadata address, for every path
                return self.reply(200, b"<html><body><h1>Access denied</h1>by the corporate firewall</body></html>",
                                  "text/html")
            if prov in ("aws", "aws-v2") and p.startswith("/latest/"):
                token = fixture("imds/aws-imdsv2-token")
                if p == "/latest/api/token" and self.command == "PUT":
                    return self.reply(200, token.encode(), "text/plain")
                if prov == "aws-v2" and self.headers.get("X-aws-ec2-metadata-token") != token:
                    return self.reply(401, fixture("imds/aws-imdsv1-401.html", "rb"), "text/html")
                if p == "/latest/dynamic/instance-identity/document":
                    doc = sc.get("aws_document")
                    return self.reply(200, doc.encode() if doc is not None else
                                      fixture("imds/aws-identity-document.json", "rb"), "text/plain")
                if p == "/latest/meta-data/hostname":
                    return self.reply(200, fixture("imds/aws-hostname", "rb"), "text/plain")
            if prov == "azure" and p == "/metadata/instance" and self.headers.get("Metadata") == "True":
                return self.reply(200, fixture("imds/azure-instance-2021-02-01.json", "rb"))
            if prov == "gcp" and host.startswith("metadata.google.internal") and p.startswith("/computeMetadata/v1/") \
                    and self.headers.get("Metadata-Flavor") == "Google":
                prop = p[len("/computeMetadata/v1/"):]
                name = {"project/project-id": "gcp-project-project-id", "instance/id": "gcp-instance-id",
                        "instance/name": "gcp-instance-name", "instance/image": "gcp-instance-image",
                        "instance/zone": "gcp-instance-zone"}.get(prop)
                if name:
                    return self.reply(200, fixture("imds/" + name, "rb"), "application/text")
            return self.reply(404, b"not found", "text/plain")

    return Handler


class ProxyHandler(http.server.BaseHTTPRequestHandler):
    """A recording forward proxy: absolute-form requests and CONNECT tunnels."""
    protocol_version = "HTTP/1.1"
    recorder = None

    def log_message(self, *a):
        pass

    def do_CONNECT(self):
        self.recorder({"method": "CONNECT", "target": self.path,
                       "proxy_authorization": self.headers.get("Proxy-Authorization")})
        host, port = self.path.rsplit(":", 1)
        upstream = socket.create_connection((host, int(port)), timeout=10)
        self.send_response(200, "Connection established")
        self.end_headers()
        self.close_connection = True
        conns = [self.connection, upstream]

        def pump(a, b):
            try:
                while True:
                    chunk = a.recv(65536)
                    if not chunk:
                        break
                    b.sendall(chunk)
            except OSError:
                pass
            finally:
                for c in conns:
                    try:
                        c.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
        t = threading.Thread(target=pump, args=(upstream, self.connection), daemon=True)
        t.start()
        pump(self.connection, upstream)
        t.join(5)
        upstream.close()

    def forward(self):
        n = int(self.headers.get("Content-Length") or 0)
        data = self.rfile.read(n) if n else b""
        self.recorder({"method": self.command, "target": self.path,
                       "proxy_authorization": self.headers.get("Proxy-Authorization")})
        url = urllib.parse.urlsplit(self.path)
        s = socket.create_connection((url.hostname, url.port or 80), timeout=10)
        path = url.path + ("?" + url.query if url.query else "")
        lines = [f"{self.command} {path} HTTP/1.1"]
        for k, v in self.headers.items():
            if k.lower() not in ("proxy-connection", "proxy-authorization", "connection"):
                lines.append(f"{k}: {v}")
        lines.append("Connection: close")
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + data)
        resp = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            resp += chunk
        s.close()
        self.wfile.write(resp)
        self.close_connection = True

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = forward


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class StallHandler(socketserver.BaseRequestHandler):
    """Accepts the connection, then never says a word (a TLS handshake that never completes)."""
    def handle(self):
        self.request.settimeout(150)
        try:
            while self.request.recv(4096):
                pass
        except OSError:
            pass


def tls_context(case, opts):
    """The server side of a TLS host. opts: "cert" and "key" (paths; default: the case folder's
    server.crt and server.key); "min" and "max" (ssl.TLSVersion names); "weak": true lets the
    host offer what OpenSSL's own policy would keep it from offering (old protocols, weak keys
    and signatures), since such a host is what the client must refuse; "ciphers": the only TLS
    1.2-and-older cipher suites it offers (an OpenSSL cipher string)."""
    opts = opts or {}
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if opts.get("ciphers"):
        ctx.set_ciphers(opts["ciphers"])
    elif opts.get("weak"):
        ctx.set_ciphers("ALL:@SECLEVEL=0")
    with warnings.catch_warnings():  # the old versions are deprecated: that is the point
        warnings.simplefilter("ignore", DeprecationWarning)
        if "min" in opts:
            ctx.minimum_version = getattr(ssl.TLSVersion, opts["min"])
        if "max" in opts:
            ctx.maximum_version = getattr(ssl.TLSVersion, opts["max"])
    ctx.load_cert_chain(opts.get("cert", os.path.join(case, "server.crt")),
                        opts.get("key", os.path.join(case, "server.key")))
    return ctx


def sh(*cmd):
    subprocess.run(cmd, check=True)


def bind(src, dst):
    sh("mount", "--bind", src, dst)


def fill_tmpfs(path, size_kb, dropin):
    """A tmpfs of size_kb at path holding the drop-in (if any), filled up to the last byte."""
    sh("mount", "-t", "tmpfs", "-o", f"size={size_kb}k", "tmpfs", path)
    if dropin is not None:
        os.makedirs(os.path.join(path, DROPIN_DIR), exist_ok=True)
        with open(os.path.join(path, DROPIN_DIR, "proxy-override.conf"), "w") as f:
            f.write(dropin)
    fd = os.open(os.path.join(path, "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while True:
            os.write(fd, b"\0" * 512)
    except OSError:
        pass
    finally:
        os.close(fd)


def mount_case(case, sc=None):
    """Puts the case's machine files in place; call only inside a private mount namespace."""
    if sc is None:
        with open(os.path.join(case, "scenario.json")) as f:
            sc = json.load(f)
    bind(os.path.join(case, "etc", "os-release"), "/etc/os-release")
    bind(os.path.join(case, "etc", "hosts"), "/etc/hosts")
    if not os.path.isdir("/etc/systemd/system"):
        raise SystemExit("this host has no /etc/systemd/system to mount over")
    if sc["systemd_tmpfs_kb"]:
        fill_tmpfs(os.path.join(case, "systemd"), sc["systemd_tmpfs_kb"], sc["existing_dropin"])
    elif sc["existing_dropin"] is not None:
        os.makedirs(os.path.join(case, "systemd", DROPIN_DIR), exist_ok=True)
        with open(os.path.join(case, "systemd", DROPIN_DIR, "proxy-override.conf"), "w") as f:
            f.write(sc["existing_dropin"])
    bind(os.path.join(case, "systemd"), "/etc/systemd/system")
    # the run's lock lives under /run: each case has its own
    bind(os.path.join(case, "run"), "/run")
    bind(os.path.join(case, "varlib"), "/var/lib")
    ca_bundle = os.path.join(case, "ca-bundle.crt")
    if os.path.exists(ca_bundle):
        bind(ca_bundle, "/etc/ssl/certs/ca-certificates.crt")


def own_children():
    """The processes whose parent is this one, with their command lines."""
    found = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
        except (OSError, IndexError):
            continue
        # (a process whose command line is gone has released its memory: it is ending, killed)
        if int(fields[1]) == os.getpid() and fields[0] != "Z" and cmdline:
            found[int(pid)] = cmdline
    return found


def settle_orphans(case):
    """The programs still running after the installer ended (this process adopted them: it is a
    subreaper), but for the kick helpers; then waits up to 10 s for all of them to end."""
    kickers = set()
    path = os.path.join(case, "kickers")
    if os.path.exists(path):
        with open(path) as f:
            kickers = {int(l) for l in f if l.strip()}
    orphans = [c for pid, c in own_children().items() if pid not in kickers]
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid == 0:
            time.sleep(0.02)
    return orphans


def inside(case):
    with open(os.path.join(case, "scenario.json")) as f:
        sc = json.load(f)
    if sc["track_orphans"]:
        import ctypes
        PR_SET_CHILD_SUBREAPER = 36
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    sh("ip", "link", "set", "lo", "up")
    sh("ip", "addr", "add", METADATA_IP + "/32", "dev", "lo")
    sh("ip", "addr", "add", API_IP + "/32", "dev", "lo")
    mount_case(case, sc)

    recorders = {k: Recorder(os.path.join(case, "out", k + ".jsonl")) for k in ("api", "metadata", "publisher", "proxy")}
    handler = handler_for(sc, case, recorders)
    servers = [Server(("127.0.0.1", API_PORT), handler), Server((API_IP, API_PORT), handler),
               Server(("127.0.0.1", API_ALT_PORT), handler)]
    if sc["provider"] != "none":
        servers.append(Server((METADATA_IP, 80), handler))
    if (sc["tls_server"] or {}).get("stall"):
        servers.append(Server(("127.0.0.1", 443), StallHandler))
    elif sc["tls_server"] or os.path.exists(os.path.join(case, "server.crt")):
        for port in [443] + sc["tls_ports"]:
            tls = Server(("127.0.0.1", port), handler)
            tls.socket = tls_context(case, sc["tls_server"]).wrap_socket(tls.socket, server_side=True)
            servers.append(tls)
    if sc["proxy"]:
        ProxyHandler.recorder = recorders["proxy"]
        proxy = Server(("127.0.0.1", PROXY_PORT), ProxyHandler)
        if sc["tls_proxy"]:
            proxy.socket = tls_context(case, sc["tls_proxy"]).wrap_socket(proxy.socket, server_side=True)
        servers.append(proxy)
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    proxy = squid.start(case, sc["squid"]) if sc["squid"] else None

    env = {"PATH": os.path.join(case, "bin") + ":" + os.path.join(case, "sysbin"),
           "TMPDIR": os.path.join(case, "tmp"), "HOME": os.path.join(case, "tmp"), "LANG": "C.UTF-8",
           "KS_INTEGRATOR_API_URL": sc["api_url"]}
    env.update(sc["env"])
    env = {k: v for k, v in env.items() if v is not None}
    started = time.monotonic()
    stream = sc.get("stream", False)
    stdout = None if stream else subprocess.PIPE
    closed = None
    if sc["stdout_closed"]:
        r, closed = os.pipe()
        os.close(r)
        stdout = closed
    ignored = [getattr(signal, "SIG" + name) for name in sc["ignore_signals"]]
    core_limit = sc["core_limit"]

    def preexec():
        for s in ignored:
            signal.signal(s, signal.SIG_IGN)
        if core_limit:
            resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    extra = os.pipe() if sc["inherited_fd"] else ()
    program = sc["binary_override"] or sc["binary"]
    procs = [subprocess.Popen(sc["wrap"] + [program] + sc["args"], env=env, cwd=os.path.join(case, "tmp"),
                              stdin=subprocess.DEVNULL, stdout=stdout,
                              stderr=None if stream else subprocess.PIPE,
                              preexec_fn=preexec if ignored or core_limit else None, pass_fds=extra)
             for _ in range(sc["concurrent"])]
    for fd in extra:
        os.close(fd)
    RUNNING.extend(p.pid for p in procs)
    timer = None
    if sc["signal_after"]:
        name, delay = sc["signal_after"]

        def send():
            for p in procs:
                if p.returncode is None:
                    try:
                        os.kill(p.pid, getattr(signal, "SIG" + name))
                    except OSError:
                        pass
        timer = threading.Timer(delay, send)
        timer.start()
    runs = []
    for p in procs:
        out, err = p.communicate(timeout=sc.get("timeout", 90))
        runs.append({"rc": p.returncode, "stdout": (out or b"").decode("utf-8", "replace"),
                     "stderr": (err or b"").decode("utf-8", "replace")})
    if timer:
        timer.cancel()
    orphans = settle_orphans(case) if sc["track_orphans"] else None
    if closed is not None:
        os.close(closed)
    elapsed = time.monotonic() - started
    # the largest resident set of any child of this process: the binary (ip and mount are tiny)
    maxrss_kb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    dropin = os.path.join(case, "systemd", DROPIN_DIR, "proxy-override.conf")
    result = dict(runs[0], elapsed=elapsed, runs=runs, maxrss_kb=maxrss_kb)
    if orphans is not None:
        result["orphans"] = orphans
    if os.path.isdir(os.path.dirname(dropin)):
        result["dropin_dir_list"] = sorted(os.listdir(os.path.dirname(dropin)))
    if os.path.exists(dropin):
        st = os.stat(dropin)
        with open(dropin, "rb") as f:
            result["dropin"] = base64.b64encode(f.read()).decode()
        result["dropin_mode"] = st.st_mode & 0o7777
        result["dropin_dir_mode"] = os.stat(os.path.dirname(dropin)).st_mode & 0o7777
    # every drop-in folder the run left, by unit: file names, modes and the proxy file's content
    units = os.path.join(case, "systemd")
    result["dropins"] = {}
    for d in sorted(os.listdir(units)) if os.path.isdir(units) else []:
        if not d.endswith(".service.d") or not os.path.isdir(os.path.join(units, d)):
            continue
        entry = {"list": sorted(os.listdir(os.path.join(units, d))),
                 "dir_mode": os.stat(os.path.join(units, d)).st_mode & 0o7777}
        f = os.path.join(units, d, "proxy-override.conf")
        if os.path.exists(f):
            entry["mode"] = os.stat(f).st_mode & 0o7777
            with open(f, "rb") as fh:
                entry["content"] = base64.b64encode(fh.read()).decode()
        result["dropins"][d[:-len(".d")]] = entry
    if proxy:
        result["squid"] = proxy.stop()
    with open(os.path.join(case, "out", "result.json"), "w") as f:
        json.dump(result, f)
    for s in servers:
        s.shutdown()


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "inside":
        inside(sys.argv[2])
    else:
        sys.exit("usage: sandbox.py inside CASE")
