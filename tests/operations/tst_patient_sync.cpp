// The patient steps of a cycle against a real workstation database and the reference cloud
// service: download with upsert, last-synchronisation date, upload with marking.

#include "OpsRig.h"

#include <QtTest>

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
};

namespace {

// Runs the download and waits for its done signal.
bool runDownload(OpsRig& rig, QSignalSpy& done) {
    rig.ops->mgrPatientReadCallback();
    return done.wait(CloudWaitMs);
}

} // namespace

void PatientSyncTest::download_upsertsAndMarksWithCycleStart() {
    OpsRig rig;
    QVERIFY(rig.start());
    // One patient the workstation already has, changed on the cloud; one it does not have yet.
    QVERIFY(rig.addPatient(QStringLiteral("RSSNNA80E41H501X"), QStringLiteral("Vecchio"),
                           QStringLiteral("phone, weight"), QStringLiteral("'0611', 50")));
    QJsonObject changed = OpsRig::cloudPatient(QStringLiteral("RSSNNA80E41H501X"), QStringLiteral("Rossi"));
    changed[QStringLiteral("phone")] = QStringLiteral("333 1234567");
    changed[QStringLiteral("notes")] = QStringLiteral("allergia: nessuna");
    changed[QStringLiteral("weight")] = 72;
    QJsonObject added = OpsRig::cloudPatient(QStringLiteral("BNCLRA75A41F205Z"), QStringLiteral("Bianchi"));
    added[QStringLiteral("gender")] = QStringLiteral("M");
    added[QStringLiteral("pacemaker")] = QStringLiteral("Medtronic");
    QVERIFY(rig.cloud.seedPatients(QJsonArray{changed, added}));

    ErrorLog errors(rig.ops.get());
    QSignalSpy done(rig.ops.get(), SIGNAL(patientReadDoneSignal(bool)));
    QVERIFY(runDownload(rig, done));
    QCOMPARE(done.count(), 1);
    QCOMPARE(done.first().at(0).toBool(), true);
    QCOMPARE(rig.ops->patientsDownloaded, 2);
    QVERIFY(errors.entries.isEmpty());

    TestDatabase& w = rig.workstation;
    QCOMPARE(w.count(QStringLiteral("SELECT * FROM Patients")), 2);
    QCOMPARE(w.scalar(QStringLiteral("SELECT surname FROM Patients WHERE fiscalcode='RSSNNA80E41H501X'")).toString(),
             QStringLiteral("Rossi"));
    QCOMPARE(w.scalar(QStringLiteral("SELECT phone FROM Patients WHERE fiscalcode='RSSNNA80E41H501X'")).toString(),
             QStringLiteral("333 1234567"));
    QCOMPARE(w.scalar(QStringLiteral("SELECT note FROM Patients WHERE fiscalcode='RSSNNA80E41H501X'")).toString(),
             QStringLiteral("allergia: nessuna"));
    QCOMPARE(w.scalar(QStringLiteral("SELECT weight FROM Patients WHERE fiscalcode='RSSNNA80E41H501X'")).toInt(), 72);
    QCOMPARE(w.scalar(QStringLiteral("SELECT sex FROM Patients WHERE fiscalcode='BNCLRA75A41F205Z'")).toString(),
             QStringLiteral("M"));
    QCOMPARE(w.scalar(QStringLiteral("SELECT pacemaker FROM Patients WHERE fiscalcode='BNCLRA75A41F205Z'")).toString(),
             QStringLiteral("Medtronic"));
    QCOMPARE(w.scalar(QStringLiteral("SELECT cons_pers || cons_sens FROM Patients WHERE fiscalcode='BNCLRA75A41F205Z'"))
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
    QTest::newRow("synchronised in 2021") << QDateTime(QDate(2021, 6, 1), QTime(8, 30), Qt::UTC)
                                          << QStringList{"NEW0000000000000"};
    QTest::newRow("synchronised after both") << QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC) << QStringList{};
}

