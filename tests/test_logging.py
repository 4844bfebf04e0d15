"""The once-per-process logging set-up, observed from fresh interpreters."""
import json

import pytest

from conftest import run_python

IMPORT = "import tavrel\n"


def test_default_import_writes_one_json_record():
    out = run_python(IMPORT).stdout
    lines = out.splitlines()
    assert len(lines) == 1
    rec = json.loads(lines[0])
    assert list(rec) == ["timestamp", "level", "fields", "target"]
    assert rec["level"] == "INFO"
    assert rec["target"] == "tavrel_core::logging"
    assert rec["fields"] == {"message": "Tavrel logger initialized with format: json"}
    assert rec["timestamp"].endswith("Z") and len(rec["timestamp"]) == len("2026-01-01T00:00:00.000000Z")


@pytest.mark.parametrize("env,expect_record", [
    ({"TAVREL_LOG": ""}, False),                                # empty filter: nothing passes
    ({"TAVREL_LOG": "off"}, False),
    ({"VORN_LOG": "off"}, False),                               # VORN_LOG when TAVREL_LOG is unset
    ({"TAVREL_LOG": "tavrel_core=loud", "VORN_LOG": "off"}, True),  # bad TAVREL_LOG -> default, not VORN_LOG
    ({"TAVREL_LOG": "tavrel_core=info", "VORN_LOG": "off"}, True),
    ({"TAVREL_LOG": "tavrel::evgw=info"}, False),               # other targets only
])
def test_filter_sources(env, expect_record):
    out = run_python(IMPORT, env=env).stdout
    assert ("Tavrel logger initialized" in out) == expect_record


@pytest.mark.parametrize("fmt,no_color,colour,json_line", [
    ("JSON", None, True, False),    # names are case-sensitive: text form, reported as given
    ("compact", "1", False, False),
    ("pretty", "", True, False),    # an empty NO_COLOR leaves colour on
    ("pretty", "1", False, False),
    ("json", None, False, True),    # JSON is never coloured
])
def test_formats(fmt, no_color, colour, json_line):
    out = run_python(IMPORT, env={"TAVREL_LOG_FORMAT": fmt, "NO_COLOR": no_color}).stdout
    assert f"Tavrel logger initialized with format: {fmt}" in out
    assert ("\x1b[" in out) == colour
    assert out.startswith("{") == json_line


def test_init_vorn_logging_after_import_returns_none():
    run_python(IMPORT + "assert tavrel.init_vorn_logging() is None\nassert tavrel.version() == '0.6.0'\n")
