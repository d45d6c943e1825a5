// The raw files of one session, uploaded to the reference cloud service from a real session
// folder: which files are chosen, their order, the marker files, and the single report.

#include "UploadRig.h"

#include <QDirIterator>
#include <QtTest>

// Each slot prepares a session with an UploadRig, makes one upload object with makeUpload and
// starts it with findFilesToUpload. It then checks three outcomes: the single sessionCompleted
// signal (success flag, cloud id, error text), the types the cloud stored, and the .app markers
// left in the session folder.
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
    void confirmedTypeDiffers();
    void markerOwnership_data();
    void markerOwnership();
    void pathsLeavingDataFolder_data();
    void pathsLeavingDataFolder();
    void fileShrinksWhileSent();
};

// Each row gives the files placed in the session folder, the expected success flag and error text,
// and the types the cloud should store. The expected lists follow the order breath, ecg, imu,
// logfile, Puls, spo2, with Puls after logfile, so letter case does not affect the order.
void FileUploadTest::selection_data() {
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("uploads");

    // The one error text every failing row expects. It is reported when a required recording is
    // absent, and in that case no file is sent.
    const QString missing = QStringLiteral("Needed files are missing. Uploading process is stopped.");
    // The first two rows show what the rig gives. requiredFiles holds the four recordings breath,
    // ecg, imu and logfile as .txt files, and allFiles adds Puls and spo2.
    const QStringList required = OpsRig::requiredFiles();
    const QStringList all = OpsRig::allFiles();
    // One marker per recording type; each marker stands for a recording the cloud has already
    // confirmed.
    const QStringList allMarkers{"ecg.app", "breath.app", "imu.app", "logfile.app", "spo2.app", "Puls.app"};

    QTest::newRow("required files") << required << true << ""
                                    << QStringList{"breath", "ecg", "imu", "logfile"};
    QTest::newRow("required and optional files")
        << all << true << "" << QStringList{"breath", "ecg", "imu", "logfile", "Puls", "spo2"};
    // ecg.txt is absent but ecg.app is there, so ecg counts as present and already sent. The
    // session succeeds with three uploads.
    QTest::newRow("marker instead of a required file")
        << QStringList{"ecg.app", "breath.txt", "imu.txt", "logfile.txt"} << true << ""
        << QStringList{"breath", "imu", "logfile"};
    // A recording that sits beside its marker is not sent again; the marker wins over the file.
    QTest::newRow("file and its marker")
        << required + QStringList{"ecg.app"} << true << "" << QStringList{"breath", "imu", "logfile"};
    QTest::newRow("optional file marked") << all + QStringList{"spo2.app"} << true << ""
                                          << QStringList{"breath", "ecg", "imu", "logfile", "Puls"};
    // Every required type is marked and only the optional Puls recording is unmarked, so exactly
    // one upload is made.
    QTest::newRow("only an optional file left")
        << QStringList{"ecg.app", "breath.app", "imu.app", "logfile.app", "Puls.txt"} << true << ""
        << QStringList{"Puls"};
    // Nothing is left to send, yet the session succeeds, and the signal arrives without any
    // request.
    QTest::newRow("required files marked, nothing else")
        << QStringList{"ecg.app", "breath.app", "imu.app", "logfile.app"} << true << "" << QStringList{};
    QTest::newRow("every file marked") << all + allMarkers << true << "" << QStringList{};
    // imu is neither present nor marked, and the present spo2 does not make up for it. The session
    // stops before any upload, as the empty uploads list shows.
    QTest::newRow("required file missing") << QStringList{"ecg.txt", "breath.txt", "logfile.txt", "spo2.txt"}
                                           << false << missing << QStringList{};
    // File names are matched with their case, so ECG.TXT does not count as the ecg recording and
    // ecg is missing.
    QTest::newRow("required file in other case")
        << QStringList{"ECG.TXT", "breath.txt", "imu.txt", "logfile.txt"} << false << missing
        << QStringList{};
    // A text file whose name is not a recording type is left alone.
    QTest::newRow("extra text file") << required + QStringList{"notes.txt"} << true << ""
                                     << QStringList{"breath", "ecg", "imu", "logfile"};
    // A marker that names no type, or names a type in the wrong case, does not stand in for a
    // recording. All four files are sent, and both foreign markers stay because markersBefore
    // includes them.
    QTest::newRow("foreign marker") << required + QStringList{"notes.app", "ECG.app"} << true << ""
                                    << QStringList{"breath", "ecg", "imu", "logfile"};
    // An empty folder fails like any folder that lacks a required file.
    QTest::newRow("empty folder") << QStringList{} << false << missing << QStringList{};
}

