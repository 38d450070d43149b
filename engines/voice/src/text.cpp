/*
 * Rewrites request text into a plain form for synthesis. prepare_text first maps typographic
 * punctuation and control characters to simple ones, then cleans each line with
 * expand_abbreviations and joins the lines with spaces, and last spells out dollar amounts for
 * English in two of the families. Newlines survive the first pass because each line may get a
 * closing period of its own. Text is walked as UTF-8 with ICU supplying the character properties.
 */
#include "text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <utility>
#include <vector>

namespace {

// Decodes the character at i; an invalid byte comes back as -1 with length 1
// so that it is carried through unchanged.
UChar32 next_char(std::string_view s, size_t i, size_t* len) {
    // ICU's macros work with 32-bit offsets, so the text must be shorter than 2 GiB, and `i` must
    // lie inside it.
    int32_t pos = static_cast<int32_t>(i);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
    *len = static_cast<size_t>(pos) - i;
    return c;
}

bool is_alphanumeric(UChar32 c) {
    if (c < 0) return false;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    int8_t type = u_charType(c);
    // Covers numbers that are not alphabetic, such as other scripts' digits and signs like ½.
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_control(UChar32 c) {
    return c >= 0 && u_charType(c) == U_CONTROL_CHAR;
}

bool is_white_space(UChar32 c) {
    return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

bool ends_alphanumeric(std::string_view s) {
    if (s.empty()) return false;
    int32_t pos = static_cast<int32_t>(s.size());
    UChar32 c;
    // Steps back from the end to the start of the last character, so a multi-byte letter is judged
    // whole without scanning the string.
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, pos, c);
    return is_alphanumeric(c);
}

// Matching is case-sensitive and includes the period. No entry is a prefix of another, so their
// order does not matter.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kAbbreviations = {{
    {"Dr.", "Doctor"},
    {"Mr.", "Mister"},
    {"Mrs.", "Missus"},
    {"Ms.", "Miz"},
    {"Prof.", "Professor"},
    {"vs.", "versus"},
    {"etc.", "et cetera"},
    {"e.g.", "for example"},
    {"i.e.", "that is"},
    {"approx.", "approximately"},
}};

// Splits off leading punctuation before looking for an abbreviation: "(e.g.," gives the lead "("
// and the rest "e.g.,", and comes back as "(for example,". A word with no letter or digit is
// returned as it is.
std::string expand_word(std::string_view word) {
    size_t start = word.size();
    for (size_t i = 0; i < word.size();) {
        size_t len;
        UChar32 c = next_char(word, i, &len);
        if (is_alphanumeric(c)) {
            start = i;
            break;
        }
        i += len;
    }
    std::string_view lead = start == word.size() ? std::string_view() : word.substr(0, start);
    std::string_view rest = start == word.size() ? word : word.substr(start);
    for (const auto& [abbreviation, expansion] : kAbbreviations) {
        if (rest.substr(0, abbreviation.size()) != abbreviation) continue;
        std::string_view remainder = rest.substr(abbreviation.size());
        // An abbreviation running straight into a letter or digit is left alone, so "Dr.Smith"
        // stays unchanged.
        if (starts_alphanumeric(remainder)) continue;
        std::string out(lead);
        out += expansion;
        out += remainder;
        return out;
    }
    return std::string(word);
}

// The views point into `text`, which must outlive them. Empty lines in the middle are kept, but a
// final newline adds no extra line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(begin));
            break;
        }
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return lines;
}

}  // namespace

bool is_english(std::string_view language) {
    // Accepts "en" and tags such as "en-US", but not "en_US", "EN" or "eng".
    return language == "en" || (language.size() >= 3 && language.substr(0, 3) == "en-");
}

bool starts_alphanumeric(std::string_view s) {
    if (s.empty()) return false;
    size_t len;
    return is_alphanumeric(next_char(s, 0, &len));
}

bool has_alphanumeric(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t len;
        if (is_alphanumeric(next_char(s, i, &len))) return true;
        i += len;
    }
    return false;
}

