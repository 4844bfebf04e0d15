// Placeholder until the JSON form of the record is built: every operation refuses.
#include "io/record_json.hpp"

#include "io/error.hpp"

namespace tavrel::io {

std::string serialize_data_json(const TavrelData&) { throw IoFailure("not built"); }
TavrelData deserialize_data_json(std::string_view) { throw IoFailure("not built"); }
void write_record_json(const std::string&, const TavrelData&) { throw IoFailure("not built"); }
TavrelData read_record_json(const std::string&) { throw IoFailure("not built"); }

}  // namespace tavrel::io
