"""Text from outside (a configuration of theirs, a tool's words) as it is
printed: one line, its control characters escaped, so that nothing it holds
can forge a line of the lab's own. Imports nothing."""

ESCAPES = {"\n": "\\n", "\r": "\\r", "\t": "\\t", "\\": "\\\\"}


def shown(text: str) -> str:
    return "".join(
        ESCAPES.get(c) or (f"\\x{ord(c):02x}" if ord(c) < 0x20 or 0x7f <= ord(c) < 0xa0 else c)
        for c in text)
