#include "platform/JSONMember.h"

#include "platform/JSON.h"
#include "platform/Text.h"

#include <optional>

namespace scrivlet::json {

namespace {

// Reads text that dump() could have written, and nothing else: whatever
// parsing and writing again would change (spaces, escapes dump() does not
// use, keys out of order or twice, fractions, "-0") is refused, and so is
// anything this reader is unsure of (long numbers, escaped keys).
class DumpedTextReader {
public:
    explicit DumpedTextReader(std::string_view text) : s_(text) {}

    // Where a member key belongs in the top-level object: the offset of the
    // first member whose key sorts after it, or of the closing brace; and
    // whether members stand before that place. Nothing when text is not an
    // object as dump() writes it, or when it already has the member.
    struct Place {
        size_t offset = 0;
        bool membersBefore = false;
        bool membersAfter = false;
    };
    std::optional<Place> placeFor(std::string_view key) {
        if (!has('{')) return std::nullopt;
        Place place;
        bool placed = false;
        std::string_view previous;
        bool first = true;
        ++i_;
        if (has('}')) {
            place.offset = i_;
            ++i_;
            return done() ? std::optional<Place>(place) : std::nullopt;
        }
        while (true) {
            const size_t memberStart = i_;
            std::string_view name;
            if (!member(name, first, previous, 1)) return std::nullopt;
            if (name == key) return std::nullopt;
            if (!placed && key < name) {
                place.offset = memberStart;
                place.membersBefore = !first;
                place.membersAfter = true;
                placed = true;
            }
            first = false;
            if (has(',')) {
                ++i_;
                continue;
            }
            if (!has('}')) return std::nullopt;
            if (!placed) {
                place.offset = i_;
                place.membersBefore = true;
            }
            ++i_;
            return done() ? std::optional<Place>(place) : std::nullopt;
        }
    }

private:
    std::string_view s_;
    size_t i_ = 0;

    bool has(char c) const { return i_ < s_.size() && s_[i_] == c; }
    bool done() const { return i_ == s_.size(); }

    // "key":value, with key after previous.
    bool member(std::string_view& name, bool first, std::string_view& previous, size_t depth) {
        bool escaped = false;
        const size_t start = i_ + 1;
        if (!string(escaped) || escaped) return false;
        name = s_.substr(start, i_ - 1 - start);
        if (!first && !(previous < name)) return false;
        previous = name;
        if (!has(':')) return false;
        ++i_;
        return value(depth);
    }

    bool value(size_t depth) {
        if (i_ >= s_.size()) return false;
        switch (s_[i_]) {
        case '{': return object(depth + 1);
        case '[': return array(depth + 1);
        case '"': {
            bool escaped = false;
            return string(escaped);
        }
        case 't': return word("true");
        case 'f': return word("false");
        case 'n': return word("null");
        default: return integer();
        }
    }

    bool object(size_t depth) {
        if (depth > kMaxDepth) return false;
        ++i_;
        if (has('}')) return ++i_, true;
        std::string_view previous, name;
        for (bool first = true;; first = false) {
            if (!member(name, first, previous, depth)) return false;
            if (has('}')) return ++i_, true;
            if (!has(',')) return false;
            ++i_;
        }
    }

    bool array(size_t depth) {
        if (depth > kMaxDepth) return false;
        ++i_;
        if (has(']')) return ++i_, true;
        while (true) {
            if (!value(depth)) return false;
            if (has(']')) return ++i_, true;
            if (!has(',')) return false;
            ++i_;
        }
    }

    bool word(std::string_view w) {
        if (s_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }

    // Integers as dump() writes them; 18 digits stay inside 64 bits whatever
    // their sign, longer ones are left to the parser.
    bool integer() {
        const bool negative = has('-');
        if (negative) ++i_;
        const size_t start = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        const size_t digits = i_ - start;
        if (digits == 0 || digits > 18) return false;
        if (s_[start] == '0' && (digits > 1 || negative)) return false;
        return i_ >= s_.size() || (s_[i_] != '.' && s_[i_] != 'e' && s_[i_] != 'E');
    }

    // A text in dump()'s form: raw UTF-8 but for the quote, the backslash and
    // the control characters, written as dump() escapes them.
    bool string(bool& escaped) {
        if (!has('"')) return false;
        ++i_;
        while (i_ < s_.size()) {
            const unsigned char c = s_[i_];
            if (c == '"') return ++i_, true;
            if (c < 0x20) return false;
            if (c < 0x80 && c != '\\') {
                ++i_;
                continue;
            }
            if (c >= 0x80) {
                const size_t length = text::wellFormedLength(s_, i_);
                if (length == 0) return false;
                i_ += length;
                continue;
            }
            escaped = true;
            if (i_ + 1 >= s_.size()) return false;
            const char e = s_[i_ + 1];
            if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
                i_ += 2;
                continue;
            }
            // dump() writes the other control characters as \u00xx in lower case.
            if (e != 'u' || s_.substr(i_ + 2, 2) != "00" || i_ + 6 > s_.size()) return false;
            const auto hex = [](char h) { return h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1; };
            const int high = hex(s_[i_ + 4]), low = hex(s_[i_ + 5]);
            if (high < 0 || low < 0) return false;
            const int code = high * 16 + low;
            if (code >= 0x20 || code == 0x08 || code == 0x09 || code == 0x0A || code == 0x0C || code == 0x0D)
                return false;
            i_ += 6;
        }
        return false;
    }
};

}  // namespace

bool appendWithMember(std::string& out, std::string_view text, std::string_view key, int64_t value) {
    for (char c : key)
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    auto place = DumpedTextReader(text).placeFor(key);
    if (!place) return false;
    out.append(text.substr(0, place->offset));
    if (place->membersBefore && !place->membersAfter) out.push_back(',');
    out.push_back('"');
    out.append(key);
    out.append("\":");
    out.append(std::to_string(value));
    if (place->membersAfter) out.push_back(',');
    out.append(text.substr(place->offset));
    return true;
}

}  // namespace scrivlet::json
