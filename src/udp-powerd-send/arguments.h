// The sender's command line: its options and operands, the usage and the help.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct Options {
    std::optional<std::string> key;            // -i
    std::optional<std::string> signedAddress;  // -a
    int family = 0;                            // -4, -6: AF_INET, AF_INET6; 0 for either
    int waitMs = 10000;                        // -w SECONDS
    std::optional<int> expect;                 // --expect N
    bool dryRun = false;                       // -n
    bool verbose = false;                      // -v
    std::string word;
    std::vector<std::string> hosts;
};

/// What the command line asks for.
struct Arguments {
    enum class Ask { kSend, kHelp, kVersion, kUsage } ask = Ask::kUsage;
    Options options;
    std::string problem;  // for kUsage: what does not fit, or empty when only the shape is wrong
};

Arguments parseArguments(int argc, char* argv[]);

/// The daemon's command words, exactly as it takes them.
extern const std::string_view kCommandWords[3];
/// Whether `word` is one of them.
bool isCommandWord(std::string_view word);
/// The command word that `word` was most likely meant to be (a letter too many, too few, wrong
/// or swapped, two at most; capitals; white space around it), or nothing.
std::optional<std::string_view> nearestWord(std::string_view word);

/// The usage line, for standard error after a mistake.
extern const std::string_view kUsage;
/// The usage and every option, for standard output.
extern const std::string_view kHelp;
