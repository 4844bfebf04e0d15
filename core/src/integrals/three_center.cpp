/*
 * Builds libcint's atm, bas and env tables for a molecule's orbital and auxiliary basis sets,
 * checks every index in them, and fills the (μν|P) tensor by calling int3c2e_sph from a library
 * loaded at run time. The constructor moves the molecule and both sets in, moves shells onto
 * existing atoms, and builds one table set per basis. compute_3center joins the two table sets so
 * the auxiliary shells follow the orbital ones, validates the result, creates one optimizer and
 * sizes one scratch buffer, then runs one pool task per orbital shell pair i >= j. Each task
 * writes both mirror blocks. IntegralError travels as IntegralFailure and becomes CoreError at the
 * entry function.
 */
#include "integrals/three_center.hpp"

#include <dlfcn.h>

#include <array>
#include <cmath>
#include <map>
#include <mutex>

#include "common/interrupt.hpp"
#include "common/log.hpp"
#include "common/numfmt.hpp"
#include "common/pool.hpp"

namespace tavrel::integrals {

namespace {

constexpr const char* kTarget = "tavrel_core::integrals";
constexpr const char* kCintTarget = "tavrel_core::integrals::libcint_real";
// libcint's own limits: angular momentum 0..15, at most 64 primitives and 64 contractions per shell.
constexpr int kAngMax = 15;
constexpr int kPrimMax = 64;
constexpr int kCtrMax = 64;

// Wraps the error so it can be thrown; callers rely on this never returning.
[[noreturn]] void fail(IntegralError e) { throw IntegralFailure(std::move(e)); }

// Formats a list as "[a, b, c]"; {3, 3, 5} gives "[3, 3, 5]", which feeds the shape log line.
std::string list_text(const std::vector<std::size_t>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "]";
}

// First function index of every shell (spherical counts) and the total.
std::vector<std::size_t> shell_offsets(const LibcintTables& t, std::size_t first, std::size_t count,
                                       std::size_t& total) {
    // Rows are read from t.bas starting at row first, so the same code serves the orbital shells
    // (first 0) and the auxiliary shells (first nbas_ao) of the combined table. Slot 1 of a bas
    // row is the angular momentum. If spherical_count gives 1, 3 and 5 for three shells, the
    // offsets are 0, 1 and 4 and total is 9.
    std::vector<std::size_t> off(count);
    total = 0;
    for (std::size_t s = 0; s < count; ++s) {
        off[s] = total;
        total += spherical_count(static_cast<unsigned>(t.bas[(first + s) * kBasSlots + 1]));
    }
    return off;
}

}  // namespace

// A function-local mutex guards the cache, so concurrent first calls for one path load it once.
// std::map nodes do not move on insert, so returned references stay valid. A successful handle is
// never closed, so cached function pointers stay usable for the rest of the process.
const LibcintApi& load_libcint(const std::string& path) {
    static std::mutex mutex;
    static std::map<std::string, LibcintApi> loaded;
    std::lock_guard<std::mutex> lock(mutex);
    if (auto it = loaded.find(path); it != loaded.end()) return it->second;
    // RTLD_NOW resolves all symbols at load, so unresolved dependencies fail here rather than on a
    // first call; RTLD_LOCAL keeps the library's symbols out of the global namespace.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror may return null, and then the message carries only the path.
        const char* why = ::dlerror();
        fail(IntegralError::initialization("cannot load " + path + (why ? ": " + std::string(why) : std::string())));
    }
    LibcintApi api;
    // On a missing symbol the handle is closed before throwing and nothing has been cached, so a
    // later call with the same path tries again from scratch.
    const auto symbol = [&](const char* name) {
        void* p = ::dlsym(handle, name);
        if (p == nullptr) {
            ::dlclose(handle);
            fail(IntegralError::initialization(path + " has no function " + name));
        }
        return p;
    };
    api.int3c2e_sph = reinterpret_cast<LibcintApi::Int3c2e>(symbol("int3c2e_sph"));
    api.int3c2e_optimizer = reinterpret_cast<LibcintApi::Optimizer>(symbol("int3c2e_optimizer"));
    api.del_optimizer = reinterpret_cast<LibcintApi::DeleteOptimizer>(symbol("CINTdel_optimizer"));
    // The entry is cached only after all three symbols resolved; the returned reference points
    // into the map node.
    return loaded.emplace(path, api).first->second;
}