void PatientSyncTest::download_fromLastSynchronisation() {
    QFETCH(QDateTime, lastSync);
    QFETCH(QStringList, expected);
    OpsRig rig;
    QVERIFY(rig.start());
    QJsonObject old = OpsRig::cloudPatient(QStringLiteral("OLD0000000000000"), QStringLiteral("Antichi"));
    old[QStringLiteral("updated_at")] = QStringLiteral("2020-02-01T10:00:00Z");
    QJsonObject recent = OpsRig::cloudPatient(QStringLiteral("NEW0000000000000"), QStringLiteral("Nuovi"));
    recent[QStringLiteral("updated_at")] = QStringLiteral("2023-02-01T10:00:00Z");
    QVERIFY(rig.cloud.seedPatients(QJsonArray{old, recent}));

    rig.ops->lastSyncDate = lastSync;
    QSignalSpy done(rig.ops.get(), SIGNAL(patientReadDoneSignal(bool)));
    QVERIFY(runDownload(rig, done));
    QCOMPARE(done.first().at(0).toBool(), true);
    QCOMPARE(rig.ops->patientsDownloaded, expected.size());
    QStringList stored;
    for (const char* fc : {"OLD0000000000000", "NEW0000000000000"}) {
        if (rig.workstation.count(QStringLiteral("SELECT * FROM Patients WHERE fiscalcode='%1'").arg(fc)) == 1)
            stored << QString::fromLatin1(fc);
    }
    QCOMPARE(stored, expected);
}

void PatientSyncTest::download_emptyList() {
    OpsRig rig;
    QVERIFY(rig.start());
    QVERIFY(rig.addPatient(QStringLiteral("LOCALE0000000000"), QStringLiteral("Locale")));
    ErrorLog errors(rig.ops.get());
    QSignalSpy done(rig.ops.get(), SIGNAL(patientReadDoneSignal(bool)));
    QVERIFY(runDownload(rig, done));
    QCOMPARE(done.first().at(0).toBool(), true);
    QCOMPARE(rig.ops->patientsDownloaded, 0);
    QVERIFY(errors.entries.isEmpty());
    QCOMPARE(rig.workstation.count(QStringLiteral("SELECT * FROM Patients")), 1);
    QCOMPARE(rig.workstation.count(QStringLiteral("SELECT * FROM Patients WHERE synced_at IS NULL")), 1);

    // The date update that follows reports the empty download.
    QSignalSpy dated(rig.ops.get(), SIGNAL(updatedDateSignal(bool, int)));
    rig.ops->mgrUpdatedCallback(QStringLiteral("LAST_SYNC"));
    QCOMPARE(dated.count(), 1);
    QCOMPARE(dated.first().at(0).toBool(), true);
    QCOMPARE(dated.first().at(1).toInt(), 0);
}

void PatientSyncTest::download_convertsFields_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("column");
    QTest::addColumn<QVariant>("expected");
    // 1 May 1980, 00:00:00 UTC.
    const qlonglong may1 = 325987200;
    QTest::newRow("birthdate as date") << "birthdate" << QJsonValue("1980-05-01") << "birthdate" << QVariant(may1);
    QTest::newRow("birthdate in UTC") << "birthdate" << QJsonValue("1980-05-01T00:00:00Z") << "birthdate"
                                      << QVariant(may1);
    QTest::newRow("birthdate with offset") << "birthdate" << QJsonValue("1980-05-01T00:00:00+02:00") << "birthdate"
                                           << QVariant(may1);
    QTest::newRow("birthdate with time") << "birthdate" << QJsonValue("1980-05-01T13:45:10Z") << "birthdate"
                                         << QVariant(may1 + 13 * 3600 + 45 * 60 + 10);
    QTest::newRow("birthdate unreadable") << "birthdate" << QJsonValue("primavera") << "birthdate"
                                          << QVariant(qlonglong(0));
    QTest::newRow("gender M") << "gender" << QJsonValue("M") << "sex" << QVariant("M");
    QTest::newRow("gender lower case") << "gender" << QJsonValue("m") << "sex" << QVariant("F");
    QTest::newRow("gender F") << "gender" << QJsonValue("F") << "sex" << QVariant("F");
    QTest::newRow("weight 300") << "weight" << QJsonValue(300) << "weight" << QVariant(qlonglong(44));
    QTest::newRow("height 255") << "height" << QJsonValue(255) << "height" << QVariant(qlonglong(255));
    QTest::newRow("birthplace") << "birthplace" << QJsonValue("Città di Castello") << "birthplace"
                                << QVariant("Città di Castello");
    QTest::newRow("sensitive consent") << "cons_sens" << QJsonValue(true) << "cons_sens" << QVariant(qlonglong(1));
}

