"""Broadened absorption spectrum of a set of excitations: a PNG plot and a two-column text file."""
import os
import stat
import tempfile

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import tavrel.bse  # noqa: E402

HARTREE_TO_EV = 27.2114


def write_spectrum(eigenvalues_ha, oscillator_strengths, png_path, txt_path, *, broadening=0.1,
                   broadening_type="lorentzian", n_points=1000, energy_range=None, title=None):
    """Writes the spectrum of excitations (energies in Hartree, oscillator strengths) to `png_path` (plot)
    and `txt_path` (columns: energy in eV, intensity). `broadening` is in eV. Returns the spectrum dict of
    tavrel.bse.compute_absorption_spectrum."""
    e = np.ascontiguousarray(eigenvalues_ha, dtype=np.float64)
    f = np.ascontiguousarray(oscillator_strengths, dtype=np.float64)
    result = tavrel.bse.compute_absorption_spectrum(e, f, energy_range=energy_range, n_points=n_points,
                                                    broadening=broadening, broadening_type=broadening_type)
    x, y = result["energies_eV"], result["intensities"]

    header = (f"absorption spectrum, {result['broadening_type']} lines, broadening {result['broadening_eV']} eV\n"
              "energy_eV intensity")
    fig, ax = plt.subplots(figsize=(7, 4))
    ax.plot(x, y, color="tab:blue", lw=1.5, label="broadened")
    if len(e) and len(x):
        # Stick spectrum on its own axis: height = oscillator strength.
        inside = (e * HARTREE_TO_EV >= x.min()) & (e * HARTREE_TO_EV <= x.max())
        sticks = ax.twinx()
        sticks.vlines(e[inside] * HARTREE_TO_EV, 0.0, f[inside], color="tab:red", lw=1.0, label="f")
        sticks.set_ylabel("oscillator strength")
        sticks.set_ylim(bottom=0.0)
    ax.set_xlabel("excitation energy (eV)")
    ax.set_ylabel("intensity (arb. units)")
    ax.set_ylim(bottom=0.0)
    ax.set_title(title or "Absorption spectrum")
    fig.tight_layout()
    # Both files are written whole beside their targets, then put in place: a write that fails leaves the
    # old files as they were. A target that is a symbolic link is replaced itself, not the file it leads to.
    txt_tmp = png_tmp = None
    try:
        for path in (txt_path, png_path):
            _check_replaceable(path)
        txt_tmp = _temporary_beside(txt_path)
        np.savetxt(txt_tmp, np.column_stack([x, y]), fmt="%.6f %.8e", header=header)
        png_tmp = _temporary_beside(png_path)
        fig.savefig(png_tmp, dpi=120, format="png")
        _check_replaceable(txt_path)
        os.replace(txt_tmp, txt_path)
        txt_tmp = None
        _check_replaceable(png_path)
        os.replace(png_tmp, png_path)
        png_tmp = None
    finally:
        plt.close(fig)
        for leftover in (txt_tmp, png_tmp):
            if leftover is not None:
                os.unlink(leftover)
    return result


_KINDS = [(stat.S_ISFIFO, "FIFO"), (stat.S_ISCHR, "character device"), (stat.S_ISBLK, "block device"),
          (stat.S_ISSOCK, "socket")]


def _check_replaceable(path):
    """Refuses (OSError naming the path and its kind) a target that exists and is, or leads to, a FIFO, a
    device or a socket: renaming a file over it would remove that node (run as root, `/dev/null`)."""
    try:
        mode = os.stat(path).st_mode
    except (FileNotFoundError, NotADirectoryError):
        return
    for test, kind in _KINDS:
        if test(mode):
            if os.path.islink(path):
                raise OSError(f"`{path}` is a symbolic link to `{os.path.realpath(path)}`, a {kind}, "
                              "not a regular file")
            raise OSError(f"`{path}` is a {kind}, not a regular file")


def _temporary_beside(path):
    """A new empty file in the directory of `path` (same file system, so the final rename is atomic)."""
    fd, name = tempfile.mkstemp(prefix=f".{os.path.basename(path)}.", dir=os.path.dirname(os.path.abspath(path)))
    os.close(fd)
    umask = os.umask(0)
    os.umask(umask)
    os.chmod(name, 0o666 & ~umask)  # the mode a plain open() would give, not mkstemp's 0600
    return name
