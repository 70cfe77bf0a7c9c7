// libFuzzer harness for the command path: any text into the interpreter, with the power actions
// replaced by a recording fake (fake_power.cpp), so nothing is ever run.
//
// Properties:
// - trimming never grows the text, leaves a substring of it in place, is idempotent, and agrees
//   with a reference that decodes UTF-8 itself and knows White_Space by code point;
// - the action recorded is exactly the one the trimmed word names, and the diagnostic entry is
//   exactly the one that word (or the failed action) calls for, in one whole entry;
// - the console line of a received datagram holds the payload and the sender text unchanged.
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <sanitizer/common_interface_defs.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "check.h"
#include "fake_power.h"
#include "command.h"
#include "output.h"
#include "trim.h"

namespace {

// The listener's console line for a received datagram, and its receive-buffer size.
constexpr std::string_view kReceived = "收到来自 %s 的指令: %s\n";
constexpr size_t kBufferSize = 1024;

constexpr char32_t kWhiteSpace[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                    0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                    0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                    0x2029, 0x202F, 0x205F, 0x3000};

bool isWhiteSpace(char32_t c)
{
    for (char32_t space : kWhiteSpace)
        if (c == space)
            return true;
    return false;
}

struct Decoded {
    char32_t code;
    size_t length;
};

// The UTF-8 sequence at the start of `text`, strictly: no overlong forms, no surrogates, nothing
// above U+10FFFF. Nothing when the first byte starts no valid sequence.
std::optional<Decoded> decodeFirst(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return Decoded{lead, 1};
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || text.size() < length)
        return std::nullopt;
    char32_t code = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return std::nullopt;
        code = code << 6 | (byte(i) & 0x3F);
    }
    constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return std::nullopt;
    return Decoded{code, length};
}

// The last character of `text`: a valid sequence that ends the text, else its last byte alone,
// which is no white space.
std::optional<Decoded> decodeLast(std::string_view text)
{
    for (size_t length = 1; length <= 4 && length <= text.size(); ++length) {
        std::optional<Decoded> d = decodeFirst(text.substr(text.size() - length));
        if (d && d->length == length)
            return d;
    }
    return std::nullopt;
}

std::pair<size_t, size_t> referenceTrim(std::string_view text)
{
    size_t begin = 0;
    while (auto d = decodeFirst(text.substr(begin))) {
        if (!isWhiteSpace(d->code))
            break;
        begin += d->length;
    }
    size_t end = text.size();
    while (end > begin) {
        std::optional<Decoded> d = decodeLast(text.substr(begin, end - begin));
        if (!d || !isWhiteSpace(d->code))
            break;
        end -= d->length;
    }
    return {begin, end - begin};
}

void checkTrim(std::string_view text)
{
    std::string_view word = trimSpace(text);
    FUZZ_CHECK(word.size() <= text.size());
    FUZZ_CHECK(word.data() >= text.data() && word.data() + word.size() <= text.data() + text.size());
    std::string_view again = trimSpace(word);
    FUZZ_CHECK(again.data() == word.data() && again.size() == word.size());
    auto [offset, size] = referenceTrim(text);
    FUZZ_CHECK(static_cast<size_t>(word.data() - text.data()) == offset && word.size() == size);
}

void checkConsoleLine(std::string_view payload)
{
    const std::string sender = "192.0.2.7:40000";
    std::string line = fill(kReceived, {sender, payload});
    FUZZ_CHECK(line == "收到来自 " + sender + " 的指令: " + std::string(payload) + "\n");
    // Format characters inside an argument stay as they are.
    line = fill(kReceived, {payload, payload});
    FUZZ_CHECK(line == "收到来自 " + std::string(payload) + " 的指令: " + std::string(payload) + "\n");
}

// The diagnostic log goes to a memory file while the interpreter runs, so it can be compared.
int logFile = -1;
int savedStderr = -1;

std::string runLogged(std::string_view text)
{
    FUZZ_CHECK(ftruncate(logFile, 0) == 0 && lseek(logFile, 0, SEEK_SET) == 0);
    dup2(logFile, STDERR_FILENO);
    handleCommand(text);
    dup2(savedStderr, STDERR_FILENO);
    struct stat st {};
    FUZZ_CHECK(fstat(logFile, &st) == 0);
    std::string log(static_cast<size_t>(st.st_size), '\0');
    FUZZ_CHECK(pread(logFile, log.data(), log.size(), 0) == static_cast<ssize_t>(log.size()));
    return log;
}

// "YYYY/MM/DD HH:MM:SS "
bool startsWithTimeStamp(std::string_view entry)
{
    constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
    if (entry.size() < kShape.size())
        return false;
    for (size_t i = 0; i < kShape.size(); ++i) {
        bool digit = entry[i] >= '0' && entry[i] <= '9';
        if (kShape[i] == 'd' ? !digit : entry[i] != kShape[i])
            return false;
    }
    return true;
}

void checkCommand(std::string_view text, bool failing)
{
    std::string_view word = trimSpace(text);
    bool powerOff = word == "stop" || word == "shutdown";
    bool restart = word == "reboot";

    fake_power::calls() = {};
    fake_power::failing() = failing;
    std::string log = runLogged(text);
    FUZZ_CHECK(fake_power::calls().shutdowns == (powerOff ? 1 : 0));
    FUZZ_CHECK(fake_power::calls().reboots == (restart ? 1 : 0));

    std::string message;
    if (powerOff && failing)
        message = "关机失败: " + fake_power::failureText() + "\n";
    else if (restart && failing)
        message = "重启失败: " + fake_power::failureText() + "\n";
    else if (!powerOff && !restart)
        message = "未知指令: " + std::string(word) + "\n";
    if (message.empty()) {
        FUZZ_CHECK(log.empty());
    } else {
        FUZZ_CHECK(startsWithTimeStamp(log));
        FUZZ_CHECK(log.substr(20) == message);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    logFile = memfd_create("fuzz-log", MFD_CLOEXEC);
    savedStderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    FUZZ_CHECK(logFile >= 0 && savedStderr >= 0);
    // Reports of a finding inside the interpreter go to the real standard error, not the log
    // file. (With -close_fd_mask=2 libFuzzer sets its own descriptor here afterwards.)
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(savedStderr)));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    checkTrim(text);
    checkConsoleLine(text.substr(0, kBufferSize));
    // Each input runs with both outcomes of the power action.
    checkCommand(text, false);
    checkCommand(text, true);
    return 0;
}
