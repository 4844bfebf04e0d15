"""The JSON file of the calculation record, checked with Python's own json, uuid and datetime modules."""
import datetime
import errno
import json
import math
import os
import re
import uuid

import pytest

import tavrel

TavrelData = tavrel.TavrelData

AWKWARD = [0.1 + 0.2, 1.0, 1e15, 1e16, 0.00001, 0.000001, 1.5e-7, -0.0, 0.0, 5e-324, 2.5e-310,
           1.7976931348623157e308, 6.02214076e23, -123.456, 1 / 3, 2.0 ** 53 + 2]


def molecule(**over):
    d = dict(natoms=2, symbols=["H", "H\u00e9\U0001F600\"\\\t\x01"], atomic_numbers=[1, 1],
             coordinates=[[0.0, -0.0, 0.1 + 0.2], [1e-7, 5e-324, 1.7976931348623157e308]],
             charge=-1, multiplicity=2, symmetry="D\u221eh")
    d.update(over)
    return d


def record(**over):
    d = TavrelData(molecule(**over), dict(ao_basis="def2-SVP", n_ao=10, aux_basis="def2-SVP-RI", n_aux=48),
                   dict(calculation_type="GWBSE", gw_params={"n_states": 3}, bse_params={},
                        convergence=dict(energy_tol=1e-6, density_tol=1e-5, max_iterations=30),
                        frequency=dict(grid_type="gl", n_points=32, eta=0.001)))
    d.set_reference_results(-76.0, AWKWARD, [2.0, 0.0], 4, 5)
    d.set_gw_results(AWKWARD[::-1], [0.9], True, 7)
    d.set_bse_results([0.3], [1e-300], [[0.1, 0.2, 0.3]])
    return d


def file_float(x):
    """The float64 text of the file, built from Python's repr (the shortest round-trip digits)."""
    if x == 0:
        return "-0.0" if math.copysign(1, x) < 0 else "0.0"
    mantissa, _, exp = repr(abs(x)).partition("e")
    whole, _, frac = mantissa.partition(".")
    digits = (whole + frac).lstrip("0").rstrip("0") or "0"
    lead = len(whole.lstrip("0")) if whole.strip("0") else -(len(frac) - len(frac.lstrip("0")))
    p = lead + (int(exp) if exp else 0)  # 10**(p-1) <= |x| < 10**p
    n, k = len(digits), lead + (int(exp) if exp else 0) - len(digits)
    sign = "-" if x < 0 else ""
    if k >= 0 and p <= 16:
        return sign + digits + "0" * k + ".0"
    if 0 < p <= 16:
        return sign + digits[:p] + "." + digits[p:]
    if -5 < p <= 0:
        return sign + "0." + "0" * -p + digits
    return sign + digits[0] + ("." + digits[1:] if n > 1 else "") + "e" + str(p - 1)


TOKEN = re.compile(r'"(?:[^"\\]|\\.)*"|-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?')


def float_tokens(text):
    return [t for t in TOKEN.findall(text) if not t.startswith('"') and re.search("[.eE]", t)]


def normalise_floats(text):
    return TOKEN.sub(lambda m: m.group(0) if m.group(0).startswith('"') or not re.search("[.eE]", m.group(0))
                     else repr(float(m.group(0))), text)


def test_file_float_reference():
    expected = {1.0: "1.0", 0.5: "0.5", 1e15: "1000000000000000.0", 1e16: "1e16", 0.00001: "0.00001",
                0.000001: "1e-6", 1.5e-7: "1.5e-7", -0.0: "-0.0", 0.1 + 0.2: "0.30000000000000004",
                1.7976931348623157e308: "1.7976931348623157e308", 5e-324: "5e-324", 250.0: "250.0",
                0.001234: "0.001234", 6.02214076e23: "6.02214076e23", 2.5e-310: "2.5e-310"}
    for x, text in expected.items():
        assert file_float(x) == text


