// A stand-in for a starting agent in the guard tests: it builds an InstanceGuard on the key given
// as its first argument, optionally waits until a common start time (milliseconds since the
// epoch, second argument) so that several probes claim at the same moment, and reports on stdout:
//   "other:yes" or "other:no"   what otherInstanceActive() said before claiming
//   "claimed" or "refused"      what claim() said
// It then holds what it got until a line "release" arrives or stdin closes, relinquishes, prints
// "released" and exits with code 0.
#include "app/InstanceGuard.h"

#include <QDateTime>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tavo-guard-probe <key> [start-at-ms]\n");
        return 2;
    }
    InstanceGuard guard(QString::fromUtf8(argv[1]));
    if (argc > 2) {
        const qint64 startAt = std::strtoll(argv[2], nullptr, 10);
        while (QDateTime::currentMSecsSinceEpoch() < startAt)
            QThread::usleep(200);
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
