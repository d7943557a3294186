"""Debian's Squid as the corporate proxy of a sandboxed machine.

A scenario's "squid" options (see DEFAULT) make sandbox.py start /usr/sbin/squid inside the case's
namespaces, on 127.0.0.1:3128, in the place of the recording proxy. Everything it reads and writes
is in CASE/squid: the configuration, the password file of basic_ncsa_auth, the host names only the
proxy resolves (its hosts_file: the machine's /etc/hosts does not have them), the corporate
inspection CA, the database of security_file_certgen, the pid file, cache.log and access.log, and
its shared memory segments (CASE/squid/shm, mounted over /dev/shm for the case).

prepare() writes that folder (outside the namespaces, from sandbox.prepare); start() runs squid in
the foreground (squid -N), in a process group of its own, and returns once it listens; stop() ends
it and every program it started (they share its process group) and waits for them. Squid runs as
the proxy user from the start (its folder is that user's; the case folder lets it pass), not as
root that later changes user: that change would clear the signal it gets when the sandbox process
ends, however it ends (its authenticator and certificate generator end when their input from
squid does).

scenario() gives the sandbox settings of one enrolment through this proxy (service address, the
service's TLS host, program arguments), for test_e2e.Squid and for any other program that is run
in the same scenarios (sandbox's "binary_override")."""
import atexit
import ctypes
import os
import pwd
import shutil
import signal
import subprocess
import time
import urllib.parse

SQUID = "/usr/sbin/squid"
LIBEXEC = "/usr/lib/squid"
RUN_AS = "proxy"
PORT = 3128
SERVICE_HOST = "api.corp.test"  # the service, by a name only the proxy resolves
SERVICE_IP = "127.0.0.1"        # where the sandbox's HTTPS host listens
USER = "CORP\\ops"              # a domain account: "\" is percent-encoded in a URL
PASSWORD = "p@ss:w/rd%"         # every character URL credentials must encode
CA_SUBJECT = "/O=Corp/CN=Corp Inspection CA"

DEFAULT = {
    "users": {USER: PASSWORD},  # basic authentication (basic_ncsa_auth); {}: none asked for
    "ports": [443],             # the only ports CONNECT may reach; anything else is a 403
    "bump": True,               # TLS inspection (ssl-bump) with the corporate CA
    "trusted": True,            # that CA is added to the machine's CA bundle
    "hosts": {SERVICE_HOST: SERVICE_IP},  # what the proxy's hosts_file resolves, and only that
}


def missing():
    """Why squid cannot run here (None when it can)."""
    for path in (SQUID, os.path.join(LIBEXEC, "basic_ncsa_auth"), os.path.join(LIBEXEC, "security_file_certgen")):
        if not os.access(path, os.X_OK):
            return f"{path} is not installed (Debian package squid-openssl)"
    try:
        pwd.getpwnam(RUN_AS)
    except KeyError:
        return f"no user {RUN_AS!r} for squid to run as"
    return None


def quote(text):
    return urllib.parse.quote(text, safe="")


def proxy_url(user=USER, password=PASSWORD):
    """The proxy's address with the credentials percent-encoded (no user: none)."""
    if user is None:
        return f"http://127.0.0.1:{PORT}"
    return f"http://{quote(user)}:{quote(password)}@127.0.0.1:{PORT}"


def scenario(cert, key, api_url=f"https://{SERVICE_HOST}/prod", proxy=None, args=(), **squid):
    """The sandbox settings of an enrolment of the service at api_url through squid, with squid's
    options (DEFAULT) overridden by `squid`. cert and key: the service's TLS host (a certificate
    for SERVICE_HOST by the CA of the machine's bundle, see server_certificate). proxy: the
    --https-proxy value (default: proxy_url(); False: none given)."""
    opts = dict(DEFAULT, **squid)
    argv = list(args)
    if proxy is not False:
        argv += ["--https-proxy", proxy or proxy_url()]
    ports = sorted({urllib.parse.urlsplit(api_url).port or 443} - {443})
    return {"squid": opts, "api_url": api_url, "tls_server": {"cert": cert, "key": key},
            "tls_ports": ports, "args": argv}


