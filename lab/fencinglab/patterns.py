"""Every line of the programs' output and every XML path that the lab
relies on, in one place: when a version of corosync or Pacemaker words a
line differently, this is the file to change."""

import re

# The device's words on the wire, and its trace (the tests hold each to its
# home in common/wire.h and server/trace.h).
REPLY_OK = b"OK\n"
KEYWORD_OFF = b"OFF:"
KEYWORD_ON = b"ON:"
TRACE_LINK_OPEN = "Link established..."
TRACE_LINK_CLOSED = "Link closed"
TRACE_MESSAGE = "---> '"
# The agent's reasons, as the fencer logs them ("fence_sockdev: " then the
# step and why; the tests hold each to agent/dialogue.cc).
AGENT = "fence_sockdev: "
AGENT_WRONG_PASSWORD = "REGISTER: refused (INVALID): wrong password?"
AGENT_NO_REPLY = "REGISTER: no reply within login_timeout"
AGENT_NOT_LISTENING = "connect: Connection refused"

# sbd's lines, as each node's log keeps them ("Jan 02 04:27:25.845 node1
# sbd[25]: ..."): the pill read from the disk, its reset, a watcher that
# failed or went quiet.
SBD_PILL = re.compile(r"sbd\[\d+\]:.*servant_md: Received command (\w+) from (\S+) on disk")
SBD_RESET = re.compile(r"sbd\[\d+\]:.*do_exit: Rebooting system: (\w+)")
SBD_TROUBLE = re.compile(r"sbd\[\d+\]:.*(?:warning|error|crit|emerg): (.*)$")

# crm_mon --output-as=xml: the elements and attributes read.
XML_DC = "summary/current_dc"  # present="true" name= with_quorum=
XML_NODES = "nodes/node"  # name= online= unclean= pending= expected_up= standby=
XML_RESOURCES = ".//resources//resource"  # id= role= active= target_role= with <node name=>
XML_FENCE_EVENTS = "fence_history/fence_event"  # target= action= status= delegate=
XML_FAILURES = "failures/failure"  # op_key=<resource>_<task>_<interval> node= task=

# corosync's own log (stderr, timestamp: hires): "Dec 18 17:25:10.123 ...".
LOG_TIME = re.compile(r"^(\w{3} +\d+ \d\d:\d\d:\d\d\.\d{3})")
# ("Token has not been received in N ms" is only the warning before it.)
# It says the token and consensus it runs with (token_coefficient included).
COROSYNC_TOKEN_LOST = re.compile(
    r"A processor failed, forming new configuration"
    r"(?:: token timed out \((\d+)ms\), waiting (\d+)ms for consensus)?")
# (Its ring id: every member logs the same one.)
COROSYNC_MEMBERSHIP = re.compile(r"A new membership \(([^)]*)\) was formed")
# The node's own quorum: its quorum service up (after a boot), then in or
# out of the primary component.
COROSYNC_QUORUM_UP = re.compile(r"\[QUORUM\] Members\[")
# With a quorum device, corosync's sync after a membership waits for its
# poll (bounded by the device's sync_timeout), then ends.
COROSYNC_WAITING_QDEVICE = re.compile(r"\[VOTEQ \] waiting for quorum device")
COROSYNC_SYNC_DONE = re.compile(r"\[MAIN  \] Completed service synchronization")
# knet's view of each link to each peer, in a node's corosync log: a link
# marked down once its pings time out, and up once they answer again.
KNET_LINK_DOWN = re.compile(r"\[KNET  \] link: host: (\d+) link: (\d+) is down")
KNET_LINK_UP = re.compile(r"\[KNET  \] rx: host: (\d+) link: (\d+) is up")
# corosync-qnetd's log (-d, its standard error): stamped in whole seconds,
# "Jan 02 02:04:47 debug   ...". Each vote it sends names its node, and
# its value follows on a line of its own.
QNETD_TIME = re.compile(r"^(\w{3} +\d+ \d\d:\d\d:\d\d) ")
QNETD_VOTE_TO = re.compile(r"Sending vote info to client \S+ \(cluster \S+, node_id (\d+)\)")
QNETD_VOTE = re.compile(r"^\w{3} +\d+ [\d:]+ debug +vote = (ACK|NACK)\s*$")
# corosync-qdevice's log on a node (-d), stamped likewise: each vote it got
# from the arbiter, its value on a line of its own, as in qnetd's.
QDEVICE_VOTE_GOT = re.compile(r"debug +Received vote info$")
# corosync-cmapctl: the settings corosync really runs with ("runtime.config.
# totem.token (u32) = 1650").
CMAP_TOTEM = re.compile(r"^runtime\.config\.totem\.(\w+) \(u32\) = (\d+)$", re.MULTILINE)
# The members of each membership, by node id, as the quorum service logs them.
COROSYNC_QUORUM_MEMBERS = re.compile(r"\[QUORUM\] Members\[\d+\]:((?: \d+)*)")
COROSYNC_QUORATE = re.compile(r"This node is within the primary component")
COROSYNC_NOT_QUORATE = re.compile(r"This node is within the non-primary component")

