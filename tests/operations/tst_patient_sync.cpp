// The patient steps of a cycle against a real workstation database and the reference cloud
// service: download with upsert, last-synchronisation date, upload with marking.

#include "OpsRig.h"

#include <QtTest>

// Each slot starts an OpsRig (a workstation database plus the reference cloud) and drives one step
// of rig.ops through its mgr…Callback method. It then checks the step's done signal, its counters,
// the ErrorLog entries and the Patients rows. Some slots chain download, date update and upload to
// show how one step's synced_at mark decides what the next step does.
class PatientSyncTest : public QObject {
    Q_OBJECT

private slots:
    void download_upsertsAndMarksWithCycleStart();
    void download_fromLastSynchronisation_data();
    void download_fromLastSynchronisation();
    void download_emptyList();
    void download_convertsFields_data();
    void download_convertsFields();
    void download_failedUpsertRollsBack();
    void download_cloudError();
    void dateUpdate_storesCycleStart();
    void dateUpdate_failureKeepsOldDate();
    void upload_nothingToSend();
    void upload_replyOrder_data();
    void upload_replyOrder();
    void upload_postedFields();
    void upload_moreThan255Patients();
    void download_refusesUnreadablePatient_data();
    void download_refusesUnreadablePatient();
    void download_keepsUnsynchronisedEdit();
    void upload_marksOnlyThePatientTheReplyAnswers_data();
    void upload_marksOnlyThePatientTheReplyAnswers();
    void roundTrip_leavesRowUnchanged_data();
    void roundTrip_leavesRowUnchanged();
};

namespace {

// Runs the download and waits for its done signal.
bool runDownload(OpsRig& rig, QSignalSpy& done) {
    // Starts the download and returns true once patientReadDoneSignal arrives within CloudWaitMs.
    // It returns false on a timeout, for example when the step ends on an error without that
    // signal.
    rig.ops->mgrPatientReadCallback();
    return done.wait(CloudWaitMs);
}

} // namespace

void PatientSyncTest::download_upsertsAndMarksWithCycleStart() {
    OpsRig rig;
    QVERIFY(rig.start());
    // One patient the workstation already has (synchronised earlier), changed on the cloud; one it
    // does not have yet.
    QVERIFY(rig.addPatient(QStringLiteral("RSSNNA80E41H501X"), QStringLiteral("Vecchio"),
                           QStringLiteral("phone, weight, synced_at"),
                           QStringLiteral("'0611', 50, 1400000000")));
    // cloudPatient builds a complete cloud entry from fiscal code and surname; the following lines
    // change single fields.
    QJsonObject changed = OpsRig::cloudPatient(QStringLiteral("RSSNNA80E41H501X"), QStringLiteral("Rossi"));
    // Cloud keys and local columns differ: notes is stored in note, and gender below is stored in
    // sex.
    changed[QStringLiteral("phone")] = QStringLiteral("333 1234567");
    changed[QStringLiteral("notes")] = QStringLiteral("allergia: nessuna");
    changed[QStringLiteral("weight")] = 72;
    QJsonObject added = OpsRig::cloudPatient(QStringLiteral("BNCLRA75A41F205Z"), QStringLiteral("Bianchi"));
    added[QStringLiteral("gender")] = QStringLiteral("M");
    added[QStringLiteral("pacemaker")] = QStringLiteral("Medtronic");
    // Both entries go into the cloud's patient list, which the download reads.
    QVERIFY(rig.cloud.seedPatients(QJsonArray{changed, added}));

    // ErrorLog collects the error entries the step reports, each prefixed with its source, as the
    // expected texts further down show.
    ErrorLog errors(rig.ops.get());
    QSignalSpy done(rig.ops.get(), SIGNAL(patientReadDoneSignal(bool)));
    QVERIFY(runDownload(rig, done));
    QCOMPARE(done.count(), 1);
    QCOMPARE(done.first().at(0).toBool(), true);
    // patientsDownloaded counts the patients this download stored, both the updated one and the
    // inserted one.
    QCOMPARE(rig.ops->patientsDownloaded, 2);
    QVERIFY(errors.entries.isEmpty());

    TestDatabase& w = rig.workstation;
    // Two rows means the existing patient was updated in place, not duplicated.
    QCOMPARE(w.count(QStringLiteral("SELECT * FROM Patients")), 2);
    QCOMPARE(w.scalar(QStringLiteral("SELECT surname FROM Patients WHERE fiscalcode='RSSNNA80E41H501X'"))
                 .toString(),
             QStringLiteral("Rossi"));
    QCOMPARE(
        w.scalar(QStringLiteral("SELECT phone FROM Patients WHERE fiscalcode='RSSNNA80E41H501X'")).toString(),
        QStringLiteral("333 1234567"));
    QCOMPARE(
        w.scalar(QStringLiteral("SELECT note FROM Patients WHERE fiscalcode='RSSNNA80E41H501X'")).toString(),
        QStringLiteral("allergia: nessuna"));
    QCOMPARE(
        w.scalar(QStringLiteral("SELECT weight FROM Patients WHERE fiscalcode='RSSNNA80E41H501X'")).toInt(),
        72);
    QCOMPARE(
        w.scalar(QStringLiteral("SELECT sex FROM Patients WHERE fiscalcode='BNCLRA75A41F205Z'")).toString(),
        QStringLiteral("M"));
    QCOMPARE(w.scalar(QStringLiteral("SELECT pacemaker FROM Patients WHERE fiscalcode='BNCLRA75A41F205Z'"))
                 .toString(),
             QStringLiteral("Medtronic"));
    // Concatenating the two consent columns checks both in one query. "10" means cons_pers 1 and
    // cons_sens 0 for a patient whose consents the test did not set.
    QCOMPARE(w.scalar(QStringLiteral(
                          "SELECT cons_pers || cons_sens FROM Patients WHERE fiscalcode='BNCLRA75A41F205Z'"))
                 .toString(),
             QStringLiteral("10"));
    // Both carry the cycle's start as their mark, so the upload does not send them back.
    QCOMPARE(w.count(QStringLiteral("SELECT * FROM Patients WHERE synced_at = %1").arg(CycleStart)), 2);
}

