"""Screened interaction, its diagnostics report, the polarizability, exchange and Green's function of
tavrel_core, and tavrel.compute_epsilon_inverse: further cases checked against dense NumPy."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import tavrel
import tavrel_core as tc

W_PREFIX = "W(iω) computation error: "


def spd(rng, n, shift=1.0):
    a = rng.standard_normal((n, n))
    return a @ a.T / n + shift * np.eye(n)


def dense_w_with_factor(p0, s):
    """W_k = S (I - S P0_k S^T)^-1 S^T for any square-root factor S."""
    eye = np.eye(s.shape[0])
    out = []
    for p in p0:
        eps = eye - s @ p @ s.T
        eps = 0.5 * (eps + eps.T)
        w = s @ np.linalg.inv(eps) @ s.T
        out.append(0.5 * (w + w.T))
    return np.array(out)


def exp_text(x, decimals):
    """Exponent form: mantissa, 'e', exponent without '+' or leading zeros (1.2500000000e-3, 1.00e0)."""
    mantissa, exponent = f"{x:.{decimals}e}".split("e")
    return f"{mantissa}e{int(exponent)}"


@pytest.fixture
def quiet_w(monkeypatch):
    monkeypatch.delenv("TAVREL_W_DIAGNOSTICS", raising=False)


# ---- screened interaction -------------------------------------------------------------------------

@pytest.mark.usefixtures("quiet_w")
def test_w_with_non_symmetric_factor():
    """A given factor enters as S on the left and S^T on the right: W = S (I - S P0 S^T)^-1 S^T."""
    rng = np.random.default_rng(11)
    n = 5
    v = spd(rng, n)
    b = rng.standard_normal((3, n, n + 1))
    p0 = -0.2 * np.einsum("kPi,kQi->kPQ", b, b) / n
    chol = np.linalg.cholesky(v)
    w = tc.compute_screening_w(p0, np.zeros((1, 1)), np.zeros(3), v_sqrt=chol)
    assert w.shape == (3, n, n) and w.dtype == np.float64 and w.flags.c_contiguous
    np.testing.assert_allclose(w, dense_w_with_factor(p0, chol), rtol=1e-12, atol=1e-13)
    for k in range(3):
        assert np.array_equal(w[k], w[k].T)
    # Zero polarizability: W = S S^T = v for any factor.
    np.testing.assert_allclose(tc.compute_screening_w(np.zeros((1, n, n)), v, np.zeros(1), chol)[0], v,
                               rtol=1e-13, atol=1e-14)


@pytest.mark.usefixtures("quiet_w")
def test_w_strided_inputs():
    rng = np.random.default_rng(12)
    v = spd(rng, 4)
    p0 = -0.1 * rng.standard_normal((2, 4, 4)) ** 2
    ref = tc.compute_screening_w(np.ascontiguousarray(p0), v, np.zeros(2))
    big = np.zeros((4, 4, 8))
    big[::2, :, ::2] = p0
    np.testing.assert_array_equal(tc.compute_screening_w(big[::2, :, ::2], np.asfortranarray(v), np.zeros(2)), ref)


@pytest.mark.usefixtures("quiet_w")
def test_w_cholesky_fallback_to_lu(capfd):
    """An indefinite but invertible dielectric matrix is inverted by LU after one warning line."""
    v = np.diag([1.0, 4.0])
    p0 = np.array([np.diag([2.0, 0.1]), np.diag([-1.0, -1.0])])  # eps_0 = diag(-1, 0.6): indefinite
    w = tc.compute_screening_w(p0, v, np.zeros(2))
    np.testing.assert_allclose(w, dense_w_with_factor(p0, np.diag([1.0, 2.0])), rtol=1e-14)
    np.testing.assert_allclose(w[0], np.diag([-1.0, 4.0 / 0.6]), rtol=1e-14)
    err = capfd.readouterr().err.splitlines()
    assert len(err) == 1 and err[0].startswith("[W] Cholesky inversion failed, falling back to LU: ")


@pytest.mark.usefixtures("quiet_w")
def test_w_metric_checked_without_frequencies():
    """With no frequency the square root of the metric is still formed and checked."""
    assert tc.compute_screening_w(np.zeros((0, 3, 3)), np.eye(3), np.zeros(4)).shape == (0, 3, 3)
    with pytest.raises(RuntimeError) as info:
        tc.compute_screening_w(np.zeros((0, 2, 2)), np.diag([1.0, -1.0]), np.zeros(0))
    assert str(info.value) == (W_PREFIX + "Numerical error: Eigendecomposition sqrt reconstruction error: 1.000e0")


@pytest.mark.parametrize("diagnostics", [None, ""])
def test_w_empty_basis(monkeypatch, capfd, diagnostics):
    if diagnostics is None:
        monkeypatch.delenv("TAVREL_W_DIAGNOSTICS", raising=False)
    else:
        monkeypatch.setenv("TAVREL_W_DIAGNOSTICS", diagnostics)
    assert tc.compute_screening_w(np.zeros((2, 0, 0)), np.zeros((0, 0)), np.zeros(2)).shape == (2, 0, 0)
    assert tc.compute_screening_w(np.zeros((2, 0, 0)), np.eye(3), np.zeros(2), np.zeros((0, 0))).shape == (2, 0, 0)
    assert "[0,0]" not in capfd.readouterr().err


# ---- screening diagnostics report ------------------------------------------------------------------

def report_lines(k, s, p, n_elements):
    """The expected report of one frequency: (literal, value or None, tail) in printing order."""
    n = s.shape[0]
    chi = s @ p @ s.T
    eps = np.eye(n) - chi
    eps_sym = 0.5 * (eps + eps.T)
    inv = np.linalg.inv(eps_sym)
    w = s @ inv @ s.T
    w_sym = 0.5 * (w + w.T)
    fro = np.linalg.norm
    d = "[VORN W DIAG] "
    lines = [("\n" + d + f"Frequency index: {k}", None, ""), (d + "Step 0: v_sqrt", None, "")]

    def elements(name, m, tail):
        return [(f"{d}  {name}[0,{c}] = ", m[0, c], tail) for c in range(n_elements)]

    lines += elements("v_sqrt", s, "") + [(d + "  v_sqrt norm = ", fro(s), "")]
    lines += [(d + "Step 1: chi = v_sqrt @ P0 @ v_sqrt.T", None, "")] + elements("chi", chi, " (real)")
    lines += [(d + "  chi norm = ", fro(chi), "")]
    lines += [(d + "Step 2: epsilon = I - chi", None, "")] + elements("epsilon", eps, " (real)")
    lines += [(d + "  epsilon norm = ", fro(eps), "")]
    lines += [(d + "Step 3: epsilon symmetrized", None, ""), (d + "  epsilon_sym norm = ", fro(eps_sym), "")]
    lines += [(d + "Step 4: W_tilde = epsilon^{-1}", None, "")] + elements("W_tilde", inv, " (real)")
    lines += [(d + "  W_tilde norm = ", fro(inv), "")]
    lines += [(d + "Step 5: W = v_sqrt @ W_tilde @ v_sqrt.T", None, "")] + elements("W", w, " (real)")
    lines += [(d + "  W norm (before sym) = ", fro(w), "")]
    lines += [(d + "Step 6: W symmetrized", None, ""), (d + "  W norm (final) = ", fro(w_sym), "")]
    return lines


NUMBER = r"(-?\d\.\d{10}e-?[1-9]?\d*)"


def test_w_report_of_one_frequency(monkeypatch, capfd):
    """Every line of the report, in order, with its value in ten-decimal exponent form."""
    rng = np.random.default_rng(21)
    v = spd(rng, 3)
    p0 = -0.3 * rng.standard_normal((1, 3, 3)) ** 2
    monkeypatch.setenv("TAVREL_W_DIAGNOSTICS", "on")
    w = tc.compute_screening_w(p0, v, np.zeros(1))
    err = capfd.readouterr().err
    lam, u = np.linalg.eigh(v)
    s = (u * np.sqrt(lam)) @ u.T
    expected = report_lines(0, s, p0[0], 2)
    got = err.split("\n")
    assert got[0] == "" and got[-1] == ""  # the report opens with an empty line and ends with a newline
    got = got[1:-1]
    assert len(got) == len(expected) == 25
    for line, (literal, value, tail) in zip(got, expected):
        literal = literal.lstrip("\n")
        if value is None:
            assert line == literal
            continue
        m = re.fullmatch(re.escape(literal) + NUMBER + re.escape(tail), line)
        assert m, line
        assert float(m.group(1)) == pytest.approx(value, rel=1e-9, abs=1e-12)
        assert "+" not in m.group(1) and not re.search(r"e-?0\d", m.group(1))
    assert float(got[-1].rsplit(" ", 1)[1]) == pytest.approx(np.linalg.norm(w[0]), rel=1e-10)


def test_w_report_for_one_function_in_full(monkeypatch, capfd):
    """v = [[4]], P0 = [[-0.5]]: S = 2, chi = -2, eps = 3, eps^-1 = 1/3, W = 4/3; no [0,1] lines."""
    monkeypatch.setenv("TAVREL_W_DIAGNOSTICS", "")
    tc.compute_screening_w(np.array([[[-0.5]]]), np.array([[4.0]]), np.zeros(0))
    expected = "".join(literal + ("" if value is None else exp_text(value, 10)) + tail + "\n"
                       for literal, value, tail in report_lines(0, np.array([[2.0]]), np.array([[-0.5]]), 1))
    assert capfd.readouterr().err == expected
    assert "[VORN W DIAG]   W_tilde[0,0] = 3.3333333333e-1 (real)\n" in expected


def test_w_report_limited_to_three_frequencies(monkeypatch, capfd):
    monkeypatch.setenv("TAVREL_W_DIAGNOSTICS", "")
    rng = np.random.default_rng(5)
    p0 = -0.1 * rng.standard_normal((5, 2, 2)) ** 2
    tc.compute_screening_w(p0, np.eye(2), np.zeros(5))
    err = capfd.readouterr().err
    assert sorted(re.findall(r"Frequency index: (\d+)\n", err)) == ["0", "1", "2"]
    assert err.count("\n") == 3 * 26  # 25 lines and one empty line per reported frequency


@pytest.mark.parametrize("value,on", [
    (b"", True),
    (b"1", True),
    ("jä→😀".encode(), True),
    (b"\xff", False),
    (b"\xc0\xaf", False),  # overlong form of '/'
    (b"\xed\xa0\x80", False),  # a surrogate
    (None, False),
])
def test_w_diagnostics_switch(value, on):
    code = ("import numpy as np, tavrel_core as tc\n"
            "tc.compute_screening_w(np.array([[[-0.5]]]), np.array([[4.0]]), np.zeros(1))\n")
    env = {k.encode(): v.encode() for k, v in os.environ.items() if k != "TAVREL_W_DIAGNOSTICS"}
    if value is not None:
        env[b"TAVREL_W_DIAGNOSTICS"] = value
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, check=True)
    assert (b"[VORN W DIAG] Frequency index: 0" in proc.stderr) == on


# ---- polarizability --------------------------------------------------------------------------------

def test_p0_without_occupied_orbitals_is_zero():
    e, occ = np.array([0.1, 0.5, 0.9]), np.zeros(3)
    p0 = tc.compute_polarizability_p0(np.ones((0, 3, 2)), e, occ, np.array([0.0, 1.0]))
    assert p0.shape == (2, 2, 2) and not p0.any()


def test_p0_nan_occupation_is_in_neither_list():
    e = np.array([-1.0, -0.5, 0.5, 1.0])
    occ = np.array([2.0, np.nan, 0.0, 0.0])
    ia = np.random.default_rng(2).standard_normal((1, 2, 3))
    p0 = tc.compute_polarizability_p0(ia, e, occ, np.array([0.4]))
    eia = e[0] - e[2:]
    ref = np.einsum("aP,a,aQ->PQ", ia[0], 4 * eia / (eia**2 + 0.16), ia[0])
    np.testing.assert_allclose(p0[0], ref, rtol=1e-13)
    with pytest.raises(RuntimeError, match=r"^P₀ computation error: Invalid input: Occupation mismatch: "
                                           r"expected 2/2, got 1/2$"):
        tc.compute_polarizability_p0(np.ones((2, 2, 3)), e, occ, np.array([0.4]))


def test_p0_mixed_sign_transitions():
    """A virtual orbital below an occupied one gives positive weights; both signs are summed."""
    rng = np.random.default_rng(8)
    e = np.array([-0.4, 0.3, -0.6, 0.8])  # orbital 2 (virtual) lies below orbital 0 (occupied)
    occ = np.array([2.0, 2.0, 0.0, 0.0])
    ia = rng.standard_normal((2, 2, 5))
    freqs = np.array([0.0, 0.25, 3.0])
    p0 = tc.compute_polarizability_p0(ia, e, occ, freqs)
    eia = e[:2, None] - e[None, 2:]
    for k, w in enumerate(freqs):
        ref = np.einsum("iaP,ia,iaQ->PQ", ia, (eia * 4) / (eia * eia + w * w), ia)
        np.testing.assert_allclose(p0[k], ref, rtol=1e-12, atol=1e-14)
        assert np.array_equal(p0[k], p0[k].T)


# ---- exchange and Green's function ------------------------------------------------------------------

def test_exchange_with_strided_inputs_and_equal_n_mo():
    rng = np.random.default_rng(9)
    ia = rng.standard_normal((4, 3, 2)).transpose(2, 1, 0)  # [2, 3, 4], not contiguous
    vinv = np.linalg.inv(spd(rng, 4))
    sigma = tc.compute_exchange_selfenergy(ia, np.asfortranarray(vinv), 5)
    ref = -np.einsum("iaP,PQ,iaQ->i", ia, vinv, ia)
    np.testing.assert_allclose(sigma, np.concatenate([ref, np.zeros(3)]), rtol=1e-13)
    assert sigma.shape == (5,) and sigma.dtype == np.float64


def test_green_function_strided_frequencies():
    omega = np.array([0.5j, 9.0, -0.3 + 1.0j, 9.0, 2j])[::2]
    e = np.array([-0.7, 0.2])
    g = tc.compute_green_function(omega, e, -0.1)
    np.testing.assert_allclose(g, 1.0 / (omega[None, :] - 0.1 - e[:, None]), rtol=1e-15)
    assert g.flags.f_contiguous and g.strides == (16, 32)


# ---- inverse dielectric matrix -----------------------------------------------------------------------

@pytest.mark.parametrize("order", [2, 3, 4, 5, 6, 8])
def test_epsilon_inverse_of_hilbert_matrices(order):
    """Against the exact integer inverse of the Hilbert matrix and numpy.linalg.inv."""
    from math import comb

    i = np.arange(order)
    h = 1.0 / (i[:, None] + i[None, :] + 1.0)
    exact = np.array([[(-1) ** (r + c) * (r + c + 1) * comb(order + r, order - c - 1) *
                       comb(order + c, order - r - 1) * comb(r + c, r) ** 2 for c in range(order)]
                      for r in range(order)], dtype=float)
    got = tavrel.compute_epsilon_inverse(h)
    cond = np.linalg.cond(h)
    scale = np.abs(exact).max()
    np.testing.assert_allclose(got, exact, rtol=0, atol=1e-15 * cond * scale)
    np.testing.assert_allclose(got, np.linalg.inv(h), rtol=0, atol=1e-15 * cond * scale)


def test_epsilon_inverse_permutation_and_pivoting():
    """A permutation needs a row exchange at every column; a small leading element is not a pivot."""
    perm = np.eye(5)[[3, 0, 4, 1, 2]]
    assert np.array_equal(tavrel.compute_epsilon_inverse(perm), perm.T)
    a = np.array([[1e-13, 1.0], [1.0, 1.0]])
    np.testing.assert_allclose(tavrel.compute_epsilon_inverse(a), np.linalg.inv(a), rtol=1e-15)


def test_epsilon_inverse_large_matrix_any_thread_count():
    """Large enough for the row updates to be spread over the pool: same values as numpy, same bits on one
    CPU as on all."""
    code = (
        "import os, sys, numpy as np\n"
        "if sys.argv[-1] == 'one':\n    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})\n"
        "import tavrel\n"
        "rng = np.random.default_rng(31)\n"
        "a = rng.standard_normal((220, 220)) + 15 * np.eye(220)\n"
        "inv = tavrel.compute_epsilon_inverse(a)\n"
        "assert np.allclose(inv, np.linalg.inv(a), rtol=0, atol=1e-13 * np.abs(inv).max()), 'numpy'\n"
        "import hashlib\n"
        "print(hashlib.sha256(inv.tobytes()).hexdigest())\n"
    )
    outs = [subprocess.run([sys.executable, "-c", code, mode], capture_output=True, text=True, check=True).stdout.splitlines()[-1]
            for mode in ("one", "all")]
    assert outs[0] == outs[1] and len(outs[0]) == 64
