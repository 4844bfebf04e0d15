/*
 * Computes the statistics that compare calculated quasiparticle energies with reference values:
 * mean absolute deviation (scalar, or AVX2 when the CPU and OS support it), RMSE, squared
 * correlation, and median-based outlier detection. Benchmark records hold per-orbital deviations
 * plus IP and EA errors. compute_validation_stats pools all records, computes these statistics on
 * the pooled series, and adds a bootstrap interval for the pooled MAD from seeded replicate
 * streams.
 */
#include "validation/gw100.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <cpuid.h>
#include <immintrin.h>

#include "common/error.hpp"
#include "validation/statistics.hpp"

namespace tavrel::validation {

namespace {

bool detect_vector_path() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // CPUID leaf 1 must report FMA, OSXSAVE and AVX; without OSXSAVE, xgetbv cannot be executed.
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    const bool fma = (c & bit_FMA) != 0, osxsave = (c & bit_OSXSAVE) != 0, avx = (c & bit_AVX) != 0;
    if (!fma || !osxsave || !avx) return false;
    // XCR0: the operating system saves the SSE (bit 1) and the upper 128-bit AVX (bit 2) state.
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 6u) != 6u) return false;
    // Leaf 7, which carries the AVX2 bit, is queried only if the highest basic leaf reaches it.
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & bit_AVX2) != 0;
}

void check_lengths(Series a, Series b, const char* message) {
    if (a.size() != b.size()) throw CoreError::invalid_input(message);
}

// Plain "less" made total: NaN after every number.
bool total_less(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

}  // namespace

bool vector_path_available() {
    // The detection runs once, on the first call; later calls return the stored flag.
    static const bool available = detect_vector_path();
    return available;
}

double compute_mad_scalar(Series calculated, Series reference) {
    const std::size_t n = calculated.size();
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += std::fabs(calculated[i] - reference[i]);
    // An empty input would divide by zero; compute_mad returns early before that.
    return s / static_cast<double>(n);
}

// The avx2 target applies to this function only; it is reached only when vector_path_available is
// true.
__attribute__((target("avx2"))) double compute_mad_vectorized(Series calculated, Series reference) {
    const std::size_t n = calculated.size();
    const double* c = calculated.data();
    const double* r = reference.data();
    // Clearing the sign bit of each lane gives the absolute difference.
    const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    __m256d lanes = _mm256_setzero_pd();
    const std::size_t blocks = n / 4;
    for (std::size_t b = 0; b < blocks; ++b) {
        const __m256d diff = _mm256_sub_pd(_mm256_loadu_pd(c + 4 * b), _mm256_loadu_pd(r + 4 * b));
        lanes = _mm256_add_pd(lanes, _mm256_and_pd(diff, abs_mask));
    }
    alignas(32) double l[4];
    _mm256_store_pd(l, lanes);
    // Lanes are added in a fixed order and the n mod 4 tail is added after them, so the sum may
    // differ from the scalar path in the last bits. Example: n = 6 is one block plus two tail
    // elements.
    double t = ((l[0] + l[1]) + l[2]) + l[3];
    for (std::size_t i = 4 * blocks; i < n; ++i) t += std::fabs(c[i] - r[i]);
    return t / static_cast<double>(n);
}

double compute_mad(Series calculated, Series reference) {
    check_lengths(calculated, reference, kLengthsMustMatch);
    if (calculated.empty()) return 0.0;
    return vector_path_available() ? compute_mad_vectorized(calculated, reference)
                                   : compute_mad_scalar(calculated, reference);
}

double compute_rmse(Series calculated, Series reference) {
    check_lengths(calculated, reference, kLengthsMustMatch);
    // Empty inputs give -0.0 / 0, which is NaN.
    double q = -0.0;
    for (std::size_t i = 0; i < calculated.size(); ++i) {
        const double d = calculated[i] - reference[i];
        q += d * d;
    }
    return std::sqrt(q / static_cast<double>(calculated.size()));
}

