// A raw file much larger than the memory the uploading process may take on for it still uploads
// whole: the client streams the file part from disk. A change that reads the whole file into
// memory (to hash it, to build the body in one piece, ...) fails here.
//
// The upload runs in a child process, this program started with --upload-child, so that earlier
// work of the test runner cannot hide the peak. The child first uploads a small file, so the
// network thread, the connection and the buffers exist, then starts a new resident-memory peak
// and uploads the large file. Two limits apply to it:
// - its resident peak may grow by at most kLimitMiB during the large upload (/proc VmHWM, reset
//   through /proc/self/clear_refs), in both builds;
// - in a build without AddressSanitizer, RLIMIT_DATA lets its data segment and private mappings
//   grow by at most kLimitMiB too, so an allocation of the whole file fails on the spot. ASan
//   reserves terabytes of shadow memory that count as data, so there only the peak applies; its
//   quarantine (freed blocks kept back to catch use after free, 256 MiB by default) is made
//   small for the child, or the blocks of a streamed upload would pile up in it.
#include "client/SWGDefaultApi.h"
#include "support/CloudClient.h"
#include "support/CloudProcess.h"
#include "support/ProcessMemory.h"
#include "support/TestFiles.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <sys/resource.h>

namespace {

constexpr int kFileMiB = 96;
constexpr int kLimitMiB = 32;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Uploads one file through the client and waits for the outcome.
bool upload(Swagger::SWGDefaultApi& api, QString sessionId, const QString& path, QString type) {
    QSignalSpy done(&api, &Swagger::SWGDefaultApi::uploadRawSignal);
    HttpFileSpec data{QStringLiteral("data"), path, QString(), QString()};
    QString code = QStringLiteral("RSSMRA80A01H501U");
    api.uploadRaw(&sessionId, &data, &type, &code);
    if (!done.wait(300000))
        return false;
    delete done.first().at(1).value<Swagger::SWGFileGet*>();
    return done.first().at(0).value<QNetworkReply::NetworkError>() == QNetworkReply::NoError;
}

// The child: --upload-child <host> <base path> <session id> <small file> <large file> <cap>, the
// cap in bytes per second (0: none).
int uploadChild(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 8)
        return 3;
    Swagger::SWGDefaultApi api(args[2], args[3]);
    api.setUploadRateLimit(args[7].toLongLong());
    if (!upload(api, args[4], args[5], QStringLiteral("imu")))
        return 4;
    if (!kAddressSanitizer) {
        const rlim_t data = rlim_t(processStatusKiB("VmData")) * 1024;
        const rlimit limit{data + rlim_t(kLimitMiB) * 1024 * 1024, RLIM_INFINITY};
        if (processStatusKiB("VmData") <= 0 || ::setrlimit(RLIMIT_DATA, &limit) != 0)
            return 5;
    }
    if (!resetPeakResident())
        return 6;
    const qint64 before = processStatusKiB("VmHWM");
    const bool uploaded = upload(api, args[4], args[6], QStringLiteral("ecg"));
    const qint64 after = processStatusKiB("VmHWM");
    std::printf("peak resident memory grew by %lld KiB during the upload (from %lld KiB)\n",
                static_cast<long long>(after - before), static_cast<long long>(before));
    // The workers and replies released with deleteLater() go before the application does, so the
    // sanitizer build's leak check at exit sees none of them.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return uploaded ? 0 : 7;
}

} // namespace

class TestClientUploadMemory : public QObject {
    Q_OBJECT

private slots:
    // Capped, the file is still read only as it goes out: the cap's pacing holds no data back in
    // memory.
    void largeFileUploadsWithinMemoryLimit_data() {
        QTest::addColumn<qint64>("cap");
        QTest::newRow("no cap") << qint64(0);
        QTest::newRow("capped at 48 MiB/s") << (qint64(48) << 20);
    }
    void largeFileUploadsWithinMemoryLimit() {
        QFETCH(qint64, cap);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString small = dir.filePath(QStringLiteral("imu.txt"));
        QVERIFY(writeTestFile(small, QByteArray("0.1;0.2;0.3\n").repeated(5000)));
        const QString large = dir.filePath(QStringLiteral("ecg.txt"));
        {
            QFile file(large);
            QVERIFY(file.open(QIODevice::WriteOnly));
            const QByteArray block = QByteArray("0.123;0.456;0.789\n").repeated(1 << 16).left(1 << 20);
            for (int i = 0; i < kFileMiB; ++i)
                QCOMPARE(file.write(block), qint64(block.size()));
        }

        CloudProcess cloud;
        QVERIFY(cloud.start());
        CloudClient client(cloud);
        const QString sessionId = client.createSession(1, QStringLiteral("RSSMRA80A01H501U"));
        QVERIFY(!sessionId.isEmpty());

        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":quarantine_size_mb=4"));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--upload-child"), cloud.host(), cloud.basePath(), sessionId, small,
                     large, QString::number(cap)});
        QVERIFY(child.waitForFinished(600000));
        const QString output = QString::fromLocal8Bit(child.readAll());
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 qPrintable(QStringLiteral("the upload child ended with code %1:\n%2")
                                .arg(child.exitCode())
                                .arg(output.right(4000))));
        const QRegularExpression grew(QStringLiteral("grew by (-?\\d+) KiB"));
        const QRegularExpressionMatch match = grew.match(output);
        QVERIFY2(match.hasMatch(), qPrintable(output));
        qInfo().noquote() << match.captured(0);
        QVERIFY2(match.captured(1).toLongLong() < kLimitMiB * 1024, qPrintable(output));

        // The cloud holds the large file whole.
        const QJsonArray files = cloud.state()
                                     .value(QStringLiteral("sessions"))
                                     .toArray()
                                     .at(0)
                                     .toObject()
                                     .value("files")
                                     .toArray();
        QCOMPARE(files.size(), 2);
        const QJsonObject ecg = files.at(1).toObject();
        QCOMPARE(ecg.value(QStringLiteral("type")).toString(), QStringLiteral("ecg"));
        QCOMPARE(ecg.value(QStringLiteral("size")).toVariant().toLongLong(), qint64(kFileMiB) << 20);
        QCOMPARE(ecg.value(QStringLiteral("sha256")).toString().toLatin1(), fileSha256(large));
    }
};

int main(int argc, char** argv) {
    if (argc > 1 && qstrcmp(argv[1], "--upload-child") == 0)
        return uploadChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestClientUploadMemory test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_client_upload_memory.moc"