// env starts with kEnvReserved zeros, and each atom's coordinates follow, with atm slot 1 pointing
// at them. Each shell then appends its exponents and coefficients, and its bas row records atom,
// angular momentum, primitive count, a contraction count fixed at 1, and the two env offsets in
// slots 5 and 6. With two three-component atoms, the first atom sits at 20 and the first shell's
// exponents start at 26; three exponents put its coefficients at 29.
LibcintTables build_libcint_arrays(const std::vector<Atom>& atoms, const std::vector<BasisShell>& shells) {
    LibcintTables t;
    t.env.assign(kEnvReserved, 0.0);
    for (const Atom& a : atoms) {
        const int offset = static_cast<int>(t.env.size());
        t.env.insert(t.env.end(), a.position.begin(), a.position.end());
        t.atm.insert(t.atm.end(), {static_cast<int>(a.atomic_number), offset, 0, 0, 0, 0});
    }
    for (const BasisShell& s : shells) {
        const int exp_offset = static_cast<int>(t.env.size());
        t.env.insert(t.env.end(), s.exponents.begin(), s.exponents.end());
        const int coef_offset = static_cast<int>(t.env.size());
        t.env.insert(t.env.end(), s.coefficients.begin(), s.coefficients.end());
        t.bas.insert(t.bas.end(), {static_cast<int>(s.atom_index), static_cast<int>(s.angular_momentum),
                                   static_cast<int>(s.exponents.size()), 1, 0, exp_offset, coef_offset, 0});
    }
    return t;
}

LibcintTables combine_tables(const LibcintTables& ao, const LibcintTables& aux) {
    // The aux atm rows are dropped, and aux shells keep their atom indices as they stand. Both
    // table sets therefore need the same atom list, which is how the constructor builds them.
    LibcintTables t{ao.atm, ao.bas, ao.env};
    // Every aux env offset moves by the full AO env length; an AO env of 40 moves an aux exponent
    // offset of 26 to 66.
    const int shift = static_cast<int>(ao.env.size());
    for (std::size_t s = 0; s < aux.nbas(); ++s) {
        const int* row = aux.bas.data() + s * kBasSlots;
        t.bas.insert(t.bas.end(), row, row + kBasSlots);
        t.bas[t.bas.size() - 3] += shift;  // exponent offset
        t.bas[t.bas.size() - 2] += shift;  // coefficient offset
    }
    // The whole aux env, including its own reserved zeros and coordinates, goes after the AO env,
    // which is what the shift assumes.
    t.env.insert(t.env.end(), aux.env.begin(), aux.env.end());
    return t;
}