void PatientSyncTest::download_convertsFields() {
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    QFETCH(QString, column);
    QFETCH(QVariant, expected);
    OpsRig rig;
    QVERIFY(rig.start());
    QJsonObject patient = OpsRig::cloudPatient(QStringLiteral("CNVRSN00A01H501A"), QStringLiteral("Conversione"));
    patient[key] = value;
    QVERIFY(rig.cloud.seedPatients(QJsonArray{patient}));

    QSignalSpy done(rig.ops.get(), SIGNAL(patientReadDoneSignal(bool)));
    QVERIFY(runDownload(rig, done));
    QCOMPARE(done.first().at(0).toBool(), true);
    const QVariant stored =
        rig.workstation.scalar(QStringLiteral("SELECT %1 FROM Patients WHERE fiscalcode='CNVRSN00A01H501A'").arg(column));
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
    QVERIFY(rig.cloud.seedPatients(QJsonArray{OpsRig::cloudPatient(QStringLiteral("ESISTE0000000000"), "Dopo"),
                                              OpsRig::cloudPatient(QStringLiteral("RIFIUTO000000000"), "Zeta")}));

    ErrorLog errors(rig.ops.get());
    QSignalSpy done(rig.ops.get(), SIGNAL(patientReadDoneSignal(bool)));
    QVERIFY(runDownload(rig, done));
    QCOMPARE(done.count(), 1);
    QCOMPARE(done.first().at(0).toBool(), false);
    QCOMPARE(errors.entries,
             QStringList{QStringLiteral("error: Error during upsert on local DB. Patients are not synced.")});
    QCOMPARE(rig.workstation.count(QStringLiteral("SELECT * FROM Patients")), 1);
    QCOMPARE(rig.workstation.scalar(QStringLiteral("SELECT surname FROM Patients")).toString(), QStringLiteral("Prima"));
    QVERIFY(rig.workstation.scalar(QStringLiteral("SELECT synced_at FROM Patients")).isNull());
}

void PatientSyncTest::download_cloudError() {
    OpsRig rig;
    QVERIFY(rig.start());
    QVERIFY(rig.cloud.seedPatients(QJsonArray{OpsRig::cloudPatient(QStringLiteral("MAI0000000000000"), "Mai")}));
    QVERIFY(rig.cloud.addFault(OpsRig::fault("GET", "^/patients$", 1, 503, "servizio non disponibile")));

    ErrorLog errors(rig.ops.get());
    QSignalSpy failed(rig.ops.get(), SIGNAL(getPatientErrorSignal(QString*)));
    QSignalSpy done(rig.ops.get(), SIGNAL(patientReadDoneSignal(bool)));
    rig.ops->mgrPatientReadCallback();
    QVERIFY(failed.wait(CloudWaitMs));
    QCOMPARE(errors.entries, QStringList{QStringLiteral("getPatient: servizio non disponibile")});
    // The manager ends the step on the error: no done signal, nothing stored.
    QCOMPARE(done.count(), 0);
    QCOMPARE(rig.workstation.count(QStringLiteral("SELECT * FROM Patients")), 0);
}

void PatientSyncTest::dateUpdate_storesCycleStart() {
    OpsRig rig;
    QVERIFY(rig.start());
    QVERIFY(rig.cloud.seedPatients(QJsonArray{OpsRig::cloudPatient(QStringLiteral("UNO0000000000000"), "Uno"),
                                              OpsRig::cloudPatient(QStringLiteral("DUE0000000000000"), "Due")}));
    QSignalSpy done(rig.ops.get(), SIGNAL(patientReadDoneSignal(bool)));
    QVERIFY(runDownload(rig, done));

    QSignalSpy dated(rig.ops.get(), SIGNAL(updatedDateSignal(bool, int)));
    rig.ops->mgrUpdatedCallback(QStringLiteral("LAST_SYNC"));
    QCOMPARE(dated.count(), 1);
    QCOMPARE(dated.first().at(0).toBool(), true);
    QCOMPARE(dated.first().at(1).toInt(), 2);
    QCOMPARE(rig.workstation.scalar(QStringLiteral("SELECT value FROM Settings WHERE id='LAST_SYNC'")).toString(),
             QStringLiteral("2016-03-05T14:07:09Z"));

    // The stored text is what the next cycle's download starts from.
    QCOMPARE(QDateTime::fromString(QStringLiteral("2016-03-05T14:07:09Z"), Qt::ISODate).toSecsSinceEpoch(),
             CycleStart);
}

