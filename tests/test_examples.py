"""The example scripts as a user runs them: their standard output is the report, without log records."""
import os
import shutil

import pytest

from conftest import log_record_lines, run_python

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples")


def test_main_job_prints_the_report_and_no_log_records(tmp_path):
    """examples/water.py (the job of `make run`), run from a copy so that its files land in tmp_path."""
    for name in os.listdir(EXAMPLES):
        if name.endswith(".py"):
            shutil.copy(os.path.join(EXAMPLES, name), tmp_path)
    script = str(tmp_path / "water.py")
    code = (f"import runpy, sys\nsys.path.insert(0, {str(tmp_path)!r})\nsys.argv = [{script!r}]\n"
            f"runpy.run_path({script!r}, run_name='__main__')\n")
    proc = run_python(code)
    assert log_record_lines(proc.stdout) == [] and log_record_lines(proc.stderr) == []
    lines = proc.stdout.splitlines()
    for label in ("PBE mean field (density-fitted), water / def2-svp", "evGW converged after",
                  "PBE HOMO-LUMO gap", "evGW HOMO-LUMO gap", "evGW ionisation energy", "BSE-TDA@evGW@PBE",
                  "Davidson: singlets converged True", "calculation record: "):
        assert any(line.startswith(label) for line in lines), label
    assert "HF" not in proc.stdout
    for name in ("water_df.h5", "water_spectrum.png", "water_spectrum.txt", "water_record.json",
                 "water_record.h5"):
        assert (tmp_path / name).is_file(), name


# The choice of the scripts (examples/report_logging.py), made before tavrel is imported.
CHOICE = (f"import sys\nsys.path.insert(0, {EXAMPLES!r})\nfrom report_logging import report_logging\n"
          "report_logging()\nimport numpy as np, tavrel\n"
          "z = np.zeros((6, 2))\n"
          "tavrel.evgw(np.array([-1.0, -0.5, 0.5]), np.array([2.0, 2.0, 0.0]), z[:2], z, z[:1], z[:2],\n"
          "            np.zeros(3), max_cycle=0, verbose=0)\n")
WARNING = "Full DF tensor has very small norm - may indicate missing data"
STARTED = "Tavrel logger initialized with format: "


@pytest.mark.parametrize("env,started", [
    ({}, None),                                                   # the scripts' choice: warnings, text form
    ({"TAVREL_LOG": "info"}, "text"),                             # the user's filter wins
    ({"VORN_LOG": "info"}, "text"),                               # also through the older variable
    ({"TAVREL_LOG": "info", "TAVREL_LOG_FORMAT": "json"}, "json"),  # and the user's format
])
def test_report_logging_lets_warnings_through_and_the_user_choose(env, started):
    out = run_python(CHOICE, env=env).stdout
    records = log_record_lines(out)
    assert "\x1b[" not in out  # standard output is a pipe here: no colour codes
    if started is None:
        assert len(records) == 1 and records[0].endswith("tavrel::evgw: " + WARNING)
    else:
        assert len(records) == 2 and STARTED + started in records[0] and WARNING in records[1]
