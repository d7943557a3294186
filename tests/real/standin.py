#!/usr/bin/python3
"""The stand-in services of the end-to-end tests (tests/e2e/sandbox.py) for a booted container:
started from this machine's python3 inside the container's network namespace only, so that the
container reaches them on its loopback and nothing leaves it.

    nsenter -t LEADER -n python3 standin.py CASE

CASE holds scenario.json (sandbox's scenario keys), the publisher's files (publisher-deb,
publisher-deb.sig, ...), server.crt and server.key; requests are recorded in CASE/out/*.jsonl.
Serves the integration API on 127.0.0.1:8080, the agent publisher over HTTPS on 127.0.0.1:443 and
a snap store that knows no snap (404) on 127.0.0.1:8090; writes CASE/out/ready once listening and
runs until terminated. With "publisher_arch": "arm64" in the scenario the publisher serves its
packages at the arm64 addresses (debian_arm64, linux_arm64) and nothing at the amd64 ones."""
import json
import os
import signal
import ssl
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import sandbox  # noqa: E402

SNAP_STORE_PORT = 8090
def main(case):
    with open(os.path.join(case, "scenario.json")) as f:
        sc = json.load(f)
    # the stand-in serves the agent packages at the addresses of this architecture only
    sc["package_arch"] = sc.pop("publisher_arch", "amd64")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    os.makedirs(os.path.join(case, "out"), exist_ok=True)
    recorders = {k: sandbox.Recorder(os.path.join(case, "out", k + ".jsonl"))
                 for k in ("api", "metadata", "publisher", "proxy")}
    handler = sandbox.handler_for(sc, case, recorders)
    tls = sandbox.Server(("127.0.0.1", 443), handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(case, "server.crt"), os.path.join(case, "server.key"))
    tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
    # the store's requests land in metadata.jsonl: what the handler records for any other port
    servers = [sandbox.Server(("127.0.0.1", sandbox.API_PORT), handler), tls,
               sandbox.Server(("127.0.0.1", SNAP_STORE_PORT), handler)]
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    with open(os.path.join(case, "out", "ready"), "w"):
        pass
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: stop.set())
    stop.wait()
    for s in servers:
        s.shutdown()


if __name__ == "__main__":
    main(sys.argv[1])
