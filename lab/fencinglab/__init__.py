"""The fencing lab: a device server and a cluster of N nodes in namespaces,
whose power follows the device, failure scenarios and the audits after each.

Runs only inside the namespaces that lab/fencing-lab makes; the pure parts
(options, trace reading, state parsing, audits, report) run anywhere.
"""
