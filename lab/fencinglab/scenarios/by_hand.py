"""Fencing by hand on one node, with no failure at all: stonith_admin
fences, unfences and queries through the agent and the device, a device
entry with a wrong password fences nobody (and the agent's reason reaches
the fencer's log), and the scheduler fences a node that never joins."""

import secrets
import time
from typing import Optional

from .. import patterns, unsafe
from ..layout import PASSWORD_FILE, pacemaker_log
from ..logs import lines_of
from ..scenario import Record, Scenario

# Nodes in the device's host list that are no node of the lab: fencing them
# switches an outlet with nothing behind it.
ELSEWHERE = ["node2", "node3", "node5"]


class ByHand(Scenario):
    name = "by-hand"
    summary = ("on one node: fencing by hand (stonith_admin), a device with a wrong "
               "password, and the scheduler fencing a node that never joins")
    spares = unsafe.none_harms("it fences only nodes that are not there")
    min_nodes = 1
    max_nodes = 1
    one_device = True

    def run(self) -> Optional[Record]:
        lab, checks, say = self.lab, self.checks, self.say
        node = lab.nodes[lab.names[0]]
        say("")
        say(f"== scenario {self.name}: on {node.name}")
        state = lab.state(node.name)
        record = Record(self.name, [], node.name, state.dc if state else None, [])
        record.begin(lab, state.fencing if state else [])
        record.injected = "fencing asked for by hand"
        # node5 by the scheduler: in the configuration, never joined.
        record.fenced_on_purpose = ["node2", "node3", "node4", "node5", "node9"]
        hosts = " ".join(ELSEWHERE)
        # Nothing like the real one, which the logs must never show.
        wrong = "wrong-" + secrets.token_hex(8)
        for xml in (
                "<primitive id='elsewhere' class='stonith' type='fence_sockdev'>"
                "<instance_attributes id='elsewhere-attributes'>"
                "<nvpair id='elsewhere-script' name='password_script' "
                f"value='cat {PASSWORD_FILE}'/>"
                f"<nvpair id='elsewhere-hosts' name='pcmk_host_list' value='{hosts}'/>"
                "</instance_attributes></primitive>",
                "<primitive id='wrong' class='stonith' type='fence_sockdev'>"
                "<instance_attributes id='wrong-attributes'>"
                f"<nvpair id='wrong-script' name='password_script' value='echo {wrong}'/>"
                "<nvpair id='wrong-hosts' name='pcmk_host_list' value='node4'/>"
                "</instance_attributes></primitive>"):
            node.run(["cibadmin", "--create", "-o", "resources", "--xml-text", xml])

        # The start of a fence device logs in, so the one with the wrong
        # password must fail to start, and stays stopped.
        def settled() -> bool:
            now = lab.state(node.name)
            return (now is not None and bool(now.runs_on("elsewhere"))
                    and bool(now.failed("wrong", "start")))
        checks.wait(settled, 90, "the device for the nodes elsewhere is started, and the "
                    "one with a wrong password failed to start")

        def admin(*argv: str) -> bool:
            return node.run(["stonith_admin", *argv], timeout=120)[0] == 0

        def switched(kind: str, plug: str) -> Optional[int]:
            return lab.board.switched(record.trace_mark, kind, plug)

        def seen(message: str) -> bool:
            kind, plug = message.split(":")
            return switched(kind.lower(), plug) is not None

        def order(first: str, then: str) -> bool:
            (a_kind, a), (b_kind, b) = first.split(":"), then.split(":")
            one, other = switched(a_kind.lower(), a), switched(b_kind.lower(), b)
            return one is not None and other is not None and one < other

        checks.check(admin("--fence", "node2"), "stonith_admin --fence node2 succeeds")
        checks.check(seen("OFF:node2"), "the device got OFF:node2")
        checks.check(admin("--reboot", "node3"), "stonith_admin --reboot node3 succeeds")
        checks.check(order("OFF:node3", "ON:node3"), "the device got OFF:node3, then ON:node3")
        checks.check(admin("--unfence", "node2"), "stonith_admin --unfence node2 succeeds")
        checks.check(seen("ON:node2"), "the device got ON:node2")
        checks.check(admin("--query", "elsewhere"), "stonith_admin --query finds the device")
        checks.check(not admin("--fence", "node9"), "a node that no device covers is not fenced")
        checks.check(not admin("--fence", "node4"),
                     "the device with a wrong password does not fence node4")
        checks.check(any(patterns.AGENT + patterns.AGENT_WRONG_PASSWORD in line
                         for line in lines_of(pacemaker_log(node.name))),
                     "the agent's reason is in the fencer's log")
        # A peer that sends OFF on a link whose password was refused: the
        # device's trace shows the OFF, and its outlet must not act on it.
        mark = lab.board.mark()
        said = lab.device.talk([f"REGISTER:{wrong}", f"PASSWORD:{wrong}", f"OFF:{node.name}"])
        carried = lab.board.carried_out(lab.device.ident, f"OFF:{node.name}\n", mark, 30)
        off = next((m for m in lab.board.since(mark) if m.switch is not None), None)
        checks.check(said == ["INVALID"] * 3 and carried and off is not None and not off.cuts
                     and node.powered,
                     f"an OFF:{node.name} on a link whose password was refused switches nothing "
                     f"(the device said {', '.join(said) or 'nothing'}; {node.name} "
                     + ("still powered" if node.powered else "LOST POWER") + ")")
        # The cluster decides by itself: a node that is in the configuration
        # but never joins is fenced by the scheduler.
        node.run(["cibadmin", "--create", "-o", "nodes", "--xml-text",
                  "<node id='5' uname='node5'/>"])

        def fenced_node5() -> bool:
            now = lab.state(node.name)
            return now is not None and any(
                e.target == "node5" and e.status == "success" for e in now.fencing)
        checks.wait(fenced_node5, 90,
                    "the scheduler has node5 fenced (its fence history: success)")
        checks.check(seen("OFF:node5"), "the device got OFF:node5")
        record.end_wall_ns = time.time_ns()
        return record
