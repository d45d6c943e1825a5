// A stand-in for a starting agent in the guard tests: it builds an InstanceGuard on the key given
// as its first argument and reports on stdout:
//   "ready"                     with a gate (a FIFO, second argument) only: the guard is built and
//                               the gate open; the probe now waits until every writer of the gate
//                               has closed it, so that several probes claim at the same moment
//   "other:yes" or "other:no"   what otherInstanceActive() said before claiming
//   "claimed" or "refused"      what claim() said
// It then holds what it got until a line "release" arrives or stdin closes, relinquishes, prints
// "released" and exits with code 0.
#include "app/InstanceGuard.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tavo-guard-probe <key> [gate-fifo]\n");
        return 2;
    }
    InstanceGuard guard(QString::fromUtf8(argv[1]));
    if (argc > 2) {
        // The test holds the FIFO open for writing, so this open does not block; the read does,
        // until the test closes its end: then every probe's read ends at once.
        const int gate = ::open(argv[2], O_RDONLY | O_CLOEXEC);
        if (gate < 0)
            return 3;
        std::printf("ready\n");
        std::fflush(stdout);
        char c;
        while (::read(gate, &c, 1) > 0) {
        }
        ::close(gate);
    }
    std::printf("other:%s\n", guard.otherInstanceActive() ? "yes" : "no");
    std::printf("%s\n", guard.claim() ? "claimed" : "refused");
    std::fflush(stdout);

    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
        if (std::strncmp(line, "release", 7) == 0)
            break;
    }
    guard.relinquish();
    std::printf("released\n");
    std::fflush(stdout);
    return 0;
}
