"""The device server, the follower of its trace, and the switch's relay.

The server runs in a mount namespace of its own, whose /tmp is the lab's
DEVICE_TMP: its socket is there, and the rendezvous path the agents reach
is the relay's. The follower reads the server's standard output as it is
written, stamps each line with the time the lab read it, and hands each
whole message, as the power strip's TraceReader judged it, to the lab.

A switch acknowledges a power-off only once its outlet is dead, and the
server replies before it traces: so the relay passes the server's OK to an
OFF message only once the trace has shown that message and the power strip
has carried out what it judged of it. The relay reads no option of the
agent's and judges no message: it holds the OK to a message that begins
with the keyword, and waits for the strip's judgement of the same text. A
refusal switches nothing, and passes at once.
"""

import os
import select
import signal
import socket
import subprocess
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, List, Optional, Tuple

from . import patterns, shell
from .layout import RENDEZVOUS
from .power import Message, Switch, TraceReader

# A switch that cannot cut the power in this time does not acknowledge: the
# link is closed without the reply.
HOLD_S = 30
CHUNK = 1024


@dataclass
class Judged:
    """One message as a device got it, and as the strip judged it."""
    index: int
    mono_ns: int
    wall_ns: int
    text: str
    switch: Optional[Switch]
    done: threading.Event = field(default_factory=threading.Event, repr=False)
    device: str = "device"  # the id of the device that got it
    # The nodes the cluster switches its plug to fence (the device's host
    # map says; by default the node of the plug's name)
    nodes: Tuple[str, ...] = ()
    # The nodes an OFF left without power, once `judged` is set
    cut: Tuple[str, ...] = ()
    judged: threading.Event = field(default_factory=threading.Event, repr=False)
    # The strip's judgement of an OFF: it leaves the node it names without
    # power (for a node with several supplies, only the last one's does)
    cuts: bool = False
    # Set once the relay has seen the server's reply to it: `accepted`
    # where that was OK. A switch acts only on what its device accepted.
    answered: threading.Event = field(default_factory=threading.Event, repr=False)
    accepted: bool = False


class Board:
    """Every device's messages, in the order the lab read them. `meant`
    gives the nodes a device's plug is for."""

    def __init__(self, meant: Optional[Callable[[str, str], Tuple[str, ...]]] = None) -> None:
        self.messages: List[Judged] = []
        self.changed = threading.Condition()
        self.meant = meant or (lambda device, plug: (plug,))
        # Replies the relay saw before the trace showed their message:
        # (device, text, the mark before it, OK)
        self._answers: List[Tuple[str, str, int, bool]] = []

    def post(self, message: Message, mono_ns: int, wall_ns: int, device: str) -> Judged:
        nodes = self.meant(device, message.switch.plug) if message.switch is not None else ()
        with self.changed:
            judged = Judged(len(self.messages), mono_ns, wall_ns, message.text, message.switch,
                            device=device, nodes=tuple(nodes))
            self.messages.append(judged)
            for answer in self._answers:
                if answer[:2] == (device, judged.text) and answer[2] <= judged.index:
                    self._answers.remove(answer)
                    judged.accepted = answer[3]
                    judged.answered.set()
                    break
            self.changed.notify_all()
        return judged

    def answer(self, device: str, text: str, mark: int, ok: bool) -> None:
        """The server's reply to a message of `text` sent to `device` since
        `mark`, as the relay saw it: OK or not."""
        with self.changed:
            for judged in self.messages[mark:]:
                if (judged.device, judged.text) == (device, text) and not judged.answered.is_set():
                    judged.accepted = ok
                    judged.answered.set()
                    return
            self._answers.append((device, text, mark, ok))

    def mark(self) -> int:
        with self.changed:
            return len(self.messages)

    def since(self, mark: int) -> List[Judged]:
        with self.changed:
            return self.messages[mark:]

    def switched(self, mark: int, kind: str, node: str) -> Optional[int]:
        """When the first switch of `kind` of a plug meant for `node` since
        `mark` came in (monotonic ns), or None."""
        for message in self.since(mark):
            if (message.switch is not None and message.switch.kind == kind
                    and node in message.nodes):
                return message.mono_ns
        return None

    def switches(self, mark: int) -> List[Judged]:
        return [message for message in self.since(mark) if message.switch is not None]

    def carried_out(self, device: str, text: str, mark: int, hold_s: float) -> bool:
        """Waits until a message of `text` to `device` has come in since
        `mark` and the strip has carried out its judgement; False after
        hold_s."""
        bound = time.monotonic() + hold_s
        with self.changed:
            while True:
                found = next((m for m in self.messages[mark:]
                              if m.text == text and m.device == device), None)
                if found is not None:
                    break
                left = bound - time.monotonic()
                if left <= 0:
                    return False
                self.changed.wait(left)
        return found.done.wait(max(bound - time.monotonic(), 0))


