// The daemon's output when standard output or error is the journal: JOURNAL_STREAM names the
// test's pipe as systemd names its stream to a service, and each line must carry its priority as
// the "<N>" prefix that journald reads; the other stream, and both without it, keep their bytes.
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <sys/wait.h>
#include <thread>

#include "listener_fixture.h"
#include "support.h"

namespace {

using Journal = test::ListenerTest;

// Each of standard output and error in turn is the journal, then neither. Every kind of line:
// the start notices (info), datagram echoes (debug), a refused sender and an unknown word
// (warning), a reload that fails (err) and one that succeeds (notice), a power action's notice
// (notice) and its failure (err). A datagram of several lines, NUL-ended ones among them, has
// its priority on each; its own "<0>" is only text behind it.
TEST_F(Journal, EachLineWithItsPriority)
{
    const std::string payload("a\n<0>b\0c", 8);
    for (int stream : {1, 2, 0}) {
        SCOPED_TRACE("JOURNAL_STREAM names stream " + std::to_string(stream));
        std::filesystem::remove(record);
        test::writeFile(senders, "127.0.0.1\n::1\n");
        // Its start lines carry a prefix too, where start() waits for them without.
        auto daemon = std::make_unique<test::Child>(test::daemonArgv({}), env({"FAKE_SHUTDOWN_EXIT=1"}),
                                                    test::Start{.journalStream = stream});
        ASSERT_TRUE(daemon->waitForOutput("等待接收指令... (支持指令: stop, reboot)\n"));
        uint16_t refused = test::sendDatagram("127.0.0.2", "127.0.0.1", "stop");
        uint16_t lines = test::sendDatagram("127.0.0.1", "127.0.0.1", payload);
        ASSERT_TRUE(daemon->waitForError("未知指令: a\n"));
        // A bad line appended in place, then a good list moved in.
        FILE* edit = std::fopen(senders.c_str(), "a");
        ASSERT_NE(edit, nullptr);
        std::fputs("10.0.0.300\n", edit);
        std::fclose(edit);
        ASSERT_TRUE(daemon->waitForError("之前的列表继续有效"));
        test::writeFile(dir / "senders.new", "127.0.0.1\n");
        ASSERT_EQ(std::rename((dir / "senders.new").c_str(), senders.c_str()), 0);
        ASSERT_TRUE(daemon->waitForError("已重新读取授权发送方"));
        uint16_t reboot = test::sendDatagram("127.0.0.1", "127.0.0.1", "reboot");
        ASSERT_TRUE(daemon->waitForError("重启失败: exit status 1\n"));
        daemon->kill(SIGTERM);
        daemon->wait();

        auto from = [](uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
        const std::string out[] = {
            "UDP服务已启动，监听端口: 8822\n等待接收指令... (支持指令: stop, reboot)\n" +
                test::received("127.0.0.2:" + std::to_string(refused), "stop") + test::received(from(lines), payload) +
                test::received(from(reboot), "reboot") + test::kRestart,
            "<6>UDP服务已启动，监听端口: 8822\n<6>等待接收指令... (支持指令: stop, reboot)\n"
            "<7>收到来自 127.0.0.2:" + std::to_string(refused) + " 的指令: stop\n"
            "<7>收到来自 " + from(lines) + " 的指令: a\n<7><0>b" + std::string(1, '\0') + "<7>c\n"
            "<7>收到来自 " + from(reboot) + " 的指令: reboot\n<5>正在执行重启操作...\n",
        };
        const std::string failed = senders + ":3: invalid IP address \"10.0.0.300\"";
        const std::string err[] = {
            "T 未授权的发送方: 127.0.0.2:" + std::to_string(refused) + "\nT 未知指令: a\n<0>b" + std::string(1, '\0') +
                "c\nT 重新读取授权发送方失败，之前的列表继续有效: " + failed + "\nT 已重新读取授权发送方: " + senders +
                "\nT 重启失败: exit status 1\n",
            "<4>T 未授权的发送方: 127.0.0.2:" + std::to_string(refused) + "\n<4>T 未知指令: a\n<4><0>b" +
                std::string(1, '\0') + "<4>c\n<3>T 重新读取授权发送方失败，之前的列表继续有效: " + failed +
                "\n<5>T 已重新读取授权发送方: " + senders + "\n<3>T 重启失败: exit status 1\n",
        };
        EXPECT_EQ(daemon->out, out[stream == 1 ? 1 : 0]);
        EXPECT_EQ(test::normalizeLog(daemon->err), err[stream == 2 ? 1 : 0]);
        EXPECT_EQ(runs().size(), 1u);
    }
}

// One-shot mode and a fatal start, to the journal: a power notice, an unknown word, a fatal entry.
TEST_F(Journal, OneShotAndFatal)
{
    test::writeFile(dir / "bad", "nobody\n");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> environment;
        int stream;
        int exitStatus;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {{"stop"}, env(), 1, 0, "<5>正在执行关机操作...\n", ""},
        {{"stop"}, env(), 2, 0, "正在执行关机操作...\n", ""},
        {{"Stop"}, env(), 2, 0, "", "<4>T 未知指令: Stop\n"},
        {{"Stop"}, env(), 1, 0, "", "T 未知指令: Stop\n"},
        {{}, {"PATH=" + bin, "UDP_POWERD_SENDERS_FILE=" + (dir / "bad")}, 2, 1, "",
         "<3>T 读取授权发送方失败: " + (dir / "bad") + ":1: invalid IP address \"nobody\"\n<3>" + test::checkHint(dir / "bad")},
    };
    for (const Case& c : cases) {
        test::Run run = test::runDaemon(c.args, c.environment, {.journalStream = c.stream});
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == c.exitStatus) << run.status;
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(test::normalizeLog(run.err), c.err);
    }
}

}  // namespace