void PatientSyncTest::download_fromLastSynchronisation_data() {
    QTest::addColumn<QDateTime>("lastSync");
    QTest::addColumn<QStringList>("expected");
    // The cloud holds one patient changed in 2020 and one changed in 2023.
    QTest::newRow("never synchronised") << QDateTime() << QStringList{"OLD0000000000000", "NEW0000000000000"};
    // Only the patient changed in 2023 is newer than 1 June 2021.
    QTest::newRow("synchronised in 2021")
        << QDateTime(QDate(2021, 6, 1), QTime(8, 30), Qt::UTC) << QStringList{"NEW0000000000000"};
    QTest::newRow("synchronised after both")
        << QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC) << QStringList{};
}

void PatientSyncTest::download_fromLastSynchronisation() {
    QFETCH(QDateTime, lastSync);
    QFETCH(QStringList, expected);
    OpsRig rig;
    QVERIFY(rig.start());
    QJsonObject old = OpsRig::cloudPatient(QStringLiteral("OLD0000000000000"), QStringLiteral("Antichi"));
    // updated_at is the cloud's change time, the value the last-synchronisation date is compared
    // with.
    old[QStringLiteral("updated_at")] = QStringLiteral("2020-02-01T10:00:00Z");
    QJsonObject recent = OpsRig::cloudPatient(QStringLiteral("NEW0000000000000"), QStringLiteral("Nuovi"));
    recent[QStringLiteral("updated_at")] = QStringLiteral("2023-02-01T10:00:00Z");
    QVERIFY(rig.cloud.seedPatients(QJsonArray{old, recent}));

    // The date is set directly rather than read from Settings, so each row fixes where the
    // download starts.
    rig.ops->lastSyncDate = lastSync;
    QSignalSpy done(rig.ops.get(), SIGNAL(patientReadDoneSignal(bool)));
    QVERIFY(runDownload(rig, done));
    QCOMPARE(done.first().at(0).toBool(), true);
    QCOMPARE(rig.ops->patientsDownloaded, expected.size());
    QStringList stored;
    // Each fiscal code is checked in a fixed order, OLD then NEW, matching the order of the
    // expected lists.
    for (const char* fc : {"OLD0000000000000", "NEW0000000000000"}) {
        if (rig.workstation.count(QStringLiteral("SELECT * FROM Patients WHERE fiscalcode='%1'").arg(fc)) ==
            1)
            stored << QString::fromLatin1(fc);
    }
    QCOMPARE(stored, expected);
}

void PatientSyncTest::download_emptyList() {
    OpsRig rig;
    // No patients are seeded, so the cloud answers with an empty list.
    QVERIFY(rig.start());
    QVERIFY(rig.addPatient(QStringLiteral("LOCALE0000000000"), QStringLiteral("Locale")));
    ErrorLog errors(rig.ops.get());
    QSignalSpy done(rig.ops.get(), SIGNAL(patientReadDoneSignal(bool)));
    QVERIFY(runDownload(rig, done));
    QCOMPARE(done.first().at(0).toBool(), true);
    QCOMPARE(rig.ops->patientsDownloaded, 0);
    QVERIFY(errors.entries.isEmpty());
    // The local patient is left as it was and stays unsynchronised, since the download brought
    // nothing to merge.
    QCOMPARE(rig.workstation.count(QStringLiteral("SELECT * FROM Patients")), 1);
    QCOMPARE(rig.workstation.count(QStringLiteral("SELECT * FROM Patients WHERE synced_at IS NULL")), 1);

    // The date update that follows reports the empty download.
    QSignalSpy dated(rig.ops.get(), SIGNAL(updatedDateSignal(bool, int)));
    // The date update answers at once, so the count is checked without waiting. Its second
    // argument is patientsDownloaded, here 0.
    rig.ops->mgrUpdatedCallback(QStringLiteral("LAST_SYNC"));
    QCOMPARE(dated.count(), 1);
    QCOMPARE(dated.first().at(0).toBool(), true);
    QCOMPARE(dated.first().at(1).toInt(), 0);
}

// Each row sets one cloud key to a JSON value and names the local column and the value the
// download must store. Strings are compared as text, everything else as 64-bit integers.
void PatientSyncTest::download_convertsFields_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("column");
    QTest::addColumn<QVariant>("expected");
    // 1 May 1980, 00:00:00 UTC.
    const qlonglong may1 = 325987200;
    QTest::newRow("birthdate as date")
        << "birthdate" << QJsonValue("1980-05-01") << "birthdate" << QVariant(may1);
    QTest::newRow("birthdate in UTC")
        << "birthdate" << QJsonValue("1980-05-01T00:00:00Z") << "birthdate" << QVariant(may1);
    // The expected value is may1, not may1 minus 7200, so the stored seconds follow the written
    // date and time and the offset does not shift them.
    QTest::newRow("birthdate with offset")
        << "birthdate" << QJsonValue("1980-05-01T00:00:00+02:00") << "birthdate" << QVariant(may1);
    // 13 h 45 min 10 s adds 46800 + 2700 + 10 = 49510 seconds, so the time of day is kept.
    QTest::newRow("birthdate with time") << "birthdate" << QJsonValue("1980-05-01T13:45:10Z") << "birthdate"
                                         << QVariant(may1 + 13 * 3600 + 45 * 60 + 10);
    // −2208988800 lies below −2147483648, the smallest signed 32-bit value, so the column must
    // hold 64-bit seconds.
    QTest::newRow("birthdate before 1901")
        << "birthdate" << QJsonValue("1900-01-01") << "birthdate" << QVariant(qlonglong(-2208988800LL));
    // 4294967296 is 2^32, one past the largest unsigned 32-bit value.
    QTest::newRow("birthdate beyond 32 bits") << "birthdate" << QJsonValue("2106-02-07T06:28:16Z")
                                              << "birthdate" << QVariant(qlonglong(4294967296LL));
    QTest::newRow("gender M") << "gender" << QJsonValue("M") << "sex" << QVariant("M");
    // A lower-case m is stored in upper case.
    QTest::newRow("gender lower case") << "gender" << QJsonValue("m") << "sex" << QVariant("M");
    QTest::newRow("gender F") << "gender" << QJsonValue("F") << "sex" << QVariant("F");
    // 300 does not fit in one byte; 255, in the next row, is the largest value that does.
    QTest::newRow("weight 300") << "weight" << QJsonValue(300) << "weight" << QVariant(qlonglong(300));
    QTest::newRow("height 255") << "height" << QJsonValue(255) << "height" << QVariant(qlonglong(255));
    QTest::newRow("birthplace") << "birthplace" << QJsonValue("Città di Castello") << "birthplace"
                                << QVariant("Città di Castello");
    // A JSON true is stored as the integer 1.
    QTest::newRow("sensitive consent")
        << "cons_sens" << QJsonValue(true) << "cons_sens" << QVariant(qlonglong(1));
    // The download finds the list's elements in its text: brackets, braces, commas, quotes and
    // backslashes inside a string do not end one.
    QTest::newRow("notes with JSON punctuation") << "notes" << QJsonValue(QStringLiteral("a\"],[{\\\"}, \\"))
                                                 << "note" << QVariant(QStringLiteral("a\"],[{\\\"}, \\"));
}

