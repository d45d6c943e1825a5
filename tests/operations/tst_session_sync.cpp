// The session step of a cycle against a real workstation database, real session folders and the
// reference cloud service: creation, cloud identifiers, the walk of raw files, acquisition and
// marking.

#include "OpsRig.h"

#include <QtTest>

class SessionSyncTest : public QObject {
    Q_OBJECT

private slots:
    void noSession();
    void twoSessions_data();
    void twoSessions();
    void allCreationsFail();
    void lastCreationFailsAfterSuccess();
    void storedCloudIdAndAcquisitionFailure();
    void cloudIdCannotBeStored();
    void missingFilesAndFolder_data();
    void missingFilesAndFolder();
    void replyNamingAnotherSession();
    void twoCyclesInARow();
    void marksAreInTheFileBeforeTheStepGoesOn();
    void moreThan255Sessions();
    void manySessionsFailingWithoutRequests();
    void archivedWorkstation();
    void acquisitionNotConfirmed_data();
    void acquisitionNotConfirmed();
    void databaseRestoredFromBeforeFirstSync();
    void creationRepeatedAfterLostOutcome();
};

namespace {

// Follows the replies on their way through the step: the order in which creation replies reach
// the step and the order in which sessions are acquired. Connected before the step's own slots,
// so the models are read before those slots release them.
class StepTrace : public QObject {
public:
    explicit StepTrace(Swagger::patientAPIs* ops) {
        connect(ops, &Swagger::SWGDefaultApi::createSessionSignal, this,
                [this](QNetworkReply::NetworkError error, Swagger::SWGSessionGet* session) {
                    if (error == QNetworkReply::NoError && session)
                        created << session->getLocalId();
                });
        connect(ops, &Swagger::SWGDefaultApi::acquiredSessionSignal, this,
                [this](QNetworkReply::NetworkError error, Swagger::SWGSuccessResponse* response) {
                    if (error == QNetworkReply::NoError && response && response->getMessage())
                        acquired << *response->getMessage();
                });
        connect(ops, &Swagger::patientAPIs::startUploadFileOfsessions, this, [this] { ++walkSteps; });
    }
    QList<int> created;
    QStringList acquired;
    int walkSteps = 0;
};

// An operations object whose trace sees the replies first.
struct TracedRig {
    OpsRig rig;
    std::unique_ptr<StepTrace> trace;
    std::unique_ptr<ErrorLog> errors;

    bool start() {
        if (!rig.start())
            return false;
        // Redo the wiring after the trace, so the trace reads each model before it is released.
        QObject::disconnect(rig.ops.get(), nullptr, rig.ops.get(), nullptr);
        trace = std::make_unique<StepTrace>(rig.ops.get());
        errors = std::make_unique<ErrorLog>(rig.ops.get());
        OpsRig::connect(rig.ops.get());
        return true;
    }

    // A patient with n sessions (ids from firstId), each with its six raw files.
    bool addSessions(int firstId, int n, const QStringList& files = OpsRig::allFiles()) {
        if (rig.workstation.count(
                QStringLiteral("SELECT * FROM Patients WHERE fiscalcode='PZNSSN80A01H501K'")) == 0) {
            if (!rig.addPatient(QStringLiteral("PZNSSN80A01H501K"), QStringLiteral("Paziente")) ||
                !rig.cloud.seedPatients(QJsonArray{
                    OpsRig::cloudPatient(QStringLiteral("PZNSSN80A01H501K"), QStringLiteral("Paziente"))}))
                return false;
        }
        for (int id = firstId; id < firstId + n; ++id) {
            if (!rig.addSession(id, QStringLiteral("PZNSSN80A01H501K")) || !rig.writeSessionFiles(id, files))
                return false;
        }
        return true;
    }

    QVariant column(int sessionId, const char* name) {
        return rig.workstation.scalar(
            QStringLiteral("SELECT %1 FROM Sessions WHERE id=%2").arg(name).arg(sessionId));
    }

