#include "base/BAssert.h"

#include <cstdio>
#include <cstdlib>

void BAssert_Fail(const char* source, int line) {
    std::fprintf(stderr, "%s:%d Assertion failed\n", source, line);
    std::fflush(stderr);
    std::abort();
}
