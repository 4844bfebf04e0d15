// Statistics that compare computed quasiparticle energies with benchmark references: mean absolute
// deviation (with a 256-bit vector kernel chosen at run time), root-mean-square error, squared Pearson
// correlation, modified z-score outliers, and the pooled statistics over many benchmark results.
//
// Sums run left to right in index order in double precision (no pairwise or compensated summation),
// except the four lane sums of the vector kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tavrel::validation {

using Series = std::span<const double>;

// The two messages of this area's InvalidInput errors.
inline constexpr const char* kLengthsMustMatch = "Array lengths must match";
inline constexpr const char* kNonEmptyMatching = "Arrays must be non-empty with matching lengths";

// True when the processor offers AVX2 and FMA and the operating system saves the 256-bit register
// state. Asked once per process, on first use.
bool vector_path_available();

// Mean absolute deviation of two equal-length series: 0.0 for empty series, the four-lane vector kernel
// where vector_path_available(), else the scalar index-order sum. InvalidInput "Array lengths must
// match" when the lengths differ.
double compute_mad(Series calculated, Series reference);
// The two paths, for equal lengths n >= 1 (the vector one only where the processor has it).
double compute_mad_scalar(Series calculated, Series reference);
double compute_mad_vectorized(Series calculated, Series reference);

// sqrt(sum (c_i - r_i)^2 / n), the sum starting from -0.0 (NaN for empty series). InvalidInput
// "Array lengths must match" when the lengths differ.
double compute_rmse(Series calculated, Series reference);

// R², the squared Pearson coefficient of x and y. NaN when either series has no spread on the scale of
// its values (constant data, a single point): R² is then undefined, and a number would read as a
// perfect or an absent correlation. InvalidInput "Arrays must be non-empty with matching lengths" for
// empty series or different lengths.
double compute_r_squared(Series x, Series y);

// Stable ascending sort in a total order: numbers by value, NaN after every number (for NaN-free data
// the plain ascending order).
void sort_ascending(std::vector<double>& v);
// Median of an ascending series of length m >= 1: s[m/2] for odd m, (s[m/2 - 1] + s[m/2]) * 0.5 for even.
double median_of_sorted(const std::vector<double>& s);

// Indices i (ascending) whose modified z-score 0.6745 |x_i - median| / MAD exceeds `threshold`
// strictly, MAD being the median absolute deviation from the median. Empty below three values and when
// the MAD vanishes (1.4826 MAD < 1e-10). NaN values sort last and are never outliers.
std::vector<std::uint64_t> find_outlier_indices(Series values, double threshold);

// ---- benchmark results and their pooled statistics --------------------------------------------------

// One molecule's computed and reference energies with the deviations derived from them.
struct BenchmarkRecord {
    std::string molecule;
    std::string basis_set;
    std::string aux_basis;
    std::vector<double> qp_energies;
    std::vector<double> z_factors;
    std::vector<double> reference_energies;
    std::vector<double> deviations;  // |qp - reference| over the shorter of the two lists
    double ip_error = 0.0;           // at homo_idx, 0.0 when beyond either list
    double ea_error = 0.0;           // at lumo_idx, likewise
    double wall_time = 0.0;
    bool converged = true;
};

BenchmarkRecord make_benchmark_record(std::string molecule, std::string basis_set, std::string aux_basis,
                                      std::vector<double> qp_energies, std::vector<double> z_factors,
                                      std::vector<double> reference_energies, std::uint64_t homo_idx,
                                      std::uint64_t lumo_idx, double wall_time);

// Mean of the record's deviations (index-order sum from -0.0 over their count), 0.0 when there are none.
double record_mad(const BenchmarkRecord& r);

struct ValidationSummary {
    double mad = 0.0;
    double rmse = 0.0;
    double max_error = 0.0;
    double correlation = 0.0;
    std::uint64_t n_samples = 0;
    double mad_ci_lower = 0.0;
    double mad_ci_upper = 0.0;
    std::vector<std::uint64_t> outlier_indices;
    // Molecule name to that result's mean deviation, in the order the names first appear; a later
    // result with the same name replaces the value.
    std::vector<std::pair<std::string, double>> per_molecule_mad;
};

// Replicates of the pooled bootstrap interval (bounds at positions 2 and 97 of their ascending order).
inline constexpr std::size_t kPooledReplicates = 100;

// Pools the results in order and compares them. Every result must hold as many energies as references
// (InvalidInput "Array lengths must match"), so that pooled positions and the indices of the outliers
// refer to the same molecule and orbital; at least one energy in all (InvalidInput "Arrays must be
// non-empty with matching lengths"). No results give the all-zero summary. The bootstrap interval of
// the MAD takes 100 replicates on the calling thread, replicate j drawing from the stream (seed, j).
ValidationSummary compute_validation_stats(const std::vector<BenchmarkRecord>& results, std::uint64_t seed);

}  // namespace tavrel::validation
