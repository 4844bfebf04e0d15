"""scripts/setup.sh: which Debian packages it asks for, run in a scratch tree with stub commands (its .venv and
HDF5 library already built)."""
import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
# BLAS and LAPACK come from the scipy-openblas64 wheel, not from Debian.
BUILD_PKGS = ["build-essential", "pkg-config", "libtbb-dev", "zlib1g-dev", "libfmt-dev", "libeigen3-dev",
              "libgtest-dev"]
PY_PKGS = ["python3.11", "python3.11-venv", "python3.11-dev"]

# A stand-in interpreter: it passes setup's checks only once the Debian Python packages are "installed".
FAKE_PYTHON = '#!/bin/sh\ntest -e "$STATE/python-installed"\n'
DPKG_QUERY = '#!/bin/sh\nfor p; do :; done\ncase " $NOT_INSTALLED " in *" $p "*) exit 1;; esac\n' \
             'printf "install ok installed"\n'
APT_GET = ('#!/bin/sh\necho "$*" >> "$STATE/apt.log"\n'
           'case "$*" in *python3.11-dev*) touch "$STATE/python-installed"\n'
           '  printf \'%s\' \'' + FAKE_PYTHON.replace("'", "'\\''") + '\' > "$STUBS/python3.11"\n'
           '  chmod +x "$STUBS/python3.11";; esac\n')


def hdf5_stamp():
    """The stamp setup.sh leaves beside the HDF5 library it built (so the scratch tree's counts as built)."""
    text = open(os.path.join(ROOT, "scripts", "setup.sh")).read()
    lines = text[text.index("\nHDF5_PREFIX="):text.index("\nif [ ! -f \"$HDF5_PREFIX")]
    return subprocess.run(["bash", "-c", lines + '\nprintf %s "$hdf5_key"'], capture_output=True, text=True,
                          check=True).stdout


def run_setup(tmp_path, pythons, not_installed, python_works):
    """Runs a copy of setup.sh in a scratch tree whose .venv is up to date; returns (process, apt calls)."""
    tree, stubs, tools, state = (tmp_path / d for d in ("tree", "stubs", "tools", "state"))
    for d in (tree / "scripts", tree / ".venv" / "bin", stubs, tools, state):
        d.mkdir(parents=True)
    shutil.copy(os.path.join(ROOT, "scripts", "setup.sh"), tree / "scripts" / "setup.sh")
    (tree / "requirements-dev.txt").write_text("numpy\n")
    (tree / ".venv" / ".requirements-stamp").write_text("numpy\n")
    (tree / ".venv" / "hdf5").mkdir()
    (tree / ".venv" / "hdf5" / ".setup-stamp").write_text(hdf5_stamp() + "\n")
    (tree / ".venv" / "bin" / "python").symlink_to(sys.executable)
    if python_works:
        (state / "python-installed").touch()
    scripts = {"dpkg-query": DPKG_QUERY, "apt-get": APT_GET, "id": "#!/bin/sh\necho 0\n"}
    scripts.update({name: FAKE_PYTHON for name in pythons})
    for name, text in scripts.items():
        (stubs / name).write_text(text)
        (stubs / name).chmod(0o755)
    # Only these tools: no interpreter from the real PATH leaks in.
    for tool in ("bash", "dirname", "grep", "cmp", "cp", "touch", "chmod"):
        (tools / tool).symlink_to(shutil.which(tool))
    env = {"PATH": f"{stubs}:{tools}", "STATE": str(state), "STUBS": str(stubs),
           "NOT_INSTALLED": " ".join(not_installed)}
    proc = subprocess.run([str(tools / "bash"), str(tree / "scripts" / "setup.sh")], capture_output=True, text=True,
                          env=env, timeout=60)
    log = state / "apt.log"
    return proc, (log.read_text().splitlines() if log.exists() else [])


@pytest.mark.parametrize("pythons,not_installed,python_works,installed", [
    # A usable Python 3.11 and everything present: nothing to do, nothing printed.
    (["python3.11", "python3"], [], True, None),
    # Debian's python3.11 without venv and headers.
    (["python3.11", "python3"], ["python3.11-venv", "python3.11-dev"], False, ["python3.11-venv", "python3.11-dev"]),
    # No Python at all, and a build package missing too.
    ([], ["libfmt-dev"] + PY_PKGS, False, ["libfmt-dev"] + PY_PKGS),
    # A usable Python: the Python packages are not asked for even though they are absent.
    (["python3"], ["libtbb-dev"] + PY_PKGS, True, ["libtbb-dev"]),
], ids=["all-present", "no-venv-no-headers", "no-python", "usable-python3"])
def test_setup_adds_debian_python_only_when_needed(tmp_path, pythons, not_installed, python_works, installed):
    proc, apt = run_setup(tmp_path, pythons, not_installed, python_works)
    assert proc.returncode == 0, proc.stderr
    if installed is None:
        assert apt == [] and proc.stdout == "" and proc.stderr == ""
    else:
        assert apt[0] == "update -qq"
        assert apt[1].split()[-len(installed):] == installed
        assert proc.stdout == f"setup: installing Debian packages: {' '.join(installed)}\n"


def test_setup_accepts_this_interpreter():
    """The checks themselves, on the interpreter running the tests (the one the build uses)."""
    text = open(os.path.join(ROOT, "scripts", "setup.sh")).read()
    funcs = text[text.index("python_usable() {"):text.index("\nPY=${PYTHON")]
    script = funcs + f'\npython_usable "{sys.executable}" && echo usable\npython_usable /bin/false || echo refused\n'
    out = subprocess.run(["bash", "-c", script], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["usable", "refused"]