void FileUploadTest::selection() {
    QFETCH(QStringList, files);
    QFETCH(bool, success);
    QFETCH(QString, error);
    QFETCH(QStringList, uploads);
    UploadRig t;
    QVERIFY(t.start(files));
    // These are the markers present before the upload, for example ecg.app for the row "file and
    // its marker". All of them must still be there afterwards.
    const QStringList markersBefore = t.markers();

    auto upload = t.makeUpload();
    // The spy records every emission. Its three arguments are compared below as success flag,
    // cloud session id and error text.
    QSignalSpy completed(upload.get(), SIGNAL(sessionCompleted(bool, QString, QString)));
    upload->findFilesToUpload();
    // When the expected uploads list is empty, no request is made. The signal must therefore
    // already have been emitted inside findFilesToUpload, before control returns here.
    if (uploads.isEmpty())
        QCOMPARE(completed.count(), 1); // decided without a request
    else
        QVERIFY(completed.wait(CloudWaitMs));
    // The extra 100 ms gives a second, unwanted emission time to arrive, so the count check can
    // catch it.
    QTest::qWait(100);
    QCOMPARE(completed.count(), 1);
    // The cloud id is reported on success and on failure alike; the error text is empty on
    // success.
    QCOMPARE(completed.first(), (QList<QVariant>{success, t.cloudId, error}));

    // storedTypes holds what the cloud received, so a recording that was already marked must not
    // appear in it.
    QCOMPARE(t.storedTypes(), uploads);
    // A marker beside each file the cloud confirmed; the markers found before are kept.
    QStringList expectedMarkers = markersBefore;
    // Worked example for "file and its marker": markersBefore holds ecg.app, and the uploads add
    // breath.app, imu.app and logfile.app, giving four markers. Sorting both sides makes the
    // comparison independent of order.
    for (const QString& type : uploads)
        expectedMarkers << type + QStringLiteral(".app");
    // removeDuplicates keeps the expected list free of repeats when a confirmed type's marker was
    // already present.
    expectedMarkers.removeDuplicates();
    QCOMPARE(sorted(t.markers()), sorted(expectedMarkers));
}

// The four required files are sent in the order breath, ecg, imu, logfile. The row picks which of
// them the cloud refuses, counted from 1.
void FileUploadTest::failedUpload_data() {
    QTest::addColumn<int>("failing");
    QTest::addColumn<QString>("error");
    // The error reported is that of the last file, and none when only an earlier file failed.
    QTest::newRow("second of four") << 2 << "";
    // The expected error text is the body of the refusing reply set up below.
    QTest::newRow("last of four") << 4 << "file rifiutato";
}