double compute_r_squared(Series x, Series y) {
    const std::size_t n = x.size();
    if (n == 0 || y.size() != n) throw CoreError::invalid_input(kNonEmptyMatching);
    const double count = static_cast<double>(n);
    // scale_x and scale_y, the largest magnitudes, set the rounding bound of the flatness test.
    double sx = 0.0, sy = 0.0, scale_x = 0.0, scale_y = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sx += x[i];
        scale_x = std::max(scale_x, std::fabs(x[i]));
    }
    for (std::size_t i = 0; i < n; ++i) {
        sy += y[i];
        scale_y = std::max(scale_y, std::fabs(y[i]));
    }
    const double mean_x = sx / count, mean_y = sy / count;
    double sxy = 0.0, sxx = 0.0, syy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dx = x[i] - mean_x, dy = y[i] - mean_y;
        sxy += dx * dy;
        sxx += dx * dx;
        syy += dy * dy;
    }
    // A spread within what rounding the mean can leave of constant data (each centred value off by up to
    // n ulps of the largest magnitude) is no spread: R² has no value then.
    const double eps = std::numeric_limits<double>::epsilon();
    // Example: n = 4, scale = 1 gives bound = 4·eps and a threshold of 4·16·eps², about 3.2e-30.
    const auto flat = [&](double s, double scale) {
        const double bound = count * eps * scale;
        return s <= count * bound * bound;
    };
    if (flat(sxx, scale_x) || flat(syy, scale_y)) return std::numeric_limits<double>::quiet_NaN();
    const double r = sxy / std::sqrt(sxx * syy);
    return r * r;
}

void sort_ascending(std::vector<double>& v) { std::stable_sort(v.begin(), v.end(), total_less); }

double median_of_sorted(const std::vector<double>& s) {
    const std::size_t m = s.size();
    return m % 2 == 1 ? s[m / 2] : (s[m / 2 - 1] + s[m / 2]) * 0.5;
}

std::vector<std::uint64_t> find_outlier_indices(Series values, double threshold) {
    const std::size_t n = values.size();
    std::vector<std::uint64_t> out;
    // Fewer than three values yield no outliers.
    if (n < 3) return out;
    std::vector<double> sorted(values.begin(), values.end());
    sort_ascending(sorted);
    const double med = median_of_sorted(sorted);
    std::vector<double> dev(n);
    for (std::size_t i = 0; i < n; ++i) dev[i] = std::fabs(values[i] - med);
    // The sorted buffer is reused for the absolute deviations from the median, whose median is the
    // MAD.
    sorted = dev;
    sort_ascending(sorted);
    const double mad = median_of_sorted(sorted);
    // A scaled MAD below 1e-10 counts as no spread and flags nothing, so z never divides by a
    // near-zero MAD.
    if (mad * 1.4826 < 1e-10) return out;
    for (std::size_t i = 0; i < n; ++i) {
        // Modified z-score. Example: values 1, 2, 3, 4, 100 have median 3 and MAD 1; for 100, z =
        // 97·0.6745 ≈ 65.4 > 3.5, while for 1, z ≈ 1.35.
        const double z = std::fabs(((values[i] - med) * 0.6745) / mad);
        if (z > threshold) out.push_back(i);
    }
    return out;
}

// ---- benchmark results ---------------------------------------------------------------------------------

