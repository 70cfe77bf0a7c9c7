// A recording stand-in for the power actions: counts the calls and starts nothing.
#include "fake_power.h"

#include "power.h"

namespace fake_power {

Record& calls()
{
    static Record record;
    return record;
}

bool& failing()
{
    static bool value = false;
    return value;
}

const std::string& failureText()
{
    static const std::string text = "exit status 1";
    return text;
}

}  // namespace fake_power

namespace power {

namespace {

Status outcome()
{
    if (fake_power::failing())
        return Failure{fake_power::failureText()};
    return std::nullopt;
}

}  // namespace

Status shutdown()
{
    ++fake_power::calls().shutdowns;
    return outcome();
}

Status reboot()
{
    ++fake_power::calls().reboots;
    return outcome();
}

}  // namespace power
