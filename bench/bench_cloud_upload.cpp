// Measures the reference cloud service during one large raw upload: its resident memory before,
// during (sampled) and at its peak, and the throughput. The upload is streamed to disk and hashed
// chunk by chunk, so the memory must stay flat whatever the file size.
//
// Usage: bench_cloud_upload [size in MiB, default 1024]

#include "support/CloudClient.h"
#include "support/CloudProcess.h"
#include "support/ProcessMemory.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace {

// VmRSS or VmHWM of a process in KiB (0 when unreadable).
qint64 memoryKiB(qint64 pid, const QByteArray& field) {
    return qMax<qint64>(0, processStatusKiB(field.constData(), pid));
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ecg.txt"));
    {
        // Written in blocks of a repeating pattern: the bench must not need the file in memory either.
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        QByteArray block(1 << 20, '\0');
        for (int i = 0; i < block.size(); ++i)
            block[i] = char('0' + i % 10);
        for (qint64 i = 0; i < mib; ++i)
            file.write(block);
    }

    CloudProcess cloud;
    if (!cloud.start())
        return 1;
    CloudClient client(cloud);
    const QString id = client.createSession(1, QStringLiteral("RSSMRA80E01H501U"));
    const qint64 pid = cloud.processId();
    const qint64 before = memoryKiB(pid, "VmRSS");

    qint64 sampledMax = 0;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout,
                     [&] { sampledMax = qMax(sampledMax, memoryKiB(pid, "VmRSS")); });
    sampler.start(50);
    QElapsedTimer timer;
    timer.start();
    const Answer answer = client.upload(id, QStringLiteral("ecg"), QStringLiteral("RSSMRA80E01H501U"), path);
    const double seconds = timer.elapsed() / 1000.0;
    sampler.stop();
    const qint64 peak = memoryKiB(pid, "VmHWM");

    const QJsonObject file =
        cloud.state().value("sessions").toArray().at(0).toObject().value("files").toArray().at(0).toObject();
    std::printf("upload of %lld MiB: HTTP %d, stored size %lld bytes\n", mib, answer.status,
                static_cast<long long>(file.value("size").toDouble()));
    std::printf("time %.2f s, throughput %.1f MiB/s\n", seconds, mib / seconds);
    std::printf(
        "service resident memory: before %lld KiB, highest sample during %lld KiB, peak (VmHWM) %lld KiB\n",
        before, sampledMax, peak);
    return answer.status == 201 ? 0 : 1;
}
