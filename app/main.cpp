#include <cstdio>

// Placeholder entry point: the application shell has not been built yet, so the agent refuses to
// start rather than pretend to synchronise.
int main() {
    std::fprintf(stderr, "tavo-sync: the application shell is not built yet\n");
    return 1;
}
