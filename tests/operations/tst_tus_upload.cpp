// Large raw files sent as resumable uploads to the reference cloud service: which clouds get them,
// what a lost connection, a refused chunk or a refused file costs, and the resume file beside the
// raw file.

#include "UploadRig.h"
#include "support/ProcessMemory.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtTest>

class TusUploadTest : public QObject {
    Q_OBJECT

private slots:
    void multipartWhereNotResumable_data();
    void multipartWhereNotResumable();
    void droppedChunks();
    void refusedChunk_data();
    void refusedChunk();
    void wholeFileRefused();
    void staleResumeFile_data();
    void staleResumeFile();
    void chunkAnswer_data();
    void chunkAnswer();
    void finishedUploadIsNotSentAgain();
    void fileChangesWhileSent();
    void rateCapOnBothPaths_data();
    void rateCapOnBothPaths();
};

namespace {

constexpr qint64 MiB = 1024 * 1024;
constexpr qint64 Chunk = Swagger::ResumableUpload::ChunkBytes;

// Replaces the file by size bytes that differ from block to block (and from seed to seed).
bool writeLarge(const QString& path, qint64 size, int seed = 1) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray block(static_cast<int>(MiB), '\0');
    for (qint64 written = 0, n = 0; written < size; ++n) {
        for (int i = 0; i < block.size(); i += 64)
            block[i] = static_cast<char>(n * 31 + i / 64 + seed);
        const qint64 part = qMin<qint64>(block.size(), size - written);
        if (file.write(block.constData(), part) != part)
            return false;
        written += part;
    }
    return true;
}

QJsonObject tus(const UploadRig& t) {
    return t.rig.cloud.state().value(QStringLiteral("tus")).toObject();
}

qint64 tusCount(const UploadRig& t, const char* key) {
    return static_cast<qint64>(tus(t).value(QLatin1String(key)).toDouble());
}

// The methods of the API requests to the session's raw-upload resource and below it, in order.
QStringList rawRequests(const UploadRig& t) {
    QFile log(t.rig.cloud.logPath());
    if (!log.open(QIODevice::ReadOnly))
        return {QStringLiteral("no log")};
    const QRegularExpression line(QStringLiteral("^tavo-cloud: ([A-Z]+) \\S*/session/[^/ ]+/raw\\S* \\d+$"));
    QStringList methods;
    for (const QByteArray& text : log.readAll().split('\n')) {
        const QRegularExpressionMatch match = line.match(QString::fromUtf8(text.trimmed()));
        if (match.hasMatch())
            methods << match.captured(1);
    }
    return methods;
}

// Runs one fileUpload of the rig's session to its report: (success, error).
QPair<bool, QString> runUpload(UploadRig& t,
                               qint64 resumableAbove = RawUploadOptions::DefaultResumableAboveBytes,
                               const std::function<void(Swagger::fileUpload*)>& prepare = {}) {
    auto upload = t.makeUpload();
    upload->rawUploadOptions.resumableAboveBytes = resumableAbove;
    if (prepare)
        prepare(upload.get());
    QSignalSpy completed(upload.get(), SIGNAL(sessionCompleted(bool, QString, QString)));
    upload->findFilesToUpload();
    if (completed.isEmpty() && !completed.wait(4 * CloudWaitMs))
        return {false, QStringLiteral("no report")};
    QTest::qWait(50);
    if (completed.count() != 1)
        return {false, QStringLiteral("%1 reports").arg(completed.count())};
    return {completed.first().at(0).toBool(), completed.first().at(2).toString()};
}

QString ecgPath(const UploadRig& t) {
    return QDir(t.folder()).filePath(QStringLiteral("ecg.txt"));
}

QString resumeFile(const UploadRig& t) {
    return QDir(t.folder()).filePath(QStringLiteral("ecg.tus"));
}

