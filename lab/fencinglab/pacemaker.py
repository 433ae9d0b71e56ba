"""Pacemaker's own reading of a configuration, asked of its tools on a whole
CIB made of it, never read by hand: which of several sets of options holds
(by their scores and rules, cib-bootstrap-options first), and a resource's
meta attributes (its own sets, by score and rule, then rsc_defaults).

Nothing is written to disk: the CIB goes to crm_verify on its standard
input, and to crm_resource as a file in memory."""

import os
import subprocess
from typing import Dict, Iterable, Optional

from . import patterns

TIMEOUT_S = 60
ENVIRONMENT = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"}


class Unreadable(Exception):
    """A tool could not give its reading; the text says why, in one line."""


def _run(argv, **kwargs) -> subprocess.CompletedProcess:
    try:
        return subprocess.run(argv, capture_output=True, text=True, timeout=TIMEOUT_S,
                              env={**ENVIRONMENT, **kwargs.pop("env", {})}, **kwargs)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise Unreadable(f"{argv[0]} could not run: {error}") from None


def empty_cib() -> str:
    """The empty CIB the cluster's tools make, of this Pacemaker's schema."""
    done = _run(["cibadmin", "--empty"])
    if done.returncode != 0 or not done.stdout.strip():
        raise Unreadable("cibadmin --empty made no CIB")
    return done.stdout


def set_options(lines) -> Optional[Dict[str, str]]:
    """The options crm_verify's trace shows set, before it looks up the
    defaults; None when it never got that far."""
    found: Dict[str, str] = {}
    for line in lines:
        if patterns.OPTIONS_UNPACKED.match(line):
            return found
        match = patterns.OPTION_SET.match(line)
        if match:
            found.setdefault(match.group(1), match.group(2))
    return None


class Reader:
    """Asks the tools about whole CIBs (as cib.whole makes them)."""

    def options(self, document: str) -> Dict[str, str]:
        """The cluster options that hold, as the scheduler unpacks them:
        only those set, none of the defaults."""
        done = _run(["crm_verify", "--xml-pipe", "-VVVVVV"], input=document)
        found = set_options((done.stdout + done.stderr).splitlines())
        if found is None:
            raise Unreadable("crm_verify did not unpack the cluster options")
        return found

    def meta(self, document: str, resource: str, names: Iterable[str]) -> Dict[str, str]:
        """The meta attributes `names` of `resource` that are set, as
        Pacemaker evaluates them."""
        fd = os.memfd_create("cib", os.MFD_CLOEXEC)
        try:
            os.write(fd, document.encode())
            found: Dict[str, str] = {}
            for name in names:
                done = _run(["crm_resource", "--resource", resource, "--meta",
                             "--get-parameter", name],
                            env={"CIB_file": f"/proc/self/fd/{fd}"}, pass_fds=(fd,))
                value: Optional[str] = done.stdout.rstrip("\n") if done.returncode == 0 else None
                if value is not None and done.stdout:
                    found[name] = value
            return found
        finally:
            os.close(fd)