void PatientSyncTest::download_convertsFields() {
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    QFETCH(QString, column);
    QFETCH(QVariant, expected);
    OpsRig rig;
    QVERIFY(rig.start());
    QJsonObject patient =
        OpsRig::cloudPatient(QStringLiteral("CNVRSN00A01H501A"), QStringLiteral("Conversione"));
    // The named key is set on a fully built cloud patient, so only that field differs from a
    // readable entry.
    patient[key] = value;
    QVERIFY(rig.cloud.seedPatients(QJsonArray{patient}));

    QSignalSpy done(rig.ops.get(), SIGNAL(patientReadDoneSignal(bool)));
    QVERIFY(runDownload(rig, done));
    QCOMPARE(done.first().at(0).toBool(), true);
    const QVariant stored = rig.workstation.scalar(
        QStringLiteral("SELECT %1 FROM Patients WHERE fiscalcode='CNVRSN00A01H501A'").arg(column));
    // Comparing numbers through toLongLong holds whether the query returns the value as an integer
    // or as text.
    if (expected.type() == QVariant::String)
        QCOMPARE(stored.toString(), expected.toString());
    else
        QCOMPARE(stored.toLongLong(), expected.toLongLong());
}

void PatientSyncTest::download_failedUpsertRollsBack() {
    OpsRig rig;
    QVERIFY(rig.start());
    QVERIFY(rig.addPatient(QStringLiteral("ESISTE0000000000"), QStringLiteral("Prima")));
    // The workstation refuses the second patient: the whole download must be undone, including
    // the update of the first one.
    QVERIFY(rig.workstation.exec(QStringLiteral(
        "CREATE TRIGGER refuse_patient BEFORE INSERT ON Patients WHEN NEW.fiscalcode = 'RIFIUTO000000000' "
        "BEGIN SELECT RAISE(ABORT, 'patient refused'); END;")));
    QVERIFY(
        rig.cloud.seedPatients(QJsonArray{OpsRig::cloudPatient(QStringLiteral("ESISTE0000000000"), "Dopo"),
                                          OpsRig::cloudPatient(QStringLiteral("RIFIUTO000000000"), "Zeta")}));

    ErrorLog errors(rig.ops.get());
    QSignalSpy done(rig.ops.get(), SIGNAL(patientReadDoneSignal(bool)));
    QVERIFY(runDownload(rig, done));
    QCOMPARE(done.count(), 1);
    QCOMPARE(done.first().at(0).toBool(), false);
    // There is exactly one entry, the upsert error; the refused patient's own message is not
    // reported separately.
    QCOMPARE(errors.entries,
             QStringList{QStringLiteral("error: Error during upsert on local DB. Patients are not synced.")});
    // There is still one row with its old surname and no synchronisation mark. The update of
    // ESISTE was therefore undone together with the failed insert.
    QCOMPARE(rig.workstation.count(QStringLiteral("SELECT * FROM Patients")), 1);
    QCOMPARE(rig.workstation.scalar(QStringLiteral("SELECT surname FROM Patients")).toString(),
             QStringLiteral("Prima"));
    QVERIFY(rig.workstation.scalar(QStringLiteral("SELECT synced_at FROM Patients")).isNull());
}

void PatientSyncTest::download_cloudError() {
    OpsRig rig;
    QVERIFY(rig.start());
    QVERIFY(
        rig.cloud.seedPatients(QJsonArray{OpsRig::cloudPatient(QStringLiteral("MAI0000000000000"), "Mai")}));
    // The first GET /patients is answered with 503 and a body that becomes the logged message.
    QVERIFY(rig.cloud.addFault(OpsRig::fault("GET", "^/patients$", 1, 503, "servizio non disponibile")));

    ErrorLog errors(rig.ops.get());
    // The failure is reported through getPatientErrorSignal instead of the done signal, so the
    // wait is on this spy.
    QSignalSpy failed(rig.ops.get(), SIGNAL(getPatientErrorSignal(QString*)));
    QSignalSpy done(rig.ops.get(), SIGNAL(patientReadDoneSignal(bool)));
    rig.ops->mgrPatientReadCallback();
    QVERIFY(failed.wait(CloudWaitMs));
    QCOMPARE(errors.entries, QStringList{QStringLiteral("getPatient: servizio non disponibile")});
    // The manager ends the step on the error: no done signal, nothing stored.
    QCOMPARE(done.count(), 0);
    // Nothing from the seeded patient was stored.
    QCOMPARE(rig.workstation.count(QStringLiteral("SELECT * FROM Patients")), 0);
}

void PatientSyncTest::dateUpdate_storesCycleStart() {
    OpsRig rig;
    QVERIFY(rig.start());
    QVERIFY(
        rig.cloud.seedPatients(QJsonArray{OpsRig::cloudPatient(QStringLiteral("UNO0000000000000"), "Uno"),
                                          OpsRig::cloudPatient(QStringLiteral("DUE0000000000000"), "Due")}));
    QSignalSpy done(rig.ops.get(), SIGNAL(patientReadDoneSignal(bool)));
    QVERIFY(runDownload(rig, done));

    QSignalSpy dated(rig.ops.get(), SIGNAL(updatedDateSignal(bool, int)));
    // The update answers synchronously, so the count is checked at once.
    rig.ops->mgrUpdatedCallback(QStringLiteral("LAST_SYNC"));
    QCOMPARE(dated.count(), 1);
    QCOMPARE(dated.first().at(0).toBool(), true);
    // 2 is the count from the download just run.
    QCOMPARE(dated.first().at(1).toInt(), 2);
    // LAST_SYNC holds the cycle's start as ISO text in UTC, not the moment the update ran.
    QCOMPARE(
        rig.workstation.scalar(QStringLiteral("SELECT value FROM Settings WHERE id='LAST_SYNC'")).toString(),
        QStringLiteral("2016-03-05T14:07:09Z"));

    // The stored text is what the next cycle's download starts from.
    QCOMPARE(QDateTime::fromString(QStringLiteral("2016-03-05T14:07:09Z"), Qt::ISODate).toSecsSinceEpoch(),
             CycleStart);
}