QByteArray resumeState(const QString& url, qint64 size, const QString& sha256, const QString& session) {
    return QJsonDocument(QJsonObject{{"url", url},
                                     {"size", static_cast<double>(size)},
                                     {"sha256", sha256},
                                     {"session", session},
                                     {"type", "ecg"}})
        .toJson(QJsonDocument::Compact);
}

bool writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

const QStringList AllTypes{"breath", "ecg", "imu", "logfile"};
const QStringList AllMarkers{"breath.app", "ecg.app", "imu.app", "logfile.app"};

} // namespace

void TusUploadTest::multipartWhereNotResumable_data() {
    QTest::addColumn<QStringList>("cloudArgs");
    QTest::addColumn<qint64>("resumableAbove");
    QTest::addColumn<QStringList>("requests");
    // Files at or below the threshold: not even the question.
    QTest::newRow("small files, resumable cloud")
        << QStringList{} << RawUploadOptions::DefaultResumableAboveBytes
        << QStringList{"POST", "POST", "POST", "POST"};
    QTest::newRow("large files, cloud without resumable uploads")
        << QStringList{"--no-tus"} << qint64(0)
        << QStringList{"OPTIONS", "POST", "OPTIONS", "POST", "OPTIONS", "POST", "OPTIONS", "POST"};
}

void TusUploadTest::multipartWhereNotResumable() {
    QFETCH(QStringList, cloudArgs);
    QFETCH(qint64, resumableAbove);
    QFETCH(QStringList, requests);
    UploadRig t(cloudArgs);
    QVERIFY(t.start(OpsRig::requiredFiles()));

    const auto outcome = runUpload(t, resumableAbove);
    QCOMPARE(outcome, qMakePair(true, QString()));
    QCOMPARE(t.storedTypes(), AllTypes);
    QCOMPARE(t.markers(), AllMarkers);
    QTRY_COMPARE(rawRequests(t), requests);
    QCOMPARE(tusCount(t, "created"), qint64(0));
    QVERIFY(QDir(t.folder()).entryList({QStringLiteral("*.tus")}).isEmpty());
}

void TusUploadTest::droppedChunks() {
    UploadRig t;
    QVERIFY(t.start(OpsRig::requiredFiles()));
    const qint64 size = 64 * MiB;
    QVERIFY(writeLarge(ecgPath(t), size));

    // Once the cloud holds 8, 24 and 40 MiB, the next chunk's connection is dropped part-way.
    QList<QPair<qint64, qint64>> drops{{8 * MiB, 1000}, {24 * MiB, MiB}, {40 * MiB, 3 * MiB}};
    const int dropCount = drops.size();
    const bool peakReset = resetPeakResident();
    const qint64 residentBefore = processStatusKiB("VmRSS");
    const auto outcome =
        runUpload(t, RawUploadOptions::DefaultResumableAboveBytes, [&](Swagger::fileUpload* u) {
            QObject::connect(
                u, &Swagger::fileUpload::fileProgress, u, [&](const QString& name, qint64 stored, qint64) {
                    if (name != QLatin1String("ecg.txt") || drops.isEmpty() || stored < drops.first().first)
                        return;
                    t.rig.cloud.addFault(QJsonObject{{"method", "PATCH"},
                                                     {"path", "/raw/tus/"},
                                                     {"times", 1},
                                                     {"drop_after_bytes", drops.takeFirst().second}});
                });
        });
    QCOMPARE(outcome, qMakePair(true, QString()));
    if (peakReset)
        qInfo("peak resident growth during the upload: %lld KiB", processStatusKiB("VmHWM") - residentBefore);
    QVERIFY(drops.isEmpty());
    QCOMPARE(t.storedTypes(), AllTypes); // each checked against the local file's SHA-256
    QCOMPARE(t.markers(), AllMarkers);
    QVERIFY(!QFile::exists(resumeFile(t)));
    QCOMPARE(tusCount(t, "created"), qint64(1));
    QCOMPARE(tusCount(t, "completed"), qint64(1));
    // Only what the drops cut short was sent twice.
    const qint64 received = tusCount(t, "bytes_received");
    qInfo("bytes received %lld for a file of %lld bytes after %d drops", received, size, dropCount);
    QVERIFY(received >= size);
    QVERIFY2(received - size < dropCount * Chunk, qPrintable(QString::number(received - size)));
}

