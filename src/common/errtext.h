// Texts for error numbers and signals, and outside texts, as they appear in failure descriptions.
#pragma once

#include <string>
#include <string_view>

/// The description of an error number: glibc's text with its first letter in lower case, unless
/// the first word is an abbreviation ("RFS specific error"); "errno N" when glibc has none.
std::string errorText(int errnum);

/// The name of a signal, formed the same way ("terminated", "CPU time limit exceeded");
/// "signal N" for a number outside 1 to 31.
std::string signalText(int sig);

/// An outside text (a line of a file, a field of a datagram) as a failure shows it: in double
/// quotes, a quote or backslash escaped with a backslash and every byte outside printable ASCII
/// as "\xNN", so that the description stays one line and a look-alike byte cannot pass for
/// ASCII; cut after 80 bytes, with "..." after the closing quote.
std::string quotedText(std::string_view text);

/// What another host says (the detail of its answer), shown to a person as git shows what a
/// remote says: valid UTF-8 as it stands, but each byte of a control character (C0, DEL, C1),
/// of a bidirectional formatting character, or outside valid UTF-8 as "\xNN", and a backslash
/// as "\\", so that nothing shown can drive the terminal or pass for other text.
std::string escapedText(std::string_view text);
