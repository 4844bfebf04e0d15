"""Three-centre integrals of the built-in benzene (C6H6, mock sets: 36 orbital functions, 66 auxiliary):
wall time of tavrel.compute_3center_integrals against PySCF's own driver (gto.moleintor.getints with
int3c2e_sph on the same raw tables, no symmetry packing), at 1, 2 and all CPUs.

    .venv/bin/python benchmarks/integrals.py [--repeat 20]

Each CPU count runs in its own process limited to that many CPUs: tavrel's pool takes the CPUs the
process may use, PySCF's OpenMP loop gets OMP_NUM_THREADS set to the same count. Best of --repeat calls.
"""
import argparse
import os
import subprocess
import sys

CHILD = r"""
import os, sys, time
cpus = int(sys.argv[1]); repeat = int(sys.argv[2])
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])
os.environ["OMP_NUM_THREADS"] = str(cpus)
os.environ["TAVREL_LOG"] = ""
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(sys.argv[3])), "..", "tests"))
import numpy as np
from pyscf import gto, lib
lib.num_threads(cpus)
import tavrel
from test_three_center import raw_tables

atm, bas, env, nao_sh, naux_sh = raw_tables("C6H6")
def ours():
    return tavrel.compute_3center_integrals("C6H6", 0, 0)
def theirs():
    return gto.moleintor.getints("int3c2e_sph", atm, bas, env,
                                 shls_slice=(0, nao_sh, 0, nao_sh, nao_sh, nao_sh + naux_sh), aosym="s1")
a, b = ours(), theirs()
assert np.allclose(a, 0.5 * (b + b.transpose(1, 0, 2)), rtol=1e-12, atol=1e-14)
def best(f):
    t = float("inf")
    for _ in range(repeat):
        s = time.perf_counter(); f(); t = min(t, time.perf_counter() - s)
    return t
print(best(ours), best(theirs))
"""


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--repeat", type=int, default=20)
    args = p.parse_args()
    n_all = len(os.sched_getaffinity(0))
    print(f"C6H6 mock sets, (36, 36, 66): best of {args.repeat}")
    print(f"{'CPUs':>5} {'tavrel (ms)':>12} {'PySCF (ms)':>11} {'ratio':>6}")
    base = None
    for cpus in sorted({1, min(2, n_all), n_all}):
        out = subprocess.run([sys.executable, "-c", CHILD, str(cpus), str(args.repeat), __file__],
                             capture_output=True, text=True, check=True).stdout.split()
        ours, theirs = float(out[-2]), float(out[-1])
        base = base or ours
        print(f"{cpus:>5} {ours * 1e3:>12.2f} {theirs * 1e3:>11.2f} {ours / theirs:>6.2f}"
              f"   (tavrel speed-up over 1 CPU: {base / ours:.2f})")


if __name__ == "__main__":
    main()
