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


def run_setup(tmp_path, pythons, not_installed, python_works, apt_get=APT_GET, env=None):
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
    # sleep only counts: the waits for apt's lock take no time here.
    scripts = {"dpkg-query": DPKG_QUERY, "apt-get": apt_get, "id": "#!/bin/sh\necho 0\n",
               "sleep": '#!/bin/sh\necho "$1" >> "$STATE/sleep.log"\n'}
    scripts.update({name: FAKE_PYTHON for name in pythons})
    for name, text in scripts.items():
        (stubs / name).write_text(text)
        (stubs / name).chmod(0o755)
    # Only these tools: no interpreter from the real PATH leaks in.
    for tool in ("bash", "dirname", "grep", "cmp", "cp", "touch", "chmod"):
        (tools / tool).symlink_to(shutil.which(tool))
    env = {"PATH": f"{stubs}:{tools}", "STATE": str(state), "STUBS": str(stubs),
           "NOT_INSTALLED": " ".join(not_installed), **(env or {})}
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


# apt refusing while another process holds its lock, in apt's own words, for the first $LOCKED calls
# (every call when LOCKED is "always"); then the usual stub.
HELD = ("E: Could not get lock /var/lib/apt/lists/lock. It is held by process 2832 (apt-get)\n"
        "E: Unable to lock directory /var/lib/apt/lists/")
APT_LOCKED = ('#!/bin/sh\necho "$*" >> "$STATE/apt.log"\n'
              'n=$(grep -c . "$STATE/apt.log")\n'
              'if [ "$LOCKED" = always ] || [ "$n" -le "$LOCKED" ]; then\n'
              f'  printf \'%s\\n\' "{HELD}" >&2; exit 100\nfi\n')
APT_NO_ROOT = ('#!/bin/sh\necho "$*" >> "$STATE/apt.log"\n'
               'echo "E: Could not open lock file /var/lib/apt/lists/lock - open (13: Permission denied)" >&2\n'
               'exit 100\n')


@pytest.mark.parametrize("locked,ok,updates", [("3", True, 4), ("always", False, 121)], ids=["released", "held"])
def test_setup_waits_for_the_package_managers_lock(tmp_path, locked, ok, updates):
    """While apt says its lock is held, setup says so once and tries again every 5 s; after 10 minutes it fails
    with apt's line naming the process that holds the lock."""
    proc, apt = run_setup(tmp_path, ["python3.11"], ["libfmt-dev"], True, apt_get=APT_LOCKED, env={"LOCKED": locked})
    assert apt.count("update -qq") == updates
    sleeps = (tmp_path / "state" / "sleep.log").read_text().split()
    assert sleeps == ["5"] * (updates - 1)
    said = [line for line in proc.stderr.splitlines() if line.startswith("setup:")]
    assert said[0] == ("setup: waiting up to 600 s for another package manager to finish: "
                       "Could not get lock /var/lib/apt/lists/lock. It is held by process 2832 (apt-get)")
    if ok:
        assert proc.returncode == 0 and len(said) == 1
        assert apt[-1].split()[-1] == "libfmt-dev"
    else:
        assert proc.returncode == 100 and len(said) == 2
        assert said[1] == ("setup: gave up after 600 s waiting for the package manager's lock: "
                           "Could not get lock /var/lib/apt/lists/lock. It is held by process 2832 (apt-get)")
        assert not any("install" in call for call in apt)


def test_setup_does_not_wait_on_other_apt_failures(tmp_path):
    """A lock apt may not open (no root) is no lock held by another: the failure passes at once, in apt's words."""
    proc, apt = run_setup(tmp_path, ["python3.11"], ["libfmt-dev"], True, apt_get=APT_NO_ROOT)
    assert proc.returncode == 100 and apt == ["update -qq"]
    assert "Permission denied" in proc.stderr and "waiting" not in proc.stderr
    assert not (tmp_path / "state" / "sleep.log").exists()


@pytest.mark.skipif(shutil.which("apt-get") is None, reason="no apt-get on this machine")
def test_setup_waits_for_a_lock_real_apt_holds(tmp_path):
    """The same wait with Debian's apt-get itself, on a private empty list of sources whose lock another process
    holds for a second: apt's wording is what setup looks for."""
    text = open(os.path.join(ROOT, "scripts", "setup.sh")).read()
    func = text[text.index("\nAPT_WAIT_S="):text.index("\nmissing=()")]
    lists = tmp_path / "lists"
    (lists / "partial").mkdir(parents=True)
    (tmp_path / "cache" / "archives" / "partial").mkdir(parents=True)
    holder = subprocess.Popen([sys.executable, "-c", f"""
import fcntl, os, sys, time
fd = os.open({str(lists / "lock")!r}, os.O_RDWR | os.O_CREAT, 0o640)
fcntl.lockf(fd, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(1.0)
"""], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        script = func + f"""
APT_RETRY_S=1
apt_get -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=/nonexistent -o Dir::State::Lists={lists} \\
  -o Dir::Cache={tmp_path / "cache"} -o APT::Sandbox::User=root -qq update 2>&1 | grep '^setup:'
"""
        out = subprocess.run(["bash", "-c", "set -euo pipefail\n" + script], capture_output=True, text=True,
                             timeout=120)
    finally:
        holder.wait(timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("setup: waiting up to 600 s for another package manager to finish: Could not get "
                                 f"lock {lists}/lock. It is held by process {holder.pid} (")
    assert out.stdout.count("\n") == 1
