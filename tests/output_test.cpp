// Formatting of notices and entries.
#include "output.h"

#include <gtest/gtest.h>

TEST(Fill, ReplacesPlaceholdersInOrderAndArgumentsVerbatim)
{
    EXPECT_EQ(fill("收到来自 %s 的指令: %s\n", {"127.0.0.1:5", "a%sb\n"}), "收到来自 127.0.0.1:5 的指令: a%sb\n\n");
    EXPECT_EQ(fill("关机失败: %v\n", {"exit status 1"}), "关机失败: exit status 1\n");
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
    tm.tm_year = 5 - 1900;
    EXPECT_EQ(timeStamp(tm), "0005/01/05 07:03:09");
}
