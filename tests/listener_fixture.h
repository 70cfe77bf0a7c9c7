// What the tests of listener mode share: the daemon's texts, and a fixture that gives each test a
// private network namespace, a fake shutdown on PATH and a senders file (127.0.0.1 and ::1).
#pragma once

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "support.h"

namespace test {

inline const std::string kStarted = "UDP服务已启动，监听端口: 8822\n等待接收指令... (支持指令: stop, reboot)\n";
inline const std::string kPowerOff = "正在执行关机操作...\n";
inline const std::string kRestart = "正在执行重启操作...\n";

/// The line after the fatal entry for a senders file that cannot be used: how to check `file`.
inline std::string checkHint(const std::string& file)
{
    return "检查该文件: udp-powerd-check " + file + "\n";
}

/// The console line of a received datagram.
inline std::string received(const std::string& from, const std::string& payload)
{
    return "收到来自 " + from + " 的指令: " + payload + "\n";
}

class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!enterPrivateNetwork(&why))
            GTEST_SKIP() << why;
        writeFile(senders, "127.0.0.1\n::1\n");
    }

    std::vector<std::string> env(const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> entries{"PATH=" + bin, "FAKE_SHUTDOWN_RECORD=" + record,
                                         "UDP_POWERD_SENDERS_FILE=" + senders};
        entries.insert(entries.end(), extra.begin(), extra.end());
        return entries;
    }

    // The daemon in listener mode, once its start-up lines are out.
    std::unique_ptr<Child> start(const std::vector<std::string>& environment, const Start& how = {}, int ms = 10000)
    {
        auto daemon = std::make_unique<Child>(daemonArgv({}), environment, how);
        EXPECT_TRUE(daemon->waitForOutput(kStarted, 1, ms)) << daemon->out << daemon->err;
        return daemon;
    }

    std::vector<FakeRun> runs() const { return readFakeRuns(record); }

    TempDir dir;
    std::string bin = makeFakeBin(dir);
    std::string record = dir / "record";
    std::string senders = dir / "senders";
};

}  // namespace test
