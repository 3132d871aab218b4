/*
 * Tests the UTF-8 helpers against fixed byte strings. It covers repair and validation at each kind
 * of ill-formed sequence, encoding at every length boundary, environment reads and White_Space
 * trimming.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmor {
namespace {

TEST(RepairUtf8, EachMaximalInvalidSubpartBecomesOneReplacement) {
    const std::string R = "\xEF\xBF\xBD";
    // F4 90 80 80 gives four replacements. F4 forbids a second byte above 8F, so the lead alone is
    // bad, and each following continuation byte is then bad on its own.
    const std::pair<std::string, std::string> cases[] = {
        {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + R + "b"},
        {"\xE2\x82", R},                                   // truncated sequence: one replacement
        {"\xE2\x82" "A", R + "A"},
        {"\xED\xA0\x80", R + R + R},                       // encoded surrogate
        {"\xC0\xAF", R + R},                               // overlong
        {"\xF4\x90\x80\x80", R + R + R + R},               // above U+10FFFF
        {"\x80\x80", R + R},
        {"\xF0\x9F\x98", R},
    };
    for (auto& [in, want] : cases) EXPECT_EQ(repair_utf8(in), want);
}

TEST(RepairUtf8, DriverTextUpToItsNul) {
    // The inputs are C strings, so each becomes a std::string up to its first NUL before repair.
    const std::pair<const char*, const char*> cases[] = {
        {"NVIDIA A100", "NVIDIA A100"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                  // truncated sequence: one replacement
        {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is three invalid bytes
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong
    };
    for (auto [in, want] : cases) EXPECT_EQ(repair_utf8(in), want) << in;
}

TEST(ValidUtf8, StrictRules) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("a\xc3\xa9\xf0\x9f\x98\x80"));
    EXPECT_TRUE(is_valid_utf8("\xed\x9f\xbf\xf4\x8f\xbf\xbf"));  // U+D7FF, U+10FFFF
    // An explicit length keeps the embedded NUL, which is a valid one-byte sequence.
    EXPECT_TRUE(is_valid_utf8(std::string_view("a\0b", 3)));
    // Covers a lone lead, overlong two-, three- and four-byte forms, a surrogate, leads FF and F5,
    // a value above U+10FFFF, a stray continuation and a sequence cut off at the end.
    for (std::string_view bad : {"\xc3", "\xc0\x80", "\xed\xa0\x80", "\xff", "\xf4\x90\x80\x80", "\xe0\x9f\xbf",
                                 "\xf0\x8f\xbf\xbf", "\xf5\x80\x80\x80", "\x80", "a\xe2\x82"})
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

TEST(AppendUtf8, EachLengthRoundTrips) {
    // Each pair sits at the lower or upper edge of one encoded length, so a wrong threshold in
    // append_utf8 would give a case the wrong byte count.
    const std::pair<char32_t, std::string> cases[] = {
        {U'A', "A"}, {0x7F, "\x7f"}, {0x80, "\xc2\x80"}, {0x7FF, "\xdf\xbf"}, {0x800, "\xe0\xa0\x80"},
        {0xFFFD, "\xef\xbf\xbd"}, {0x10000, "\xf0\x90\x80\x80"}, {0x10FFFF, "\xf4\x8f\xbf\xbf"},
    };
    for (auto& [cp, want] : cases) {
        std::string out = "x";
        append_utf8(out, cp);
        EXPECT_EQ(out, "x" + want);
    }
}

TEST(EnvUtf8, SetAndValidOnly) {
    const char* name = "VELMOR_UTF8_TEST_VAR";
    setenv(name, "caf\xc3\xa9", 1);
    EXPECT_EQ(env_utf8(name), "caf\xc3\xa9");
    // An empty value is set and valid, so it yields an empty view, not nullopt.
    setenv(name, "", 1);
    EXPECT_EQ(env_utf8(name), "");
    // Invalid bytes are refused rather than repaired.
    setenv(name, "caf\xe9", 1);
    EXPECT_EQ(env_utf8(name), std::nullopt);
    unsetenv(name);
    EXPECT_EQ(env_utf8(name), std::nullopt);
}

TEST(Blank, UnicodeWhiteSpaceOnly) {
    EXPECT_TRUE(is_blank(""));
    EXPECT_TRUE(is_blank(" \t\r\n\v\f"));
    EXPECT_TRUE(is_blank("\xC2\xA0\xE2\x80\xA8\xE3\x80\x80\xC2\x85"));
    EXPECT_FALSE(is_blank(" x "));
    EXPECT_FALSE(is_blank("\xE2\x80\x8B"));  // zero width space is not White_Space
    EXPECT_EQ(trim_white_space("\xC2\xA0 ab c\xE2\x80\x83\n"), "ab c");
}

}  // namespace
}  // namespace velmor
