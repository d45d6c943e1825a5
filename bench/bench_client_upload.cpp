// Uploads one large raw file to the reference cloud service and prints the time taken and the
// process's peak resident memory before and after, to show that file parts stream from disk.
// Usage: bench_client_upload [megabytes]   (default 256)
#include "client/SWGDefaultApi.h"
#include "support/CloudProcess.h"
#include "support/ProcessMemory.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>

#include <cstdio>
#include <memory>

namespace {

// VmHWM is the peak resident size in KiB and never falls, so the after − before difference shows
// only growth beyond the earlier peak.
long peakRssKb() {
    return long(processStatusKiB("VmHWM"));
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // A missing argument gives 256; text that toInt reads as 0 leaves the file empty.
    const int megabytes = argc > 1 ? QByteArray(argv[1]).toInt() : 256;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ecg.txt"));
    {
        // The inner scope closes the file, so it is complete on disk before the upload reads it.
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        // An 18-byte line repeated 65536 times is 1179648 bytes, cut to exactly 1048576, so the
        // file is megabytes MiB.
        const QByteArray block = QByteArray("0.123;0.456;0.789\n").repeated(1 << 16).left(1 << 20);
        for (int i = 0; i < megabytes; ++i)
            file.write(block);
    }
    CloudProcess cloud;
    if (!cloud.start())
        return 1;
    Swagger::SWGDefaultApi api(cloud.host(), cloud.basePath());
    QString sessionId;
    QNetworkReply::NetworkError outcome = QNetworkReply::UnknownNetworkError;
    // Both handlers quit the application, so each exec() below returns after exactly one reply;
    // sessionId stays empty when the reply carries no id.
    QObject::connect(&api, &Swagger::SWGDefaultApi::createSessionSignal, &app,
                     [&](QNetworkReply::NetworkError, Swagger::SWGSessionGet* session) {
                         sessionId = session->getId() ? *session->getId() : QString();
                         delete session;
                         app.quit();
                     });
    QObject::connect(&api, &Swagger::SWGDefaultApi::uploadRawSignal, &app,
                     [&](QNetworkReply::NetworkError error, Swagger::SWGFileGet* reply) {
                         outcome = error;
                         delete reply;
                         app.quit();
                     });
    Swagger::SWGSessionPost session;
    session.setPatientFiscalcode(new QString(QStringLiteral("BENCH")));
    session.setLocalId(1);
    api.createSession(session);
    app.exec();

    // The baseline is taken after the session has been created, so the client's setup is already
    // in it.
    const long before = peakRssKb();
    HttpFileSpec data{QStringLiteral("data"), path, QString(), QString()};
    QString type = QStringLiteral("ecg");
    QString code = QStringLiteral("BENCH");
    QElapsedTimer timer;
    timer.start();
    api.uploadRaw(&sessionId, &data, &type, &code);
    app.exec();
    const qint64 ms = timer.elapsed();
    const long after = peakRssKb();
    std::printf(
        "upload of %d MB: %s in %lld ms (%.1f MB/s); peak RSS %ld kB before, %ld kB after (+%ld kB)\n",
        megabytes, outcome == QNetworkReply::NoError ? "ok" : "FAILED", static_cast<long long>(ms),
        ms > 0 ? megabytes * 1000.0 / ms : 0.0, before, after, after - before);
    // Runs pending deleteLater deletions before the application object is destroyed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return outcome == QNetworkReply::NoError ? 0 : 1;
}