def test_the_file_is_the_record_in_pretty_json(tmp_path):
    d = record()
    path = tmp_path / "r.json"
    d.to_json(str(path))
    raw = path.read_bytes()
    text = raw.decode("utf-8")
    assert raw[:1] == b"{" and raw[-1:] == b"}"
    doc = json.loads(text)
    # Layout, escaping and key order are those of json.dumps(indent=2) apart from the float texts.
    assert normalise_floats(text) == normalise_floats(json.dumps(doc, indent=2, ensure_ascii=False))
    assert list(doc) == ["metadata", "molecule", "basis", "parameters", "results"]
    assert list(doc["metadata"]) == ["tavrel_version", "timestamp", "user", "hostname", "git_commit", "uuid",
                                     "parent_uuid", "custom"]
    assert list(doc["results"]["gw"]) == ["qp_energies", "z_factors", "self_energy", "spectral_functions",
                                          "converged", "iterations"]
    # Every float is written in the file's own form and reads back to the same double.
    for token in float_tokens(text):
        assert token == file_float(float(token))
    assert doc["molecule"] == {**molecule(), "coordinates": molecule()["coordinates"]}
    assert [math.copysign(1, v) for v in doc["molecule"]["coordinates"][0]] == [1, -1, 1]
    assert doc["results"]["reference"]["orbital_energies"] == AWKWARD
    assert doc["results"]["gw"]["qp_energies"] == AWKWARD[::-1]
    assert doc["results"]["bse"]["oscillator_strengths"] == [1e-300]
    assert doc["basis"]["functions"] is None and doc["parameters"]["frequency"]["omega_max"] is None
    assert doc["results"]["timings"] == {"total_time": 0.0, "components": {}, "peak_memory": None}
    # Provenance: a version-4 UUID and an RFC 3339 UTC time that Python reads.
    meta = doc["metadata"]
    u = uuid.UUID(meta["uuid"])
    assert u.version == 4 and str(u) == meta["uuid"]
    stamp = datetime.datetime.fromisoformat(meta["timestamp"])
    assert stamp.utcoffset() == datetime.timedelta(0) and meta["timestamp"].endswith("Z")
    assert stamp == datetime.datetime.fromisoformat(d.get_metadata()["timestamp"])
    assert meta["custom"] == {} and meta["git_commit"] is None and meta["parent_uuid"] is None


def test_written_then_read_gives_the_same_record_and_the_same_bytes(tmp_path):
    d = record()
    first, second = tmp_path / "a.json", tmp_path / "b.json"
    d.to_json(str(first))
    back = TavrelData.from_json(str(first))
    for getter in ("get_metadata", "get_molecule", "get_basis", "get_parameters", "get_results"):
        assert getattr(back, getter)() == getattr(d, getter)()
    got = back.get_results()["reference"]["orbital_energies"]
    assert [math.copysign(1, v) for v in got] == [math.copysign(1, v) for v in AWKWARD]
    back.to_json(str(second))
    assert second.read_bytes() == first.read_bytes()


