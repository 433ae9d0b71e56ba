"""The power strip: an outlet per plug its device's hosts are fenced by,
switched by what the device's trace shows. The device itself switches
nothing; the lab reads its trace as the server writes it and powers nodes
off and on.

The trace cannot say whether the device accepted a message, and does not
escape a message's text. The only peers in the lab are the project's agent,
which sends OFF: and ON: only after the device has accepted its
registration and password, one printable plug a message: so only links of
exactly that shape switch anything (an audit cross-checks every power-off
against the cluster's fence history).
"""

import re
from dataclasses import dataclass
from typing import List, Optional

from . import patterns

# A plug as a host map may name one: printable, no space (the fencer splits
# its map there), as long as an outlet's name may be.
PLUG = re.compile(r"[!-~]{1,64}")


@dataclass(frozen=True)
class Switch:
    kind: str  # "off" or "on"
    plug: str


@dataclass(frozen=True)
class Message:
    """One message of the trace, whole, and the switch it makes (None for
    most)."""
    text: str
    switch: Optional[Switch]


class TraceReader:
    """Reads the trace line by line and tells each message, with its switch,
    as soon as it is complete. Pure."""

    def __init__(self) -> None:
        self._in_link = False
        self._messages: List[str] = []
        self._shape_ok = False
        self._pending: Optional[str] = None  # a message whose quote is open

    def feed(self, line: str) -> Optional[Message]:
        """One line of the trace, without its newline."""
        if self._pending is not None:
            self._pending += "\n" + line
            if not line.endswith("'"):
                return None
            text, self._pending = self._pending[:-1], None
            return self._message(text)
        if line == patterns.TRACE_LINK_OPEN:
            self._in_link, self._messages, self._shape_ok = True, [], True
            return None
        if line == patterns.TRACE_LINK_CLOSED:
            self._in_link = False
            return None
        if line.startswith(patterns.TRACE_MESSAGE):
            rest = line[len(patterns.TRACE_MESSAGE):]
            if rest.endswith("'") and len(rest) > 0:
                return self._message(rest[:-1])
            self._pending = rest
            return None
        # Anything else breaks the shape of the link it stands in.
        self._shape_ok = False
        return None

    def _message(self, text: str) -> Message:
        return Message(text, self._switch(text))

    def _switch(self, text: str) -> Optional[Switch]:
        if not self._in_link:
            return None
        self._messages.append(text)
        index = len(self._messages) - 1
        expected = {0: "REGISTER:", 1: "PASSWORD:"}
        if index in expected:
            self._shape_ok = self._shape_ok and text == expected[index]
            return None
        if not self._shape_ok:
            return None
        if text == "STATUS:\n":
            return None
        for keyword, kind in (("OFF:", "off"), ("ON:", "on")):
            if text.startswith(keyword) and text.endswith("\n"):
                plug = text[len(keyword):-1]
                if PLUG.fullmatch(plug):
                    return Switch(kind, plug)
        self._shape_ok = False
        return None
