#pragma once
// Setting one member of a stored JSON object without reading it into a value.
// A long event history is written out with each payload's time added; parsing
// and writing every payload again costs more than reading the rows.

#include <cstdint>
#include <string>
#include <string_view>

namespace scrivlet::json {

// Appends to out exactly what dump() writes of the object in text with the
// integer member key set to value, and returns true, when text is an object
// as dump() itself writes one (no spaces, keys in order, integers, texts and
// escapes in its form, at most kMaxDepth deep) that has no member key yet.
// Otherwise appends nothing and returns false: the caller parses and dumps.
// key must need no escaping.
bool appendWithMember(std::string& out, std::string_view text, std::string_view key, int64_t value);

}  // namespace scrivlet::json