void FileUploadTest::failedUpload() {
    QFETCH(int, failing);
    QFETCH(QString, error);
    UploadRig t;
    QVERIFY(t.start(OpsRig::requiredFiles()));
    const QString path = QStringLiteral("^/session/.*/raw$");
    // The first rule covers the failing − 1 posts before the refused one. The second rule answers
    // the next post with status 500 and the body that becomes the reported error, so for failing =
    // 2 the second post, ecg, is refused.
    QVERIFY(t.rig.cloud.addFault(OpsRig::fault("POST", path, failing - 1)));
    QVERIFY(t.rig.cloud.addFault(OpsRig::fault("POST", path, 1, 500, "file rifiutato")));

    auto upload = t.makeUpload();
    QSignalSpy completed(upload.get(), SIGNAL(sessionCompleted(bool, QString, QString)));
    upload->findFilesToUpload();
    QVERIFY(completed.wait(CloudWaitMs));
    QTest::qWait(100);
    QCOMPARE(completed.count(), 1);
    // The flag is false in both rows, but the error text is set only when the refused file is the
    // last one.
    QCOMPARE(completed.first(), (QList<QVariant>{false, t.cloudId, error}));

    // The other files were still sent and marked; the failed one is left for a later cycle.
    QStringList sent{"breath", "ecg", "imu", "logfile"};
    // takeAt removes the refused type from the expected list: failing = 2 takes "ecg" and leaves
    // breath, imu, logfile.
    const QString failed = sent.takeAt(failing - 1);
    QCOMPARE(t.storedTypes(), sent);
    QVERIFY(!t.markers().contains(failed + QStringLiteral(".app")));
    // There are three markers, one per file the cloud accepted. The refused file gets none, so it
    // counts as unsent in the next cycle.
    QCOMPARE(t.markers().size(), 3);
}

// Each row is the current_type value the cloud's reply confirms; none of them names one of the
// session's recordings.
void FileUploadTest::unknownConfirmedType_data() {
    QTest::addColumn<QString>("confirmedType");
    QTest::newRow("path outside the folder") << "../escaped";
    QTest::newRow("path inside the folder") << "sub/ecg";
    QTest::newRow("unknown name") << "notes";
    QTest::newRow("nothing") << "";
}

void FileUploadTest::unknownConfirmedType() {
    QFETCH(QString, confirmedType);
    UploadRig t;
    QVERIFY(t.start(OpsRig::requiredFiles()));
    // A real sub folder gives "sub/ecg" an existing directory to point into. A marker written
    // there would therefore be possible, and the snapshot would show it.
    QVERIFY(QDir(t.folder()).mkdir(QStringLiteral("sub")));
    // Lists every entry under the data root, including hidden entries and those in sub folders,
    // and sorts the list. Any file created anywhere below the root therefore changes the result.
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
    // The first three posts (breath, ecg and imu) get ordinary answers. The fourth, logfile, is
    // answered with status 200 and the body built below.
    QVERIFY(t.rig.cloud.addFault(OpsRig::fault("POST", path, 3)));
    QVERIFY(t.rig.cloud.addFault(OpsRig::fault(
        "POST", path, 1, 200,
        QString::fromUtf8(
            QJsonDocument(QJsonObject{{"current_type", confirmedType}}).toJson(QJsonDocument::Compact)))));

    auto upload = t.makeUpload();
    QSignalSpy completed(upload.get(), SIGNAL(sessionCompleted(bool, QString, QString)));
    upload->findFilesToUpload();
    QVERIFY(completed.wait(CloudWaitMs));
    QCOMPARE(completed.count(), 1);
    QCOMPARE(completed.first().at(0).toBool(), false);
    // The error names logfile.txt, the file whose reply confirmed the unknown type.
    QVERIFY(completed.first().at(2).toString().contains(QStringLiteral("logfile.txt")));

    // Only the markers of the three confirmed files appeared; nothing else was created.
    QStringList expected = before;
    // The expected set is the entries found before plus breath.app, ecg.app and imu.app in the
    // session folder.
    for (const char* marker : {"breath.app", "ecg.app", "imu.app"})
        expected << QDir(t.folder()).filePath(QString::fromLatin1(marker));
    QCOMPARE(snapshot(), sorted(expected));
    // cleanPath resolves the path the confirmed type would give a marker. "../escaped" lands
    // beside the session folder, and "" gives a file named .app inside it; neither may exist.
    QVERIFY(
        !QFile::exists(QDir::cleanPath(QDir(t.folder()).filePath(confirmedType + QStringLiteral(".app")))));
}

