// JSON string text, shared by the JSON log layer and the record files.
#pragma once

#include <string>
#include <string_view>

namespace tavrel {

// Appends `text` as a JSON string (quotes included): quotation mark and backslash escaped, the control
// characters as \b \t \n \f \r or \u00XX (lowercase hex), everything else as its bytes.
void append_json_string(std::string& out, std::string_view text);

}  // namespace tavrel
