"""Broadened absorption spectrum of a set of excitations: a PNG plot and a two-column text file."""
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
    np.savetxt(txt_path, np.column_stack([x, y]), fmt="%.6f %.8e", header=header)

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
    fig.savefig(png_path, dpi=120)
    plt.close(fig)
    return result