void TusUploadTest::refusedChunk_data() {
    QTest::addColumn<int>("refusals");
    QTest::addColumn<bool>("success");
    QTest::newRow("refused once, sent again") << 1 << true;
    QTest::newRow("refused three times, left for a later attempt") << 3 << false;
}

void TusUploadTest::refusedChunk() {
    QFETCH(int, refusals);
    QFETCH(bool, success);
    UploadRig t;
    QVERIFY(t.start(OpsRig::requiredFiles()));
    const qint64 size = 9 * MiB; // three chunks
    QVERIFY(writeLarge(ecgPath(t), size));

    // The second chunk arrives altered, as many times as the row says.
    bool added = false;
    const auto outcome =
        runUpload(t, RawUploadOptions::DefaultResumableAboveBytes, [&](Swagger::fileUpload* u) {
            QObject::connect(u, &Swagger::fileUpload::fileProgress, u,
                             [&](const QString& name, qint64 stored, qint64) {
                                 if (name == QLatin1String("ecg.txt") && stored >= Chunk && !added)
                                     added = t.rig.cloud.addFault(QJsonObject{{"method", "PATCH"},
                                                                              {"path", "/raw/tus/"},
                                                                              {"times", refusals},
                                                                              {"corrupt_chunk", true}});
                             });
        });
    QVERIFY(added);
    QCOMPARE(tusCount(t, "refused_chunks"), qint64(refusals));
    QCOMPARE(outcome.first, success);
    if (success) {
        QCOMPARE(t.storedTypes(), AllTypes);
        QCOMPARE(t.markers(), AllMarkers);
        QVERIFY(!QFile::exists(resumeFile(t)));
        return;
    }
    QVERIFY2(outcome.second.contains(QStringLiteral("ecg.txt")), qPrintable(outcome.second));
    QCOMPARE(t.storedTypes(), (QStringList{"breath", "imu", "logfile"}));
    QCOMPARE(t.markers(), (QStringList{"breath.app", "imu.app", "logfile.app"}));
    QVERIFY(QFile::exists(resumeFile(t)));

    // A later attempt goes on from the cloud's offset: it sends only the rest of the file.
    const qint64 before = tusCount(t, "bytes_received");
    QCOMPARE(runUpload(t), qMakePair(true, QString()));
    QCOMPARE(tusCount(t, "bytes_received") - before, size - Chunk);
    QCOMPARE(tusCount(t, "created"), qint64(1));
    QCOMPARE(t.storedTypes(), (QStringList{"breath", "imu", "logfile", "ecg"}));
    QCOMPARE(t.markers(), AllMarkers);
    QVERIFY(!QFile::exists(resumeFile(t)));
}