def python_document():
    """A document as another program might write it: other member order, extra members, escapes, arrays."""
    return {
        "results": {
            "convergence_history": [{"time": 1, "iteration": 1, "energy_change": -1e-3, "density_change": 0,
                                     "max_residual": 1e-5}, [2, 1e-6, 0.0, 1e-7, 2.5]],
            "timings": [12.5, {"scf": 1.5, "gw": 10}, 2048.0],
            "reference": {"energy": -1, "orbital_energies": [-0.5, 0.25], "occupations": [2, 0], "homo": 0,
                          "lumo": 1, "mo_coefficients": [[1, 0], [0, 1]], "note": [{"deep": [[[]]]}]},
            "gw": {"qp_energies": [-0.45], "z_factors": [0.9], "converged": False, "iterations": 18446744073709551615,
                   "self_energy": {"sigma_x": [-1.0], "sigma_c_real": [0.1], "sigma_c_imag": [0.0],
                                   "matrix_elements": [[[1.0, -0.5]], []]},
                   "spectral_functions": None},
            "bse": {"excitation_energies": [0.3], "oscillator_strengths": [0.1], "dipole_moments": [[0, 0, 1]],
                    "wavefunctions": [{"index": 0, "configurations": [[1, 2, 0.75]], "participation_ratio": 1.5,
                                       "binding_energy": 0.25}],
                    "absorption_spectrum": {"omega": [0.0, 0.1], "absorption": [0.0, 1.0]}},
        },
        "parameters": {"calculation_type": {"ScGW": None}, "convergence": [1e-8, 1e-6, 100, True, 6],
                       "frequency": {"grid_type": "gl", "n_points": 8, "eta": 0.01, "omega_max": 50},
                       "gw_params": None},
        "basis": {"ao_basis": "cc-pVDZ", "n_ao": 24, "aux_basis": "cc-pVDZ-RI", "n_aux": 84,
                  "functions": [{"center": 0, "angular_momentum": 1, "exponents": [1.5], "coefficients": [1]}]},
        "molecule": {"natoms": 1, "symbols": ["\U0001F600\u00e9"], "atomic_numbers": [8],
                     "coordinates": [[0, 0, 0]], "charge": 0, "multiplicity": 3},
        "metadata": {"tavrel_version": "0.5.0", "timestamp": "2024-05-01T14:00:00.5+02:00", "uuid": "not-a-uuid",
                     "custom": {"run": {"z": 1, "b": {"d": 0, "c": 1}},
                                "big": 18446744073709551615}},
        "unknown": {"anything": [1, 2, {"x": None}]},
    }


def test_a_document_written_by_python_reads_and_is_written_back(tmp_path):
    src, out = tmp_path / "in.json", tmp_path / "out.json"
    src.write_text(json.dumps(python_document(), ensure_ascii=True) + "\n\t ", encoding="utf-8")
    d = TavrelData.from_json(str(src))
    assert d.get_molecule()["symbols"] == ["\U0001F600\u00e9"]
    assert d.get_metadata()["timestamp"] == "2024-05-01T12:00:00.500+00:00"
    assert d.get_parameters()["calculation_type"] == "ScGW"
    d.to_json(str(out))
    doc = json.loads(out.read_text(encoding="utf-8"))
    # Fields that only the JSON form carries pass through unchanged; absent optionals come back null.
    src_results = python_document()["results"]
    assert doc["results"]["gw"]["self_energy"] == src_results["gw"]["self_energy"]
    assert doc["results"]["gw"]["iterations"] == 18446744073709551615
    assert doc["results"]["bse"]["wavefunctions"] == src_results["bse"]["wavefunctions"]
    assert doc["results"]["bse"]["absorption_spectrum"] == {"omega": [0.0, 0.1], "absorption": [0.0, 1.0],
                                                             "epsilon_real": None, "epsilon_imag": None}
    assert doc["results"]["timings"] == {"total_time": 12.5, "components": {"gw": 10.0, "scf": 1.5},
                                         "peak_memory": 2048.0}
    assert doc["results"]["convergence_history"][1] == {"iteration": 2, "energy_change": 1e-6,
                                                        "density_change": 0.0, "max_residual": 1e-7, "time": 2.5}
    assert doc["results"]["reference"]["mo_coefficients"] == [[1.0, 0.0], [0.0, 1.0]]
    assert doc["basis"]["functions"] == python_document()["basis"]["functions"]
    assert doc["parameters"]["convergence"] == {"energy_tol": 1e-8, "density_tol": 1e-6, "max_iterations": 100,
                                                "use_diis": True, "diis_space": 6}
    assert doc["metadata"]["uuid"] == "not-a-uuid" and doc["metadata"]["tavrel_version"] == "0.5.0"
    assert doc["metadata"]["custom"] == {"run": {"b": {"c": 1, "d": 0}, "z": 1}, "big": 18446744073709551615}
    text = out.read_text(encoding="utf-8")
    assert '"b": {\n          "c": 1,\n          "d": 0\n        },\n        "z": 1' in text
    assert "\U0001F600" in text and "\\u" not in text
    assert "unknown" not in doc and "note" not in doc["results"]["reference"]


