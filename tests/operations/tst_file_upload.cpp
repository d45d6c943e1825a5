// The raw files of one session, uploaded to the reference cloud service from a real session
// folder: which files are chosen, their order, the marker files, and the single report.

#include "OpsRig.h"

#include <QDirIterator>
#include <QtTest>

class FileUploadTest : public QObject {
    Q_OBJECT

private slots:
    void selection_data();
    void selection();
    void failedUpload_data();
    void failedUpload();
    void unknownConfirmedType_data();
    void unknownConfirmedType();
    void unreadableFile_data();
    void unreadableFile();
    void sessionNotInDatabase();
};

namespace {

constexpr int SessionId = 7;
const char* const FiscalCode = "PZNSSN80A01H501K";

// A workstation with one finished session whose folder holds the given files (markers included),
// and that session created on the cloud.
struct UploadRig {
    OpsRig rig;
    QString cloudId;

    bool start(const QStringList& files) {
        if (!rig.start() || !rig.addPatient(QString::fromLatin1(FiscalCode), QStringLiteral("Paziente")) ||
            !rig.addSession(SessionId, QString::fromLatin1(FiscalCode)) || !rig.writeSessionFiles(SessionId, files))
            return false;
        // The session exists on the cloud under the identifier the cloud gives it.
        Swagger::SWGDefaultApi api(rig.cloud.host(), rig.cloud.basePath());
        QSignalSpy created(&api, SIGNAL(createSessionSignal(QNetworkReply::NetworkError, Swagger::SWGSessionGet*)));
        std::unique_ptr<Swagger::SWGSessionPost> body(Swagger::patientAPIs::toSessionPost([] {
            SessionRecord record;
            record.id = SessionId;
            record.patientFC = FiscalCode;
            record.status = "CLOSED";
            return record;
        }()));
        api.createSession(*body);
        if (!created.wait(CloudWaitMs))
            return false;
        std::unique_ptr<Swagger::SWGSessionGet> session(
            qvariant_cast<Swagger::SWGSessionGet*>(created.first().at(1)));
        if (created.first().at(0).toInt() != 0 || !session || !session->getId())
            return false;
        cloudId = *session->getId();
        return rig.workstation.exec(
            QStringLiteral("UPDATE Sessions SET cloudId='%1' WHERE id=%2;").arg(cloudId).arg(SessionId));
    }

    std::unique_ptr<Swagger::fileUpload> makeUpload(int sessionId = SessionId) {
        return std::make_unique<Swagger::fileUpload>(rig.db.get(), rig.cloud.host(), rig.cloud.basePath(), sessionId,
                                                     cloudId, rig.ops->dataPath, QString::fromLatin1(FiscalCode));
    }

    QString folder() const { return rig.sessionFolder(SessionId); }

    // The types the cloud stored for the session, in the order they arrived, each checked against
    // the local file's digest.
    QStringList storedTypes() {
        QStringList types;
        const QJsonArray files = rig.cloudSession(SessionId).value(QStringLiteral("files")).toArray();
        for (const QJsonValue& file : files) {
            const QJsonObject object = file.toObject();
            const QString local = QDir(folder()).filePath(object.value(QStringLiteral("file_name")).toString());
            if (object.value(QStringLiteral("sha256")).toString() != OpsRig::sha256Of(local))
                types << QStringLiteral("corrupted ") + object.value(QStringLiteral("type")).toString();
            else
                types << object.value(QStringLiteral("type")).toString();
        }
        return types;
    }

    QStringList markers() const {
        return QDir(folder()).entryList(QStringList{QStringLiteral("*.app")}, QDir::Files, QDir::Name);
    }
};

QStringList sorted(QStringList list) {
    list.sort();
    return list;
}

} // namespace