void PatientSyncTest::dateUpdate_failureKeepsOldDate() {
    OpsRig rig;
    QVERIFY(rig.start());
    QVERIFY(rig.workstation.exec(QStringLiteral("UPDATE Settings SET value='2015-01-01T00:00:00Z';"
                                                "CREATE TRIGGER locked_setting BEFORE UPDATE ON Settings "
                                                "BEGIN SELECT RAISE(ABORT, 'setting locked'); END;")));
    rig.ops->patientsDownloaded = 3;
    QSignalSpy dated(rig.ops.get(), SIGNAL(updatedDateSignal(bool, int)));
    rig.ops->mgrUpdatedCallback(QStringLiteral("LAST_SYNC"));
    QCOMPARE(dated.count(), 1);
    QCOMPARE(dated.first().at(0).toBool(), false);
    QCOMPARE(dated.first().at(1).toInt(), 3);
    QCOMPARE(rig.workstation.scalar(QStringLiteral("SELECT value FROM Settings WHERE id='LAST_SYNC'")).toString(),
             QStringLiteral("2015-01-01T00:00:00Z"));
}

void PatientSyncTest::upload_nothingToSend() {
    OpsRig rig;
    QVERIFY(rig.start());
    // A patient already synchronised is not sent again.
    QVERIFY(rig.addPatient(QStringLiteral("GIA0000000000000"), QStringLiteral("Gia"), QStringLiteral("synced_at"),
                           QStringLiteral("1400000000")));
    QSignalSpy done(rig.ops.get(), SIGNAL(patientWriteDoneSignal(bool, int, int)));
    rig.ops->mgrPatientWriteCallback();
    // Answered at once, without a request.
    QCOMPARE(done.count(), 1);
    QCOMPARE(done.first(), (QList<QVariant>{true, 0, 0}));
    QTest::qWait(200);
    QCOMPARE(rig.cloudPatientCount(), 0);
}

void PatientSyncTest::upload_replyOrder_data() {
    QTest::addColumn<QJsonArray>("faults");
    QTest::addColumn<bool>("success");
    // The first request to arrive is answered at once, the second after 0.8 s and the third after
    // 1.6 s, so the replies arrive in the order of the rows' names.
    const QString path = QStringLiteral("^/patients$");
    QTest::newRow("success, failure, success")
        << QJsonArray{OpsRig::fault("POST", path, 1), OpsRig::fault("POST", path, 1, 500, "paziente rifiutato", 800),
                      OpsRig::fault("POST", path, 1, 0, QString(), 1600)}
        << true;
    QTest::newRow("success, success, failure")
        << QJsonArray{OpsRig::fault("POST", path, 1), OpsRig::fault("POST", path, 1, 0, QString(), 800),
                      OpsRig::fault("POST", path, 1, 500, "paziente rifiutato", 1600)}
        << false;
}

void PatientSyncTest::upload_replyOrder() {
    QFETCH(QJsonArray, faults);
    QFETCH(bool, success);
    OpsRig rig;
    QVERIFY(rig.start());
    QVERIFY(rig.addPatient(QStringLiteral("AAA0000000000000"), QStringLiteral("Alfa")));
    QVERIFY(rig.addPatient(QStringLiteral("BBB0000000000000"), QStringLiteral("beta")));
    QVERIFY(rig.addPatient(QStringLiteral("CCC0000000000000"), QStringLiteral("Gamma")));
    for (const QJsonValue& fault : faults)
        QVERIFY(rig.cloud.addFault(fault.toObject()));

    ErrorLog errors(rig.ops.get());
    QSignalSpy done(rig.ops.get(), SIGNAL(patientWriteDoneSignal(bool, int, int)));
    rig.ops->mgrPatientWriteCallback();
    QCOMPARE(rig.ops->patientsToUpload, 3);
    QVERIFY(done.wait(CloudWaitMs));
    QTest::qWait(300); // a second done signal would follow at once
    QCOMPARE(done.count(), 1);
    QCOMPARE(done.first(), (QList<QVariant>{success, 2, 3}));
    QCOMPARE(errors.entries, QStringList{QStringLiteral("createPatient: paziente rifiutato")});

    // Exactly the two patients the cloud accepted are marked, with the cycle's start.
    QCOMPARE(rig.workstation.count(QStringLiteral("SELECT * FROM Patients WHERE synced_at = %1").arg(CycleStart)), 2);
    const QJsonArray onCloud = rig.cloud.state().value(QStringLiteral("patients")).toArray();
    QCOMPARE(onCloud.size(), 2);
    for (const QJsonValue& patient : onCloud) {
        const QString fc = patient.toObject().value(QStringLiteral("fiscalcode")).toString();
        QCOMPARE(rig.workstation.scalar(QStringLiteral("SELECT synced_at FROM Patients WHERE fiscalcode='%1'").arg(fc))
                     .toLongLong(),
                 CycleStart);
    }
}