# Pacemaker's detail log (PCMK_logfile), with the debug lines of these
# functions too (PCMK_trace_functions): the controller's query of the CIB
# before each run of the scheduler, which waits while updates are pending.
TRACED_FUNCTIONS = ["do_pe_invoke", "do_pe_invoke_callback"]
# Where a line of a Pacemaker daemon comes from: node, daemon, pid.
PCMK_SOURCE = re.compile(r"^\w{3} +\d+ [\d:.]+ (\S+) (pacemaker-[a-z]+) *\[(\d+)\]")
# The controller asks for the CIB before each run of the scheduler; while
# updates of it are pending it sleeps a second and asks again.
PCMK_CIB_QUERY = re.compile(r"pacemaker-controld *\[\d+\].* Query \d+: Requesting the current CIB")
# An update of the CIB sent round the cluster by the node that made it
# ("origin=local/crmd/51"), and done there ("origin=node2/crmd/51").
# Right after a membership corosync refuses messages until its sync ends,
# and the CIB sends them again on a timer.
PCMK_CIB_FORWARD = re.compile(r"pacemaker-based *\[\d+\].* Forwarding cib_\w+ operation for "
                              r"section .* to all \(origin=local/(\w+/\d+)\)")
PCMK_CIB_COMPLETED = re.compile(r"pacemaker-based *\[\d+\].* Completed cib_\w+ operation for "
                                r"section .*: OK \(rc=0, origin=([^/\s]+)/(\w+/\d+),")
# Each cause to run the scheduler again; with transition-delay set, each
# restarts its timer, and the scheduler runs when the timer pops.
PCMK_ABORT = re.compile(r"pacemaker-controld *\[\d+\].* Transition \d+ aborted")
PCMK_TRANSITION_TIMER = re.compile(
    r"pacemaker-controld *\[\d+\].* New Transition Timer just popped \| input=I_PE_CALC "
    r"time=(\d+)ms")
PCMK_REASK = re.compile(r"pacemaker-controld *\[\d+\].* Re-asking for the CIB: (\d+) other peer "
                        r"updates still pending")
PCMK_TRANSITION = re.compile(r"pacemaker-schedulerd\s*\[\d+\].*Calculated transition (\d+)")
PCMK_FENCE_QUERY = re.compile(r"pacemaker-fenced\s*\[\d+\].* wants to fence \((\w+)\) (\S+)")
# Its peers have answered its query: it names the one to fence; that one
# may wait first (pcmk_delay_base, pcmk_delay_max, priority-fencing-delay).
PCMK_FENCE_CHOSEN = re.compile(
    r"pacemaker-fenced *\[\d+\].* Requesting that (?P<executor>\S+) perform '(?P<action>\w+)' "
    r"action targeting (?P<target>\S+)")
PCMK_FENCE_DELAY = re.compile(
    r"pacemaker-fenced *\[\d+\].* Delaying '(?P<action>\w+)' action targeting (?P<target>\S+) "
    r"using (?P<device>\S+) for (?P<seconds>\d+)s")
# One run of the agent, as the fencer that ran it logs it.
# One attempt of an agent's action that failed ("<agent>_<action>_<n>of<m>"),
# and the fencer's next attempt of it.
PCMK_ATTEMPT_FAILED = re.compile(r"\(log_op_output\).* (\S+)_(\w+)_(\d+)of(\d+)\[\d+\] error output")
PCMK_ATTEMPT_AGAIN = re.compile(r"Attempt (\d+) to execute (\S+) \((\w+)\)")
PCMK_AGENT_RUN = re.compile(r"Operation '(\w+)' \[\d+\] targeting (\S+) using (\S+) returned (-?\d+)")
# The fencer giving up on an agent that had not finished (the device's
# pcmk_<action>_timeout, or stonith-timeout).
PCMK_AGENT_TIMED_OUT = re.compile(
    r"Operation '(\w+)' \[\d+\] targeting (\S+) using (\S+) could not be executed: Timed Out "
    r"\(Fence agent did not complete within (\S+)\)")
