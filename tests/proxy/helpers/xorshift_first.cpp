// Prints the first three values of the process-wide xorshift128+ generator, one per line in hex,
// so a test can compare fresh processes.
#include <cinttypes>
#include <cstdio>

#include "proxy/obfs.h"

int main() {
    for (int i = 0; i < 3; ++i) std::printf("%016" PRIx64 "\n", Xorshift128PlusNext());
    return 0;
}