void FileUploadTest::unreadableFile_data() {
    QTest::addColumn<bool>("replaceByFolder");
    QTest::newRow("file removed after the listing") << false;
    QTest::newRow("folder in place of a file") << true;
}

void FileUploadTest::unreadableFile() {
    QFETCH(bool, replaceByFolder);
    UploadRig t;
    // In the folder row, ecg.txt is left out of the start list and created as a directory instead.
    // The listing then sees an entry of that name that cannot be read as a file.
    QVERIFY(t.start(replaceByFolder ? QStringList{"breath.txt", "imu.txt", "logfile.txt"}
                                    : OpsRig::requiredFiles()));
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
    // The error names the unreadable file; QVERIFY2 prints the actual text when it does not.
    QVERIFY2(error.contains(QStringLiteral("ecg.txt")), qPrintable(error));
    // The other three files are still sent and marked; the unreadable one has no marker.
    QCOMPARE(t.storedTypes(), (QStringList{"breath", "imu", "logfile"}));
    QCOMPARE(t.markers(), (QStringList{"breath.app", "imu.app", "logfile.app"}));
}

void FileUploadTest::sessionNotInDatabase() {
    UploadRig t;
    QVERIFY(t.start(OpsRig::requiredFiles()));
    // The data root itself holds recordings; they belong to no session and must not be sent.
    const QString root = t.rig.dataRoot.path();
    // Empty files with the recordings' names are placed in the data root itself. If the unknown
    // session resolved to the root, these would be found and sent.
    for (const QString& name : OpsRig::requiredFiles()) {
        QFile file(QDir(root).filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // Session id 999 is not in the workstation database, as the expected error text states.
    auto upload = t.makeUpload(999);
    QSignalSpy completed(upload.get(), SIGNAL(sessionCompleted(bool, QString, QString)));
    upload->findFilesToUpload();
    // The lookup fails before any request is made, so the signal has already been emitted and no
    // wait is needed.
    QCOMPARE(completed.count(), 1);
    QCOMPARE(completed.first(),
             (QList<QVariant>{
                 false, t.cloudId,
                 QStringLiteral("Session 999 not found in local DB. Uploading process is stopped.")}));
    // No marker was written in the root.
    QVERIFY(QDir(root).entryList(QStringList{QStringLiteral("*.app")}).isEmpty());
}

void FileUploadTest::confirmedTypeDiffers() {
    UploadRig t;
    QVERIFY(t.start(OpsRig::requiredFiles()));
    // Every upload is answered as if it had been the ECG.
    QVERIFY(t.rig.cloud.addFault(
        OpsRig::fault("POST", QStringLiteral("^/session/.*/raw$"), -1, 201, R"({"current_type": "ecg"})")));
    auto upload = t.makeUpload();
    QSignalSpy completed(upload.get(), SIGNAL(sessionCompleted(bool, QString, QString)));
    upload->findFilesToUpload();
    QVERIFY(completed.wait(CloudWaitMs));
    QCOMPARE(completed.count(), 1);
    QCOMPARE(completed.first().at(0).toBool(), false);
    // breath, imu and logfile all get a confirmation that does not match, but only the last one,
    // logfile, is reported.
    QCOMPARE(completed.first().at(2).toString(),
             QStringLiteral("The cloud confirmed the type \"ecg\" for file logfile.txt, which was sent as "
                            "\"logfile\"."));
    // Only the file sent as ECG got its marker.
    QCOMPARE(t.markers(), QStringList{"ecg.app"});
}

// Each row gives what occupies ecg.app before the upload, whether the upload trusts markers
// without a label, the types the cloud should store and the success flag.
void FileUploadTest::markerOwnership_data() {
    QTest::addColumn<QString>("marker");
    QTest::addColumn<bool>("createdEarlier");
    QTest::addColumn<QStringList>("uploads");
    QTest::addColumn<bool>("success");
    const QStringList all{"breath", "ecg", "imu", "logfile"};
    const QStringList withoutEcg{"breath", "imu", "logfile"};
    // A marker whose content is this session's cloud id counts, so ecg is not sent.
    QTest::newRow("marker naming this session") << "this session" << false << withoutEcg << true;
    // An empty marker counts only when trustUnlabelledMarkers is set.
    QTest::newRow("empty marker of a session created earlier") << "empty" << true << withoutEcg << true;
    // A database restored from before the first synchronisation, or a folder shared with another
    // session: the files went to another cloud session.
    QTest::newRow("empty marker of a session created now") << "empty" << false << all << true;
    // A label that names another cloud session does not count, even with trust set, so ecg is sent
    // again.
    QTest::newRow("marker naming another session") << "another session" << true << all << true;
    // A symbolic link is not a marker, even when its target names this session, so ecg is sent
    // again.
    QTest::newRow("link to a marker of this session") << "link" << true << all << true;
    QTest::newRow("dangling link") << "dangling link" << true << all << true;
    // The file is sent, but its marker cannot take the folder's place: the session is not done.
    QTest::newRow("folder named like the marker") << "folder" << true << all << false;
}

void FileUploadTest::markerOwnership() {
    QFETCH(QString, marker);
    QFETCH(bool, createdEarlier);
    QFETCH(QStringList, uploads);
    QFETCH(bool, success);
    UploadRig t;
    QVERIFY(t.start(OpsRig::requiredFiles()));
    // markerPath is ecg.app inside the session folder. elsewhere.app lies in the data root,
    // outside the session folder, and serves as the link target.
    const QString markerPath = QDir(t.folder()).filePath(QStringLiteral("ecg.app"));
    const QString elsewhere = t.rig.dataRoot.filePath(QStringLiteral("elsewhere.app"));
    // Returns true only when the file opens and every byte is written.
    const auto writeFile = [](const QString& path, const QByteArray& content) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
    };
    if (marker == QLatin1String("this session"))
        QVERIFY(writeFile(markerPath, t.cloudId.toUtf8()));
    else if (marker == QLatin1String("empty"))
        QVERIFY(writeFile(markerPath, QByteArray()));
    else if (marker == QLatin1String("another session"))
        QVERIFY(writeFile(markerPath, "6f1e2d3c-0000-4000-8000-000000000001\n"));
    else if (marker == QLatin1String("link"))
        QVERIFY(writeFile(elsewhere, t.cloudId.toUtf8()) && QFile::link(elsewhere, markerPath));
    else if (marker == QLatin1String("dangling link"))
        QVERIFY(QFile::link(elsewhere, markerPath));
    else
        QVERIFY(QDir(t.folder()).mkdir(QStringLiteral("ecg.app")));

    auto upload = t.makeUpload();
    // createdEarlier decides whether an empty ecg.app counts as this session's marker.
    upload->trustUnlabelledMarkers = createdEarlier;
    QSignalSpy completed(upload.get(), SIGNAL(sessionCompleted(bool, QString, QString)));
    upload->findFilesToUpload();
    QVERIFY(completed.wait(CloudWaitMs));
    QCOMPARE(completed.count(), 1);
    QCOMPARE(completed.first().at(0).toBool(), success);
    QCOMPARE(t.storedTypes(), uploads);

    // A link in the marker's place is replaced by a marker of this session; what it pointed to
    // is left as it was (a dangling link's target is not created).
    const QFileInfo info(markerPath);
    // The directory stays a directory and the error names ecg.txt, and the success flag is false,
    // as the row expects.
    if (marker == QLatin1String("folder")) {
        QVERIFY(info.isDir());
        QVERIFY(completed.first().at(2).toString().contains(QStringLiteral("ecg.txt")));
        return;
    }
    // Every other row ends with a regular file at ecg.app, never a link.
    QVERIFY(!info.isSymLink());
    QVERIFY(info.isFile());
    QFile written(markerPath);
    QVERIFY(written.open(QIODevice::ReadOnly));
    // Whitespace around the label is trimmed, so a trailing newline does not matter.
    const QByteArray label = written.readAll().trimmed();
    // A trusted empty marker is left empty; any other marker holds this session's id.
    QVERIFY(label.isEmpty() || label == t.cloudId.toUtf8());
    // When ecg was sent, its new marker carries the cloud id.
    if (uploads.contains(QStringLiteral("ecg")))
        QCOMPARE(label, t.cloudId.toUtf8());
    // The link's target keeps its content, this session's id, and is not rewritten through the
    // link.
    if (marker == QLatin1String("link")) {
        QFile target(elsewhere);
        QVERIFY(target.open(QIODevice::ReadOnly));
        QCOMPARE(target.readAll(), t.cloudId.toUtf8());
    }
    // The dangling link's target must not be created by a write through the link.
    if (marker == QLatin1String("dangling link"))
        QVERIFY(!QFile::exists(elsewhere));
}

void FileUploadTest::pathsLeavingDataFolder_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("folder name climbing out") << "dotdot";
    QTest::newRow("folder linked outside") << "folder link";
    QTest::newRow("raw file linked outside") << "file link";
}