def server_certificate(ca_crt, ca_key, folder, names=(SERVICE_HOST,)):
    """A P-256 certificate for the host names, by the CA given: (cert, key) paths in folder."""
    cert, key = os.path.join(folder, "corp-service.crt"), os.path.join(folder, "corp-service.key")
    ext = os.path.join(folder, "corp-service.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=" + ",".join("DNS:" + n for n in names) + "\n")
    run("openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", key, "-subj", "/CN=" + names[0], "-out", cert + ".csr")
    run("openssl", "x509", "-req", "-in", cert + ".csr", "-CA", ca_crt, "-CAkey", ca_key, "-set_serial", "1",
        "-days", "2", "-extfile", ext, "-out", cert)
    os.remove(cert + ".csr")
    return cert, key


def run(*cmd, stdin=None):
    return subprocess.run(cmd, check=True, capture_output=True, input=stdin).stdout


def folder(case):
    return os.path.join(case, "squid")


def prepare(case, opts):
    """Writes CASE/squid for these options (DEFAULT for those not given); gives the options."""
    opts = dict(DEFAULT, **(opts if isinstance(opts, dict) else {}))
    d = folder(case)
    os.makedirs(os.path.join(d, "spool"))
    os.makedirs(os.path.join(d, "shm"))
    user = pwd.getpwnam(RUN_AS)
    # squid and its programs run as RUN_AS: they pass through the case folder to their own
    os.chmod(case, 0o711)
    with open(os.path.join(d, "passwd"), "w") as f:
        for name, password in opts["users"].items():
            digest = run("openssl", "passwd", "-apr1", "-stdin", stdin=password.encode()).decode().strip()
            f.write(f"{name}:{digest}\n")
    with open(os.path.join(d, "hosts"), "w") as f:
        f.write("".join(f"{ip} {name}\n" for name, ip in opts["hosts"].items()))
    if opts["bump"]:
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", os.path.join(d, "corp-ca.key"), "-out", os.path.join(d, "corp-ca.crt"),
            "-days", "2", "-subj", CA_SUBJECT,
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        run(os.path.join(LIBEXEC, "security_file_certgen"), "-c", "-s", os.path.join(d, "ssl_db"), "-M", "4MB")
    with open(os.path.join(d, "squid.conf"), "w") as f:
        f.write(config(d, opts))
    for root, dirs, files in os.walk(d):
        for name in [root] + [os.path.join(root, n) for n in dirs + files]:
            os.chown(name, user.pw_uid, user.pw_gid)
    os.chmod(d, 0o700)
    return opts


def config(d, opts):
    p = lambda name: os.path.join(d, name)
    port = f"http_port 127.0.0.1:{PORT}"
    if opts["bump"]:
        port += (f" ssl-bump generate-host-certificates=on dynamic_cert_mem_cache_size=4MB"
                 f" tls-cert={p('corp-ca.crt')} tls-key={p('corp-ca.key')}")
    lines = [
        port,
        f"pid_filename {p('squid.pid')}",
        f"cache_log {p('cache.log')}",
        f"access_log stdio:{p('access.log')} squid",
        "cache_store_log none",
        "logfile_rotate 0",
        f"coredump_dir {p('spool')}",
        "cache deny all",
        "cache_mem 8 MB",
        # names are found in hosts_file only: the namespace has no name server, so a name not
        # there fails after dns_timeout; squid's own host name is given
        f"hosts_file {p('hosts')}",
        "dns_nameservers 127.0.0.1",
        "dns_retransmit_interval 1 seconds",
        "dns_timeout 1 seconds",
        "check_hostnames off",
        "visible_hostname proxy.corp.test",
        # no ICMP prober (a setuid program), no network database file, no waiting for clients at
        # the end, a small descriptor table
        "pinger_enable off",
        "netdb_filename none",
        "shutdown_lifetime 0 seconds",
        "max_filedescriptors 1024",
        "httpd_suppress_version_string on",
        "acl CONNECT method CONNECT",
        "acl allowed_ports port " + " ".join(str(n) for n in opts["ports"]),
        "http_access deny CONNECT !allowed_ports",
    ]
    if opts["users"]:
        lines += [f"auth_param basic program {LIBEXEC}/basic_ncsa_auth {p('passwd')}",
                  "auth_param basic children 1 startup=1 idle=1",
                  "auth_param basic realm Corp proxy",
                  "auth_param basic casesensitive on",  # the name as the password file has it
                  "acl authenticated proxy_auth REQUIRED",
                  "http_access deny !authenticated"]
    lines.append("http_access allow all")
    if opts["bump"]:
        lines += [f"sslcrtd_program {LIBEXEC}/security_file_certgen -s {p('ssl_db')} -M 4MB",
                  "sslcrtd_children 1 startup=1 idle=1",
                  f"tls_outgoing_options cafile={p('upstream-ca.crt')}",
                  "acl step1 at_step SslBump1",
                  "ssl_bump peek step1",
                  "ssl_bump bump all"]
    return "\n".join(lines) + "\n"


