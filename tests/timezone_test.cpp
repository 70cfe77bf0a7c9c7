// The time zone's rules for the value of TZ.
#include "timezone.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support.h"

TEST(ZoneSetting, DatabaseNamesFilesAndUTC)
{
    test::TempDir dir;
    test::writeFile(dir / "zone", "TZif2 and the rest");
    test::writeFile(dir / "notzone", "JST-9\n");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);  // no writer: an open that waits never returns
    // A pipe that holds the magic, with a writer that stays: only a regular file is taken, or the
    // zone's load would wait for the rest.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    ASSERT_EQ(write(pipeFds[1], "TZif", 4), 4);
    const std::string zone = dir / "zone", colonZone = ":" + zone, notZone = dir / "notzone", fifo = dir / "fifo";
    const std::string pipeName = "/proc/self/fd/" + std::to_string(pipeFds[0]);
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {nullptr, std::nullopt},  // glibc's own /etc/localtime rule
        {"", "UTC0"},
        {":", "UTC0"},
        {"UTC", "UTC0"},
        {":UTC", "UTC0"},
        {"JST-9", "UTC0"},  // a POSIX rule names no zone of the database
        {"EST5EDT,M3.2.0,M11.1.0", "UTC0"},
        {"No/Such_Zone", "UTC0"},
        {"Asia", "UTC0"},  // a directory of the database
        {"Asia/Tokyo", ":/usr/share/zoneinfo/Asia/Tokyo"},
        {":Asia/Tokyo", ":/usr/share/zoneinfo/Asia/Tokyo"},
        {zone.c_str(), ":" + zone},
        {colonZone.c_str(), ":" + zone},
        {notZone.c_str(), "UTC0"},
        {"/nonexistent/zone", "UTC0"},
        // Only a regular file is a zone file.
        {fifo.c_str(), "UTC0"},
        {pipeName.c_str(), "UTC0"},
        {"/dev/null", "UTC0"},
        {"/usr/share/zoneinfo", "UTC0"},
    };
    for (const auto& [tz, setting] : cases) {
        if (tz && std::string_view(tz).ends_with("Asia/Tokyo") && test::readFile("/usr/share/zoneinfo/Asia/Tokyo").empty())
            continue;  // no time-zone database here
        EXPECT_EQ(zoneSetting(tz), setting) << (tz ? tz : "(unset)");
    }
    close(pipeFds[0]);
    close(pipeFds[1]);
}
