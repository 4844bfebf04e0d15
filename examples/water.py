"""Water / def2-SVP: PySCF DF-PBE mean field, evGW quasiparticle energies, then BSE-TDA excitations
with the static screened interaction, their oscillator strengths and the broadened absorption spectrum
(examples/water_spectrum.png and examples/water_spectrum.txt). The calculation's record (molecule,
basis, settings, mean-field, GW and BSE results) is kept in a tavrel.TavrelData and saved beside the
spectrum as examples/water_record.json and examples/water_record.h5, each read back as a check.

    python examples/water.py
"""
import os
import sys

if __name__ == "__main__":
    # The output is the report: tavrel's log records are set to warnings only, as one-line text, unless
    # TAVREL_LOG / TAVREL_LOG_FORMAT say otherwise. Chosen before tavrel is imported, which sets the log up.
    from report_logging import report_logging

    report_logging()

import numpy as np  # noqa: E402
from pyscf import df, dft, gto  # noqa: E402

import tavrel  # noqa: E402
import tavrel.bse  # noqa: E402
from bse_inputs import build_kernel, static_screening  # noqa: E402
from gw_inputs import evgw_blocks, fitted_ao_tensor, mo_df_tensor, vxc_diagonal  # noqa: E402
from spectrum import write_spectrum  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
HARTREE_TO_EV = 27.2114
WATER = "O 0.000000 0.000000 0.117300; H 0.000000 0.757200 -0.469200; H 0.000000 -0.757200 -0.469200"
BASIS = "def2-svp"
# The RI auxiliary set fitted for correlation with this orbital basis. PySCF's default for a pure
# functional is a Coulomb-fitting set, which costs GW about 30 meV on valence energies.
AUXBASIS = "def2-svp-ri"
# Imaginary-axis points of the self-energy: with fewer (48), the continued fraction is visibly unstable
# for ionic molecules (0.1-0.3 eV for LiH and LiF).
NFREQ = 100
# evGW settings: the quasiparticle equation solved by Newton's method in every cycle (linearised steps end
# on the same self-consistent energies, in about as many cycles), DIIS, and convergence judged on the
# orbitals within 0.1 Ha of the frontier orbitals (orbitals whose continued fractions are evaluated far from
# their support points keep moving from cycle to cycle).
# The driver's own per-cycle lines are left out (verbose=0): the report prints the cycles from the history.
GW_OPTIONS = dict(nfreq=NFREQ, qp_solver="newton", diis=True, frontier_window=0.1, conv_tol=1e-5, max_cycle=30,
                  verbose=0)
SCF_CONV_TOL = 1e-10
# evgw's own defaults for the settings the record names but the run does not set.
GW_DIIS_SPACE = 6
GW_ETA = 0.01
N_ROOTS = 6


def save_df_tensors(data, path):
    """The metric, the packed metric-contracted (μν|P) [naux, nao(nao+1)/2] and the iaP / ijP blocks as a
    DF-tensor file, read back and compared; returns the one-line check."""
    mol, lpq, nocc = data["mol"], data["lpq"], data["nocc"]
    fitted, _ = fitted_ao_tensor(mol, AUXBASIS)
    naux, nao, nmo = fitted.shape[0], fitted.shape[1], lpq.shape[1]
    rows, cols = np.tril_indices(nao)
    blocks = [df.addons.make_auxmol(mol, AUXBASIS).intor("int2c2e"), fitted[:, rows, cols],
              lpq[:, :nocc, nocc:].reshape(naux, -1).T, lpq[:, :nocc, :nocc].reshape(naux, -1).T]
    tavrel.DFTensorsHDF5(*blocks, naux, nao, nocc, nmo - nocc, AUXBASIS, BASIS).save_hdf5(path)
    back = tavrel.DFTensorsHDF5.load_hdf5(path)
    got = [back.get_metric_2c(), back.get_cderi_3c(), back.get_ia_p(), back.get_ij_p()]
    diff = max(float(np.abs(a - b).max()) for a, b in zip(blocks, got))
    return (f"DF-tensor file {path}: metric (P|Q) {got[0].shape}, packed metric-contracted (μν|P) "
            f"{got[1].shape}, (ia|P) {got[2].shape}, (ij|P) {got[3].shape}; largest difference after reading "
            f"back {diff:.1e}")


