"""What the lab's inside tells its launcher, and where: one word a line on
descriptor STATE_FD, which the launcher reads (grep) once the inside has
ended, and the report's page on PAGE_FD, which it hands to the publisher.
Imports nothing; a test holds lab/fencing-lab to these words."""

import os

STATE_FD = 3
PAGE_FD = 4

CANNOT_RUN = "cannot-run"  # the platform refuses what the lab needs: status 77
OUTPUT_LOST = "output lost"  # standard output could not be written
HOLDING = "holding"  # --hold: the checks are done, the lab holds
TIME_LIMIT = "time limit"  # the lab ended its run at the time limit
REPORT_WRITTEN = "report written"  # the whole page is on PAGE_FD
RESULT = "result"  # "result passed=N failed=N", the last word

WORDS = (CANNOT_RUN, OUTPUT_LOST, HOLDING, TIME_LIMIT, REPORT_WRITTEN, RESULT)


def tell(word: str, fd: int = STATE_FD) -> None:
    os.write(fd, f"{word}\n".encode())
