// The JSON file form of the calculation record: a pretty-printed UTF-8 document, keys in declaration
// order, and a typed reader whose errors carry the line and column where they were found.
#pragma once

#include <string>
#include <string_view>

#include "io/record.hpp"

namespace tavrel::io {

// The document text. A non-finite value in a field that is not optional has no JSON form:
// IoFailure naming the field (its dotted path in the record).
std::string serialize_data_json(const TavrelData& record);

// The record read from a document; IoFailure with the reader message and " at line L column C".
TavrelData deserialize_data_json(std::string_view text);

// The calculation type from its JSON text (a JSON string naming one of the five kinds, or the one-member
// object form), read as the JSON file form reads it; IoFailure with the JSON reader's
// message and position.
CalculationType parse_calculation_type_json(std::string_view text);

// Whole-file forms. Errors are IoFailure with the text that follows the caller's prefix ("Failed to
// write JSON: " / "Failed to read JSON: "); when the file cannot be created, written, replaced or read,
// that text is the system's reason and the failure's cause names the file ("cannot create file `p`: Is a
// directory (os error 21)"). The writer checks everything before the file is touched and replaces the
// file whole.
void write_record_json(const std::string& path, const TavrelData& record);
TavrelData read_record_json(const std::string& path);

}  // namespace tavrel::io