void PatientSyncTest::dateUpdate_failureKeepsOldDate() {
    OpsRig rig;
    QVERIFY(rig.start());
    // The first statement sets every row of Settings to a 2015 date; the trigger then refuses any
    // later update of the table.
    QVERIFY(rig.workstation.exec(QStringLiteral("UPDATE Settings SET value='2015-01-01T00:00:00Z';"
                                                "CREATE TRIGGER locked_setting BEFORE UPDATE ON Settings "
                                                "BEGIN SELECT RAISE(ABORT, 'setting locked'); END;")));
    // The count is set directly, with no download run, to show that it is reported even when the
    // date update fails.
    rig.ops->patientsDownloaded = 3;
    QSignalSpy dated(rig.ops.get(), SIGNAL(updatedDateSignal(bool, int)));
    rig.ops->mgrUpdatedCallback(QStringLiteral("LAST_SYNC"));
    QCOMPARE(dated.count(), 1);
    QCOMPARE(dated.first().at(0).toBool(), false);
    QCOMPARE(dated.first().at(1).toInt(), 3);
    // The old date stays, so the next download starts from it again.
    QCOMPARE(
        rig.workstation.scalar(QStringLiteral("SELECT value FROM Settings WHERE id='LAST_SYNC'")).toString(),
        QStringLiteral("2015-01-01T00:00:00Z"));
}

void PatientSyncTest::upload_nothingToSend() {
    OpsRig rig;
    QVERIFY(rig.start());
    // A patient already synchronised is not sent again.
    QVERIFY(rig.addPatient(QStringLiteral("GIA0000000000000"), QStringLiteral("Gia"),
                           QStringLiteral("synced_at"), QStringLiteral("1400000000")));
    // The done signal carries the success flag, the patients uploaded and the patients to upload,
    // as the later checks read them.
    QSignalSpy done(rig.ops.get(), SIGNAL(patientWriteDoneSignal(bool, int, int)));
    rig.ops->mgrPatientWriteCallback();
    // Answered at once, without a request.
    QCOMPARE(done.count(), 1);
    // The flag is true with 0 uploaded of 0.
    QCOMPARE(done.first(), (QList<QVariant>{true, 0, 0}));
    // The pause lets any request that went out anyway reach the cloud before the cloud's patients
    // are counted.
    QTest::qWait(200);
    QCOMPARE(rig.cloudPatientCount(), 0);
}

void PatientSyncTest::upload_replyOrder_data() {
    QTest::addColumn<QJsonArray>("faults");
    QTest::addColumn<bool>("success");
    // The first request to arrive is answered at once; the second is held until the first reply
    // has reached the step, the third until the second has: the replies reach the step in the
    // order of the rows' names.
    const QString path = QStringLiteral("^/patients$");
    // held builds a rule for one POST with the given status, a body only when the status is
    // nonzero, a wait of CloudWaitMs, and a hold name. The cloud keeps the request under that name
    // until release is called with it.
    const auto held = [&path](const char* hold, int status) {
        // The longest wait only ends a run whose posts do not all go out together.
        QJsonObject fault = OpsRig::fault(
            "POST", path, 1, status, status ? QStringLiteral("paziente rifiutato") : QString(), CloudWaitMs);
        fault.insert(QStringLiteral("hold"), QLatin1String(hold));
        return fault;
    };
    // The step's flag is the outcome of the last reply to arrive, as its signal's contract says:
    // here a success, although one of the three uploads failed. The failure still shows in the
    // count (2 of 3) and in the error signal, from which the manager reports the cycle as not
    // completed (tst_syncmanager: refusedPatientIsNotACompletedCycle).
    QTest::newRow("success, failure, success: flag of the last reply")
        << QJsonArray{OpsRig::fault("POST", path, 1), held("second", 500), held("third", 0)} << true;
    // Here the refused reply is the last to arrive, so the flag is false.
    QTest::newRow("success, success, failure")
        << QJsonArray{OpsRig::fault("POST", path, 1), held("second", 0), held("third", 500)} << false;
}