# A controller taking a DC, and coming to rest once its transition is done.
PCMK_SET_DC = re.compile(r"pacemaker-controld *\[\d+\].* Set DC to (\S+) ")
PCMK_IDLE = re.compile(r"pacemaker-controld *\[\d+\].* State transition \S+ -> S_IDLE")
PCMK_FENCE_OK = re.compile(r"Operation '(reboot|off)' targeting (\S+) by (\S+) for \S+: OK")
PCMK_RESOURCE_STARTED = re.compile(r"Result of start operation for (\S+) on (\S+): ok")
# The DC's decision to start or promote a resource on a node: its
# operation's key is the resource, the task and the interval.
PCMK_INITIATING = re.compile(
    r"Initiating (start|promote) operation (\S+)_(?:start|promote)_\d+ (?:locally )?on (\S+)")
# The scheduler's fencing of a node, and why ("node is unclean", "lease is
# thought to be active there").
PCMK_FENCE_REASON = re.compile(
    r"pacemaker-schedulerd *\[\d+\].* Actions: Fence \((\w+)\) (\S+) '([^']*)'")
# A DC elected later than a node was lost holds no expected state for it,
# and takes it for down: the scheduler then sees a node that left cleanly,
# and fences it only for a resource its status shows active.
PCMK_NO_JOIN_OFFER = re.compile(
    r"pacemaker-controld *\[\d+\].* Not making join-\d+ offer to inactive node (\S+)")
PCMK_EXPECTED_DOWN = re.compile(
    r"pacemaker-controld *\[\d+\].* join_make_offer: Node (\S+)\[\d+\] - expected state is now "
    r"down \(was \(null\)\)")

# The lease resource's own record: "<ns> <node> <action>".
LEASE_LINE = re.compile(r"^(\d+) (\S+) (start|stop|monitor)$")

# Bad news in a node's logs (as Pacemaker's own test suite scans for): a
# daemon that crashed, was respawned or dumped core, or anything critical.
BAD_NEWS = [
    re.compile(r"\bcrit:"),
    re.compile(r"[Rr]espawning .*subdaemon"),
    # A daemon's, not an agent's operation that the executor killed as
    # its resource stopped ("lease_monitor_2000[65] terminated with
    # signal 9"): the result of that is the operation's to report.
    re.compile(r"pacemaker-\w+\[\d+\] terminated with signal"),
    re.compile(r"core dump", re.IGNORECASE),
    re.compile(r"[Ss]egmentation fault"),
    re.compile(r"pacemaker-\w+\[\d+\] exited with status"),
    re.compile(r"Corosync Cluster Engine exiting with status"),
    re.compile(r"input=I_ERROR"),
]
# Lines among them that are known to be harmless.
# A controller's recovery from an error (a CIB update that failed, as one
# does under a degraded network): its input, its exit, and pacemakerd's
# respawn of it. Where the network was degraded on purpose, the run counts
# them as what the degradation cost; anywhere else they are bad news.
RECOVERY = [
    re.compile(r"input=I_ERROR"),
    re.compile(r"pacemaker-controld\[\d+\] exited with status [1-9]"),
    re.compile(r"[Rr]espawning pacemaker-controld subdaemon"),
]
HARMLESS = [
    # pacemakerd stopping its daemons at a graceful shutdown (the lab's
    # move of the DC)
    re.compile(r"pacemaker-\w+\[\d+\] exited with status 0"),
]

# crm_verify's summary when it found errors, not warnings alone, and its
# hint that follows.
VERIFY_ERRORS = "Errors found during check"
VERIFY_MORE = "-V may provide more details"
VERIFY_ERROR_LINE = re.compile(r"^\(\w+\)\s+error: (.*)$")
# crm_simulate --show-scores: a primitive's score on a node (a clone's
# instance as "<id>:<n>").
SIMULATE_SCORE = re.compile(
    r"^pcmk__primitive_assign: ([A-Za-z0-9_.-]+)(?::\d+)? allocation score on (\S+): (\S+)$",
    re.MULTILINE)
# crm_verify -VVVVVV: the scheduler unpacking the cluster options, set by
# set in the order of its precedence, each name taken once (a later set
# never overwrites); its defaults are looked up after the last.
OPTION_SET = re.compile(r'^\(populate_hash\)\s+trace: Setting (\S+?)="(.*)"$')
OPTIONS_UNPACKED = re.compile(r"^\((?:cluster_option_value|unpack_config|verify_pe_opts?)\)")
