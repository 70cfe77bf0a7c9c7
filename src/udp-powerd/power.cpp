// The power actions: power off and restart through the host's shutdown utility.
#include "power.h"

#include <cstdlib>
#include <string_view>

#include "output.h"
#include "process.h"

namespace power {

namespace {

constexpr std::string_view kPowerOffNotice = "正在执行关机操作...";
constexpr std::string_view kRestartNotice = "正在执行重启操作...";
constexpr const char* kUtility = "shutdown";

Status act(std::string_view notice, const char* how)
{
    consoleLine(Priority::kNotice, notice);
    // Looked up anew each time, on PATH as the process received it.
    Result<std::string> file = process::lookPath(kUtility, std::getenv("PATH"));
    if (!file.ok())
        return Failure{file.failure()};
    const char* const argv[] = {kUtility, how, "now", nullptr};
    return process::run(file.value(), argv);
}

}  // namespace

Status shutdown()
{
    return act(kPowerOffNotice, "-h");
}

Status reboot()
{
    return act(kRestartNotice, "-r");
}

}  // namespace power
