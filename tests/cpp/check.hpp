// The plain checks of the kernels' C++ tests: each failed CHECK prints its
// place and counts; a test's exit status is whether any failed.
#pragma once

#include <cstdio>

namespace qn_test {
inline int failures = 0;

inline int verdict() {
    if (failures != 0) std::fprintf(stderr, "%d checks failed\n", failures);
    return failures == 0 ? 0 : 1;
}
}  // namespace qn_test

#define CHECK(cond)                                                                       \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            ++qn_test::failures;                                                          \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
        }                                                                                 \
    } while (0)