// Splits at any white space, joins the words with single spaces, and returns nothing for a blank
// line so that the caller can leave it out.
std::optional<std::string> expand_abbreviations(std::string_view line, bool english) {
    std::vector<std::string_view> words;
    size_t word_start = std::string_view::npos;
    for (size_t i = 0; i < line.size();) {
        size_t len;
        UChar32 c = next_char(line, i, &len);
        if (is_white_space(c)) {
            if (word_start != std::string_view::npos) {
                words.push_back(line.substr(word_start, i - word_start));
                word_start = std::string_view::npos;
            }
        } else if (word_start == std::string_view::npos) {
            word_start = i;
        }
        i += len;
    }
    if (word_start != std::string_view::npos) words.push_back(line.substr(word_start));
    if (words.empty()) return std::nullopt;

    std::string joined;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i) joined += ' ';
        if (english) {
            joined += expand_word(words[i]);
        } else {
            joined += words[i];
        }
    }
    // Closes a line that ends in a letter or digit: "Hello" becomes "Hello." but "Hello!" stays.
    // It also restores the period that expansion removes, so a final "etc." ends as "et cetera."
    if (ends_alphanumeric(joined)) joined += '.';
    return joined;
}

// Rewrites one word holding a dollar amount with cents: "($1,234.50)," splits into "(", "1,234",
// "50" and ")," and becomes "(1,234 dollars 50),". Anything that does not fit this shape is
// returned unchanged, such as "$5", which has no point.
std::string read_currency(std::string_view word) {
    size_t dollar = word.find('$');
    if (dollar == std::string_view::npos) return std::string(word);
    std::string_view lead = word.substr(0, dollar);
    std::string_view after = word.substr(dollar + 1);
    size_t point = after.find('.');
    if (point == std::string_view::npos) return std::string(word);
    std::string_view integer = after.substr(0, point);
    std::string_view fraction = after.substr(point + 1);

    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (fraction.size() < 2 || !digit(fraction[0]) || !digit(fraction[1])) return std::string(word);
    std::string_view cents = fraction.substr(0, 2);
    std::string_view tail = fraction.substr(2);
    // A letter or digit before the sign, as in "US$5.00", leaves the word unchanged.
    if (has_alphanumeric(lead)) return std::string(word);
    size_t digits = 0;
    for (char c : integer) {
        // Commas are passed over in the check but stay in the output. At least one digit is
        // required, so "$.50" is left alone.
        if (c == ',') continue;
        if (!digit(c)) return std::string(word);
        ++digits;
    }
    if (digits == 0) return std::string(word);
    // A third decimal means this is not dollars and cents: "$1.234" leaves "4" as the tail and
    // stays unchanged.
    if (starts_alphanumeric(tail)) return std::string(word);

    std::string out(lead);
    out += integer;
    out += " dollars ";
    out += cents;
    out += tail;
    return out;
}

std::string prepare_text(std::string_view text, std::string_view language, Family family) {
    std::string normal;
    normal.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t len;
        UChar32 c = next_char(text, i, &len);
        if (c == 0x2013 || c == 0x2014) {
            normal += ',';
        } else if (c == 0x2018 || c == 0x2019) {
            normal += '\'';
        } else if (c == 0x201C || c == 0x201D) {
            normal += '"';
        } else if (c == '\n') {
            // Must come before the control-character test, since a newline is itself a control
            // character and would turn into a space, merging the lines.
            normal += '\n';
        } else if (is_control(c) || is_white_space(c)) {
            normal += ' ';
        } else {
            normal.append(text.substr(i, len));
        }
        i += len;
    }

    const bool english = is_english(language);
    std::string joined;
    bool first = true;
    for (std::string_view line : split_lines(normal)) {
        std::optional<std::string> words = expand_abbreviations(line, english);
        // Blank lines are skipped before the separator is added, so they leave no double spaces.
        if (!words) continue;
        if (!first) joined += ' ';
        joined += *words;
        first = false;
    }

    if (!english || (family != Family::supertonic && family != Family::pocket)) return joined;

    std::string out;
    size_t begin = 0;
    while (true) {
        // Words are parted by single spaces at this point, so cutting at each space gives whole
        // words. The spaces that read_currency adds go to `out` and are not scanned again.
        size_t end = joined.find(' ', begin);
        std::string_view piece =
            std::string_view(joined).substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        out += read_currency(piece);
        if (end == std::string::npos) break;
        out += ' ';
        begin = end + 1;
    }
    return out;
}
