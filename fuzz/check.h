// What the harnesses share: a property check that stops the run with the input saved.
#pragma once

#include <cstdio>
#include <cstdlib>

// abort() is a crash to libFuzzer: it writes the input as a crash-* file and exits non-zero.
#define FUZZ_CHECK(condition)                                                                    \
    do {                                                                                         \
        if (!(condition)) {                                                                      \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                        \
        }                                                                                        \
    } while (false)
