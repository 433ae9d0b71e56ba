"""The launcher's check of a command line, on the host, before anything
starts: status 2 and one line naming what is wrong; the scenarios for
--list and the usage for --help (status 3: printed, start nothing);
otherwise status 0 and, on standard output, the time limit and where the
report goes (an empty line for none)."""

import os
import sys

from . import options, scenarios
from .text import shown

PRINTED = 3  # what was asked was printed: the launcher starts nothing


def main() -> int:
    try:
        chosen = options.parse(sys.argv[1:], dict(os.environ), scenarios.ALL,
                               scenarios.DEFAULT, 0)
    except options.Refused as refused:
        text = str(refused)
        if text == options.usage():
            print(text)
            print("scenarios (--list for what each does): " + " ".join(scenarios.ALL))
            return PRINTED
        print(f"fencing-lab: {shown(text)}", file=sys.stderr)
        return 2
    if chosen.list_only:
        for name, kind in scenarios.ALL.items():
            print(f"  {name:<14} {kind.summary}")
        return PRINTED
    print(chosen.time_limit)
    print(os.path.abspath(chosen.report) if chosen.report else "")
    return 0


if __name__ == "__main__":
    sys.exit(main())