void PatientSyncTest::upload_replyOrder() {
    QFETCH(QJsonArray, faults);
    QFETCH(bool, success);
    OpsRig rig;
    QVERIFY(rig.start());
    // Three patients without synced_at, all of them to be sent.
    QVERIFY(rig.addPatient(QStringLiteral("AAA0000000000000"), QStringLiteral("Alfa")));
    QVERIFY(rig.addPatient(QStringLiteral("BBB0000000000000"), QStringLiteral("beta")));
    QVERIFY(rig.addPatient(QStringLiteral("CCC0000000000000"), QStringLiteral("Gamma")));
    for (const QJsonValue& fault : faults)
        QVERIFY(rig.cloud.addFault(fault.toObject()));

    ErrorLog errors(rig.ops.get());
    QSignalSpy done(rig.ops.get(), SIGNAL(patientWriteDoneSignal(bool, int, int)));
    rig.ops->mgrPatientWriteCallback();
    // patientsToUpload is set before any reply arrives, once the step has selected the three
    // unsynchronised patients.
    QCOMPARE(rig.ops->patientsToUpload, 3);
    // Each held answer is let go only once the reply before it has reached the step, and while it
    // is held the step has not ended.
    int replies = 1;
    // Trace: with replies = 1, the loop waits until the first reply has reached the step and the
    // "second" post is held. It checks that the step has not ended and releases the post. With
    // replies = 2 it does the same for "third".
    for (const QString& hold : {QStringLiteral("second"), QStringLiteral("third")}) {
        QTRY_COMPARE_WITH_TIMEOUT(rig.ops->patientRepliesReceived, replies, CloudWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(rig.cloud.held(hold), 1, CloudWaitMs);
        QCOMPARE(done.count(), 0);
        QVERIFY(rig.cloud.release(hold));
        ++replies;
    }
    // The step ends after the third reply.
    QVERIFY(done.wait(CloudWaitMs));
    QTest::qWait(300); // a second done signal would follow at once
    QCOMPARE(done.count(), 1);
    // Both rows count 2 uploaded of 3; only the flag differs.
    QCOMPARE(done.first(), (QList<QVariant>{success, 2, 3}));
    // Both rows have one entry, for the single refused post.
    QCOMPARE(errors.entries, QStringList{QStringLiteral("createPatient: paziente rifiutato")});

    // Exactly the two patients the cloud accepted are marked, with the cycle's start.
    QCOMPARE(
        rig.workstation.count(QStringLiteral("SELECT * FROM Patients WHERE synced_at = %1").arg(CycleStart)),
        2);
    // Each patient the cloud holds is one the step marked; the refused patient is neither stored
    // nor marked.
    const QJsonArray onCloud = rig.cloud.state().value(QStringLiteral("patients")).toArray();
    QCOMPARE(onCloud.size(), 2);
    for (const QJsonValue& patient : onCloud) {
        const QString fc = patient.toObject().value(QStringLiteral("fiscalcode")).toString();
        QCOMPARE(rig.workstation
                     .scalar(QStringLiteral("SELECT synced_at FROM Patients WHERE fiscalcode='%1'").arg(fc))
                     .toLongLong(),
                 CycleStart);
    }
}

void PatientSyncTest::upload_postedFields() {
    OpsRig rig;
    QVERIFY(rig.start());
    // 1 May 1980 UTC. What the workstation holds is sent as it is, because the next download brings
    // it back over the local row.
    QVERIFY(
        rig.addPatient(QStringLiteral("VRDGPP80E01H501Y"), QStringLiteral("Verdi"),
                       QStringLiteral("phone, email, birthplace, note, pacemaker, height, weight, cons_pers"),
                       QStringLiteral("'0611', 'g@v.it', 'Roma', '', 'Biotronik', 181, 79, 0")));
    // No WHERE clause is needed, because Verdi is the only row until the next statement adds the
    // second patient.
    QVERIFY(rig.workstation.exec(QStringLiteral("UPDATE Patients SET birthdate=325987200, sex='F';")));
    QVERIFY(rig.addPatient(QStringLiteral("NTS0000000000000"), QStringLiteral("Zeta"), QStringLiteral("note"),
                           QStringLiteral("'porta occhiali'")));

    QSignalSpy done(rig.ops.get(), SIGNAL(patientWriteDoneSignal(bool, int, int)));
    rig.ops->mgrPatientWriteCallback();
    QVERIFY(done.wait(CloudWaitMs));
    // The flag is true with 2 uploaded of 2.
    QCOMPARE(done.first(), (QList<QVariant>{true, 2, 2}));

    QJsonObject posted;
    QJsonObject withNote;
    for (const QJsonValue& patient : rig.cloud.state().value(QStringLiteral("patients")).toArray()) {
        const QJsonObject object = patient.toObject();
        if (object.value(QStringLiteral("fiscalcode")) == QStringLiteral("VRDGPP80E01H501Y"))
            posted = object;
        else
            withNote = object;
    }
    // The name comes from addPatient, which takes only the surname.
    QCOMPARE(posted.value(QStringLiteral("name")).toString(), QStringLiteral("Nome"));
    QCOMPARE(posted.value(QStringLiteral("surname")).toString(), QStringLiteral("Verdi"));
    // The stored seconds 325987200 go out as an ISO date in UTC.
    QCOMPARE(posted.value(QStringLiteral("birthdate")).toString(), QStringLiteral("1980-05-01T00:00:00Z"));
    QCOMPARE(posted.value(QStringLiteral("birthplace")).toString(), QStringLiteral("Roma"));
    QCOMPARE(posted.value(QStringLiteral("gender")).toString(), QStringLiteral("F"));
    QCOMPARE(posted.value(QStringLiteral("height")).toInt(), 181);
    QCOMPARE(posted.value(QStringLiteral("weight")).toInt(), 79);
    // Consents go out as JSON booleans; cons_sens was never set and is false.
    QCOMPARE(posted.value(QStringLiteral("cons_pers")).toBool(), false);
    QCOMPARE(posted.value(QStringLiteral("cons_sens")).toBool(), false);
    QCOMPARE(posted.value(QStringLiteral("pacemaker")).toString(), QStringLiteral("Biotronik"));
    // An empty note is sent either empty or not at all.
    QVERIFY(posted.value(QStringLiteral("notes")).toString().isEmpty());
    QCOMPARE(posted.value(QStringLiteral("phone")).toString(), QStringLiteral("0611"));
    QCOMPARE(posted.value(QStringLiteral("email")).toString(), QStringLiteral("g@v.it"));
    QCOMPARE(withNote.value(QStringLiteral("notes")).toString(), QStringLiteral("porta occhiali"));
    // No birthplace is sent for a patient without one (it would come back as a blank).
    QCOMPARE(withNote.value(QStringLiteral("birthplace")).toString(), QString());
    QVERIFY(!withNote.contains(QStringLiteral("phone")) ||
            withNote.value(QStringLiteral("phone")).toString().isEmpty());
    // The test set neither the second patient's sex nor its birthdate. They go out as M and as the
    // epoch, 0 seconds.
    QCOMPARE(withNote.value(QStringLiteral("gender")).toString(), QStringLiteral("M"));
    QCOMPARE(withNote.value(QStringLiteral("birthdate")).toString(), QStringLiteral("1970-01-01T00:00:00Z"));
}

void PatientSyncTest::upload_moreThan255Patients() {
    OpsRig rig;
    QVERIFY(rig.start());
    // 256 patients: a count kept in one byte would read 0 and send none of them.
    QString insert = QStringLiteral("INSERT INTO Patients (name, surname, fiscalcode, sex) VALUES ");
    // Worked example: i = 0 adds "('Nome', 'Cognome0000', 'FC0000', 'M')" and i = 1 adds
    // ",('Nome', 'Cognome0001', 'FC0001', 'M')". A comma goes before every tuple but the first,
    // and the four-digit padding gives every row its own code.
    for (int i = 0; i < 256; ++i)
        insert += QStringLiteral("%1('Nome', 'Cognome%2', 'FC%2', 'M')")
                      .arg(i ? "," : "")
                      .arg(i, 4, 10, QLatin1Char('0'));
    // One INSERT adds all 256 rows.
    QVERIFY(rig.workstation.exec(insert));

    ErrorLog errors(rig.ops.get());
    QSignalSpy done(rig.ops.get(), SIGNAL(patientWriteDoneSignal(bool, int, int)));
    rig.ops->mgrPatientWriteCallback();
    // Twice the usual wait, since 256 posts go out.
    QVERIFY(done.wait(CloudWaitMs * 2));
    QCOMPARE(done.count(), 1);
    // All 256 patients are selected, sent and accepted, and the check below finds every one
    // marked.
    QCOMPARE(done.first(), (QList<QVariant>{true, 256, 256}));
    QVERIFY(errors.entries.isEmpty());
    QCOMPARE(rig.cloudPatientCount(), 256);
    QCOMPARE(rig.workstation.count(QStringLiteral("SELECT * FROM Patients WHERE synced_at IS NULL")), 0);
}

namespace {

// Every column the workstation owns, as type and bytes, so that a comparison sees any change.
QString ownedColumns(TestDatabase& w, const QString& fiscalCode) {
    // Builds one SQL expression. For weight 70 the part reads weight=integer:3730, since hex() of
    // a number encodes its text. typeof keeps 70 and '70' apart, and a NULL gives "null:" followed
    // by nothing.
    QString select;
    for (const char* column : {"name", "surname", "phone", "email", "birthplace", "birthdate", "sex",
                               "height", "weight", "cons_pers", "cons_sens", "note", "pacemaker", "status"})
        select += QStringLiteral("%1'%2=' || typeof(%2) || ':' || hex(%2)")
                      .arg(select.isEmpty() ? QString() : QStringLiteral(" || ' ' || "))
                      .arg(QLatin1String(column));
    // .arg with two arguments fills %1 and %2 in one pass.
    return w.scalar(QStringLiteral("SELECT %1 FROM Patients WHERE fiscalcode = '%2'").arg(select, fiscalCode))
        .toString();
}

// The GET /patients reply of the next download, with the given body.
QJsonObject downloadReply(const QByteArray& body, int status = 200) {
    // Builds a single rule for the next GET /patients that answers with the status and the given
    // body, so a slot can serve a hand-written list.
    QJsonObject fault = OpsRig::fault("GET", "^/patients$", 1, status, QString::fromUtf8(body));
    return fault;
}

} // namespace

void PatientSyncTest::download_refusesUnreadablePatient_data() {
    QTest::addColumn<QJsonValue>("patient");
    const QString fc = QStringLiteral("LOCALE0000000000");
    const QJsonObject full = OpsRig::cloudPatient(fc, QStringLiteral("Cloud"));
    // with copies the full patient and replaces one key, and without copies it and removes one.
    // Either way only one field differs from a readable patient.
    const auto with = [&full](const char* key, const QJsonValue& value) {
        QJsonObject patient = full;
        patient[QLatin1String(key)] = value;
        return QJsonValue(patient);
    };
    const auto without = [&full](const char* key) {
        QJsonObject patient = full;
        patient.remove(QLatin1String(key));
        return QJsonValue(patient);
    };
    // Each row makes the second entry unreadable in one way: a required field absent or null, a
    // date that cannot be read, a value of the wrong JSON type, a number that is not whole or
    // exceeds 32 bits, or an entry that is not an object.
    QTest::newRow("fiscal code only") << QJsonValue(QJsonObject{{QStringLiteral("fiscalcode"), fc}});
    QTest::newRow("no name") << without("name");
    QTest::newRow("name null") << with("name", QJsonValue::Null);
    QTest::newRow("no surname") << without("surname");
    QTest::newRow("no birthdate") << without("birthdate");
    QTest::newRow("empty birthdate") << with("birthdate", QString());
    QTest::newRow("unreadable birthdate") << with("birthdate", QStringLiteral("primavera"));
    QTest::newRow("name a number") << with("name", 5);
    QTest::newRow("surname a flag") << with("surname", true);
    QTest::newRow("birthdate a number") << with("birthdate", 19800501);
    QTest::newRow("phone a number") << with("phone", 3331234);
    QTest::newRow("notes an object") << with("notes", QJsonObject{});
    QTest::newRow("gender an array") << with("gender", QJsonArray{QStringLiteral("M")});
    QTest::newRow("weight a text") << with("weight", QStringLiteral("80"));
    QTest::newRow("height a fraction") << with("height", 170.5);
    // 4294967296.0 is 2^32.
    QTest::newRow("weight beyond 32 bits") << with("weight", 4294967296.0);
    QTest::newRow("cons_pers a text") << with("cons_pers", QStringLiteral("true"));
    // A consent given as the number 1 is refused, although the same field given as JSON true is
    // accepted in the conversion rows.
    QTest::newRow("cons_sens a number") << with("cons_sens", 1);
    QTest::newRow("updated_at a number") << with("updated_at", 17);
    QTest::newRow("not an object") << QJsonValue(QStringLiteral("LOCALE0000000000"));
}

void PatientSyncTest::download_refusesUnreadablePatient() {
    QFETCH(QJsonValue, patient);
    OpsRig rig;
    QVERIFY(rig.start());
    // A synchronised local patient the broken entry would overwrite.
    QVERIFY(rig.addPatient(QStringLiteral("LOCALE0000000000"), QStringLiteral("Locale"),
                           QStringLiteral("phone, weight, height, cons_pers, synced_at"),
                           QStringLiteral("'0611', 70, 180, 1, 1400000000")));
    const QString before = ownedColumns(rig.workstation, QStringLiteral("LOCALE0000000000"));
    // The readable patient comes first, so it is stored before the second entry is refused.
    const QJsonArray reply{OpsRig::cloudPatient(QStringLiteral("BUONO00000000000"), QStringLiteral("Buono")),
                           patient};
    QVERIFY(rig.cloud.addFault(downloadReply(QJsonDocument(reply).toJson(QJsonDocument::Compact))));

    ErrorLog errors(rig.ops.get());
    QSignalSpy done(rig.ops.get(), SIGNAL(patientReadDoneSignal(bool)));
    QVERIFY(runDownload(rig, done));
    // Failed, so the last-synchronisation date does not move and the entry comes again.
    QCOMPARE(done.first().at(0).toBool(), false);
    QCOMPARE(errors.entries.size(), 1);
    const QString entry = errors.of(QStringLiteral("error")).value(0);
    // The message gives the entry's position, 2 of 2. The next check makes sure it contains
    // neither the fiscal code nor the surname.
    QVERIFY2(entry.startsWith(QStringLiteral("Paziente 2 di 2 scaricati dal cloud rifiutato: ")),
             qPrintable(entry));
    QVERIFY(!entry.contains(QStringLiteral("LOCALE")) && !entry.contains(QStringLiteral("Cloud")));
    // The local row is untouched and stays synchronised; the good patient is stored.
    QCOMPARE(ownedColumns(rig.workstation, QStringLiteral("LOCALE0000000000")), before);
    QCOMPARE(rig.workstation
                 .scalar(QStringLiteral("SELECT synced_at FROM Patients WHERE fiscalcode = "
                                        "'LOCALE0000000000'"))
                 .toLongLong(),
             1400000000LL);
    QCOMPARE(rig.workstation
                 .scalar(QStringLiteral("SELECT surname FROM Patients WHERE fiscalcode = "
                                        "'BUONO00000000000'"))
                 .toString(),
             QStringLiteral("Buono"));
    // Only the readable patient is counted.
    QCOMPARE(rig.ops->patientsDownloaded, 1);
}

// A patient edited on the workstation after its last synchronisation meets the cloud's older copy
// in the download: the edit stays, and the upload of the same cycle sends it.
void PatientSyncTest::download_keepsUnsynchronisedEdit() {
    OpsRig rig;
    QVERIFY(rig.start());
    // No synced_at is given, so the row counts as edited since its last synchronisation.
    QVERIFY(rig.addPatient(QStringLiteral("RSSNNA80E41H501X"), QStringLiteral("Modificato"),
                           QStringLiteral("weight"), QStringLiteral("81")));
    QVERIFY(rig.cloud.seedPatients(
        QJsonArray{OpsRig::cloudPatient(QStringLiteral("RSSNNA80E41H501X"), QStringLiteral("Vecchio"))}));
    const QString edited = ownedColumns(rig.workstation, QStringLiteral("RSSNNA80E41H501X"));

    ErrorLog errors(rig.ops.get());
    QSignalSpy done(rig.ops.get(), SIGNAL(patientReadDoneSignal(bool)));
    QVERIFY(runDownload(rig, done));
    QCOMPARE(done.first().at(0).toBool(), true);
    QVERIFY(errors.entries.isEmpty());
    // The download leaves the local edit as it was and does not set synced_at.
    QCOMPARE(ownedColumns(rig.workstation, QStringLiteral("RSSNNA80E41H501X")), edited);
    QVERIFY(rig.workstation.scalar(QStringLiteral("SELECT synced_at FROM Patients")).isNull());

    QSignalSpy written(rig.ops.get(), SIGNAL(patientWriteDoneSignal(bool, int, int)));
    // The upload in the same cycle sends the local edit.
    rig.ops->mgrPatientWriteCallback();
    QVERIFY(written.wait(CloudWaitMs));
    // The flag is true with 1 uploaded of 1.
    QCOMPARE(written.first(), (QList<QVariant>{true, 1, 1}));
    const QJsonObject onCloud =
        rig.cloud.state().value(QStringLiteral("patients")).toArray().at(0).toObject();
    QCOMPARE(onCloud.value(QStringLiteral("surname")).toString(), QStringLiteral("Modificato"));
    QCOMPARE(onCloud.value(QStringLiteral("weight")).toInt(), 81);
    // After the upload, the row carries the cycle's start as its mark.
    QCOMPARE(rig.workstation.scalar(QStringLiteral("SELECT synced_at FROM Patients")).toLongLong(),
             CycleStart);
}

void PatientSyncTest::upload_marksOnlyThePatientTheReplyAnswers_data() {
    QTest::addColumn<QString>("replyBody");
    QTest::addColumn<int>("uploaded");
    QTest::addColumn<QStringList>("marked");
    // AAA and BBB are posted; GIA was synchronised long ago.
    QTest::newRow("both replies name another patient")
        << QStringLiteral("{\"fiscalcode\":\"GIA0000000000000\"}") << 0 << QStringList();
    // Both replies name AAA, so only AAA is marked; BBB's post is counted as an error.
    QTest::newRow("both replies name the first posted")
        << QStringLiteral("{\"fiscalcode\":\"AAA0000000000000\"}") << 1 << QStringList{"AAA0000000000000"};
    QTest::newRow("replies name no patient") << QStringLiteral("{}") << 0 << QStringList();
}

void PatientSyncTest::upload_marksOnlyThePatientTheReplyAnswers() {
    QFETCH(QString, replyBody);
    QFETCH(int, uploaded);
    QFETCH(QStringList, marked);
    OpsRig rig;
    QVERIFY(rig.start());
    QVERIFY(rig.addPatient(QStringLiteral("AAA0000000000000"), QStringLiteral("Alfa")));
    QVERIFY(rig.addPatient(QStringLiteral("BBB0000000000000"), QStringLiteral("Beta")));
    QVERIFY(rig.addPatient(QStringLiteral("GIA0000000000000"), QStringLiteral("Gia"),
                           QStringLiteral("synced_at"), QStringLiteral("1400000000")));
    // Both posts are answered with status 201 and the row's body.
    QVERIFY(rig.cloud.addFault(OpsRig::fault("POST", "^/patients$", 2, 201, replyBody)));

    ErrorLog errors(rig.ops.get());
    QSignalSpy done(rig.ops.get(), SIGNAL(patientWriteDoneSignal(bool, int, int)));
    rig.ops->mgrPatientWriteCallback();
    QVERIFY(done.wait(CloudWaitMs));
    // at(1) is the uploaded count and at(2) the number of patients selected, which is always 2
    // here.
    QCOMPARE(done.first().at(1).toInt(), uploaded);
    QCOMPARE(done.first().at(2).toInt(), 2);
    // There is one createPatient entry for each post whose reply did not name it.
    QCOMPARE(errors.of(QStringLiteral("createPatient")).size(), 2 - uploaded);
    // Every fiscal code in this slot contains ten zeros in a row, so this check finds no fiscal
    // code in the log.
    for (const QString& entry : errors.entries)
        QVERIFY2(!entry.contains(QStringLiteral("0000000000")), qPrintable(entry));
    QStringList got;
    // Collects the posted patients that carry the cycle's start, in the order AAA, BBB.
    for (const QVariant& fc : {QVariant("AAA0000000000000"), QVariant("BBB0000000000000")}) {
        if (rig.workstation
                .scalar(QStringLiteral("SELECT synced_at FROM Patients WHERE fiscalcode = '%1'")
                            .arg(fc.toString()))
                .toLongLong() == CycleStart)
            got << fc.toString();
    }
    QCOMPARE(got, marked);
    // GIA keeps its old mark.
    QCOMPARE(rig.workstation
                 .scalar(QStringLiteral("SELECT synced_at FROM Patients WHERE fiscalcode = "
                                        "'GIA0000000000000'"))
                 .toLongLong(),
             1400000000LL);
}

void PatientSyncTest::roundTrip_leavesRowUnchanged_data() {
    QTest::addColumn<QString>("assignments"); // SQL assignments to the local row
    // sendable says whether the upload can post the row at all.
    QTest::addColumn<bool>("sendable");
    QTest::newRow("weight 300") << "weight = 300" << true;
    QTest::newRow("height 260") << "height = 260" << true;
    // A lower-case sex must come back in lower case.
    QTest::newRow("sex m") << "sex = 'm'" << true;
    QTest::newRow("sex NULL") << "sex = NULL" << true;
    // Raw bytes cast to text give a name that is not valid UTF-8; the round trip must keep those
    // bytes.
    QTest::newRow("Latin-1 name") << "name = CAST(X'4E6963636F6CF2' AS TEXT)" << true;
    QTest::newRow("UTF-8 name") << "name = 'Niccolò'" << true;
    // char(0) puts a NUL inside the note, and the text after it must survive.
    QTest::newRow("note with NUL") << "note = 'prima' || char(0) || 'dopo'" << true;
    QTest::newRow("birthdate beyond 32 bits") << "birthdate = 4294967296" << true;
    QTest::newRow("birthdate before 1901") << "birthdate = -2208988800" << true;
    // Negative seconds just before the epoch.
    QTest::newRow("birthdate 1 second before 1970") << "birthdate = -1" << true;
    // A consent value other than 0 or 1 must come back unchanged.
    QTest::newRow("cons_pers 2") << "cons_pers = 2" << true;
    QTest::newRow("birthplace NULL") << "birthplace = NULL" << true;
    QTest::newRow("phone empty, email NULL") << "phone = '', email = NULL" << true;
    // A NULL name must stay NULL.
    QTest::newRow("name NULL") << "name = NULL" << true;
    QTest::newRow("everything at once")
        << "weight = 300, height = 260, sex = 'm', note = 'a' || char(0) || 'b', cons_sens = 7, birthplace = "
           "CAST(X'466F726CEC' AS TEXT), pacemaker = 'Medtronic'"
        << true;
    // Values the cloud cannot hold are not sent at all.
    QTest::newRow("weight beyond 32 bits") << "weight = 4294967296" << false;
    // A weight that is not whole cannot be sent.
    QTest::newRow("height not whole") << "height = 170.5" << false;
    // This birthdate has a five-digit year.
    QTest::newRow("birthdate in year 10000") << "birthdate = 253402300800" << false;
}

// A local row that goes up to the cloud and comes back down is unchanged in every column the
// workstation owns.
void PatientSyncTest::roundTrip_leavesRowUnchanged() {
    QFETCH(QString, assignments);
    QFETCH(bool, sendable);
    OpsRig rig;
    QVERIFY(rig.start());
    const QString fc = QStringLiteral("GRNDTR80A01H501Z");
    // One unsynchronised patient with some columns set, before the row's assignments are applied.
    QVERIFY(rig.addPatient(fc, QStringLiteral("Giro"), QStringLiteral("phone, birthplace, height, weight"),
                           QStringLiteral("'0611', 'Roma', 175, 70")));
    // No WHERE clause is needed, because the patient is the only row.
    QVERIFY(rig.workstation.exec(QStringLiteral("UPDATE Patients SET %1;").arg(assignments)));
    const QString before = ownedColumns(rig.workstation, fc);

    ErrorLog errors(rig.ops.get());
    QSignalSpy written(rig.ops.get(), SIGNAL(patientWriteDoneSignal(bool, int, int)));
    rig.ops->mgrPatientWriteCallback();
    // A row that cannot be sent ends the step without a request, so the signal may already have
    // arrived.
    QVERIFY(written.count() == 1 || written.wait(CloudWaitMs));
    // Sendable rows count 1 of 1 with a true flag; the others count 0 of 1 with a false flag.
    QCOMPARE(written.first(), (QList<QVariant>{sendable, sendable ? 1 : 0, 1}));
    if (!sendable) {
        QCOMPARE(errors.of(QStringLiteral("createPatient")).size(), 1);
        // The entry says the patient was not sent ("non inviato").
        QVERIFY(errors.entries.first().contains(QStringLiteral("non inviato")));
        QCOMPARE(rig.cloudPatientCount(), 0);
        QCOMPARE(ownedColumns(rig.workstation, fc), before);
        QVERIFY(rig.workstation.scalar(QStringLiteral("SELECT synced_at FROM Patients")).isNull());
        return;
    }
    QVERIFY2(errors.entries.isEmpty(), qPrintable(errors.entries.join(QLatin1Char('|'))));

    // Moving the download's cycle start 60 s later makes its mark differ from the upload's.
    // synced_at then shows that the download rewrote the row.
    rig.ops->cycleStartTime = CycleStart + 60;
    QSignalSpy done(rig.ops.get(), SIGNAL(patientReadDoneSignal(bool)));
    QVERIFY(runDownload(rig, done));
    QCOMPARE(done.first().at(0).toBool(), true);
    QCOMPARE(rig.ops->patientsDownloaded, 1);
    // The row that came back down has the same type and bytes in every owned column as before the
    // upload.
    QCOMPARE(ownedColumns(rig.workstation, fc), before);
    QCOMPARE(rig.workstation.scalar(QStringLiteral("SELECT synced_at FROM Patients")).toLongLong(),
             CycleStart + 60);
}

// Runs the slots in a core application whose event loop carries the signal waits.
QTEST_GUILESS_MAIN(PatientSyncTest)
#include "tst_patient_sync.moc"