def mean_field(conv_tol=SCF_CONV_TOL):
    """DF-PBE on water/def2-SVP; returns the mean-field data and the MO-basis DF tensor."""
    mol = gto.M(atom=WATER, basis=BASIS, verbose=0)
    mf = dft.RKS(mol, xc="pbe").density_fit(auxbasis=AUXBASIS)
    mf.conv_tol = conv_tol
    mf.kernel()
    lpq, metric_info = mo_df_tensor(mol, mf.mo_coeff, AUXBASIS)
    return {"mol": mol, "mf": mf, "mo_energy": np.array(mf.mo_energy), "mo_occ": np.array(mf.mo_occ),
            "lpq": lpq, "vxc": vxc_diagonal(mf), "nocc": mol.nelectron // 2, "metric": metric_info}


def run_gw(data, **options):
    """evGW from the DF blocks (ia|P), (mi|P) over all orbitals m, and (ab|P)."""
    lpq, nocc = data["lpq"], data["nocc"]
    iaP, ijP, abP = evgw_blocks(lpq, nocc)
    chol_v = np.zeros((lpq.shape[0], 1))  # only its first dimension (n_aux) is read
    sys.stdout.flush()  # the report below is written straight to standard output
    return tavrel.evgw(data["mo_energy"], data["mo_occ"], iaP, ijP, abP, chol_v, data["vxc"], **options)


def orbital_label(p, nocc):
    if p < nocc - 1:
        return f"HOMO-{nocc - 1 - p}"
    if p == nocc - 1:
        return "HOMO"
    return "LUMO" if p == nocc else f"LUMO+{p - nocc}"


def transition_dipoles(data):
    """<i|r|a> in the MO basis, rows i*nvirt + a, origin at the centre of nuclear charge."""
    mol, c, nocc = data["mol"], data["mf"].mo_coeff, data["nocc"]
    charges = mol.atom_charges()
    origin = charges @ mol.atom_coords() / charges.sum()
    with mol.with_common_orig(origin):
        r_ao = mol.intor_symmetric("int1e_r")
    r_mo = np.einsum("xmn,mi,na->iax", r_ao, c[:, :nocc], c[:, nocc:])
    return np.ascontiguousarray(r_mo.reshape(-1, 3))


def run_bse(data, qp_energies, n_roots=N_ROOTS):
    """BSE-TDA singlets and triplets on the quasiparticle energies with w0 = (I - Pi(0))^-1."""
    lpq, nocc = data["lpq"], data["nocc"]
    w0 = static_screening(lpq, qp_energies, nocc)
    return {spin: build_kernel(lpq, qp_energies, nocc, w0, spin).solve_davidson(n_roots=n_roots, tol_residual=1e-6)
            for spin in ("singlet", "triplet")}


def calculation_record(data, res, singlets, osc):
    """The calculation as a tavrel.TavrelData: inputs, settings and the results of every stage."""
    mol, nocc = data["mol"], data["nocc"]
    molecule = {"natoms": mol.natm,
                "symbols": [mol.atom_pure_symbol(i) for i in range(mol.natm)],
                "atomic_numbers": [int(z) for z in mol.atom_charges()],
                "coordinates": mol.atom_coords(unit="Angstrom").tolist(),
                "charge": mol.charge,
                "multiplicity": mol.spin + 1}
    basis = {"ao_basis": BASIS, "n_ao": mol.nao_nr(), "aux_basis": AUXBASIS, "n_aux": data["lpq"].shape[0]}
    params = {"calculation_type": "GWBSE",
              "gw_params": {"starting_point": "PBE", "n_states": len(data["mo_energy"]),
                            "contour_deformation": False, "analytic_continuation": True,
                            "linearization": "Newton", "max_iter": GW_OPTIONS["max_cycle"]},
              "bse_params": {"tda": True, "n_excitations": N_ROOTS, "triplets": True, "kernel": "static W"},
              "convergence": {"energy_tol": GW_OPTIONS["conv_tol"], "density_tol": SCF_CONV_TOL,
                              "max_iterations": GW_OPTIONS["max_cycle"], "use_diis": GW_OPTIONS["diis"],
                              "diis_space": GW_DIIS_SPACE},
              "frequency": {"grid_type": "gauss_legendre_imaginary", "n_points": NFREQ, "eta": GW_ETA}}
    record = tavrel.TavrelData(molecule, basis, params)
    record.set_reference_results(float(data["mf"].e_tot), data["mo_energy"], data["mo_occ"], nocc - 1, nocc)
    record.set_gw_results(res["qp_energies"], res["z_factors"], bool(res["converged"]), int(res["n_cycles"]))
    record.set_bse_results(singlets["eigenvalues"], osc["oscillator_strengths"], osc["transition_dipoles"])
    return record


def print_mean_field(data):
    mf, m = data["mf"], data["metric"]
    print(f"PBE mean field (density-fitted), water / {BASIS}: total energy {mf.e_tot:.8f} Ha, "
          f"converged: {mf.converged}")
    print(f"auxiliary basis {AUXBASIS}: metric (P|Q) of {m['naux']} functions, condition number "
          f"{m['condition_number']:.3e}, its Cholesky factor reproduces it to {m['cholesky_error']:.1e}")


def print_gw_report(data, res):
    """The evGW cycles and the frontier quasiparticle energies."""
    nocc, e_mf = data["nocc"], data["mo_energy"]
    e_qp, ev = res["qp_energies"], HARTREE_TO_EV
    print()
    print(f"evGW@PBE, water / {BASIS}: {NFREQ} imaginary frequencies, analytic continuation, quasiparticle "
          f"equation solved by Newton's method, DIIS")
    print(f"convergence test: largest change a cycle's quasiparticle update makes (before DIIS) to the orbitals "
          f"within {GW_OPTIONS['frontier_window']} Ha of the PBE HOMO and LUMO below {GW_OPTIONS['conv_tol']:.0e} Ha")
    print(f"{'cycle':>5}{'max |dE| (Ha)':>15}{'E_QP HOMO (eV)':>16}{'E_QP LUMO (eV)':>16}")
    for h in res["iteration_history"]:
        print(f"{h['cycle']:>5}{h['energy_change']:>15.2e}{h['qp_energies'][nocc - 1] * ev:>16.4f}"
              f"{h['qp_energies'][nocc] * ev:>16.4f}")
    state = "converged" if res["converged"] else "NOT converged"
    print(f"evGW {state} after {res['n_cycles']} cycles")
    print(f"{'orbital':<9}{'E_PBE (eV)':>12}{'E_evGW (eV)':>13}{'Z':>8}")
    for p in range(nocc - 3, nocc + 3):
        print(f"{orbital_label(p, nocc):<9}{e_mf[p] * ev:>12.4f}{e_qp[p] * ev:>13.4f}{res['z_factors'][p]:>8.4f}")
    print(f"PBE HOMO-LUMO gap           {(e_mf[nocc] - e_mf[nocc - 1]) * ev:8.4f} eV")
    print(f"evGW HOMO-LUMO gap          {res['gap'] * ev:8.4f} eV")
    print(f"evGW ionisation energy      {res['ip'] * ev:8.4f} eV  (-E_HOMO)")
    print(f"evGW electron affinity      {res['ea'] * ev:8.4f} eV  (-E_LUMO)")


def print_bse_report(data, singlets, triplets, osc):
    """The singlet excitations with their oscillator strengths and dominant transitions, beside the triplets."""
    nocc = data["nocc"]
    nvirt = len(data["mo_energy"]) - nocc
    print()
    print(f"BSE-TDA@evGW@PBE, static screening W(ω=0), water / {BASIS}: {N_ROOTS} lowest singlets S and "
          f"triplets T")
    print(f"{'state':<6}{'E (eV)':>9}{'f':>9}  {'dominant transition (weight)':<30}{'state':<6}{'E (eV)':>9}")
    for k, e in enumerate(singlets["eigenvalues"]):
        x = singlets["eigenvectors"][:, k]
        i, a, weight = tavrel.bse.find_dominant_transition(np.ascontiguousarray((x * x).reshape(nocc, nvirt)))
        transition = f"{orbital_label(i, nocc)} -> {orbital_label(nocc + a, nocc)} ({weight:.2f})"
        triplet = triplets["eigenvalues"][k] * HARTREE_TO_EV if k < len(triplets["eigenvalues"]) else float("nan")
        print(f"S{k + 1:<5}{e * HARTREE_TO_EV:>9.4f}{osc['oscillator_strengths'][k]:>9.4f}  {transition:<30}"
              f"T{k + 1:<5}{triplet:>9.4f}")
    print(f"Davidson: singlets converged {singlets['all_converged']} in {singlets['iterations']} iterations, "
          f"triplets {triplets['all_converged']} in {triplets['iterations']}")


def main():
    data = mean_field()
    print_mean_field(data)
    res = run_gw(data, **GW_OPTIONS)
    print_gw_report(data, res)
    print(save_df_tensors(data, os.path.join(HERE, "water_df.h5")))

    bse = run_bse(data, res["qp_energies"])
    singlets, triplets = bse["singlet"], bse["triplet"]
    # A singlet of a closed shell carries sqrt(2) in its transition dipole (both spins).
    osc = tavrel.bse.compute_oscillator_strengths(singlets["eigenvalues"], singlets["eigenvectors"],
                                                  np.sqrt(2.0) * transition_dipoles(data))
    print_bse_report(data, singlets, triplets, osc)

    png = os.path.join(HERE, "water_spectrum.png")
    txt = os.path.join(HERE, "water_spectrum.txt")
    write_spectrum(singlets["eigenvalues"], osc["oscillator_strengths"], png, txt,
                   title=f"water / {BASIS}, BSE-TDA@evGW@PBE")
    print(f"absorption spectrum of the singlets (Lorentzian lines, half width 0.1 eV): {png} and {txt}")

    record_path = os.path.join(HERE, "water_record.json")
    record = calculation_record(data, res, singlets, osc)
    record.to_json(record_path)
    back = tavrel.TavrelData.from_json(record_path)
    back_results = back.get_results()
    print(f"calculation record: {record_path} (uuid {back.get_metadata()['uuid']}); read back "
          f"{len(back_results['gw']['qp_energies'])} QP energies, "
          f"{len(back_results['bse']['excitation_energies'])} BSE excitations, "
          f"same as written: {back_results == record.get_results()}")
    h5_path = os.path.join(HERE, "water_record.h5")
    record.to_hdf5(h5_path)
    back_h5 = tavrel.TavrelData.from_hdf5(h5_path)
    print(f"calculation record: {h5_path} (uuid {back_h5.get_metadata()['uuid']}); read back, "
          f"results same as written: {back_h5.get_results() == record.get_results()}")
    print(f"tavrel {tavrel.version()}")


if __name__ == "__main__":
    main()