    // The session is on the cloud, under the identifier stored locally, acquired, with every raw
    // file of its folder stored intact, and marked with the cycle's start.
    void verifyUploaded(int sessionId, const QStringList& files = OpsRig::allFiles()) {
        const QJsonObject onCloud = rig.cloudSession(sessionId);
        QVERIFY2(!onCloud.isEmpty(),
                 qPrintable(QStringLiteral("session %1 not on the cloud").arg(sessionId)));
        QCOMPARE(column(sessionId, "cloudId").toString(), onCloud.value(QStringLiteral("id")).toString());
        QCOMPARE(onCloud.value(QStringLiteral("acquired")).toBool(), true);
        QCOMPARE(column(sessionId, "synced_at").toLongLong(), CycleStart);
        const QJsonArray stored = onCloud.value(QStringLiteral("files")).toArray();
        QCOMPARE(stored.size(), files.size());
        for (const QJsonValue& file : stored) {
            const QString name = file.toObject().value(QStringLiteral("file_name")).toString();
            QVERIFY(files.contains(name));
            const QString local = QDir(rig.sessionFolder(sessionId)).filePath(name);
            QCOMPARE(file.toObject().value(QStringLiteral("sha256")).toString(), OpsRig::sha256Of(local));
            QVERIFY(QFile::exists(local.chopped(4) + QStringLiteral(".app")));
        }
    }
};

} // namespace

void SessionSyncTest::noSession() {
    TracedRig t;
    QVERIFY(t.start());
    QVERIFY(t.rig.addPatient(QStringLiteral("PZNSSN80A01H501K"), QStringLiteral("Paziente")));
    // Open sessions and synchronised ones are not sent.
    QVERIFY(t.rig.workstation.exec(QStringLiteral(
        "INSERT INTO Sessions (id, patientFC, status) VALUES (1, 'PZNSSN80A01H501K', 'OPEN');"
        "INSERT INTO Sessions (id, patientFC, status, synced_at) VALUES (2, 'PZNSSN80A01H501K', "
        "'CLOSED', 1400000000);")));
    QSignalSpy done(t.rig.ops.get(), SIGNAL(sessionWriteDoneSignal(bool, int, int)));
    t.rig.ops->mgrSessionWriteCallback();
    QCOMPARE(done.count(), 1);
    QCOMPARE(done.first(), (QList<QVariant>{true, 0, 0}));
    QCOMPARE(t.trace->walkSteps, 0);
    QTest::qWait(200);
    QCOMPARE(t.rig.cloudSessionCount(), 0);
}

void SessionSyncTest::twoSessions_data() {
    QTest::addColumn<bool>("reversed");
    QTest::newRow("replies as they come") << false;
    // The first creation to arrive is answered last.
    QTest::newRow("replies in reverse order") << true;
}

void SessionSyncTest::twoSessions() {
    QFETCH(bool, reversed);
    TracedRig t;
    QVERIFY(t.start());
    QVERIFY(t.addSessions(11, 2));
    if (reversed) {
        // The first creation to arrive does its work, then its answer waits for the test's
        // release, which comes once the other reply has reached the step. The longest wait only
        // ends a run whose second creation never comes while the first is unanswered.
        QJsonObject fault = OpsRig::fault("POST", "^/sessions$", 1, 0, QString(), CloudWaitMs);
        fault.insert(QStringLiteral("after_work"), true);
        fault.insert(QStringLiteral("hold"), QStringLiteral("first"));
        QVERIFY(t.rig.cloud.addFault(fault));
    }

    QSignalSpy done(t.rig.ops.get(), SIGNAL(sessionWriteDoneSignal(bool, int, int)));
    t.rig.ops->mgrSessionWriteCallback();
    if (reversed) {
        QTRY_COMPARE_WITH_TIMEOUT(t.trace->created.size(), 1, CloudWaitMs);
        // The reply that reached the step first is the second creation's: the first one's answer
        // is still held, though both sessions exist on the cloud.
        QCOMPARE(t.rig.cloud.held(QStringLiteral("first")), 1);
        QCOMPARE(t.rig.cloudSessionCount(), 2);
        QCOMPARE(done.count(), 0);
        QVERIFY(t.rig.cloud.release(QStringLiteral("first")));
    }
    QVERIFY(done.wait(CloudWaitMs));
    QTest::qWait(200);
    QCOMPARE(done.count(), 1);
    QCOMPARE(done.first(), (QList<QVariant>{true, 2, 2}));
    QVERIFY2(t.errors->entries.isEmpty(), qPrintable(t.errors->entries.join('\n')));

    // The walk follows the order in which the creation replies arrived: the queue, and the
    // acquisitions, one session after the other.
    QCOMPARE(t.trace->created.size(), 2);
    QCOMPARE(QList<int>(t.rig.ops->fileUploadQueue.begin(), t.rig.ops->fileUploadQueue.end()),
             t.trace->created);
    QCOMPARE(t.trace->acquired, (QStringList{t.column(t.trace->created[0], "cloudId").toString(),
                                             t.column(t.trace->created[1], "cloudId").toString()}));
    // One walk step per session: the last acquisition reports the end instead.
    QCOMPARE(t.trace->walkSteps, 2);
    t.verifyUploaded(11);
    t.verifyUploaded(12);
    // The posted session carries what the cloud needs to know about the recording.
    const QJsonObject posted = t.rig.cloudSession(11);
    QCOMPARE(posted.value(QStringLiteral("patient_fiscalcode")).toString(),
             QStringLiteral("PZNSSN80A01H501K"));
    QCOMPARE(posted.value(QStringLiteral("medic_id")).toString(), QStringLiteral("dr.rossi"));
    QCOMPARE(posted.value(QStringLiteral("name")).toString(), QStringLiteral("PZNSSN80A01H501K_DATA"));
    QCOMPARE(posted.value(QStringLiteral("start")).toString(), QStringLiteral("2016-03-05T12:13:20Z"));
    QCOMPARE(posted.value(QStringLiteral("date")).toString(), QStringLiteral("2016-03-05T11:56:40Z"));
    QCOMPARE(posted.value(QStringLiteral("end")).toString(), QStringLiteral("2016-03-05T13:13:20Z"));
    QCOMPARE(posted.value(QStringLiteral("status")).toString(), QStringLiteral("CLOSED"));
    OpsRig::flushDeferredDeletes();
}