// The checks run in this order: complete rows, at least one atom, atom coordinate offsets, then
// each shell. The first failure throws. Values are widened to long long, so sums such as offset +
// nprim·nctr cannot overflow int.
void check_tables(const LibcintTables& t) {
    const auto env_size = static_cast<long long>(t.env.size());
    const auto natm = static_cast<long long>(t.natm());
    if (t.atm.size() % kAtmSlots != 0 || t.bas.size() % kBasSlots != 0)
        fail(IntegralError::invalid_basis("atm or bas table has a partial row"));
    if (natm == 0) fail(IntegralError::invalid_basis("molecule has no atoms"));
    for (long long a = 0; a < natm; ++a) {
        const int* row = t.atm.data() + a * kAtmSlots;
        if (row[1] < 0 || row[1] + 3LL > env_size)
            fail(IntegralError::invalid_basis("atom " + std::to_string(a) + " has its coordinates at env offset " +
                                              std::to_string(row[1]) + ", outside env (length " +
                                              std::to_string(env_size) + ")"));
    }
    for (std::size_t s = 0; s < t.nbas(); ++s) {
        const int* row = t.bas.data() + s * kBasSlots;
        const std::string shell = "shell " + std::to_string(s);
        if (row[0] < 0 || row[0] >= natm)
            fail(IntegralError::invalid_basis(shell + " names atom " + std::to_string(row[0]) + ", but the molecule has " +
                                              std::to_string(natm) + " atoms"));
        if (row[1] < 0 || row[1] > kAngMax)
            fail(IntegralError::invalid_basis(shell + " has angular momentum " + std::to_string(row[1]) +
                                              " outside 0.." + std::to_string(kAngMax)));
        // Both counts must lie in 1..64; a shell with zero primitives would give libcint nothing
        // to read.
        if (row[2] < 1 || row[2] > kPrimMax || row[3] < 1 || row[3] > kCtrMax)
            fail(IntegralError::invalid_basis(shell + " has " + std::to_string(row[2]) + " primitives and " +
                                              std::to_string(row[3]) + " contractions (1.." + std::to_string(kPrimMax) +
                                              " each)"));
        const long long nprim = row[2], nctr = row[3];
        // Exponents take nprim env slots and coefficients take nprim·nctr slots. With 3 primitives
        // and 1 contraction at offsets 26 and 29, env must hold at least 32 values.
        if (row[5] < 0 || row[5] + nprim > env_size || row[6] < 0 || row[6] + nprim * nctr > env_size)
            fail(IntegralError::invalid_basis(shell + " has its primitives at env offsets " + std::to_string(row[5]) +
                                              " and " + std::to_string(row[6]) + ", outside env (length " +
                                              std::to_string(env_size) + ")"));
    }
}

void place_on_molecule(BasisSet& set, std::size_t n_atoms) {
    // With no atoms nothing moves, and check_tables rejects the tables later. Shells already on an
    // existing atom stay there; shell k = 5 on a two-atom molecule goes to atom 1.
    if (n_atoms == 0) return;
    for (std::size_t k = 0; k < set.shells.size(); ++k)
        if (set.shells[k].atom_index >= n_atoms) set.shells[k].atom_index = k % n_atoms;
}

IntegralEngine::IntegralEngine(Molecule molecule, BasisSet ao, BasisSet aux)
    : molecule_(std::move(molecule)), ao_(std::move(ao)), aux_(std::move(aux)) {
    const std::string name = molecule_.display_name();
    TAVREL_INFO(kTarget, "Creating IntegralEngine for " + name + " with " + std::to_string(ao_.n_functions) +
                             " basis functions and " + std::to_string(aux_.n_functions) + " auxiliary functions");
    TAVREL_INFO(kCintTarget, "Initializing libcint engine for " + name);
    TAVREL_DEBUG(kCintTarget, "Molecule: " + std::to_string(molecule_.atoms.size()) + " atoms, AO basis: " +
                                  std::to_string(ao_.n_functions) + " functions, Aux basis: " +
                                  std::to_string(aux_.n_functions) + " functions");
    // Shells of the mock sets that name an atom the molecule does not have go on an existing one.
    place_on_molecule(ao_, molecule_.atoms.size());
    place_on_molecule(aux_, molecule_.atoms.size());
    // Both table sets are built on the same atom list after placement, so the stored sets and the
    // tables agree on atom indices.
    engine_.ao = build_libcint_arrays(molecule_.atoms, ao_.shells);
    engine_.aux = build_libcint_arrays(molecule_.atoms, aux_.shells);
    TAVREL_INFO(kCintTarget, "Libcint engine initialized successfully");
}

