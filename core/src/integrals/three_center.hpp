// Three-centre Coulomb integrals (μν|P) of a built-in molecule's mock orbital and auxiliary sets through
// libcint. libcint is the shared library inside the PySCF package; the caller locates it and this module
// loads it once per process and calls the three functions it needs through their C signatures.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "common/array.hpp"
#include "integrals/molecules.hpp"

namespace tavrel::integrals {

// An IntegralError on its way out of the integral code.
class IntegralFailure : public std::exception {
public:
    explicit IntegralFailure(IntegralError error) : error_(std::move(error)), text_(error_.text()) {}
    const IntegralError& error() const { return error_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    IntegralError error_;
    std::string text_;
};

// The libcint functions used (spherical three-centre Coulomb integrals and their optimizer).
struct CintOpt;
struct LibcintApi {
    using Int3c2e = int (*)(double* out, int* dims, int* shls, int* atm, int natm, int* bas, int nbas, double* env,
                            CintOpt* opt, double* cache);
    using Optimizer = void (*)(CintOpt** opt, int* atm, int natm, int* bas, int nbas, double* env);
    using DeleteOptimizer = void (*)(CintOpt** opt);
    Int3c2e int3c2e_sph = nullptr;
    Optimizer int3c2e_optimizer = nullptr;
    DeleteOptimizer del_optimizer = nullptr;
};

// Loads libcint from `path` (once per path; the library stays loaded). Throws IntegralFailure
// (InitializationError) when the library or one of its functions cannot be found.
const LibcintApi& load_libcint(const std::string& path);

// libcint's atm / bas / env tables of one basis set on a molecule.
inline constexpr std::size_t kAtmSlots = 6;
inline constexpr std::size_t kBasSlots = 8;
inline constexpr std::size_t kEnvReserved = 20;
struct LibcintTables {
    std::vector<int> atm;     // kAtmSlots per atom
    std::vector<int> bas;     // kBasSlots per shell
    std::vector<double> env;  // kEnvReserved zeros, coordinates, then exponents and coefficients per shell
    std::size_t natm() const { return atm.size() / kAtmSlots; }
    std::size_t nbas() const { return bas.size() / kBasSlots; }
};
LibcintTables build_libcint_arrays(const std::vector<Atom>& atoms, const std::vector<BasisShell>& shells);

// The AO tables followed by the auxiliary ones: auxiliary shell s is shell nbas_ao + s, its env offsets
// shifted by the AO env length.
LibcintTables combine_tables(const LibcintTables& ao, const LibcintTables& aux);

// Every index libcint follows without checking: atom of each shell, coordinate and primitive offsets
// within env, angular momentum and counts within libcint's limits. Throws IntegralFailure (InvalidBasis).
void check_tables(const LibcintTables& tables);

// Shells that name an atom beyond the molecule (the mock sets place shell k on atom k mod 3, and CO has
// two atoms) are placed on atom k mod (atom count).
void place_on_molecule(BasisSet& set, std::size_t n_atoms);

struct LibcintEngine {
    LibcintTables ao;
    LibcintTables aux;
};

class IntegralEngine {
public:
    IntegralEngine(Molecule molecule, BasisSet ao, BasisSet aux);
    // [n_ao, n_ao, n_aux] row-major, symmetric in μ and ν (spherical function counts).
    ArrayD compute_3center(const LibcintApi& api) const;

private:
    Molecule molecule_;
    BasisSet ao_;
    BasisSet aux_;
    LibcintEngine engine_;
};

// The whole entry for a built-in molecule name ("CO", "H2O", "NH3", "C6H6"; the caller has checked it).
// An IntegralError leaves as CoreError NumericalError with its text.
ArrayD compute_3center_integrals(std::string_view molecule_name, const LibcintApi& api);

}  // namespace tavrel::integrals