void SessionSyncTest::allCreationsFail() {
    TracedRig t;
    QVERIFY(t.start());
    QVERIFY(t.addSessions(21, 2));
    QVERIFY(t.rig.cloud.addFault(OpsRig::fault("POST", "^/sessions$", -1, 500, "sessione rifiutata")));

    QSignalSpy done(t.rig.ops.get(), SIGNAL(sessionWriteDoneSignal(bool, int, int)));
    t.rig.ops->mgrSessionWriteCallback();
    QVERIFY(done.wait(CloudWaitMs));
    QTest::qWait(200);
    QCOMPARE(done.count(), 1);
    QCOMPARE(done.first(), (QList<QVariant>{false, 0, 2}));
    QCOMPARE(t.trace->walkSteps, 1);
    QVERIFY(t.rig.ops->fileUploadQueue.empty());
    QCOMPARE(t.errors->entries, (QStringList{QStringLiteral("createSession: sessione rifiutata"),
                                             QStringLiteral("createSession: sessione rifiutata")}));
    QCOMPARE(t.rig.workstation.count(
                 QStringLiteral("SELECT * FROM Sessions WHERE cloudId IS NULL AND synced_at IS NULL")),
             2);
}

void SessionSyncTest::lastCreationFailsAfterSuccess() {
    TracedRig t;
    QVERIFY(t.start());
    QVERIFY(t.addSessions(31, 2));
    QVERIFY(t.rig.cloud.addFault(OpsRig::fault("POST", "^/sessions$", 1)));
    // The refusal is held until the success has reached the step (the longest wait only ends a
    // run whose creations do not go out together).
    QJsonObject refusal = OpsRig::fault("POST", "^/sessions$", 1, 500, "sessione rifiutata", CloudWaitMs);
    refusal.insert(QStringLiteral("hold"), QStringLiteral("refusal"));
    QVERIFY(t.rig.cloud.addFault(refusal));

    QSignalSpy done(t.rig.ops.get(), SIGNAL(sessionWriteDoneSignal(bool, int, int)));
    t.rig.ops->mgrSessionWriteCallback();
    QTRY_COMPARE_WITH_TIMEOUT(t.trace->created.size(), 1, CloudWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(t.rig.cloud.held(QStringLiteral("refusal")), 1, CloudWaitMs);
    QCOMPARE(done.count(), 0);
    QVERIFY(t.rig.cloud.release(QStringLiteral("refusal")));
    QVERIFY(done.wait(CloudWaitMs));
    QTest::qWait(200);
    QCOMPARE(done.count(), 1);
    QCOMPARE(done.first(), (QList<QVariant>{false, 1, 2}));
    QCOMPARE(t.trace->created.size(), 1);
    QCOMPARE(t.errors->entries, QStringList{QStringLiteral("createSession: sessione rifiutata")});
    // The walk still starts, at the one session that was created.
    t.verifyUploaded(t.trace->created.first());
    const int failed = t.trace->created.first() == 31 ? 32 : 31;
    QVERIFY(t.column(failed, "cloudId").isNull());
    QVERIFY(t.column(failed, "synced_at").isNull());
    OpsRig::flushDeferredDeletes();
}

void SessionSyncTest::storedCloudIdAndAcquisitionFailure() {
    TracedRig t;
    QVERIFY(t.start());
    QVERIFY(t.addSessions(41, 1));
    // First cycle: created and uploaded, but the cloud fails the acquisition.
    QVERIFY(t.rig.cloud.addFault(OpsRig::fault("GET", "/acquired$", 1, 500, "acquisizione fallita")));
    QSignalSpy done(t.rig.ops.get(), SIGNAL(sessionWriteDoneSignal(bool, int, int)));
    t.rig.ops->mgrSessionWriteCallback();
    QVERIFY(done.wait(CloudWaitMs));
    QCOMPARE(done.first(), (QList<QVariant>{false, 0, 1}));
    QCOMPARE(t.errors->entries, QStringList{QStringLiteral("retrieveFile: acquisizione fallita")});
    const QString cloudId = t.column(41, "cloudId").toString();
    QVERIFY(!cloudId.isEmpty());
    QVERIFY(t.column(41, "synced_at").isNull());
    QCOMPARE(t.rig.cloudSession(41).value(QStringLiteral("acquired")).toBool(), false);
    QCOMPARE(t.rig.cloudSession(41).value(QStringLiteral("files")).toArray().size(), 6);

    // Next cycle: not posted again; the files already received are skipped through their
    // markers, and the session is acquired under its stored identifier. A file changed since
    // then without its marker is sent again.
    QVERIFY(QFile::remove(QDir(t.rig.sessionFolder(41)).filePath(QStringLiteral("imu.app"))));
    t.errors->entries.clear();
    t.trace->created.clear();
    done.clear();
    t.rig.ops->cycleStartTime = CycleStart;
    t.rig.ops->sessionsToUpload = 0;
    t.rig.ops->sessionsFinished = 0;
    t.rig.ops->mgrSessionWriteCallback();
    QVERIFY(done.wait(CloudWaitMs));
    QCOMPARE(done.first(), (QList<QVariant>{true, 1, 1}));
    QVERIFY(t.errors->entries.isEmpty());
    QCOMPARE(t.trace->created, QList<int>{41});
    QCOMPARE(t.trace->acquired.last(), cloudId);
    QCOMPARE(t.rig.cloudSessionCount(), 1);
    QCOMPARE(t.column(41, "cloudId").toString(), cloudId);
    t.verifyUploaded(41);
    OpsRig::flushDeferredDeletes();
}

void SessionSyncTest::cloudIdCannotBeStored() {
    TracedRig t;
    QVERIFY(t.start());
    QVERIFY(t.addSessions(65, 1));
    QVERIFY(t.rig.workstation.exec(
        QStringLiteral("CREATE TRIGGER no_cloud_id BEFORE UPDATE OF cloudId ON Sessions "
                       "BEGIN SELECT RAISE(ABORT, 'read-only session'); END;")));
    QSignalSpy done(t.rig.ops.get(), SIGNAL(sessionWriteDoneSignal(bool, int, int)));
    t.rig.ops->mgrSessionWriteCallback();
    QVERIFY(done.wait(CloudWaitMs));
    QCOMPARE(done.first(), (QList<QVariant>{false, 0, 1}));
    QCOMPARE(
        t.errors->entries,
        QStringList{QStringLiteral(
            "createSession: Error during session update on local DB. File upload of session 65 is stopped")});
    // Not queued: nothing uploaded, nothing acquired.
    QVERIFY(t.rig.ops->fileUploadQueue.empty());
    QVERIFY(t.trace->acquired.isEmpty());
    QCOMPARE(t.rig.cloudSession(65).value(QStringLiteral("files")).toArray().size(), 0);
}

void SessionSyncTest::missingFilesAndFolder_data() {
    QTest::addColumn<bool>("removeFolder");
    QTest::addColumn<QString>("message");
    QTest::newRow("required file missing")
        << false << "Needed files are missing. Uploading process is stopped.";
    QTest::newRow("folder missing") << true << "Session folder %1 is missing. Uploading process is stopped.";
}

void SessionSyncTest::missingFilesAndFolder() {
    QFETCH(bool, removeFolder);
    QFETCH(QString, message);
    TracedRig t;
    QVERIFY(t.start());
    QVERIFY(t.addSessions(51, 1, QStringList{"ecg.txt", "breath.txt", "logfile.txt"}));
    QVERIFY(t.addSessions(52, 1));
    if (removeFolder)
        QVERIFY(QDir(t.rig.sessionFolder(51)).removeRecursively());

    QSignalSpy done(t.rig.ops.get(), SIGNAL(sessionWriteDoneSignal(bool, int, int)));
    t.rig.ops->mgrSessionWriteCallback();
    QVERIFY(done.wait(CloudWaitMs));
    QTest::qWait(200);
    QCOMPARE(done.count(), 1);
    QCOMPARE(done.first(), (QList<QVariant>{false, 1, 2}));
    QCOMPARE(t.errors->entries,
             QStringList{
                 QStringLiteral("retrieveFile: ") +
                 (removeFolder ? message.arg(QDir::toNativeSeparators(t.rig.sessionFolder(51))) : message)});
    // The incomplete session is not acquired and nothing of it is sent; the other one goes on.
    QCOMPARE(t.rig.cloudSession(51).value(QStringLiteral("files")).toArray().size(), 0);
    QCOMPARE(t.rig.cloudSession(51).value(QStringLiteral("acquired")).toBool(), false);
    QVERIFY(t.column(51, "synced_at").isNull());
    QVERIFY(!t.column(51, "cloudId").toString().isEmpty());
    t.verifyUploaded(52);
    OpsRig::flushDeferredDeletes();
}

void SessionSyncTest::replyNamingAnotherSession() {
    TracedRig t;
    QVERIFY(t.start());
    QVERIFY(t.addSessions(71, 1));
    // An open session of the same patient, which must not be touched.
    QVERIFY(t.rig.workstation.exec(QStringLiteral(
        "INSERT INTO Sessions (id, patientFC, status, dataPathName) VALUES (72, 'PZNSSN80A01H501K', "
        "'OPEN', 'session_72');")));
    QVERIFY(t.rig.writeSessionFiles(72, OpsRig::allFiles()));
    QVERIFY(t.rig.cloud.addFault(
        OpsRig::fault("POST", "^/sessions$", 1, 201,
                      QStringLiteral(R"({"id": "b0d7c1f4-5bb0-4bd8-9a0e-3f1c2d9d7e11", "local_id": 72})"))));

    QSignalSpy done(t.rig.ops.get(), SIGNAL(sessionWriteDoneSignal(bool, int, int)));
    t.rig.ops->mgrSessionWriteCallback();
    QVERIFY(done.wait(CloudWaitMs));
    QCOMPARE(done.first(), (QList<QVariant>{false, 0, 1}));
    QCOMPARE(t.errors->of(QStringLiteral("createSession")).size(), 1);
    QVERIFY(t.column(72, "cloudId").isNull());
    QVERIFY(t.column(71, "cloudId").isNull());
    QVERIFY(!QFile::exists(QDir(t.rig.sessionFolder(72)).filePath(QStringLiteral("ecg.app"))));
}

// Marks of replies handled together share one transaction, but every step ends (and the raw-file
// uploads start) only once they are in the file, as another connection to it sees them.
void SessionSyncTest::marksAreInTheFileBeforeTheStepGoesOn() {
    TracedRig t;
    QVERIFY(t.start());
    QVERIFY(t.addSessions(91, 3));
    for (int i = 0; i < 3; ++i)
        QVERIFY(t.rig.addPatient(QStringLiteral("NUOVO%1").arg(i), QStringLiteral("Nuovo")));
    TestDatabase& file = t.rig.workstation;
    Swagger::patientAPIs* ops = t.rig.ops.get();
    int unmarkedPatientsAtDone = -1;
    int cloudIdsAtFirstUpload = -1;
    int unmarkedSessionsAtDone = -1;
    QObject::connect(ops, &Swagger::patientAPIs::patientWriteDoneSignal, ops, [&] {
        unmarkedPatientsAtDone = file.count(QStringLiteral("SELECT * FROM Patients WHERE synced_at IS NULL"));
    });
    QObject::connect(ops, &Swagger::patientAPIs::startUploadFileOfsessions, ops, [&] {
        if (cloudIdsAtFirstUpload < 0)
            cloudIdsAtFirstUpload =
                file.count(QStringLiteral("SELECT * FROM Sessions WHERE cloudId IS NOT NULL"));
    });
    QObject::connect(ops, &Swagger::patientAPIs::sessionWriteDoneSignal, ops, [&] {
        unmarkedSessionsAtDone = file.count(QStringLiteral("SELECT * FROM Sessions WHERE synced_at IS NULL"));
    });

    QSignalSpy patientsDone(ops, SIGNAL(patientWriteDoneSignal(bool, int, int)));
    ops->mgrPatientWriteCallback();
    QVERIFY(patientsDone.wait(CloudWaitMs));
    QCOMPARE(patientsDone.first().at(0).toBool(), true);
    QCOMPARE(unmarkedPatientsAtDone, 0);

    QSignalSpy sessionsDone(ops, SIGNAL(sessionWriteDoneSignal(bool, int, int)));
    ops->mgrSessionWriteCallback();
    QVERIFY(sessionsDone.wait(CloudWaitMs));
    QCOMPARE(sessionsDone.first(), (QList<QVariant>{true, 3, 3}));
    QCOMPARE(cloudIdsAtFirstUpload, 3);
    QCOMPARE(unmarkedSessionsAtDone, 0);
    QVERIFY2(t.errors->entries.isEmpty(), qPrintable(t.errors->entries.join('\n')));
    OpsRig::flushDeferredDeletes();
}

void SessionSyncTest::twoCyclesInARow() {
    TracedRig t;
    QVERIFY(t.start());
    QVERIFY(t.addSessions(81, 2));
    QSignalSpy done(t.rig.ops.get(), SIGNAL(sessionWriteDoneSignal(bool, int, int)));
    t.rig.ops->mgrSessionWriteCallback();
    QVERIFY(done.wait(CloudWaitMs));
    QCOMPARE(done.first(), (QList<QVariant>{true, 2, 2}));

    // The workstation finishes another recording before the next cycle.
    QVERIFY(t.addSessions(83, 1));
    done.clear();
    t.rig.ops->cycleStartTime = CycleStart + 600;
    t.rig.ops->sessionsToUpload = 0;
    t.rig.ops->sessionsFinished = 0;
    t.rig.ops->mgrSessionWriteCallback();
    QVERIFY(done.wait(CloudWaitMs));
    QTest::qWait(200);
    QCOMPARE(done.count(), 1);
    QCOMPARE(done.first(), (QList<QVariant>{true, 1, 1}));
    QCOMPARE(t.rig.cloudSessionCount(), 3);
    QCOMPARE(t.rig.ops->fileUploadQueue, std::vector<int32_t>{83});
    QCOMPARE(t.column(81, "synced_at").toLongLong(), CycleStart);
    QCOMPARE(t.column(83, "synced_at").toLongLong(), CycleStart + 600);
    QVERIFY(t.errors->entries.isEmpty());
    OpsRig::flushDeferredDeletes();
}

void SessionSyncTest::moreThan255Sessions() {
    TracedRig t;
    QVERIFY(t.start());
    // 256 sessions created on the cloud and whose files were all sent in an earlier cycle (every
    // marker present, naming the session): a count kept in one byte would read 0 and leave them
    // all unsynchronised.
    QVERIFY(t.addSessions(1000, 256, QStringList{}));
    for (int id = 1000; id < 1256; ++id) {
        QByteArray reply;
        QCOMPARE(t.rig.cloud.request(
                     "POST", t.rig.cloud.basePath() + QStringLiteral("/sessions"),
                     QStringLiteral(R"({"patient_fiscalcode": "PZNSSN80A01H501K", "local_id": %1})")
                         .arg(id)
                         .toUtf8(),
                     {{"Content-Type", "application/json"}}, &reply),
                 201);
        const QString cloudId =
            QJsonDocument::fromJson(reply).object().value(QStringLiteral("id")).toString();
        QVERIFY(!cloudId.isEmpty());
        QVERIFY(t.rig.workstation.exec(
            QStringLiteral("UPDATE Sessions SET cloudId='%1' WHERE id=%2;").arg(cloudId).arg(id)));
        QVERIFY(t.rig.writeSessionFiles(
            id, QStringList{"ecg.app", "breath.app", "imu.app", "logfile.app", "spo2.app", "Puls.app"},
            cloudId));
    }
    QSignalSpy done(t.rig.ops.get(), SIGNAL(sessionWriteDoneSignal(bool, int, int)));
    t.rig.ops->mgrSessionWriteCallback();
    QVERIFY(done.wait(CloudWaitMs * 4));
    QCOMPARE(done.count(), 1);
    QCOMPARE(done.first(), (QList<QVariant>{true, 256, 256}));
    QCOMPARE(t.rig.cloudSessionCount(), 256);
    QCOMPARE(t.rig.workstation.count(QStringLiteral("SELECT * FROM Sessions WHERE synced_at IS NULL")), 0);
    OpsRig::flushDeferredDeletes();
}

void SessionSyncTest::manySessionsFailingWithoutRequests() {
    TracedRig t;
    QVERIFY(t.start());
    // 300 sessions whose folders are gone: each ends without network traffic and leads straight
    // into the next one, so the whole walk runs within one chain of calls.
    QVERIFY(t.addSessions(2000, 300, QStringList{}));
    for (int id = 2000; id < 2300; ++id)
        QVERIFY(QDir(t.rig.sessionFolder(id)).removeRecursively());
    QSignalSpy done(t.rig.ops.get(), SIGNAL(sessionWriteDoneSignal(bool, int, int)));
    t.rig.ops->mgrSessionWriteCallback();
    QVERIFY(done.wait(CloudWaitMs * 4));
    QCOMPARE(done.count(), 1);
    QCOMPARE(done.first(), (QList<QVariant>{false, 0, 300}));
    QCOMPARE(t.errors->of(QStringLiteral("retrieveFile")).size(), 300);
    QVERIFY(t.trace->acquired.isEmpty());
    QCOMPARE(t.rig.workstation.count(QStringLiteral("SELECT * FROM Sessions WHERE synced_at IS NULL")), 300);
    OpsRig::flushDeferredDeletes();
}

void SessionSyncTest::archivedWorkstation() {
    TracedRig t;
    QVERIFY(t.start());
    QVERIFY(t.rig.addPatient(QStringLiteral("PZNSSN80A01H501K"), QStringLiteral("Paziente")));
    // A workstation whose old raw data was archived: thousands of sessions created on the cloud
    // long ago, whose folders are gone. Each one ends without a request and the walk goes straight
    // on to the next; the walk must not deepen the stack per session.
    constexpr int archived = 6000;
    QVERIFY(t.rig.workstation.exec(
        QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                       "INSERT INTO Sessions (id, patientFC, status, whoOpenedID, startRecDate, "
                       "startSetupDate, endRecDate, dataPathName, cloudId) SELECT 100000 + i, "
                       "'PZNSSN80A01H501K', 'CLOSED', 1, 1457180000, 1457179000, 1457183600, "
                       "'archived_' || i, 'cloud-' || i FROM n;")
            .arg(archived)));
    QSignalSpy done(t.rig.ops.get(), SIGNAL(sessionWriteDoneSignal(bool, int, int)));
    t.rig.ops->mgrSessionWriteCallback();
    QCOMPARE(done.count(), 1);
    QCOMPARE(done.first(), (QList<QVariant>{false, 0, archived}));
    QCOMPARE(t.errors->of(QStringLiteral("retrieveFile")).size(), archived);
    QCOMPARE(t.trace->walkSteps, archived);
    QVERIFY(t.trace->acquired.isEmpty());
    QCOMPARE(t.rig.workstation.count(QStringLiteral("SELECT * FROM Sessions WHERE synced_at IS NULL")),
             archived);
    OpsRig::flushDeferredDeletes();
}