void TusUploadTest::wholeFileRefused() {
    UploadRig t;
    QVERIFY(t.start(OpsRig::requiredFiles()));
    const qint64 size = 9 * MiB;
    QVERIFY(writeLarge(ecgPath(t), size));
    const QString sha256 = OpsRig::sha256Of(ecgPath(t));

    // An upload of the right length whose announced SHA-256 the bytes will not match (as when the
    // stored bytes are damaged on the cloud), named by a resume file that fits the file.
    const QString raw =
        t.rig.cloud.basePath() + QStringLiteral("/session/") + t.cloudId + QStringLiteral("/raw");
    const QByteArray metadata =
        "type " + QByteArray("ecg").toBase64() + ",patient_fiscalcode " + QByteArray(FiscalCode).toBase64() +
        ",filename " + QByteArray("ecg.txt").toBase64() + ",sha256 " + QByteArray(64, 'a').toBase64();
    QCOMPARE(t.rig.cloud.request("POST", raw, {},
                                 {{"Tus-Resumable", "1.0.0"},
                                  {"Upload-Length", QByteArray::number(size)},
                                  {"Upload-Metadata", metadata}}),
             201);
    const QJsonArray uploads = tus(t).value(QStringLiteral("uploads")).toArray();
    QCOMPARE(uploads.size(), 1);
    const QString url = t.rig.cloud.host() + raw + QStringLiteral("/tus/") +
                        uploads.first().toObject().value(QStringLiteral("id")).toString();
    QVERIFY(writeFile(resumeFile(t), resumeState(url, size, sha256, t.cloudId)));

    const auto outcome = runUpload(t);
    QCOMPARE(outcome.first, false);
    QCOMPARE(t.storedTypes(), (QStringList{"breath", "imu", "logfile"}));
    QCOMPARE(t.markers(), (QStringList{"breath.app", "imu.app", "logfile.app"}));
    QVERIFY(!QFile::exists(resumeFile(t)));
    QCOMPARE(tusCount(t, "bytes_received"), size); // the agent resumed that upload

    // The refused upload is forgotten: the next attempt creates a new one.
    QCOMPARE(runUpload(t), qMakePair(true, QString()));
    QCOMPARE(tusCount(t, "created"), qint64(2));
    QCOMPARE(t.storedTypes(), (QStringList{"breath", "imu", "logfile", "ecg"}));
    QCOMPARE(t.markers(), AllMarkers);
}

void TusUploadTest::staleResumeFile_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("other size") << "size";
    QTest::newRow("other content") << "sha256";
    QTest::newRow("other cloud session") << "session";
    QTest::newRow("upload unknown to the cloud") << "unknown";
    QTest::newRow("upload on another server") << "server";
    QTest::newRow("link to a fitting resume file") << "link";
    QTest::newRow("not JSON") << "garbage";
}

void TusUploadTest::staleResumeFile() {
    QFETCH(QString, kind);
    UploadRig t;
    QVERIFY(t.start(OpsRig::requiredFiles()));
    const qint64 size = 9 * MiB;
    QVERIFY(writeLarge(ecgPath(t), size));
    const QString sha256 = OpsRig::sha256Of(ecgPath(t));
    const QString raw = t.rig.cloud.host() + t.rig.cloud.basePath() + QStringLiteral("/session/") +
                        t.cloudId + QStringLiteral("/raw");

    // Each resume file fits the file but for one thing; none names an upload the cloud holds for
    // these bytes, so each must give way to a new upload.
    const QString unknown = raw + QStringLiteral("/tus/0123456789abcdef");
    QByteArray state = resumeState(unknown, size, sha256, t.cloudId);
    if (kind == QLatin1String("size"))
        state = resumeState(unknown, size + 1, sha256, t.cloudId);
    else if (kind == QLatin1String("sha256"))
        state = resumeState(unknown, size, QString(64, QLatin1Char('0')), t.cloudId);
    else if (kind == QLatin1String("session"))
        state = resumeState(unknown, size, sha256, QStringLiteral("6f1e2d3c-0000-4000-8000-000000000001"));
    else if (kind == QLatin1String("server"))
        state = resumeState(QStringLiteral("http://192.0.2.1:9/tus/u1"), size, sha256, t.cloudId);
    else if (kind == QLatin1String("garbage"))
        state = "{\"url\": ";
    QTemporaryDir elsewhere;
    const QString target = elsewhere.filePath(QStringLiteral("ecg.tus"));
    if (kind == QLatin1String("link")) {
        QVERIFY(writeFile(target, state));
        QVERIFY(QFile::link(target, resumeFile(t)));
    } else {
        QVERIFY(writeFile(resumeFile(t), state));
    }

    QCOMPARE(runUpload(t), qMakePair(true, QString()));
    QCOMPARE(t.storedTypes(), AllTypes);
    QCOMPARE(t.markers(), AllMarkers);
    QCOMPARE(tusCount(t, "created"), qint64(1));
    QCOMPARE(tusCount(t, "bytes_received"), size);
    QVERIFY(!QFileInfo(resumeFile(t)).exists() && !QFileInfo(resumeFile(t)).isSymLink());
    if (kind == QLatin1String("link")) {
        QFile kept(target); // what the link pointed to is left alone
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), state);
    }
}