void FileUploadTest::selection_data() {
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("uploads");

    const QString missing = QStringLiteral("Needed files are missing. Uploading process is stopped.");
    const QStringList required = OpsRig::requiredFiles();
    const QStringList all = OpsRig::allFiles();
    const QStringList allMarkers{"ecg.app", "breath.app", "imu.app", "logfile.app", "spo2.app", "Puls.app"};

    QTest::newRow("required files") << required << true << "" << QStringList{"breath", "ecg", "imu", "logfile"};
    QTest::newRow("required and optional files")
        << all << true << "" << QStringList{"breath", "ecg", "imu", "logfile", "Puls", "spo2"};
    QTest::newRow("marker instead of a required file")
        << QStringList{"ecg.app", "breath.txt", "imu.txt", "logfile.txt"} << true << ""
        << QStringList{"breath", "imu", "logfile"};
    QTest::newRow("file and its marker") << required + QStringList{"ecg.app"} << true << ""
                                         << QStringList{"breath", "imu", "logfile"};
    QTest::newRow("optional file marked") << all + QStringList{"spo2.app"} << true << ""
                                          << QStringList{"breath", "ecg", "imu", "logfile", "Puls"};
    QTest::newRow("only an optional file left")
        << QStringList{"ecg.app", "breath.app", "imu.app", "logfile.app", "Puls.txt"} << true << ""
        << QStringList{"Puls"};
    QTest::newRow("required files marked, nothing else") << QStringList{"ecg.app", "breath.app", "imu.app", "logfile.app"}
                                                         << true << "" << QStringList{};
    QTest::newRow("every file marked") << all + allMarkers << true << "" << QStringList{};
    QTest::newRow("required file missing")
        << QStringList{"ecg.txt", "breath.txt", "logfile.txt", "spo2.txt"} << false << missing << QStringList{};
    QTest::newRow("required file in other case")
        << QStringList{"ECG.TXT", "breath.txt", "imu.txt", "logfile.txt"} << false << missing << QStringList{};
    QTest::newRow("extra text file") << required + QStringList{"notes.txt"} << true << ""
                                     << QStringList{"breath", "ecg", "imu", "logfile"};
    QTest::newRow("foreign marker") << required + QStringList{"notes.app", "ECG.app"} << true << ""
                                    << QStringList{"breath", "ecg", "imu", "logfile"};
    QTest::newRow("empty folder") << QStringList{} << false << missing << QStringList{};
}

void FileUploadTest::selection() {
    QFETCH(QStringList, files);
    QFETCH(bool, success);
    QFETCH(QString, error);
    QFETCH(QStringList, uploads);
    UploadRig t;
    QVERIFY(t.start(files));
    const QStringList markersBefore = t.markers();

    auto upload = t.makeUpload();
    QSignalSpy completed(upload.get(), SIGNAL(sessionCompleted(bool, QString, QString)));
    upload->findFilesToUpload();
    if (uploads.isEmpty())
        QCOMPARE(completed.count(), 1); // decided without a request
    else
        QVERIFY(completed.wait(CloudWaitMs));
    QTest::qWait(100);
    QCOMPARE(completed.count(), 1);
    QCOMPARE(completed.first(), (QList<QVariant>{success, t.cloudId, error}));

    QCOMPARE(t.storedTypes(), uploads);
    // A marker beside each file the cloud confirmed; the markers found before are kept.
    QStringList expectedMarkers = markersBefore;
    for (const QString& type : uploads)
        expectedMarkers << type + QStringLiteral(".app");
    expectedMarkers.removeDuplicates();
    QCOMPARE(sorted(t.markers()), sorted(expectedMarkers));
}

void FileUploadTest::failedUpload_data() {
    QTest::addColumn<int>("failing");
    QTest::addColumn<QString>("error");
    // The error reported is that of the last file, and none when only an earlier file failed.
    QTest::newRow("second of four") << 2 << "";
    QTest::newRow("last of four") << 4 << "file rifiutato";
}

void FileUploadTest::failedUpload() {
    QFETCH(int, failing);
    QFETCH(QString, error);
    UploadRig t;
    QVERIFY(t.start(OpsRig::requiredFiles()));
    const QString path = QStringLiteral("^/session/.*/raw$");
    QVERIFY(t.rig.cloud.addFault(OpsRig::fault("POST", path, failing - 1)));
    QVERIFY(t.rig.cloud.addFault(OpsRig::fault("POST", path, 1, 500, "file rifiutato")));

    auto upload = t.makeUpload();
    QSignalSpy completed(upload.get(), SIGNAL(sessionCompleted(bool, QString, QString)));
    upload->findFilesToUpload();
    QVERIFY(completed.wait(CloudWaitMs));
    QTest::qWait(100);
    QCOMPARE(completed.count(), 1);
    QCOMPARE(completed.first(), (QList<QVariant>{false, t.cloudId, error}));

    // The other files were still sent and marked; the failed one is left for a later cycle.
    QStringList sent{"breath", "ecg", "imu", "logfile"};
    const QString failed = sent.takeAt(failing - 1);
    QCOMPARE(t.storedTypes(), sent);
    QVERIFY(!t.markers().contains(failed + QStringLiteral(".app")));
    QCOMPARE(t.markers().size(), 3);
}

void FileUploadTest::unknownConfirmedType_data() {
    QTest::addColumn<QString>("confirmedType");
    QTest::newRow("path outside the folder") << "../../escaped";
    QTest::newRow("path inside the folder") << "sub/ecg";
    QTest::newRow("unknown name") << "notes";
    QTest::newRow("nothing") << "";
}