class Device:
    """One device server. `name` names its files below the lab's root;
    `ident` is its id in the cluster's configuration; the messages of
    every device of one lab go on one `board`."""

    def __init__(self, program: str, password: str, root: Path,
                 on_message: Callable[[Judged], None], name: str = "device",
                 rendezvous: str = RENDEZVOUS, board: Optional[Board] = None,
                 ident: str = "device") -> None:
        self.program = program
        self.password = password
        self.ident = ident
        self.rendezvous = rendezvous
        self.home = root / name  # the server's /tmp
        self.trace_path = root / f"{name}.trace"
        self.errors_path = root / f"{name}.errors"
        self.on_message = on_message  # sets the message's `done` once carried out
        self.board = board or Board()
        self.process: Optional[subprocess.Popen] = None
        self.early_ack = False  # set by an unsafe run: the relay holds nothing
        self.hold_s = HOLD_S
        self._listener: Optional[socket.socket] = None

    def start(self) -> None:
        # Its /tmp holds its own copy of the program: the lab's /tmp is out of
        # its sight once the bind is made.
        self.home.mkdir(mode=0o1777, exist_ok=True)
        os.chmod(self.home, 0o1777)
        copy = self.home / "server"
        if not copy.exists():
            copy.write_bytes(Path(self.program).read_bytes())
            copy.chmod(0o755)
        environment = dict(os.environ, DEVICE_PASSWORD=self.password)
        # Appended: a server started again must not hide what the one
        # before it said.
        errors = open(self.errors_path, "ab")
        self.process = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
             'mount --bind "$1" /tmp && exec /tmp/server', "device", str(self.home)],
            env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=errors,
            cwd="/")
        errors.close()
        shell.urgent(self.process.pid)
        threading.Thread(target=self._follow, args=(self.process.stdout,), name="trace",
                         daemon=True).start()
        self._listen()

    # -- the trace --

    def _follow(self, output) -> None:
        shell.urgent()
        reader = TraceReader()
        with open(self.trace_path, "a") as copy:
            for raw in output:
                mono, wall = time.monotonic_ns(), time.time_ns()
                text = raw.decode("ascii", "replace").rstrip("\n")
                copy.write(text + "\n")
                copy.flush()
                message: Optional[Message] = reader.feed(text)
                if message is not None:
                    self.on_message(self.board.post(message, mono, wall, self.ident))

    # -- the relay --

    def _listen(self) -> None:
        if self._listener is not None:
            return
        try:
            os.unlink(self.rendezvous)
        except FileNotFoundError:
            pass
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(self.rendezvous)
        os.chmod(self.rendezvous, 0o600)
        listener.listen(16)
        self._listener = listener
        threading.Thread(target=self._accept, args=(listener,), name="relay",
                         daemon=True).start()

    def _accept(self, listener: socket.socket) -> None:
        shell.urgent()  # and each link's relay with it
        while True:
            try:
                agent, _ = listener.accept()
            except OSError:
                return  # closed: the device is stopped
            threading.Thread(target=self._relay, args=(agent,), name="relay-link",
                             daemon=True).start()

    def _relay(self, agent: socket.socket) -> None:
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            server.connect(str(self.home / "stonith.socket"))
        except OSError:
            agent.close()
            server.close()
            return
        # The switch sent and not answered yet: (its text, the mark before it)
        sent: Optional[tuple] = None
        try:
            while True:
                ready = select.select([agent, server], [], [])[0]
                if agent in ready:
                    chunk = agent.recv(CHUNK)
                    if not chunk:
                        return
                    sent = None
                    if (chunk.startswith(patterns.KEYWORD_OFF)
                            or chunk.startswith(patterns.KEYWORD_ON)):
                        sent = (chunk.decode("ascii", "replace"), self.board.mark())
                    server.sendall(chunk)
                if server in ready:
                    reply = server.recv(CHUNK)
                    if not reply:
                        return
                    if sent is not None:
                        text, mark = sent
                        # What the strip may act on: the server accepted it.
                        self.board.answer(self.ident, text, mark, reply == patterns.REPLY_OK)
                        # A switch answers once its outlet has done it (an
                        # unsafe one that acknowledges early, at once).
                        if (reply == patterns.REPLY_OK and not self.early_ack
                                and not self.board.carried_out(self.ident, text, mark,
                                                               self.hold_s)):
                            return  # no acknowledgement without the cut
                    sent = None
                    agent.sendall(reply)
        except OSError:
            return
        finally:
            agent.close()
            server.close()

    def talk(self, lines: List[str], timeout_s: float = 10) -> List[str]:
        """Sends each line to the device over a link of its own, as a peer
        other than the agent would, one at a time; the replies, up to the
        first that did not come."""
        replies = []
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as link:
            link.settimeout(timeout_s)
            try:
                link.connect(self.rendezvous)
                for line in lines:
                    link.sendall(line.encode("ascii") + b"\n")
                    reply = link.recv(CHUNK)
                    if not reply:
                        break
                    replies.append(reply.decode("ascii", "replace").strip())
            except OSError:
                pass
        return replies

    # -- faults made from outside --

    def errors(self) -> Optional[str]:
        """What the server wrote on its standard error; None when that
        cannot be read."""
        try:
            return self.errors_path.read_text(errors="replace")
        except OSError:
            return None

    def stop(self) -> None:
        """The server killed, and nobody listening at the rendezvous path
        (its socket file stays)."""
        if self._listener is not None:
            # Shut down first: that wakes the accept that close alone would
            # leave waiting.
            self._listener.shutdown(socket.SHUT_RDWR)
            self._listener.close()
            self._listener = None
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def pause(self) -> None:
        """Stops the server (SIGSTOP): the kernel still queues connections,
        and nobody answers them."""
        self.process.send_signal(signal.SIGSTOP)

    def resume(self) -> None:
        self.process.send_signal(signal.SIGCONT)