void SessionSyncTest::acquisitionNotConfirmed_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("reason");
    const QString namesNone = QStringLiteral("the reply names no session.");
    QTest::newRow("another session") << 200 << R"({"message": "c3a1d2e4-0000-4000-8000-00000000cafe"})"
                                     << "the reply names another session.";
    QTest::newRow("html page") << 200 << "<html><body>Manutenzione</body></html>" << namesNone;
    QTest::newRow("empty") << 200 << "" << namesNone;
    QTest::newRow("null message") << 200 << R"({"message": null})" << namesNone;
    QTest::newRow("redirect") << 302 << "" << namesNone;
}

void SessionSyncTest::acquisitionNotConfirmed() {
    QFETCH(int, status);
    QFETCH(QString, body);
    QFETCH(QString, reason);
    TracedRig t;
    QVERIFY(t.start());
    QVERIFY(t.addSessions(91, 1));
    // Another session of the workstation, created on the cloud but still being recorded: none of
    // its files are there.
    QVERIFY(t.rig.workstation.exec(QStringLiteral(
        "INSERT INTO Sessions (id, patientFC, status, dataPathName, cloudId) VALUES (92, "
        "'PZNSSN80A01H501K', 'OPEN', 'session_92', 'c3a1d2e4-0000-4000-8000-00000000cafe');")));
    QJsonObject fault = OpsRig::fault("GET", "/acquired$", 1, status, body);
    if (status == 302)
        fault.insert(QStringLiteral("headers"),
                     QJsonObject{{QStringLiteral("Location"), QStringLiteral("http://127.0.0.1:9/login")}});
    QVERIFY(t.rig.cloud.addFault(fault));

    QSignalSpy done(t.rig.ops.get(), SIGNAL(sessionWriteDoneSignal(bool, int, int)));
    t.rig.ops->mgrSessionWriteCallback();
    QVERIFY(done.wait(CloudWaitMs));
    QCOMPARE(done.first(), (QList<QVariant>{false, 0, 1}));
    const QString cloudId = t.column(91, "cloudId").toString();
    QCOMPARE(t.errors->entries,
             QStringList{
                 QStringLiteral("retrieveFile: Cloud did not confirm session %1 as acquired: ").arg(cloudId) +
                 reason});
    QVERIFY(t.column(91, "synced_at").isNull());
    QVERIFY(t.column(92, "synced_at").isNull());

    // The next cycle asks again and marks the session once the cloud confirms it.
    done.clear();
    t.errors->entries.clear();
    t.rig.ops->mgrSessionWriteCallback();
    QVERIFY(done.wait(CloudWaitMs));
    QCOMPARE(done.first(), (QList<QVariant>{true, 1, 1}));
    t.verifyUploaded(91);
    QVERIFY(t.column(92, "synced_at").isNull());
    OpsRig::flushDeferredDeletes();
}