BenchmarkRecord make_benchmark_record(std::string molecule, std::string basis_set, std::string aux_basis,
                                      std::vector<double> qp_energies, std::vector<double> z_factors,
                                      std::vector<double> reference_energies, std::uint64_t homo_idx,
                                      std::uint64_t lumo_idx, double wall_time) {
    BenchmarkRecord r;
    // Deviations cover only the common length. error_at returns 0 for an index beyond either
    // series.
    const std::size_t m = std::min(qp_energies.size(), reference_energies.size());
    r.deviations.resize(m);
    for (std::size_t i = 0; i < m; ++i) r.deviations[i] = std::fabs(qp_energies[i] - reference_energies[i]);
    const auto error_at = [&](std::uint64_t k) {
        return k < qp_energies.size() && k < reference_energies.size() ? std::fabs(qp_energies[k] - reference_energies[k])
                                                                        : 0.0;
    };
    r.ip_error = error_at(homo_idx);
    r.ea_error = error_at(lumo_idx);
    r.molecule = std::move(molecule);
    r.basis_set = std::move(basis_set);
    r.aux_basis = std::move(aux_basis);
    r.qp_energies = std::move(qp_energies);
    r.z_factors = std::move(z_factors);
    r.reference_energies = std::move(reference_energies);
    r.wall_time = wall_time;
    // Every record built here is marked converged.
    r.converged = true;
    return r;
}

double record_mad(const BenchmarkRecord& r) {
    if (r.deviations.empty()) return 0.0;
    double s = -0.0;
    for (double d : r.deviations) s += d;
    return s / static_cast<double>(r.deviations.size());
}

ValidationSummary compute_validation_stats(const std::vector<BenchmarkRecord>& results, std::uint64_t seed) {
    ValidationSummary out;
    if (results.empty()) return out;

    // per_molecule_mad keeps first-appearance order. A repeated molecule has its MAD overwritten
    // by the later record, while the pooled series keep the values of both records.
    std::unordered_map<std::string, std::size_t> slot;
    std::vector<double> calc, ref, deviations;
    for (const BenchmarkRecord& r : results) {
        // Pooled position k must be one molecule's energy and its own reference.
        if (r.qp_energies.size() != r.reference_energies.size()) throw CoreError::invalid_input(kLengthsMustMatch);
        const double mean = record_mad(r);
        const auto [it, fresh] = slot.try_emplace(r.molecule, out.per_molecule_mad.size());
        if (fresh)
            out.per_molecule_mad.emplace_back(r.molecule, mean);
        else
            out.per_molecule_mad[it->second].second = mean;
        calc.insert(calc.end(), r.qp_energies.begin(), r.qp_energies.end());
        ref.insert(ref.end(), r.reference_energies.begin(), r.reference_energies.end());
        deviations.insert(deviations.end(), r.deviations.begin(), r.deviations.end());
    }
    const std::size_t n = calc.size();
    // Records that are all empty leave nothing to pool, and that is an error.
    if (n == 0) throw CoreError::invalid_input(kNonEmptyMatching);

    out.mad = compute_mad(calc, ref);
    out.rmse = compute_rmse(calc, ref);
    out.correlation = compute_r_squared(calc, ref);
    for (double d : deviations)
        if (d > out.max_error) out.max_error = d;
    // The outlier indices are positions in the pooled deviation series, not per-molecule
    // positions.
    out.outlier_indices = find_outlier_indices(deviations, 3.5);
    out.n_samples = n;

    std::vector<double> replicates;
    replicates.reserve(kPooledReplicates);
    std::vector<double> rc(n), rr(n);
    // Each replicate draws n indices from a stream seeded by (seed, j) and takes the MAD of the
    // pairs they select, so a fixed seed reproduces the interval.
    for (std::size_t j = 0; j < kPooledReplicates; ++j) {
        rng::ChaCha12 g = replicate_stream(seed, j);
        IndexDraws draws(g, n);
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint64_t idx = draws.next();
            rc[k] = calc[idx];
            rr[k] = ref[idx];
        }
        replicates.push_back(compute_mad(rc, rr));
    }
    sort_ascending(replicates);
    // The bounds are the 2.5 % and 97.5 % entries of the sorted replicate MADs.
    out.mad_ci_lower = replicates[percentile_index(0.025, kPooledReplicates)];
    out.mad_ci_upper = replicates[percentile_index(0.975, kPooledReplicates)];
    return out;
}

}  // namespace tavrel::validation
