// Formatting of notices and entries.
#include "output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

// Checks the text that reaches the log: templates filled with arguments, the time in front of
// entries, and the priority prefix on each line for the journal. The last test uses a real pipe to
// check how a descriptor is matched against a device and inode pair. The tests share no state, so
// they can run in any order.
TEST(Fill, ReplacesPlaceholdersInOrderAndArgumentsVerbatim)
{
    // The inserted %s is not filled again, and the argument's own line feed stays beside the
    // template's, hence two at the end.
    EXPECT_EQ(fill("收到来自 %s 的指令: %s\n", {"127.0.0.1:5", "a%sb\n"}), "收到来自 127.0.0.1:5 的指令: a%sb\n\n");
    EXPECT_EQ(fill("关机失败: %v\n", {"exit status 1"}), "关机失败: exit status 1\n");
    // The explicit length 2 keeps the NUL byte, where a plain literal would end.
    EXPECT_EQ(fill("%s", {std::string_view("\0\xff", 2)}), std::string("\0\xff", 2));
    EXPECT_EQ(fill("100% %d %s", {}), "100% %d %s");
}

TEST(TimeStamp, ZeroPaddedFields)
{
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 5;
    tm.tm_hour = 7;
    tm.tm_min = 3;
    tm.tm_sec = 9;
    EXPECT_EQ(timeStamp(tm), "2026/01/05 07:03:09");
    // tm_year counts from 1900, so year 5 is stored as -1895 and must still print four digits.
    tm.tm_year = 5 - 1900;
    EXPECT_EQ(timeStamp(tm), "0005/01/05 07:03:09");
}

TEST(JournalLines, EachLineCarriesThePriority)
{
    struct Case {
        std::string text;
        Priority priority;
        std::string lines;
    };
    // Lengths are given where a text holds a NUL: "<4>a", NUL, "<4>b" and a line feed make 10
    // bytes. A text without a final line feed gets a prefix but no added line feed.
    const Case cases[] = {
        {"a\n", Priority::kInfo, "<6>a\n"},
        {"a\nb\n", Priority::kDebug, "<7>a\n<7>b\n"},
        {"a\n\n", Priority::kDebug, "<7>a\n<7>\n"},
        // journald ends a line at a NUL byte too.
        {std::string("a\0b\n", 4), Priority::kWarning, std::string("<4>a\0<4>b\n", 10)},
        {std::string("a\0\n", 3), Priority::kWarning, std::string("<4>a\0<4>\n", 9)},
        // A datagram's own prefix is text behind the daemon's: it cannot choose its priority.
        {"x\n<0>forged\n", Priority::kDebug, "<7>x\n<7><0>forged\n"},
        {"notice", Priority::kNotice, "<5>notice"},
        {"failed\n", Priority::kErr, "<3>failed\n"},
        {"", Priority::kErr, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(journalLines(c.text, c.priority), c.lines) << testing::PrintToString(c.text);
}

TEST(JournalStream, OnlyTheStreamNamedExactly)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    struct stat st {};
    ASSERT_EQ(fstat(ends[1], &st), 0);
    const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
    EXPECT_TRUE(isJournalStream(ends[1], (dev + ":" + ino).c_str()));
    EXPECT_TRUE(isJournalStream(ends[0], (dev + ":" + ino).c_str()));  // the same pipe
    // Near misses: a part absent, the next inode, or extra characters around an otherwise correct
    // pair.
    const std::string others[] = {"", ":", dev + ":", ":" + ino, dev + ":" + std::to_string(st.st_ino + 1),
                                  dev + ":" + ino + "\n", "+" + dev + ":" + ino, dev + ":" + ino + ":0", "x:y"};
    for (const std::string& value : others)
        EXPECT_FALSE(isJournalStream(ends[1], value.c_str())) << value;
    EXPECT_FALSE(isJournalStream(ends[1], nullptr));
    EXPECT_FALSE(isJournalStream(999, (dev + ":" + ino).c_str()));  // not open
    close(ends[0]);
    close(ends[1]);
}