void TusUploadTest::chunkAnswer_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("times");
    QTest::addColumn<bool>("success");
    QTest::addColumn<int>("created");
    // The agent asks where the cloud stands (HEAD) and goes on from there.
    QTest::newRow("offset conflict") << 409 << 1 << true << 1;
    QTest::newRow("server error") << 500 << 2 << true << 1;
    // No progress three times in a row: the file waits for a later attempt.
    QTest::newRow("server error, no progress") << 503 << 3 << false << 1;
    // The cloud says it no longer knows the upload: a new one.
    QTest::newRow("upload gone") << 404 << 1 << true << 2;
    QTest::newRow("upload expired") << 410 << 1 << true << 2;
}

void TusUploadTest::chunkAnswer() {
    QFETCH(int, status);
    QFETCH(int, times);
    QFETCH(bool, success);
    QFETCH(int, created);
    UploadRig t;
    QVERIFY(t.start(OpsRig::requiredFiles()));
    QVERIFY(writeLarge(ecgPath(t), 9 * MiB));
    // The answer comes for the second chunk, after the cloud did nothing with it.
    bool added = false;
    const auto outcome =
        runUpload(t, RawUploadOptions::DefaultResumableAboveBytes, [&](Swagger::fileUpload* u) {
            QObject::connect(u, &Swagger::fileUpload::fileProgress, u,
                             [&](const QString& name, qint64 stored, qint64) {
                                 if (name == QLatin1String("ecg.txt") && stored >= Chunk && !added)
                                     added = t.rig.cloud.addFault(QJsonObject{{"method", "PATCH"},
                                                                              {"path", "/raw/tus/"},
                                                                              {"times", times},
                                                                              {"status", status}});
                             });
        });
    QVERIFY(added);
    QCOMPARE(outcome.first, success);
    QCOMPARE(tusCount(t, "created"), qint64(created));
    if (success) {
        QCOMPARE(t.markers(), AllMarkers);
        QVERIFY(!QFile::exists(resumeFile(t)));
    } else {
        QCOMPARE(t.markers(), (QStringList{"breath.app", "imu.app", "logfile.app"}));
        QVERIFY(QFile::exists(resumeFile(t)));
    }
    QCOMPARE(t.storedTypes(), (success ? AllTypes : QStringList{"breath", "imu", "logfile"}));
}

// An agent that died after the cloud stored the file but before it wrote the marker finds, at its
// next attempt, the upload complete: it writes the marker without sending a byte.
void TusUploadTest::finishedUploadIsNotSentAgain() {
    UploadRig t;
    QVERIFY(t.start(OpsRig::requiredFiles()));
    const qint64 size = 9 * MiB;
    QVERIFY(writeLarge(ecgPath(t), size));
    QByteArray state;
    QCOMPARE(runUpload(t, RawUploadOptions::DefaultResumableAboveBytes,
                       [&](Swagger::fileUpload* u) {
                           QObject::connect(u, &Swagger::fileUpload::fileProgress, u,
                                            [&](const QString&, qint64, qint64) {
                                                QFile file(resumeFile(t));
                                                if (state.isEmpty() && file.open(QIODevice::ReadOnly))
                                                    state = file.readAll();
                                            });
                       }),
             qMakePair(true, QString()));
    QVERIFY(!state.isEmpty());
    // As the killed agent left the folder: the resume file, no marker.
    QVERIFY(QFile::remove(QDir(t.folder()).filePath(QStringLiteral("ecg.app"))));
    QVERIFY(writeFile(resumeFile(t), state));

    QCOMPARE(runUpload(t), qMakePair(true, QString()));
    QCOMPARE(tusCount(t, "bytes_received"), size);
    QCOMPARE(tusCount(t, "created"), qint64(1));
    QCOMPARE(t.markers(), AllMarkers);
    QVERIFY(!QFile::exists(resumeFile(t)));
    QCOMPARE(t.storedTypes(), AllTypes);
}