void FileUploadTest::pathsLeavingDataFolder() {
    QFETCH(QString, kind);
    UploadRig t;
    QVERIFY(t.start(OpsRig::requiredFiles()));
    // A folder beside the data folder holding recordings of its own.
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    for (const QString& name : OpsRig::requiredFiles())
        QVERIFY(QFile::copy(QDir(t.folder()).filePath(name), outside.filePath(name)));
    const QString outsideEcg = outside.filePath(QStringLiteral("ecg.txt"));
    QVERIFY(QFile::resize(outsideEcg, 10));
    // This is the path of the outside folder relative to the data root. When the folder does not
    // lie under the root, the path begins with "..".
    const QString relative = QDir(t.rig.dataRoot.path()).relativeFilePath(outside.path());

    if (kind == QLatin1String("dotdot")) {
        // The session's folder name in the workstation database becomes that relative path, which
        // climbs out of the data root.
        QVERIFY(t.rig.workstation.exec(QStringLiteral("UPDATE Sessions SET dataPathName='%1' WHERE id=%2;")
                                           .arg(relative)
                                           .arg(SessionId)));
    } else if (kind == QLatin1String("folder link")) {
        // The session folder is replaced by a symbolic link to the outside folder. Its name is
        // unchanged, but it resolves elsewhere.
        QVERIFY(QDir(t.folder()).removeRecursively());
        QVERIFY(QFile::link(outside.path(), t.folder()));
    } else {
        // Only ecg.txt is replaced, by a link to the outside copy; the folder itself stays inside
        // the data root.
        QVERIFY(QFile::remove(QDir(t.folder()).filePath(QStringLiteral("ecg.txt"))));
        QVERIFY(QFile::link(outsideEcg, QDir(t.folder()).filePath(QStringLiteral("ecg.txt"))));
    }

    auto upload = t.makeUpload();
    QSignalSpy completed(upload.get(), SIGNAL(sessionCompleted(bool, QString, QString)));
    upload->findFilesToUpload();
    // The folder rows can be refused before any request, and then the signal is already there. The
    // file-link row needs a wait.
    if (completed.isEmpty())
        QVERIFY(completed.wait(CloudWaitMs));
    QCOMPARE(completed.count(), 1);
    QCOMPARE(completed.first().at(0).toBool(), false);
    const QString error = completed.first().at(2).toString();
    // Nothing outside the data folder is read or written.
    QVERIFY(QDir(outside.path()).entryList(QStringList{QStringLiteral("*.app")}).isEmpty());
    // This is the files array of the cloud's record of this session, checked for the folder rows.
    const QJsonArray stored = t.rig.cloudSession(SessionId).value(QStringLiteral("files")).toArray();
    // A linked recording is refused by name while the other three are sent. The link itself is
    // left in place.
    if (kind == QLatin1String("file link")) {
        QVERIFY2(error.contains(QStringLiteral("ecg.txt")), qPrintable(error));
        QCOMPARE(t.storedTypes(), (QStringList{"breath", "imu", "logfile"}));
        QVERIFY(QFileInfo(QDir(t.folder()).filePath(QStringLiteral("ecg.txt"))).isSymLink());
    } else {
        // Both folder rows stop before sending anything and report the same error text.
        QCOMPARE(error, QStringLiteral("Session folder of session %1 lies outside the data folder. Uploading "
                                       "process is stopped.")
                            .arg(SessionId));
        QCOMPARE(stored.size(), 0);
    }
}