void PatientSyncTest::upload_postedFields() {
    OpsRig rig;
    QVERIFY(rig.start());
    // 1 May 1980 UTC; the consents, phone, e-mail and birthplace held locally are not sent.
    QVERIFY(rig.addPatient(QStringLiteral("VRDGPP80E01H501Y"), QStringLiteral("Verdi"),
                           QStringLiteral("phone, email, birthplace, note, pacemaker, height, weight, cons_pers"),
                           QStringLiteral("'0611', 'g@v.it', 'Roma', '', 'Biotronik', 181, 79, 0")));
    QVERIFY(rig.workstation.exec(QStringLiteral("UPDATE Patients SET birthdate=325987200, sex='F';")));
    QVERIFY(rig.addPatient(QStringLiteral("NTS0000000000000"), QStringLiteral("Zeta"), QStringLiteral("note"),
                           QStringLiteral("'porta occhiali'")));

    QSignalSpy done(rig.ops.get(), SIGNAL(patientWriteDoneSignal(bool, int, int)));
    rig.ops->mgrPatientWriteCallback();
    QVERIFY(done.wait(CloudWaitMs));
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
    QCOMPARE(posted.value(QStringLiteral("name")).toString(), QStringLiteral("Nome"));
    QCOMPARE(posted.value(QStringLiteral("surname")).toString(), QStringLiteral("Verdi"));
    QCOMPARE(posted.value(QStringLiteral("birthdate")).toString(), QStringLiteral("1980-05-01T00:00:00Z"));
    QCOMPARE(posted.value(QStringLiteral("birthplace")).toString(), QStringLiteral(" "));
    QCOMPARE(posted.value(QStringLiteral("gender")).toString(), QStringLiteral("F"));
    QCOMPARE(posted.value(QStringLiteral("height")).toInt(), 181);
    QCOMPARE(posted.value(QStringLiteral("weight")).toInt(), 79);
    QCOMPARE(posted.value(QStringLiteral("cons_pers")).toBool(), true);
    QCOMPARE(posted.value(QStringLiteral("cons_sens")).toBool(), true);
    QCOMPARE(posted.value(QStringLiteral("pacemaker")).toString(), QStringLiteral("Biotronik"));
    QVERIFY(posted.value(QStringLiteral("notes")).toString().isEmpty());
    QVERIFY(posted.value(QStringLiteral("phone")).toString().isEmpty());
    QVERIFY(posted.value(QStringLiteral("email")).toString().isEmpty());
    QCOMPARE(withNote.value(QStringLiteral("notes")).toString(), QStringLiteral("porta occhiali"));
    QCOMPARE(withNote.value(QStringLiteral("gender")).toString(), QStringLiteral("M"));
    QCOMPARE(withNote.value(QStringLiteral("birthdate")).toString(), QStringLiteral("1970-01-01T00:00:00Z"));
}

void PatientSyncTest::upload_moreThan255Patients() {
    OpsRig rig;
    QVERIFY(rig.start());
    // 256 patients: a count kept in one byte would read 0 and send none of them.
    QString insert = QStringLiteral("INSERT INTO Patients (name, surname, fiscalcode, sex) VALUES ");
    for (int i = 0; i < 256; ++i)
        insert += QStringLiteral("%1('Nome', 'Cognome%2', 'FC%2', 'M')").arg(i ? "," : "").arg(i, 4, 10, QLatin1Char('0'));
    QVERIFY(rig.workstation.exec(insert));

    ErrorLog errors(rig.ops.get());
    QSignalSpy done(rig.ops.get(), SIGNAL(patientWriteDoneSignal(bool, int, int)));
    rig.ops->mgrPatientWriteCallback();
    QVERIFY(done.wait(CloudWaitMs * 2));
    QCOMPARE(done.count(), 1);
    QCOMPARE(done.first(), (QList<QVariant>{true, 256, 256}));
    QVERIFY(errors.entries.isEmpty());
    QCOMPARE(rig.cloudPatientCount(), 256);
    QCOMPARE(rig.workstation.count(QStringLiteral("SELECT * FROM Patients WHERE synced_at IS NULL")), 0);
}

QTEST_GUILESS_MAIN(PatientSyncTest)
#include "tst_patient_sync.moc"
