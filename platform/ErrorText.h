#pragma once
// The system's error sentences as UTF-8. strerror answers in the language
// and charset of the process's locale (the desktop application takes the
// desktop's), which need not be UTF-8; every text that leaves the process
// (a reply, an event, a note, a log line) must be.

#include <string>
#include <string_view>
#include <system_error>

namespace scrivlet {

// strerror's sentence for an errno value, in the locale's language, as UTF-8.
std::string errorText(int error);

// Bytes in the charset of the current LC_CTYPE as UTF-8; what cannot be
// converted is repaired (one U+FFFD per ill-formed subsequence).
std::string localeTextAsUTF8(std::string_view bytes);

// The system category with UTF-8 messages: a std::system_error made with it
// says what() in UTF-8, and its codes compare equal to the system category's.
const std::error_category& utf8SystemCategory();
// The same code with a UTF-8 message: a system category code moved to the
// category above; any other code as it is.
std::error_code withUTF8Message(const std::error_code& code);

}  // namespace scrivlet
