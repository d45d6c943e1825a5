// Uploads raw files through the API client under several bandwidth caps to a loopback receiver
// that stamps the arrival of every piece, and prints per cap: the rate achieved, the busiest
// second, the busiest 100 ms, and the CPU time the process spent (the receiver's thread
// included, which reads in 2 KiB pieces).
// Usage: bench_client_throttle [seconds per cap]   (default 3)
#include "client/SWGDefaultApi.h"
#include "support/TestFiles.h"
#include "support/TimedReceiver.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <cstdio>
#include <sys/resource.h>

namespace {

// Adds user and system CPU time in seconds; RUSAGE_SELF covers every thread of the process, so the
// receiver thread's reading is counted too.
double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Sliding window over the pieces in arrival order: returns the most bytes that arrived within less
// than seconds of each other, and 0 for no pieces. Example: 100, 200 and 300 bytes at 0.0, 0.5 and
// 1.2 s with seconds 1.0 give 100, then 300, then 600 minus the first piece (1.2 − 0.0 ≥ 1.0), so
// 500.
qint64 busiest(const std::vector<TimedReceiver::Piece>& pieces, double seconds) {
    qint64 best = 0, sum = 0;
    size_t first = 0;
    for (size_t last = 0; last < pieces.size(); ++last) {
        sum += pieces[last].bytes;
        while (pieces[last].atSeconds - pieces[first].atSeconds >= seconds)
            sum -= pieces[first++].bytes;
        best = qMax(best, sum);
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // A missing argument gives 3; zero, a negative number or text that toInt reads as 0 is raised
    // to 1.
    const int seconds = argc > 1 ? qMax(1, QByteArray(argv[1]).toInt()) : 3;
    QTemporaryDir dir;
    TimedReceiver receiver;
    if (!dir.isValid() || !receiver.listen())
        return 1;
    std::printf("%12s %10s %14s %8s %14s %12s %10s\n", "cap B/s", "body B", "achieved B/s", "of cap",
                "busiest 1 s", "busiest .1 s", "CPU s");
    // For the final 0 the body is a fixed 256 MiB and the "of cap" column prints 0.
    const qint64 caps[] = {16 * 1024, 256 * 1024, 4 << 20, 64 << 20, 0};
    for (const qint64 cap : caps) {
        // The body is sized so that a capped upload should take about seconds: 16 KiB × 3 s gives
        // 49152 bytes.
        const qint64 size = cap > 0 ? cap * seconds : qint64(256) << 20;
        const QString path = dir.filePath(QStringLiteral("ecg.txt"));
        if (!writeTestFile(path, QByteArray(int(size), 'x')))
            return 1;
        Swagger::SWGDefaultApi api(receiver.base(), QStringLiteral("/api"));
        api.setUploadRateLimit(cap);
        QSignalSpy done(&api, &Swagger::SWGDefaultApi::uploadRawSignal);
        QString session = QStringLiteral("s-1"), type = QStringLiteral("ecg");
        HttpFileSpec data{QString(), path, QStringLiteral("ecg.txt"), QString()};
        const int before = receiver.requestCount();
        const double cpu = cpuSeconds();
        api.uploadRaw(&session, &data, &type, nullptr);
        // Waits three times the expected duration plus one minute, for example 69000 ms for 3
        // seconds per cap.
        if (!done.wait(seconds * 3000 + 60000))
            return 2;
        const double used = cpuSeconds() - cpu;
        // The reply object is the signal's second argument and is deleted here.
        delete done.first().at(1).value<Swagger::SWGFileGet*>();
        const auto requests = receiver.requests();
        // Exactly one new request must have reached the receiver for this upload.
        if (int(requests.size()) != before + 1)
            return 3;
        const auto& pieces = requests.back().pieces;
        const double span = pieces.back().atSeconds - pieces.front().atSeconds;
        // The first piece's bytes are left out because the span starts at its arrival: 49152 bytes
        // with a first piece of 2048 over 2.8 s give 47104 / 2.8 ≈ 16823 B/s.
        const double rate = span > 0 ? double(requests.back().body.size() - pieces.front().bytes) / span : 0;
        std::printf("%12lld %10d %14.0f %7.1f%% %14lld %12lld %10.2f\n", static_cast<long long>(cap),
                    requests.back().body.size(), rate, cap > 0 ? 100.0 * rate / double(cap) : 0.0,
                    static_cast<long long>(busiest(pieces, 1.0)),
                    static_cast<long long>(busiest(pieces, 0.1)), used);
        std::fflush(stdout);
        // Runs pending deleteLater deletions before the next cap's api is created.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return 0;
}
