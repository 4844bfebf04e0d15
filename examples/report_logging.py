"""The log set-up of the example scripts, whose standard output is their report.

tavrel sets its logging up once, when it is imported, from the environment (`TAVREL_LOG`, else `VORN_LOG`;
`TAVREL_LOG_FORMAT`; `NO_COLOR`), and writes its records to standard output, JSON objects at level INFO by
default. A script whose output is a report calls `report_logging()` before it imports tavrel: then only
warnings pass, each as one line of text (without colour codes when standard output is not a terminal), so a
warning shows where it arose and nothing else comes between the report's lines. Whatever the user has set
in the environment wins: `TAVREL_LOG=info python examples/water.py` shows the informational records too.
"""
import os
import sys


def report_logging():
    if "TAVREL_LOG" not in os.environ and "VORN_LOG" not in os.environ:
        os.environ["TAVREL_LOG"] = "warn"
    os.environ.setdefault("TAVREL_LOG_FORMAT", "text")
    if not sys.stdout.isatty():
        os.environ.setdefault("NO_COLOR", "1")
    # tavrel writes its lines straight to the file descriptor; Python's own lines are passed on at every
    # line end, so that both arrive in program order also in a file or a pipe.
    sys.stdout.reconfigure(line_buffering=True)