void FileUploadTest::unknownConfirmedType() {
    QFETCH(QString, confirmedType);
    UploadRig t;
    QVERIFY(t.start(OpsRig::requiredFiles()));
    QVERIFY(QDir(t.folder()).mkdir(QStringLiteral("sub")));
    const auto snapshot = [&] {
        QStringList entries;
        QDirIterator data(t.rig.dataRoot.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                          QDirIterator::Subdirectories);
        while (data.hasNext())
            entries << data.next();
        return sorted(entries);
    };
    const QStringList before = snapshot();
    // The last upload's reply confirms a type that names no recording.
    const QString path = QStringLiteral("^/session/.*/raw$");
    QVERIFY(t.rig.cloud.addFault(OpsRig::fault("POST", path, 3)));
    QVERIFY(t.rig.cloud.addFault(OpsRig::fault(
        "POST", path, 1, 200,
        QString::fromUtf8(QJsonDocument(QJsonObject{{"current_type", confirmedType}}).toJson(QJsonDocument::Compact)))));

    auto upload = t.makeUpload();
    QSignalSpy completed(upload.get(), SIGNAL(sessionCompleted(bool, QString, QString)));
    upload->findFilesToUpload();
    QVERIFY(completed.wait(CloudWaitMs));
    QCOMPARE(completed.count(), 1);
    QCOMPARE(completed.first().at(0).toBool(), false);
    QVERIFY(completed.first().at(2).toString().contains(QStringLiteral("logfile.txt")));

    // Only the markers of the three confirmed files appeared; nothing else was created.
    QStringList expected = before;
    for (const char* marker : {"breath.app", "ecg.app", "imu.app"})
        expected << QDir(t.folder()).filePath(QString::fromLatin1(marker));
    QCOMPARE(snapshot(), sorted(expected));
    QVERIFY(!QFile::exists(QDir::cleanPath(QDir(t.folder()).filePath(confirmedType + QStringLiteral(".app")))));
}

void FileUploadTest::unreadableFile_data() {
    QTest::addColumn<bool>("replaceByFolder");
    QTest::newRow("file removed after the listing") << false;
    QTest::newRow("folder in place of a file") << true;
}

void FileUploadTest::unreadableFile() {
    QFETCH(bool, replaceByFolder);
    UploadRig t;
    QVERIFY(t.start(replaceByFolder ? QStringList{"breath.txt", "imu.txt", "logfile.txt"} : OpsRig::requiredFiles()));
    if (replaceByFolder)
        QVERIFY(QDir(t.folder()).mkdir(QStringLiteral("ecg.txt")));

    auto upload = t.makeUpload();
    QSignalSpy completed(upload.get(), SIGNAL(sessionCompleted(bool, QString, QString)));
    upload->findFilesToUpload();
    // The first upload (breath.txt) is under way; ecg.txt is next.
    if (!replaceByFolder)
        QVERIFY(QFile::remove(QDir(t.folder()).filePath(QStringLiteral("ecg.txt"))));
    QVERIFY(completed.wait(CloudWaitMs));
    QTest::qWait(100);
    QCOMPARE(completed.count(), 1);
    QCOMPARE(completed.first().at(0).toBool(), false);
    const QString error = completed.first().at(2).toString();
    QVERIFY2(error.contains(QStringLiteral("ecg.txt")), qPrintable(error));
    QCOMPARE(t.storedTypes(), (QStringList{"breath", "imu", "logfile"}));
    QCOMPARE(t.markers(), (QStringList{"breath.app", "imu.app", "logfile.app"}));
}

void FileUploadTest::sessionNotInDatabase() {
    UploadRig t;
    QVERIFY(t.start(OpsRig::requiredFiles()));
    // The data root itself holds recordings; they belong to no session and must not be sent.
    const QString root = t.rig.dataRoot.path();
    for (const QString& name : OpsRig::requiredFiles()) {
        QFile file(QDir(root).filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    auto upload = t.makeUpload(999);
    QSignalSpy completed(upload.get(), SIGNAL(sessionCompleted(bool, QString, QString)));
    upload->findFilesToUpload();
    QCOMPARE(completed.count(), 1);
    QCOMPARE(completed.first(),
             (QList<QVariant>{false, t.cloudId,
                              QStringLiteral("Session 999 not found in local DB. Uploading process is stopped.")}));
    QVERIFY(QDir(root).entryList(QStringList{QStringLiteral("*.app")}).isEmpty());
}

QTEST_GUILESS_MAIN(FileUploadTest)
#include "tst_file_upload.moc"
