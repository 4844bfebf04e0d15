"""Module frame: both modules, registration, the call path, the frame functions."""
import importlib
import inspect
import json
import sys

import numpy as np
import pytest

import tavrel
import tavrel_core

from conftest import run_python


def test_versions_and_docstrings():
    assert tavrel.__version__ == tavrel_core.__version__ == "0.6.0"
    assert tavrel.version() == "0.6.0"
    assert tavrel.__doc__ == "Tavrel Python module definition"
    assert tavrel_core.__doc__ == ""
    assert tavrel.__all__[0] == "__version__"
    assert tavrel_core.__all__[-2:] == ["__version__", "__author__"]
    for mod in (tavrel, tavrel_core, tavrel.bse, tavrel_core.validation):
        names = getattr(mod, "__all__", [])
        assert len(names) == len(set(names))
        for name in names:
            assert hasattr(mod, name)
    assert isinstance(tavrel_core.__author__, str) and tavrel_core.__author__


def test_panic_exception_exported_by_name_in_both_modules():
    t = tavrel.PanicException
    assert t is tavrel_core.PanicException
    assert issubclass(t, BaseException) and not issubclass(t, Exception)
    assert t.__module__ == "tavrel" and t.__name__ == "PanicException"
    # __all__ keeps its fixed contents
    assert "PanicException" not in tavrel.__all__ and "PanicException" not in tavrel_core.__all__
    assert len(tavrel.__all__) == 43 and len(tavrel_core.__all__) == 22
    # what a broken invariant raises is this very type, caught by name
    with pytest.raises(tavrel.PanicException):
        tavrel.compute_exchange_matrix_ri(np.zeros((1, 1, 1)), np.zeros((1, 1)), 0)


def test_submodules():
    assert tavrel.bse.__name__ == "bse"
    assert tavrel.bse.__doc__ is None
    assert sys.modules["tavrel.bse"] is tavrel.bse
    import tavrel.bse as b
    assert b is tavrel.bse
    assert tavrel_core.validation.__name__ == "validation"
    assert "tavrel_core.validation" not in sys.modules
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("tavrel_core.validation")


def test_reimport_returns_same_module_and_logs_nothing():
    code = (
        "import sys, tavrel, tavrel_core\n"
        "m = tavrel\n"
        "del sys.modules['tavrel']\n"
        "import tavrel\n"
        "assert tavrel is m\n"
        "del sys.modules['tavrel_core']\n"
        "import tavrel_core as c\n"
        "import tavrel_core\n"
        "assert c is tavrel_core\n"
    )
    out = run_python(code).stdout
    assert out.count("Tavrel logger initialized") == 1


@pytest.mark.parametrize("first,second", [("tavrel_core", "tavrel"), ("tavrel", "tavrel_core")])
def test_both_import_orders_share_one_process_state(first, second):
    # One logging once-flag: whichever module comes first, the set-up runs exactly once.
    code = (f"import {first}\nimport {second}\nimport tavrel\n"
            "tavrel.init_vorn_logging()\ntavrel.version()\n"
            "import tavrel_core\n"
            "assert tavrel_core.__version__ == tavrel.__version__\n")
    out = run_python(code).stdout
    assert out.count("Tavrel logger initialized") == 1


def test_core_alone_logs_nothing():
    proc = run_python("import tavrel_core\nprint('ok')")
    assert proc.stdout == "ok\n"


def test_text_signatures():
    assert str(inspect.signature(tavrel.version)) == "()"
    assert str(inspect.signature(tavrel.noop_kernel)) == "()"
    assert tavrel.version.__doc__ == "Get Tavrel version string"
    assert tavrel.metadata.__doc__ == "Get Tavrel metadata dictionary"
    assert tavrel.noop_kernel.__doc__ == "No-op kernel function for testing GIL release and basic functionality"
    assert tavrel.init_vorn_logging.__doc__ == "Initialize Vorn logging subsystem"
    assert tavrel.version.__module__ == "tavrel"


@pytest.mark.parametrize("func", ["version", "metadata", "noop_kernel", "init_vorn_logging"])
def test_no_argument_functions_refuse_arguments(func):
    f = getattr(tavrel, func)
    with pytest.raises(TypeError, match="takes no arguments"):
        f(1)
    with pytest.raises(TypeError):
        f(x=1)


def test_metadata_and_noop_results():
    assert tavrel.metadata() == {
        "version": "0.6.0",
        "name": "tavrel",
        "authors": tavrel.metadata()["authors"],
        "description": "Python bindings for Tavrel GW/BSE implementation",
        "vorn_version": "1.75.0",
    }
    assert tavrel.noop_kernel() == {
        "status": "success",
        "message": "No-op kernel executed successfully",
        "version": "0.6.0",
    }
    assert tavrel.init_vorn_logging() is None


@pytest.mark.parametrize("unbuffered", ["1", None])
def test_noop_kernel_writes_stage_records(monkeypatch, unbuffered):
    # The records go straight to file descriptor 1 while the marker goes through Python's stdout:
    # the order must hold whether or not the caller runs Python unbuffered.
    if unbuffered is None:
        monkeypatch.delenv("PYTHONUNBUFFERED", raising=False)
    else:
        monkeypatch.setenv("PYTHONUNBUFFERED", unbuffered)
    proc = run_python("import tavrel\nprint('--')\ntavrel.noop_kernel()")
    after = proc.stdout.split("--\n", 1)[1].splitlines()
    records = [json.loads(line) for line in after]
    assert [r["fields"]["message"] for r in records] == ["Stage started", "Stage completed"]
    for r in records:
        assert r["level"] == "INFO"
        assert r["target"] == "tavrel_core::logging"
        assert r["fields"]["stage"] == "noop_kernel"
    assert records[1]["fields"]["duration_ms"] >= 0.0
