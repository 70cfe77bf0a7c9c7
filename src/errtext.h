// Texts for error numbers and signals, as they appear in failure descriptions.
#pragma once

#include <string>

/// The description of an error number: glibc's text with its first letter in lower case, unless
/// the first word is an abbreviation ("RFS specific error"); "errno N" when glibc has none.
std::string errorText(int errnum);

/// The name of a signal, formed the same way ("terminated", "CPU time limit exceeded");
/// "signal N" for a number outside 1 to 31.
std::string signalText(int sig);