void FileUploadTest::fileShrinksWhileSent() {
    UploadRig t;
    QVERIFY(t.start(OpsRig::requiredFiles()));
    // The first file sent is large enough that its request is still under way when the
    // workstation cuts it short.
    const QString breath = QDir(t.folder()).filePath(QStringLiteral("breath.txt"));
    {
        // The block scope closes the file before the upload starts, so its full size is on disk.
        QFile file(breath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Each line is 24 bytes. 4096 lines make a 98304-byte block, and 64 blocks make 6291456
        // bytes.
        const QByteArray line = QByteArrayLiteral("0.125;0.250;0.500;1.000\n");
        QByteArray block;
        for (int i = 0; i < 4096; ++i)
            block += line;
        for (int i = 0; i < 64; ++i)
            QVERIFY(file.write(block) == block.size());
    }
    // A single rule for the first raw post. The last argument is a wait, as with held() in the
    // patient tests, and it keeps this post in flight while the file is cut.
    QVERIFY(t.rig.cloud.addFault(
        OpsRig::fault("POST", QStringLiteral("^/session/.*/raw$"), 1, 0, QString(), 300)));

    auto upload = t.makeUpload();
    QSignalSpy completed(upload.get(), SIGNAL(sessionCompleted(bool, QString, QString)));
    upload->findFilesToUpload();
    // The file shrinks to 1000 bytes while its upload is under way; the error below reports the
    // change.
    QVERIFY(QFile::resize(breath, 1000));
    QVERIFY(completed.wait(CloudWaitMs));
    QCOMPARE(completed.count(), 1);
    QCOMPARE(completed.first().at(0).toBool(), false);
    QCOMPARE(
        completed.first().at(2).toString(),
        QStringLiteral("File breath.txt of session %1 changed while it was sent. It will be sent again in a "
                       "later cycle.")
            .arg(SessionId));
    // breath has no marker, so the next cycle sends it; the other three were marked.
    QCOMPARE(t.markers(), (QStringList{"ecg.app", "imu.app", "logfile.app"}));

    // The next attempt sends the file whole, as it is now.
    upload.reset();
    auto again = t.makeUpload();
    QSignalSpy completedAgain(again.get(), SIGNAL(sessionCompleted(bool, QString, QString)));
    // The second run finds only breath.txt unmarked. Afterwards the cloud holds all four types and
    // every marker is present.
    again->findFilesToUpload();
    QVERIFY(completedAgain.wait(CloudWaitMs));
    QCOMPARE(completedAgain.first().at(0).toBool(), true);
    QCOMPARE(t.storedTypes(), (QStringList{"breath", "ecg", "imu", "logfile"}));
    QCOMPARE(t.markers(), (QStringList{"breath.app", "ecg.app", "imu.app", "logfile.app"}));
}

// Runs the slots in a core application without a GUI; its event loop carries the signal waits.
QTEST_GUILESS_MAIN(FileUploadTest)
#include "tst_file_upload.moc"