void SessionSyncTest::databaseRestoredFromBeforeFirstSync() {
    TracedRig t;
    QVERIFY(t.start());
    // The folders still hold the markers of the first synchronisation (empty, as older versions
    // wrote them), but the restored rows have no cloud identifier: the new cloud session must
    // receive every file before it is marked.
    QVERIFY(t.addSessions(95, 2,
                          OpsRig::allFiles() + QStringList{"ecg.app", "breath.app", "imu.app", "logfile.app",
                                                           "spo2.app", "Puls.app"}));
    QSignalSpy done(t.rig.ops.get(), SIGNAL(sessionWriteDoneSignal(bool, int, int)));
    t.rig.ops->mgrSessionWriteCallback();
    QVERIFY(done.wait(CloudWaitMs));
    QCOMPARE(done.first(), (QList<QVariant>{true, 2, 2}));
    t.verifyUploaded(95);
    t.verifyUploaded(96);
    OpsRig::flushDeferredDeletes();
}

void SessionSyncTest::creationRepeatedAfterLostOutcome() {
    TracedRig t;
    QVERIFY(t.start());
    QVERIFY(t.addSessions(97, 1));
    // An earlier run posted the session and was killed before it could store the cloud
    // identifier: the cloud holds the session, the workstation does not know it.
    std::vector<SessionRecord> pending;
    QVERIFY(t.rig.db->selectSessionsToSync(pending));
    QCOMPARE(pending.size(), std::size_t(1));
    std::unique_ptr<Swagger::SWGSessionPost> earlier(Swagger::patientAPIs::toSessionPost(pending.front()));
    QCOMPARE(t.rig.cloud.request("POST", t.rig.cloud.basePath() + QStringLiteral("/sessions"),
                                 earlier->toJsonText().toUtf8(), {{"Content-Type", "application/json"}}),
             201);
    const QString firstId = t.rig.cloud.state()
                                .value(QStringLiteral("sessions"))
                                .toArray()
                                .first()
                                .toObject()
                                .value(QStringLiteral("id"))
                                .toString();

    QSignalSpy done(t.rig.ops.get(), SIGNAL(sessionWriteDoneSignal(bool, int, int)));
    t.rig.ops->mgrSessionWriteCallback();
    QVERIFY(done.wait(CloudWaitMs));
    QCOMPARE(done.first(), (QList<QVariant>{true, 1, 1}));
    // The repeated creation got the first session back instead of a second one.
    QCOMPARE(t.rig.cloudSessionCount(), 1);
    QCOMPARE(t.column(97, "cloudId").toString(), firstId);
    QCOMPARE(t.rig.cloudSession(97).value(QStringLiteral("repeated_creations")).toInt(), 1);
    t.verifyUploaded(97);
    OpsRig::flushDeferredDeletes();
}

QTEST_GUILESS_MAIN(SessionSyncTest)
#include "tst_session_sync.moc"