def listening(port):
    """True when a socket of this network namespace listens on 127.0.0.1:port (read from
    /proc/net/tcp, so that no probe connection shows in the access log)."""
    want = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as f:
        return any(fields[1] == want and fields[3] == "0A" for fields in (l.split() for l in f.readlines()[1:]))


def end_with_parent():
    """In the child, as RUN_AS already: SIGTERM when the sandbox process ends, whichever way, so
    that a sandbox killed outright leaves no squid behind."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


class Squid:
    """A running squid of a case (inside its namespaces)."""

    def __init__(self, case, opts):
        self.dir = folder(case)
        self.proc = None
        self.summary = None
        bundle = os.path.join(case, "ca-bundle.crt")
        if opts["bump"]:
            # squid trusts the real service's CA: the machine's bundle as the case made it
            shutil.copy(bundle, os.path.join(self.dir, "upstream-ca.crt"))
            os.chown(os.path.join(self.dir, "upstream-ca.crt"), pwd.getpwnam(RUN_AS).pw_uid, -1)
            if opts["trusted"]:
                # the machine trusts the inspection CA too (the file is bind-mounted: same inode)
                with open(os.path.join(self.dir, "corp-ca.crt")) as ca, open(bundle, "a") as f:
                    f.write(ca.read())
        # squid's shared memory (fixed names, made exclusively): in the case folder, so that squids
        # of cases run side by side do not meet (the mount namespace is the case's own)
        subprocess.run(["mount", "--bind", os.path.join(self.dir, "shm"), "/dev/shm"], check=True)
        started = time.monotonic()
        out = open(os.path.join(self.dir, "stderr"), "wb")
        self.proc = subprocess.Popen([SQUID, "-N", "-d1", "-f", os.path.join(self.dir, "squid.conf")],
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=out, start_new_session=True,
                                     user=RUN_AS, group=RUN_AS, extra_groups=[], preexec_fn=end_with_parent)
        out.close()
        atexit.register(self.stop)
        while not listening(PORT):
            if self.proc.poll() is not None or time.monotonic() - started > 30:
                self.stop()
                raise RuntimeError("squid did not start:\n" + self.log("stderr")[-4000:])
            time.sleep(0.01)
        self.start_seconds = time.monotonic() - started

    def log(self, name):
        try:
            with open(os.path.join(self.dir, name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def group(self):
        """The processes of squid's process group: squid and the programs it started."""
        found = []
        for pid in os.listdir("/proc"):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if int(fields[2]) == self.proc.pid and fields[0] != "Z":
                found.append(int(pid))
        return found

    def stop(self):
        """Ends squid and the programs it started, waits for them; gives what is known of the run."""
        if self.summary is not None:
            return self.summary
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # its programs see their input end with squid and go; any still there after 10 s are killed
        deadline = time.monotonic() + 10
        left = self.group()
        while left and time.monotonic() < deadline:
            time.sleep(0.02)
            left = self.group()
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.summary = {"rc": self.proc.returncode, "start_seconds": getattr(self, "start_seconds", None),
                        "left_running": left}
        return self.summary


def start(case, opts):
    return Squid(case, opts)
