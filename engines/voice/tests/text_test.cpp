// Text preparation: normalisation, lines, abbreviations, full stops, amounts.
#include <gtest/gtest.h>

#include "text.h"

namespace {

struct Case {
    std::string text, language;
    Family family;
    std::string expected;
};

}  // namespace

TEST(PrepareText, Table) {
    const Family K = Family::kokoro, T = Family::kitten, S = Family::supertonic, P = Family::pocket;
    const Case cases[] = {
        // The worked example.
        {"Dr. Smith said \u2018hi\u2019 \u2014 and left,\n\n  see e.g. page 4", "en", K,
         "Doctor Smith said 'hi' , and left, see for example page 4."},
        // Nothing speakable.
        {"", "en", K, ""},
        {"  \n \n\n", "en", K, ""},
        {"...", "en", K, "..."},
        {"?! -- ;", "en", S, "?! -- ;"},
        // Tabs and carriage returns break words; only a line feed ends a line.
        {"one\ttwo\r\nthree", "en", K, "one two. three."},
        {"one\rtwo\rthree", "en", K, "one two three."},
        {"one\u2028two\u2029three", "en", K, "one two three."},
        {"a\u00a0b\u3000c\u0085d\u200be", "en", K, "a b c d\u200be."},
        {"trailing line feed\n", "en", K, "trailing line feed."},
        // Quotes and dashes; the others stay.
        {"\u201cq\u201d \u2013x \u2015 \u201a \u201e", "en", K, "\"q\" ,x \u2015 \u201a \u201e"},
        // Abbreviations.
        {"Dr.", "en", K, "Doctor."},
        {"Dr.,", "en", K, "Doctor,"},
        {"Mrs. Ms. Mr. Prof. vs. etc. i.e. approx.", "en", K,
         "Missus Miz Mister Professor versus et cetera that is approximately."},
        {"Dr.X dr. DR. Mr.s", "en", K, "Dr.X dr. DR. Mr.s."},
        {"(e.g. \"Dr.\" [i.e.]", "en", K, "(for example \"Doctor\" [that is]"},
        {"Dr. Who", "en-gb", K, "Doctor Who."},
        {"Dr. Who", "fr", K, "Dr. Who."},
        {"Dr. Who", "EN", K, "Dr. Who."},
        {"Dr. Who", "en_US", K, "Dr. Who."},
        // Any script counts as a letter.
        {"caf\u00e9", "fr", K, "caf\u00e9."},
        {"\u4e2d\u6587", "zh", K, "\u4e2d\u6587."},
        {"\u0663", "ar", K, "\u0663."},  // Nd
        {"\u2167", "en", K, "\u2167."},  // Nl (Roman numeral eight)
        {"\u00bd", "en", K, "\u00bd."},  // No
        // Dollar amounts only for supertonic and pocket in English.
        {"It costs $5.00", "en", K, "It costs $5.00."},
        {"It costs $5.00", "en", T, "It costs $5.00."},
        {"It costs $5.00", "en-gb", S, "It costs 5 dollars 00."},
        {"It costs $5.00", "en", P, "It costs 5 dollars 00."},
        {"It costs $5.00", "fr", S, "It costs $5.00."},
        {"($3.50) and $1,250.99.", "en", S, "(3 dollars 50) and 1,250 dollars 99."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(prepare_text(c.text, c.language, c.family), c.expected) << c.text;
    }
}

TEST(PrepareText, ControlCharactersBecomeSpaces) {
    std::string text = std::string("a\0b", 3) + "\x01" + "c\x7f" + "d\xc2\x9f" + "e";
    EXPECT_EQ(prepare_text(text, "en", Family::kokoro), "a b c d e.");
}

TEST(ReadCurrency, WorkedExamples) {
    const std::pair<std::string, std::string> cases[] = {
        {"$5.00", "5 dollars 00"},
        {"$1,250.99.", "1,250 dollars 99."},
        {"($3.50)", "(3 dollars 50)"},
        {"$3.50abc", "$3.50abc"},
        {"US$3.50", "US$3.50"},
        {"$3.5", "$3.5"},
        {"$.99", "$.99"},
        {"$12", "$12"},
        {"$,.99", "$,.99"},
        {"$1a.99", "$1a.99"},
        {"$1.99\u00e9", "$1.99\u00e9"},
        {"$1.999", "$1.999"},
        {"\u00a3$1.00",
         "\u00a3"
         "1 dollars 00"},
        {"plain", "plain"},
    };
    for (const auto& [word, expected] : cases) EXPECT_EQ(read_currency(word), expected) << word;
}

TEST(IsEnglish, Tags) {
    EXPECT_TRUE(is_english("en"));
    EXPECT_TRUE(is_english("en-gb"));
    EXPECT_TRUE(is_english("en-"));
    EXPECT_FALSE(is_english("EN"));
    EXPECT_FALSE(is_english("en_US"));
    EXPECT_FALSE(is_english("eng"));
    EXPECT_FALSE(is_english(""));
    EXPECT_FALSE(is_english("e"));
}

TEST(ExpandAbbreviations, BlankLineGivesNothing) {
    EXPECT_FALSE(expand_abbreviations("", true));
    EXPECT_FALSE(expand_abbreviations("   ", true));
    EXPECT_EQ(expand_abbreviations("  a  b ", false), std::optional<std::string>("a b."));
    EXPECT_FALSE(starts_alphanumeric(""));
    EXPECT_TRUE(starts_alphanumeric("\u00e9t\u00e9"));
    EXPECT_FALSE(starts_alphanumeric(".a"));
}
