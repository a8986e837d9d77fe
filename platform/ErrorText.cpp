#include "platform/ErrorText.h"

#include "platform/Text.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <optional>
#include <langinfo.h>
#include <strings.h>

namespace scrivlet {

namespace {

bool isUTF8Codeset(const char* codeset) {
    return codeset && (::strcasecmp(codeset, "UTF-8") == 0 || ::strcasecmp(codeset, "UTF8") == 0);
}

// iconv from the locale's charset; an unconvertible byte becomes U+FFFD.
std::optional<std::string> convert(std::string_view bytes, const char* codeset) {
    iconv_t cd = ::iconv_open("UTF-8", codeset);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    char buffer[256];
    char* in = const_cast<char*>(bytes.data());
    size_t inLeft = bytes.size();
    while (inLeft > 0) {
        char* to = buffer;
        size_t toLeft = sizeof buffer;
        const size_t done = ::iconv(cd, &in, &inLeft, &to, &toLeft);
        const int error = errno;
        out.append(buffer, static_cast<size_t>(to - buffer));
        if (done != static_cast<size_t>(-1)) continue;
        if (error == E2BIG) continue;
        // EILSEQ or EINVAL (a sequence cut at the end): skip one byte.
        out += "\xEF\xBF\xBD";
        ++in;
        --inLeft;
    }
    ::iconv_close(cd);
    return out;
}

class UTF8SystemCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "system"; }
    std::string message(int error) const override { return errorText(error); }
    std::error_condition default_error_condition(int error) const noexcept override {
        return std::system_category().default_error_condition(error);
    }
    bool equivalent(const std::error_code& code, int condition) const noexcept override {
        return std::system_category().equivalent(code, condition);
    }
    bool equivalent(int error, const std::error_condition& condition) const noexcept override {
        return std::system_category().equivalent(error, condition);
    }
};

}  // namespace

std::string localeTextAsUTF8(std::string_view bytes) {
    const char* codeset = ::nl_langinfo(CODESET);
    // In the C locale (ASCII) the system's own texts are ASCII: other bytes
    // came from elsewhere and are read as UTF-8, as in a UTF-8 locale.
    if (!codeset || !*codeset || isUTF8Codeset(codeset) || std::strcmp(codeset, "ANSI_X3.4-1968") == 0)
        return text::repairUTF8(bytes);
    bool ascii = true;
    for (char c : bytes) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return std::string(bytes);
    if (auto converted = convert(bytes, codeset)) return text::repairUTF8(*converted);
    return text::repairUTF8(bytes);
}

std::string errorText(int error) {
    char buffer[256];
    // The GNU strerror_r: returns the sentence, in buffer or in static storage.
    const char* sentence = ::strerror_r(error, buffer, sizeof buffer);
    return localeTextAsUTF8(sentence ? std::string_view(sentence) : std::string_view());
}

const std::error_category& utf8SystemCategory() {
    static const UTF8SystemCategory category;
    return category;
}

std::error_code withUTF8Message(const std::error_code& code) {
    if (code.category() == std::system_category()) return std::error_code(code.value(), utf8SystemCategory());
    return code;
}

}  // namespace scrivlet