ArrayD IntegralEngine::compute_3center(const LibcintApi& api) const {
    TAVREL_INFO(kTarget, "Computing 3-center integrals (μν|P)");
    TAVREL_DEBUG(kTarget, "Dimensions: (" + std::to_string(ao_.n_functions) + ", " + std::to_string(ao_.n_functions) +
                              ", " + std::to_string(aux_.n_functions) + ")");
    TAVREL_INFO(kCintTarget, "Computing 3-center integrals (μν|P) using libcint int3c2e");

    // The combined tables are rebuilt and checked on every call, so the const engine keeps no
    // libcint state between calls.
    LibcintTables t = combine_tables(engine_.ao, engine_.aux);
    check_tables(t);
    const std::size_t nbas_ao = engine_.ao.nbas(), nbas_aux = engine_.aux.nbas();
    std::size_t n_ao = 0, n_aux = 0;
    const std::vector<std::size_t> ao_off = shell_offsets(t, 0, nbas_ao, n_ao);
    const std::vector<std::size_t> aux_off = shell_offsets(t, nbas_ao, nbas_aux, n_aux);
    const std::vector<std::size_t> shape{n_ao, n_ao, n_aux};
    // Every element is written by exactly one task below, so nothing depends on the array's
    // initial contents.
    ArrayD out({n_ao, n_ao, n_aux});

    // libcint takes non-const pointers, which is why t is a local mutable copy.
    int* atm = t.atm.data();
    int* bas = t.bas.data();
    double* env = t.env.data();
    const int natm = static_cast<int>(t.natm()), nbas = static_cast<int>(t.nbas());
    // One optimizer for the whole call, shared read-only by every shell triple.
    CintOpt* opt = nullptr;
    // The optimizer is built over the combined tables and must outlive every int3c2e_sph call. The
    // guard deletes it on every exit path, including a throw out of the pool.
    api.int3c2e_optimizer(&opt, atm, natm, bas, nbas, env);
    struct OptGuard {
        const LibcintApi& api;
        CintOpt*& opt;
        ~OptGuard() { api.del_optimizer(&opt); }
    } guard{api, opt};

    // The scratch libcint needs for the largest triple (its size query: a null output), asked once per
    // kind of triple (angular momenta and primitive counts of the three shells).
    int cache_size = 0;
    // Triples with equal momenta and primitive counts need the same scratch, so libcint's size
    // query runs once per key. The loops cover the same j <= i triples the tasks compute, so
    // cache_size bounds each of them.
    std::map<std::array<int, 6>, int> sizes;
    for (std::size_t i = 0; i < nbas_ao; ++i)
        for (std::size_t j = 0; j <= i; ++j)
            for (std::size_t k = 0; k < nbas_aux; ++k) {
                int shls[3] = {static_cast<int>(i), static_cast<int>(j), static_cast<int>(nbas_ao + k)};
                const std::array<int, 6> key{bas[i * kBasSlots + 1], bas[i * kBasSlots + 2], bas[j * kBasSlots + 1],
                                             bas[j * kBasSlots + 2], bas[shls[2] * kBasSlots + 1],
                                             bas[shls[2] * kBasSlots + 2]};
                auto [it, fresh] = sizes.try_emplace(key, 0);
                // With a null output, libcint returns the scratch length instead of computing
                // integrals.
                if (fresh) it->second = api.int3c2e_sph(nullptr, nullptr, shls, atm, natm, bas, nbas, env, opt, nullptr);
                cache_size = std::max(cache_size, it->second);
            }

    // Tasks over the shell pairs i >= j of the orbital set: (ij|k) is computed once and stored at
    // [μ][ν][P] and [ν][μ][P], so each task writes its own two blocks of every auxiliary column.
    double* r = out.data();
    // Three orbital shells give 3·4/2 = 6 tasks.
    const std::size_t n_pairs = nbas_ao * (nbas_ao + 1) / 2;
    // The second callable runs interrupt::poll between rounds of tasks.
    pool::parallel_for_in_rounds(
        n_pairs,
        [&](std::size_t task) {
            // i is the largest row whose triangle start i(i+1)/2 is <= task. Task 4 passes start 1
            // and start 3 but not 6, so i is 2 and j is 4 − 3 = 1.
            std::size_t i = 0;
            while ((i + 1) * (i + 2) / 2 <= task) ++i;
            const std::size_t j = task - i * (i + 1) / 2;
            const std::size_t di = spherical_count(static_cast<unsigned>(bas[i * kBasSlots + 1]));
            const std::size_t dj = spherical_count(static_cast<unsigned>(bas[j * kBasSlots + 1]));
            // Each task owns its scratch and block. max(…, 1) keeps the buffer non-empty when
            // every size query returned 0.
            std::vector<double> cache(static_cast<std::size_t>(std::max(cache_size, 1)));
            std::vector<double> block;
            for (std::size_t k = 0; k < nbas_aux; ++k) {
                const std::size_t dk = spherical_count(static_cast<unsigned>(bas[(nbas_ao + k) * kBasSlots + 1]));
                // The block is resized and zeroed for each auxiliary shell because dk changes with
                // k.
                block.assign(di * dj * dk, 0.0);
                int shls[3] = {static_cast<int>(i), static_cast<int>(j), static_cast<int>(nbas_ao + k)};
                api.int3c2e_sph(block.data(), nullptr, shls, atm, natm, bas, nbas, env, opt, cache.data());
                // libcint's block is column-major: the first centre's function fastest.
                for (std::size_t a = 0; a < di; ++a)
                    for (std::size_t b = 0; b < dj; ++b) {
                        // This is the row-major index ((μ·n_ao) + ν)·n_aux + P, with μ =
                        // ao_off[i]+a and ν = ao_off[j]+b. When i == j and a == b, ab and ba are
                        // the same address, and both stores write one value.
                        double* ab = r + ((ao_off[i] + a) * n_ao + ao_off[j] + b) * n_aux + aux_off[k];
                        double* ba = r + ((ao_off[j] + b) * n_ao + ao_off[i] + a) * n_aux + aux_off[k];
                        // With di 3 and dj 1, element (a 2, b 0, c 1) is read from 2 + 3·(0 + 1·1)
                        // = 5.
                        for (std::size_t c = 0; c < dk; ++c) ab[c] = ba[c] = block[a + di * (b + dj * c)];
                    }
            }
        },
        [] { interrupt::poll(); });

    TAVREL_DEBUG(kCintTarget, "Raw 3-center integral shape from libcint: " + list_text(shape));
    // (μν|P) and (νμ|P) hold the one value libcint gave for the pair, so the tensor is exactly symmetric
    // in μ and ν without a separate pass.
    double sum = 0.0;
    // This Frobenius norm is computed only for the log line.
    for (std::size_t q = 0; q < out.size(); ++q) sum += r[q] * r[q];
    TAVREL_INFO(kCintTarget, "3-center integrals computed: shape (" + std::to_string(n_ao) + ", " +
                                 std::to_string(n_ao) + ", " + std::to_string(n_aux) +
                                 "), norm: " + numfmt::exp(std::sqrt(sum), 6));
    const std::size_t expected = aux_.n_functions;
    // The gap is taken in whichever direction keeps the unsigned result non-negative. It compares
    // the tables' spherical count with the set's declared n_functions and only warns when they
    // differ by more than 6.
    if ((expected > n_aux ? expected - n_aux : n_aux - expected) > 6)
        TAVREL_WARN(kTarget, "Large difference in auxiliary basis size: expected " + std::to_string(expected) +
                                 ", got " + std::to_string(n_aux));
    TAVREL_INFO(kTarget, "3-center integrals computed successfully");
    return out;
}

// An unknown name throws CoreError outside the try. An IntegralFailure raised while building or
// checking tables becomes a numerical CoreError with the same text. The false selection is passed
// as the orbital set and the true one as the auxiliary set.
ArrayD compute_3center_integrals(std::string_view molecule_name, const LibcintApi& api) {
    std::optional<Molecule> molecule = build_test_molecule(molecule_name);
    if (!molecule) throw CoreError::invalid_input("Unknown molecule: " + std::string(molecule_name));
    try {
        const IntegralEngine engine(std::move(*molecule), select_mock_basis(molecule_name, false),
                                    select_mock_basis(molecule_name, true));
        return engine.compute_3center(api);
    } catch (const IntegralFailure& e) {
        throw CoreError::numerical(e.error().text());
    }
}

}  // namespace tavrel::integrals
