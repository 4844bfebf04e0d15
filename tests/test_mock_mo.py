"""generate_mock_mo_coefficients: a reproducible matrix with orthonormal columns.

The generator is transcribed here in plain Python (the ChaCha12 block, the seed expansion, the 64-bit
draws and the ziggurat normal samples), checked against published ChaCha keystreams, and compared with
what the library returns. Python sees the samples only after the orthonormalisation: a single column is
the first n_ao samples normalised, and small matrices are compared after a Gram-Schmidt written here.
tests/cpp/test_mock_mo.cpp compares the samples themselves, bit for bit."""
import hashlib
import inspect
import math
import struct

import numpy as np
import pytest

import tavrel

from conftest import run_python

# ---- the generator in Python ----------------------------------------------------------------------

MASK32 = 0xFFFFFFFF
MASK64 = (1 << 64) - 1


def rotl32(v, n):
    return ((v << n) & MASK32) | (v >> (32 - n))


def chacha_block(key, counter, stream, rounds):
    """The 16 output words of one ChaCha block in the original layout (64-bit counter, 64-bit stream)."""
    state = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574, *key,
             counter & MASK32, counter >> 32, stream & MASK32, stream >> 32]
    x = list(state)

    def quarter(a, b, c, d):
        x[a] = (x[a] + x[b]) & MASK32
        x[d] = rotl32(x[d] ^ x[a], 16)
        x[c] = (x[c] + x[d]) & MASK32
        x[b] = rotl32(x[b] ^ x[c], 12)
        x[a] = (x[a] + x[b]) & MASK32
        x[d] = rotl32(x[d] ^ x[a], 8)
        x[c] = (x[c] + x[d]) & MASK32
        x[b] = rotl32(x[b] ^ x[c], 7)

    for _ in range(rounds // 2):
        quarter(0, 4, 8, 12), quarter(1, 5, 9, 13), quarter(2, 6, 10, 14), quarter(3, 7, 11, 15)
        quarter(0, 5, 10, 15), quarter(1, 6, 11, 12), quarter(2, 7, 8, 13), quarter(3, 4, 9, 14)
    return [(a + b) & MASK32 for a, b in zip(x, state)]


def expand_seed(seed):
    """Eight PCG32 outputs: the 256-bit key of a 64-bit seed."""
    s, key = seed, []
    for _ in range(8):
        s = (s * 6364136223846793005 + 11634580027462260723) & MASK64
        t = (((s >> 18) ^ s) >> 27) & MASK32
        r = s >> 59
        key.append(((t >> r) | (t << (32 - r))) & MASK32)
    return key


class Stream:
    """The ChaCha12 keystream of a seed as consecutive 64-bit little-endian values, four blocks a refill."""

    def __init__(self, seed):
        self.key, self.counter, self.words, self.pos = expand_seed(seed), 0, [], 64

    def next64(self):
        if self.pos == 64:
            self.words = [w for c in range(4) for w in chacha_block(self.key, self.counter + c, 0, 12)]
            self.counter, self.pos = self.counter + 4, 0
        lo, hi = self.words[self.pos:self.pos + 2]
        self.pos += 2
        return lo | (hi << 32)


def double(exponent, mantissa):
    """The double with the given unbiased exponent and 52-bit mantissa."""
    return struct.unpack("<d", struct.pack("<Q", ((exponent + 1023) << 52) | mantissa))[0]


R, V = 3.654152885361009, 0.00492867323399
X = [V / math.exp(-R * R / 2), R] + [0.0] * 255
for _i in range(1, 255):
    X[_i + 1] = math.sqrt(-2 * math.log(V / X[_i] + math.exp(-X[_i] * X[_i] / 2)))
F = [math.exp(-x * x / 2) for x in X]


def normal(stream):
    """One standard-normal sample: (value, path, first draw of its accepted attempt); the path is "layer",
    "wedge" or "tail", with "rejected " in front when earlier attempts were thrown away."""
    rejected = ""
    while True:
        bits = stream.next64()
        i = bits & 255
        u = double(1, bits >> 12) - 3.0
        x = u * X[i]
        if abs(x) < X[i + 1]:
            return x, rejected + "layer", bits
        if i == 0:
            while True:
                a = double(0, stream.next64() >> 12) - 0.9999999999999999
                c = double(0, stream.next64() >> 12) - 0.9999999999999999
                xt, y = math.log(a) / R, math.log(c)
                if xt * xt <= -2 * y:
                    return (xt - R if u < 0 else R - xt), rejected + "tail", bits
        if F[i + 1] + (F[i] - F[i + 1]) * ((stream.next64() >> 11) * 2.0**-53) < math.exp(x * x * -0.5):
            return x, rejected + "wedge", bits
        rejected = "rejected "


def samples(seed, n):
    stream = Stream(seed)
    return [normal(stream) for _ in range(n)]


def gram_schmidt(a):
    q = a.copy()
    for j in range(q.shape[1]):
        v = q[:, j].copy()
        for k in range(j):
            v = v - (v @ q[:, k]) * q[:, k]
        norm = math.sqrt(v @ v)
        q[:, j] = v / norm if norm > 1e-10 else v
    return q


def reference(n_ao, n_mo, seed):
    a = np.array([s[0] for s in samples(seed, n_ao * n_mo)]).reshape(n_ao, n_mo)
    return gram_schmidt(a)


# ---- the transcription against published values ---------------------------------------------------

# All-zero key and stream number. 20 rounds: RFC 7539, appendix A.1, test vectors 1 and 2 (block counters
# 0 and 1). 12 and 8 rounds: test case 1 of draft-strombergson-chacha-test-vectors-00 (256-bit key, 64-bit
# IV, the original layout).
KEYSTREAMS = [
    (20, 0, "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
            "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"),
    (20, 1, "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
            "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"),
    (12, 0, "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
            "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be"),
    (8, 0, "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"
           "984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42"),
]


@pytest.mark.parametrize("rounds,counter,keystream", KEYSTREAMS)
def test_transcribed_block_gives_published_keystream(rounds, counter, keystream):
    words = chacha_block([0] * 8, counter, 0, rounds)
    assert b"".join(w.to_bytes(4, "little") for w in words).hex() == keystream


def test_transcribed_tables_have_the_stated_values():
    assert (X[0], X[1], X[256]) == (3.91075795953709, 3.654152885361009, 0.0)
    assert (F[1], F[256]) == (0.001260285930498598, 1.0)
    assert all(a > b for a, b in zip(X, X[1:]))


# Seeds whose first samples take every path of the sampler, so that the comparisons below cover them.
PATHS = [(19, 0, "rejected layer"), (736, 6, "tail"), (736, 7, "wedge"), (2222, 11, "rejected tail")]


@pytest.mark.parametrize("seed,position,path", PATHS)
def test_chosen_seeds_reach_every_path(seed, position, path):
    value, taken, bits = samples(seed, position + 1)[position]
    assert taken == path
    if path.endswith("tail"):
        # The tail is entered only from the base layer, from a point beyond R, and ends beyond R.
        assert bits & 255 == 0 and abs((double(1, bits >> 12) - 3.0) * X[0]) >= X[1]
        assert abs(value) > R


# ---- the library against the transcription --------------------------------------------------------

@pytest.mark.parametrize("seed", [0, 19, 736, 2222, 2**64 - 1])
def test_single_column_is_the_normalised_stream(seed):
    x = np.array([s[0] for s in samples(seed, 40)])
    c = tavrel.generate_mock_mo_coefficients(40, 1, seed)
    np.testing.assert_allclose(c[:, 0], x / np.linalg.norm(x), rtol=0, atol=1e-15)


# Square and tall matrices over the seeds of PATHS; the results agree to rounding (the summation order of
# the dot products is the library's own).
@pytest.mark.parametrize("n_ao,n_mo,seed", [(5, 3, 2222), (4, 2, 736), (8, 3, 736), (9, 2, 19), (4, 4, 0),
                                            (6, 6, 1)])
def test_small_matrix_is_the_orthonormalised_row_major_fill(n_ao, n_mo, seed):
    c = tavrel.generate_mock_mo_coefficients(n_ao, n_mo, seed)
    np.testing.assert_allclose(c, reference(n_ao, n_mo, seed), rtol=0, atol=1e-15)


# ---- results, reproducibility, errors -------------------------------------------------------------

@pytest.mark.parametrize("n_ao,n_mo", [(10, 10), (12, 5), (1, 1), (7, 0), (0, 0), (300, 200)])
def test_result_layout_and_orthonormality(n_ao, n_mo):
    c = tavrel.generate_mock_mo_coefficients(n_ao, n_mo, 42)
    assert c.shape == (n_ao, n_mo) and c.dtype == np.float64
    assert c.flags.c_contiguous and c.flags.writeable
    if c.size:  # NumPy writes zero strides for an empty array
        assert c.strides == (8 * n_mo, 8)
    assert not isinstance(c.base, np.ndarray)  # the array holds the native buffer, not a view of a copy
    np.testing.assert_allclose(c.T @ c, np.eye(n_mo), rtol=0, atol=1e-12)


CHILD_DIGEST = """
import hashlib, os, tavrel
print(hashlib.sha256(tavrel.generate_mock_mo_coefficients(300, 200, 7).tobytes()).hexdigest())
"""


def test_same_seed_same_bytes_in_every_process_and_at_every_thread_count():
    digest = hashlib.sha256(tavrel.generate_mock_mo_coefficients(300, 200, 7).tobytes()).hexdigest()
    assert hashlib.sha256(tavrel.generate_mock_mo_coefficients(300, 200, 7).tobytes()).hexdigest() == digest
    one_cpu = "import os\nos.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})\n"
    for code, env in [(CHILD_DIGEST, {"OPENBLAS_NUM_THREADS": None}),
                      (one_cpu + CHILD_DIGEST, {"OPENBLAS_NUM_THREADS": "1"})]:
        assert run_python(code, env=env).stdout.splitlines()[-1] == digest


def test_different_seeds_give_different_matrices():
    a, b, c = (tavrel.generate_mock_mo_coefficients(6, 4, s) for s in (1, 2, 2**63))
    assert not np.array_equal(a, b) and not np.array_equal(a, c) and not np.array_equal(b, c)


def test_no_warning_for_orthonormal_results():
    # Default logging writes WARN records of tavrel_core targets; only the set-up record may appear.
    code = ("import tavrel\nprint('--')\n"
            "for shape in [(10, 10), (7, 0), (0, 0), (300, 200)]:\n"
            "    tavrel.generate_mock_mo_coefficients(*shape, 3)\n")
    assert run_python(code).stdout.split("--\n", 1)[1] == ""


@pytest.mark.parametrize("n_ao,n_mo", [(3, 4), (3, 5), (0, 1), (2**64 - 2, 2**64 - 1)])
def test_more_mos_than_aos_is_a_value_error(n_ao, n_mo):
    with pytest.raises(ValueError) as info:
        tavrel.generate_mock_mo_coefficients(n_ao, n_mo, 0)
    assert str(info.value) == f"Cannot have more MOs than AOs: {n_mo} > {n_ao}"


@pytest.mark.parametrize("args,kwargs,error", [
    ((-1, 1, 0), {}, OverflowError),
    ((3, 1, 2**64), {}, OverflowError),
    ((3.0, 1, 0), {}, TypeError),
    ((3, 1, "0"), {}, TypeError),
    ((3, 1), {}, TypeError),
    ((3, 1, 0, 0), {}, TypeError),
    ((3, 1), {"seed": 0, "nao": 3}, TypeError),
])
def test_arguments_are_refused_by_conversion(args, kwargs, error):
    with pytest.raises(error):
        tavrel.generate_mock_mo_coefficients(*args, **kwargs)


def test_keywords_signature_and_docstring():
    by_keyword = tavrel.generate_mock_mo_coefficients(seed=5, n_mo=2, n_ao=4)
    assert np.array_equal(by_keyword, tavrel.generate_mock_mo_coefficients(4, 2, 5))
    f = tavrel.generate_mock_mo_coefficients
    assert str(inspect.signature(f)) == "(n_ao, n_mo, seed)"
    assert f.__doc__ == (
        "Generate mock orthonormal MO coefficients for testing\n\n"
        "Args:\n"
        "    n_ao: Number of atomic orbitals\n"
        "    n_mo: Number of molecular orbitals\n"
        "    seed: Random seed for reproducibility\n\n"
        "Returns:\n"
        "    2D numpy array of shape (n_ao, n_mo) with orthonormal coefficients")
    names = tavrel.__all__
    assert names.index("init_vorn_logging") < names.index(f.__name__) < names.index("compute_exchange_matrix_ri")
