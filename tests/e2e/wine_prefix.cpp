// Makes the Wine prefix that the Windows program's tests share, before the
// first of them: Wine's first start in a prefix takes far longer than a test's.
#include "harness.h"

#include <cstdio>
#include <exception>

int main() {
    try {
        e2e::WineSession wine;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::printf("Wine prefix: %s\n", e2e::WinePrefix().c_str());
    return 0;
}
