/*
 * Pins lossy repair, blank detection and trimming against fixed byte strings.
 */
#include "server/utf8.h"

#include <gtest/gtest.h>

namespace velmor::server {
namespace {

// The first case is valid text and must come back byte for byte; each other case fixes how many
// replacements an invalid run yields.
TEST(RepairUtf8, EachMaximalInvalidSubpartBecomesOneReplacement) {
    const std::string R = "\xEF\xBF\xBD";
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

TEST(Blank, UnicodeWhiteSpaceOnly) {
    EXPECT_TRUE(is_blank(""));
    EXPECT_TRUE(is_blank(" \t\r\n\v\f"));
    // Multibyte White_Space characters count as blank too, not only the ASCII ones above.
    EXPECT_TRUE(is_blank("\xC2\xA0\xE2\x80\xA8\xE3\x80\x80\xC2\x85"));
    EXPECT_FALSE(is_blank(" x "));
    EXPECT_FALSE(is_blank("\xE2\x80\x8B"));  // zero width space is not White_Space
    // Trimming strips multibyte White_Space at both ends but keeps the inner space.
    EXPECT_EQ(trim_white_space("\xC2\xA0 ab c\xE2\x80\x83\n"), "ab c");
}

}  // namespace
}  // namespace velmor::server