// The workstation appends to a recording while its snapshot goes out: the cloud gets the snapshot
// whole, but no marker says it holds the file, and a later attempt sends the file as it is then.
void TusUploadTest::fileChangesWhileSent() {
    UploadRig t;
    QVERIFY(t.start(OpsRig::requiredFiles()));
    QVERIFY(writeLarge(ecgPath(t), 9 * MiB));
    bool appended = false;
    const auto outcome =
        runUpload(t, RawUploadOptions::DefaultResumableAboveBytes, [&](Swagger::fileUpload* u) {
            QObject::connect(
                u, &Swagger::fileUpload::fileProgress, u, [&](const QString& name, qint64, qint64) {
                    QFile file(ecgPath(t));
                    if (name == QLatin1String("ecg.txt") && !appended && file.open(QIODevice::Append))
                        appended = file.write("0.5;0.5;0.5\n") > 0;
                });
        });
    QVERIFY(appended);
    QCOMPARE(outcome,
             qMakePair(false, QStringLiteral("File ecg.txt of session %1 changed while it was sent. It "
                                             "will be sent again in a later cycle.")
                                  .arg(SessionId)));
    QCOMPARE(t.markers(), (QStringList{"breath.app", "imu.app", "logfile.app"}));
    QVERIFY(!QFile::exists(resumeFile(t)));

    QCOMPARE(runUpload(t), qMakePair(true, QString()));
    QCOMPARE(tusCount(t, "created"), qint64(2));
    QCOMPARE(t.markers(), AllMarkers);
    QCOMPARE(t.storedTypes(), AllTypes); // the ECG as it is now
}

QTEST_GUILESS_MAIN(TusUploadTest)
#include "tst_tus_upload.moc"

void TusUploadTest::rateCapOnBothPaths_data() {
    QTest::addColumn<qint64>("resumableAbove");
    QTest::newRow("multipart") << RawUploadOptions::DefaultResumableAboveBytes;
    QTest::newRow("resumable") << qint64(0);
}

// The speed limit of the settings reaches the requests that carry the raw files, whichever way
// they go. The pace itself is measured at the receiver by the client's tests; here the upload of a
// 256 KiB recording at 128 KiB/s must not end before the cap allows (about 2 s, less the 30 ms the
// pacing may send ahead), and every file must arrive whole.
void TusUploadTest::rateCapOnBothPaths() {
    QFETCH(qint64, resumableAbove);
    UploadRig t;
    QVERIFY(t.start(OpsRig::requiredFiles()));
    constexpr qint64 size = 256 * 1024;
    constexpr qint64 cap = 128 * 1024;
    QVERIFY(writeLarge(ecgPath(t), size));

    QElapsedTimer elapsed;
    elapsed.start();
    const auto outcome = runUpload(t, resumableAbove, [](Swagger::fileUpload* upload) {
        upload->rawUploadOptions.maxUploadBytesPerSecond = cap;
    });
    const qint64 ms = elapsed.elapsed();
    QCOMPARE(outcome, qMakePair(true, QString()));
    QCOMPARE(t.storedTypes(), AllTypes);
    QCOMPARE(t.markers(), AllMarkers);
    QVERIFY2(ms >= 1000 * size / cap - 100, qPrintable(QStringLiteral("sent in %1 ms").arg(ms)));
}
