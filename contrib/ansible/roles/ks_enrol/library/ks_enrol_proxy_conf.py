#!/usr/bin/python3
# Writes the proxy (ks_enrol_download_proxy, which may hold a password) into a configuration file
# that only root can read, for one apt or dnf step; the role removes it once the step is over. A
# step's environment is on the host's command line (ansible-core runs "/bin/sh -c VAR=VALUE ...
# python3"), where any user's "ps" shows it; the module's arguments, pipelined, are on its
# standard input. The file is made 0600 before anything is written to it.
#
# apt (read through APT_CONFIG, which names this file: apt reads it before apt.conf.d):
#   Acquire::http::Proxy "http://user:pass%40word@proxy:3128/";
#   Acquire::https::Proxy "http://user:pass%40word@proxy:3128/";
# dnf (given to the dnf step as its conf_file): the host's dnf.conf, and in [main]
#   proxy=http://proxy:3128/  proxy_username=user  proxy_password=pass@word
# (dnf takes the user and password as they are, not percent-encoded as in the URL).
import configparser
import io
import os
from urllib.parse import unquote, urlsplit

from ansible.module_utils.basic import AnsibleModule

DOCUMENTATION = r"""
module: ks_enrol_proxy_conf
short_description: Write a root-only apt or dnf configuration file that names a proxy
description: ["Write a root-only apt or dnf configuration file that names a proxy"]
options:
  path: {description: "The file to write (replaced; its folder made root-only when missing)", type: path, required: true}
  format: {description: apt or dnf, type: str, choices: [apt, dnf], required: true}
  proxy: {description: "The proxy's http:// URL; user and password percent-encoded", type: str, required: true, no_log: true}
  dnf_conf: {description: "With dnf: the host's dnf.conf, whose settings the file keeps", type: path, default: /etc/dnf/dnf.conf}
"""


def apt_text(proxy):
    if any(c in proxy for c in '"\n\r'):
        raise ValueError("a proxy URL for apt holds no '\"' or line break")
    return f'Acquire::http::Proxy "{proxy}";\nAcquire::https::Proxy "{proxy}";\n'


def dnf_text(proxy, dnf_conf):
    u = urlsplit(proxy)
    conf = configparser.RawConfigParser(strict=False, interpolation=None)
    conf.optionxform = str
    if os.path.isfile(dnf_conf):
        conf.read(dnf_conf)
    if not conf.has_section("main"):
        conf.add_section("main")
    host = u.netloc.rsplit("@", 1)[-1]
    conf.set("main", "proxy", f"{u.scheme}://{host}/")
    for option, value in (("proxy_username", u.username), ("proxy_password", u.password)):
        if value is None:
            conf.remove_option("main", option)
        else:
            value = unquote(value)
            if "\n" in value or "\r" in value:
                raise ValueError("the proxy's user and password hold no line break")
            conf.set("main", option, value)
    out = io.StringIO()
    conf.write(out)
    return out.getvalue()


def main():
    module = AnsibleModule(argument_spec=dict(
        path=dict(type="path", required=True), format=dict(type="str", choices=["apt", "dnf"], required=True),
        proxy=dict(type="str", required=True, no_log=True),
        dnf_conf=dict(type="path", default="/etc/dnf/dnf.conf")))
    p = module.params
    try:
        text = apt_text(p["proxy"]) if p["format"] == "apt" else dnf_text(p["proxy"], p["dnf_conf"])
    except ValueError as e:
        module.fail_json(msg=f"ks_enrol_download_proxy: {e}")
    folder = os.path.dirname(p["path"])
    if not os.path.isdir(folder):
        os.makedirs(folder)
        os.chmod(folder, 0o700)
    try:
        os.unlink(p["path"])
    except FileNotFoundError:
        pass
    fd = os.open(p["path"], os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    module.exit_json(changed=True, path=p["path"])


if __name__ == "__main__":
    main()
