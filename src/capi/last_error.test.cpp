/*
 * Exercises the per-thread error record through its public calls. It covers replacing and clearing
 * the message, and each read returning a new allocation with the same text. It checks that text
 * holding a NUL byte comes back as the fixed marker. It also checks that a second thread starts
 * with no message and leaves the first thread's copy intact.
 */
#include "capi/last_error.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace velmor {
namespace {

TEST(LastError, SetReadClear) {
    clear_last_error();
    EXPECT_EQ(last_error_copy(), nullptr);
    set_last_error("first");
    // The second set replaces the first rather than adding to it.
    set_last_error("second");
    const char* a = last_error_copy();
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a, "second");
    EXPECT_TRUE(has_last_error());  // reading does not clear
    clear_last_error();
    EXPECT_EQ(last_error_copy(), nullptr);
}

TEST(LastError, EachReadIsAFreshCopy) {
    set_last_error("boom");
    const char* a = last_error_copy();
    // a is still owned by the record while b is allocated, so the two pointers differ.
    const char* b = last_error_copy();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_STREQ(b, "boom");
    // An empty message is still a message.
    set_last_error("");
    ASSERT_NE(last_error_copy(), nullptr);
    EXPECT_STREQ(last_error_copy(), "");
    clear_last_error();
}

TEST(LastError, MessageWithNulIsReplaced) {
    // The explicit length of 8 keeps the bytes after the NUL inside the string.
    set_last_error(std::string("bad\0tail", 8));
    EXPECT_STREQ(last_error_copy(), kLastErrorContainedNul);
    EXPECT_STREQ(last_error_copy(), "<error message contained NUL>");
    set_last_error(std::string("\0", 1));
    EXPECT_STREQ(last_error_copy(), kLastErrorContainedNul);
    clear_last_error();
}

TEST(LastError, PerThread) {
    set_last_error("main thread");
    const char* mine = last_error_copy();
    std::string seen_before = "unset", seen_after;
    std::thread other([&] {
        const char* p = last_error_copy();
        seen_before = p ? p : "null";
        set_last_error("other thread");
        seen_after = last_error_copy();
    });
    other.join();
    EXPECT_EQ(seen_before, "null");
    EXPECT_EQ(seen_after, "other thread");
    EXPECT_STREQ(mine, "main thread");  // still valid: this thread made no new copy
    EXPECT_STREQ(last_error_copy(), "main thread");
    clear_last_error();
}

}  // namespace
}  // namespace velmor
