#pragma once
// A text as a JSON string literal, for the places that write JSON text themselves (the bridge
// records, the page's download list).

#include <string>
#include <string_view>

namespace quillo::base {

// Appends the text between double quotes: quote, backslash and the control characters below
// U+0020 escaped (\b \t \n \f \r, else \u00xx in lower-case hexadecimal), every other character
// as it is, and each ill-formed UTF-8 sequence as one U+FFFD, so the result always parses.
void append_json_string(std::string& out, std::string_view text);

}  // namespace quillo::base