def read_error(tmp_path, text):
    """The text of the OSError of reading `text` from a file; its cause names the file."""
    path = tmp_path / "bad.json"
    path.write_bytes(text if isinstance(text, bytes) else text.encode("utf-8"))
    with pytest.raises(OSError) as info:
        TavrelData.from_json(str(path))
    assert type(info.value) is OSError and len(info.value.args) == 1
    reason = str(info.value).removeprefix("Failed to read JSON: ")
    assert str(info.value.__cause__) == f"cannot read file `{path}`: {reason}"
    return str(info.value)


def valid_text(tmp_path):
    path = tmp_path / "ok.json"
    record().to_json(str(path))
    return path.read_text(encoding="utf-8")


def after(text, marker, last=False):
    """ " at line L column C" for the end of `marker` in `text`: lines from 1, columns in bytes."""
    data, mark = text.encode("utf-8"), marker.encode("utf-8")
    at = (data.rfind(mark) if last else data.find(mark)) + len(mark)
    assert at >= len(mark)
    head, nl = data[:at], b"\n"
    return f" at line {head.count(nl) + 1} column {at - (head.rfind(nl) + 1)}"


@pytest.mark.parametrize("mangle,message,marker", [
    (lambda t: "", "EOF while parsing a value at line 1 column 0", None),
    (lambda t: "{}", "missing field `metadata` at line 1 column 2", None),
    (lambda t: "\ufeff" + t, "expected value at line 1 column 1", None),
    (lambda t: t + "\n }", "trailing characters", ("}", True)),
    (lambda t: t[:-2], "EOF while parsing an object", ("}", True)),
    (lambda t: t.replace('"energy": -76.0', '"energy": null'), "invalid type: null, expected f64",
     '"energy": null'),
    (lambda t: t.replace('"charge": -1', '"charge": 3000000000'),
     "invalid value: integer `3000000000`, expected i32", '"charge": 3000000000'),
    (lambda t: t.replace('"natoms": 2', '"natoms": 2.0'),
     "invalid type: floating point `2.0`, expected usize", '"natoms": 2.0'),
    (lambda t: t.replace('"calculation_type": "GWBSE"', '"calculation_type": "gwbse"'),
     "unknown variant `gwbse`, expected one of `G0W0`, `EvGW`, `ScGW`, `BSE`, `GWBSE`", '"gwbse"'),
    (lambda t: t.replace('"n_ao": 10', '"n_ao": 10,\n    "n_ao": 10'), "duplicate field `n_ao`",
     '"n_ao": 10,\n    "n_ao"'),
    (lambda t: t.replace('"custom": {}', '"custom": {"x": ' + "[" * 125 + "]" * 125 + "}"),
     "recursion limit exceeded", '"x": ' + "[" * 125),
    (lambda t: t.replace('"custom": {}', '"custom": {"x": 1e400}'), "number out of range", "1e400"),
    (lambda t: t.replace('"uuid": "', '"uuid": "\\ud800x'), "unexpected end of hex escape", '\\ud800x'),
    (lambda t: t.encode("utf-8").replace(b'"D', b'"\xff'), "stream did not contain valid UTF-8", None),
])
def test_reader_messages(tmp_path, mangle, message, marker):
    text = mangle(valid_text(tmp_path))
    if marker is not None:
        mark, last = marker if isinstance(marker, tuple) else (marker, False)
        message += after(text, mark, last)
    assert read_error(tmp_path, text) == "Failed to read JSON: " + message


