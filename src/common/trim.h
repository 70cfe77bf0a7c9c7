// Unicode white space trimming of a command text read as UTF-8.
#pragma once

#include <string_view>

/// `text` without the Unicode White_Space code points at either end. A byte that is not part of
/// a valid UTF-8 sequence is not white space: trimming stops there and the byte stays.
std::string_view trimSpace(std::string_view text);
