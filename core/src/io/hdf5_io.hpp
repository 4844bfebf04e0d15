// The HDF5 file form of the calculation record: a fixed subset of the record (provenance texts, the
// molecule, basis names and sizes, calculation type with convergence and frequency settings, reference,
// GW, BSE and total-time results) in groups /metadata, /molecule, /basis, /parameters and /results.
// Texts are scalar variable-length UTF-8 attributes, integers scalar int32 datasets, numbers scalar
// float64 datasets, lists float64 datasets chunked with shuffle, deflate 6 and Fletcher-32 (the
// coordinates of a record of no atoms: an empty contiguous [0, 3] dataset, no chunk fitting). Everything
// else of the record comes back from the reader with fixed values (no basis functions, no GW/BSE
// parameters, `use_diis` false, `diis_space` 8, ...).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/h5.hpp"
#include "io/record.hpp"

namespace tavrel::io {

// Writes `record` to a new file that replaces `path` whole. Every check (texts without NUL characters,
// sizes up to 2147483647, list lengths matching `natoms`, chunk shapes, the timestamp's year, element
// symbols that survive the comma-joined form) runs before anything is created; a refused or failed write
// leaves an existing file at `path` as it was. Errors are IoFailure with the text that follows
// "Failed to write HDF5: "; a file that cannot be created is "Failed to create HDF5 file" (wrapping the
// reason).
void write_record_hdf5(const std::string& path, const TavrelData& record);

// Reads the record at `path`. Errors are IoFailure with the text that follows "Failed to read HDF5: "
// ("Failed to open HDF5 file", "Failed to parse timestamp", "Invalid natoms value", the access layer's
// text for a missing or mistyped item, the JSON reader's text for a bad calculation type).
TavrelData read_record_hdf5(const std::string& path);

// ---- the pieces, exposed for tests ----------------------------------------------------------------------

// Storage settings of a float64 list dataset.
struct ArraySettings {
    std::vector<std::uint64_t> chunk;
    unsigned deflate_level = 6;
    bool shuffle = true;
    bool fletcher32 = true;
};

// Creates the float64 dataset `name` in `group` with fixed `extents`, chunked storage and the filters
// shuffle, deflate, Fletcher-32 (in that order, each as `settings` says), and writes `values` in one call.
void write_array_dataset(const h5::Location& group, std::string_view name, std::span<const double> values,
                         std::vector<std::uint64_t> extents, const ArraySettings& settings);

// The group `/results` and everything in it; `results` must have passed the writer's checks.
void save_results_to_hdf5(const h5::File& file, const CalculationResults& results);

// The GW and BSE results of an open group. A present group always gives a result; a missing list is
// empty, and a list that is present but cannot be read (a failed checksum, a type that is not numeric,
// extents its storage cannot hold) fails with the access layer's text naming the dataset; a missing or
// unreadable `converged` or `iterations` takes its default (not converged, 0 iterations).
GWResults load_gw_results_hdf5(const h5::Group& group);
BSEResults load_bse_results_hdf5(const h5::Group& group);

// The map `custom` as one compact JSON object (no whitespace, keys in the map's order, values as the JSON
// file form writes them).
std::string compact_custom_json(const std::map<std::string, JsonValue>& custom);

// RFC 3339 date-time in its strict form: "YYYY-MM-DD", "T" / "t" / " ", "hh:mm:ss" (second 60 counts
// as the first second of the next minute), an optional fraction ("." and at least one digit; digits
// after the ninth are dropped), then "Z", "z" or "+hh:mm" / "-hh:mm" (at most 23:59). Nothing may
// follow. IoFailure "Failed to parse timestamp" wrapping the reason.
UtcTime parse_record_timestamp(std::string_view text);

}  // namespace tavrel::io