def test_reader_positions_match_json_module(tmp_path):
    # Python's json module finds the same line for a syntax error (its column counts from 1, before the byte).
    text = valid_text(tmp_path).replace('"multiplicity": 2', '"multiplicity" 2')
    with pytest.raises(json.JSONDecodeError) as info:
        json.loads(text)
    assert read_error(tmp_path, text) == (
        f"Failed to read JSON: expected `:` at line {info.value.lineno} column {info.value.colno}")


@pytest.mark.parametrize("change,field", [
    (lambda d: d.set_reference_results(float("nan"), [], [], 0, 0), "results.reference.energy"),
    (lambda d: d.set_reference_results(0.0, [1.0, float("-inf")], [], 0, 0), "results.reference.orbital_energies[1]"),
    (lambda d: d.set_gw_results([], [float("inf")], True, 0), "results.gw.z_factors[0]"),
    (lambda d: d.set_bse_results([], [], [[0.0, float("nan"), 0.0]]), "results.bse.dipole_moments[0][1]"),
])
def test_a_value_that_could_not_be_read_back_is_refused_before_the_file_is_touched(tmp_path, change, field):
    path = tmp_path / "r.json"
    d = record()
    d.to_json(str(path))
    before = path.read_bytes()
    change(d)
    with pytest.raises(OSError) as info:
        d.to_json(str(path))
    assert info.value.args == (f"Failed to write JSON: non-finite value in field `{field}`",)
    assert path.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["r.json"]


def test_non_finite_input_coordinates_are_refused_too(tmp_path):
    d = record(coordinates=[[0.0, 0.0, 0.0], [0.0, float("inf"), 0.0]])
    with pytest.raises(OSError, match=r"non-finite value in field `molecule\.coordinates\[1\]\[1\]`"):
        d.to_json(str(tmp_path / "r.json"))
    assert os.listdir(tmp_path) == []


def test_files_are_replaced_whole_and_os_errors_are_reported(tmp_path):
    path = tmp_path / "r.json"
    path.write_bytes(b"x" * 100000)
    record().to_json(str(path))
    json.loads(path.read_text(encoding="utf-8"))
    assert sorted(os.listdir(tmp_path)) == ["r.json"]
    with pytest.raises(OSError) as info:
        TavrelData.from_json(str(tmp_path))
    assert info.value.args == (f"Failed to read JSON: {os.strerror(errno.EISDIR)} (os error 21)",)


# Paths that cannot be written or read as a file: (how to make it, the system's error number).
UNUSABLE_PATHS = {
    "directory": (lambda d: (os.mkdir(d / "r.json"), d / "r.json")[1], errno.EISDIR),
    "dangling link": (lambda d: (os.symlink(d / "no" / "r.json", d / "link.json"), d / "link.json")[1], errno.ENOENT),
    "missing folder": (lambda d: d / "no" / "r.json", errno.ENOENT),
}


@pytest.mark.parametrize("kind", list(UNUSABLE_PATHS))
@pytest.mark.parametrize("call,message,doing", [
    (lambda p: record().to_json(p), "Failed to write JSON", "create"),
    (lambda p: TavrelData.from_json(p), "Failed to read JSON", "read"),
])
def test_a_path_that_is_no_usable_file_is_named_in_the_cause(tmp_path, kind, call, message, doing):
    make, err = UNUSABLE_PATHS[kind]
    path = str(make(tmp_path))
    with pytest.raises(OSError) as info:
        call(path)
    reason = f"{os.strerror(err)} (os error {err})"
    assert type(info.value) is OSError and info.value.args == (f"{message}: {reason}",)
    cause = info.value.__cause__
    assert type(cause) is OSError and cause.args == (f"cannot {doing} file `{path}`: {reason}",)
    assert info.value.__suppress_context__ and cause.__cause__ is None
