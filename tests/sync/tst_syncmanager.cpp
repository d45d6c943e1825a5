// The synchronisation manager driven through whole cycles: settings in a temporary system-scope
// folder, a real workstation database and the reference cloud service on loopback.

#include "support/AgentSettings.h"
#include "support/CloudProcess.h"
#include "support/TestDatabase.h"
#include "support/TestFiles.h"

#include "client/HttpRequestWorker.h"
#include "operations/patientAPIs.h"
#include "sync/SyncManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <memory>

namespace {

// Id of the Settings row that holds the last-synchronisation date. init() inserts that row with an
// empty value into every test's database.
const QString kSettingKey = QStringLiteral("LAST_SYNC");
// Milliseconds. It bounds every wait for a cycle and is also the delay of a held request, so a
// held request ends either on release or once a cycle wait has already run out.
const int kCycleTimeout = 30000;

// The stamp every entry line starts with, replaced by "[T]" so that entries compare as texts.
const QRegularExpression kStamp(QStringLiteral("\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\]"));

// QString::replace with a regular expression replaces every match, so stamps after embedded
// newlines in multi-line entries are normalised too.
QString normalised(const QString& entry) {
    QString text = entry;
    text.replace(kStamp, QStringLiteral("[T]"));
    return text;
}

// The folder the manager's system-scope settings are read from (XDG_CONFIG_DIRS, set in main()).
QString settingsFolder() {
    // Read from the environment at each call; main() sets it before the QCoreApplication exists.
    return qEnvironmentVariable("XDG_CONFIG_DIRS");
}

// A local patient as the workstation application stores it, not yet synchronised.
QString localPatientSql(const QString& fiscalCode, const QString& surname) {
    // The local patient has no synced_at value, which the tests treat as not yet uploaded. The
    // multi-argument arg fills %1 with the surname and %2 with the fiscal code in one pass, so a
    // value containing "%2" is not substituted a second time.
    return QStringLiteral("INSERT INTO Patients (name, surname, fiscalcode, birthdate, sex, height, weight) "
                          "VALUES ('Anna', '%1', '%2', 315532800, 'F', 165, 60);")
        .arg(surname, fiscalCode);
}

// A manager built from the settings in force, with a spy on each signal the tests read. The spies
// are made after the manager, so what its constructor emits is not seen.
struct ManagerUnderTest {
    // Declared first, so it is constructed before the spies and destroyed after them.
    Sync::SyncManager manager;
    QSignalSpy log{&manager, SIGNAL(logUpdate(QString))};
    QSignalSpy active{&manager, SIGNAL(activeUpdate())};
    QSignalSpy idle{&manager, SIGNAL(idleUpdate())};
    QSignalSpy pausing{&manager, SIGNAL(pausingUpdate())};
    QSignalSpy paused{&manager, SIGNAL(pauseUpdate())};
    QSignalSpy exiting{&manager, SIGNAL(exitUpdate())};
    // Records the Settings id sent with each date update; tests compare it with the configured
    // key.
    QSignalSpy updateDate{&manager, SIGNAL(wkfUpdateDate(QString))};
    // Tests of failing cycles expect this never to fire.
    QSignalSpy allDone{&manager, SIGNAL(allDoneSignal())};

    // The entries logged so far, stamps replaced by "[T]".
    QStringList entries() const {
        // Reads the first argument of each recorded logUpdate call.
        QStringList out;
        for (const QList<QVariant>& call : log)
            out << normalised(call.at(0).toString());
        return out;
    }
    // Compares whole normalised entries, not substrings.
    bool hasEntry(const QString& text) const { return entries().contains(text); }
    // At most one cycle: the manager exits once it is idle again, so a zero interval cannot start
    // a second one.
    void exitWhenIdle() {
        // The manager is the connection's context, so the connection ends with it. After ExitSync,
        // ticks start nothing more, as exitStopsEverything shows.
        QObject::connect(&manager, &Sync::SyncManager::idleUpdate, &manager, &Sync::SyncManager::ExitSync);
    }
};

} // namespace

// init() and cleanup() give every test, and every data row, a fresh database and data folder; a
// cloud process exists only when the test starts one.
class TestSyncManager : public QObject {
    Q_OBJECT

private:
    // Recreated in init() with an empty LAST_SYNC row and one user.
    std::unique_ptr<TestDatabase> db;
    // standardSettings checks this pointer to decide whether to fill in host and base path.
    std::unique_ptr<CloudProcess> cloud; // only for the tests that start it
    std::unique_ptr<QTemporaryDir> dataRoot;

    // Ends with a slash; this is the form written to the data-path setting.
    QString dataPath() const { return dataRoot->path() + QLatin1Char('/'); }

    // Replaces any earlier cloud. Returns false when the process cannot start; callers wrap the
    // call in QVERIFY.
    bool startCloud() {
        cloud = std::make_unique<CloudProcess>();
        return cloud->start();
    }

    // The workstation of the test, the cloud when it was started, and a long interval.
    AgentSettings standardSettings(const QVariant& requestTimeout = QVariant(),
                                   const QVariant& interval = 3600000,
                                   const QVariant& alertAfterMinutes = QVariant()) const {
        // Request timeout and alert threshold stay invalid QVariants unless a test passes values,
        // so their settings are written only when given.
        AgentSettings s;
        s.dbPath = db->path();
        s.settingKey = kSettingKey;
        s.dataPath = dataPath();
        // Without a cloud the host stays empty; tests that never reach the network (pause while
        // idle, exit, interval) run this way.
        if (cloud) {
            s.host = cloud->host();
            s.basePath = cloud->basePath();
        }
        s.interval = interval;
        s.requestTimeout = requestTimeout;
        s.alertAfterMinutes = alertAfterMinutes;
        return s;
    }

    // A QVERIFY inside this void helper returns only from the helper, and the calling test carries
    // on after a failure.
    void useStandardSettings(const QVariant& requestTimeout = QVariant(), const QVariant& interval = 3600000,
                             const QVariant& alertAfterMinutes = QVariant()) {
        QVERIFY(writeAgentSettings(settingsFolder(),
                                   standardSettings(requestTimeout, interval, alertAfterMinutes)));
    }

    void addLocalPatient(const QString& fiscalCode, const QString& surname) {
        QVERIFY(db->exec(localPatientSql(fiscalCode, surname)));
    }

    // A finished session of a local patient with its four required raw files.
    void addFinishedSession(int id, const QString& fiscalCode) {
        const QString folder = QStringLiteral("S%1").arg(id);
        QVERIFY(QDir(dataRoot->path()).mkpath(folder));
        for (const char* name : {"ecg.txt", "breath.txt", "imu.txt", "logfile.txt"})
            QVERIFY(writeTestFile(dataRoot->path() + QLatin1Char('/') + folder + QLatin1Char('/') +
                                      QLatin1String(name),
                                  QByteArray("0.1 0.2 0.3\n").repeated(100)));
        // A CLOSED session with start and end times, the shape of session the tests expect to be
        // uploaded. The first arg fills %1 with the id, then the second fills %2 and %3.
        QVERIFY(db->exec(
            QStringLiteral("INSERT INTO Sessions (id, patientFC, status, startRecDate, startSetupDate, "
                           "endRecDate, dataPathName) VALUES (%1, '%2', 'CLOSED', 1700000000, "
                           "1699999000, 1700003600, '%3');")
                .arg(id)
                .arg(fiscalCode, folder)));
    }

    // The same as ManagerUnderTest::entries, for tests that build the manager and its spy
    // themselves.
    static QStringList entriesOf(const QSignalSpy& spy) {
        QStringList out;
        for (const QList<QVariant>& call : spy)
            out << normalised(call.at(0).toString());
        return out;
    }

    static bool hasEntry(const QSignalSpy& spy, const QString& text) { return entriesOf(spy).contains(text); }

    // Always reads the row with the fixed LAST_SYNC id, whatever key the settings name.
    QString lastSync() const {
        return db->scalar(QStringLiteral("SELECT value FROM Settings WHERE id = 'LAST_SYNC'")).toString();
    }

    // A fault that holds the matching requests until the test releases them (cloud->release), so
    // a reply comes after what the test does first. The longest wait only ends a run that fails
    // before its release.
    static QJsonObject heldFault(const QString& method, const QString& path, const QString& hold,
                                 int times = 1) {
        // With delay_ms at kCycleTimeout, a held request ends on its own only after a cycle wait
        // would already have failed.
        return QJsonObject{{"method", method},
                           {"path", path},
                           {"times", times},
                           {"hold", hold},
                           {"delay_ms", kCycleTimeout}};
    }

    // Waits until no request of the client is outstanding any more.
    static bool waitForQuietNetwork(int timeoutMs = kCycleTimeout) {
        // Polls the client's global count of requests in flight. qWait runs the event loop every
        // 20 ms so that replies can arrive and the count can fall.
        QElapsedTimer timer;
        timer.start();
        while (HttpRequestWorker::pendingRequests() > 0 && timer.elapsed() < timeoutMs)
            QTest::qWait(20);
        return HttpRequestWorker::pendingRequests() == 0;
    }

private slots:
    // Runs before every test function and before every data row.
    void init() {
        db = std::make_unique<TestDatabase>();
        QVERIFY(db->isValid());
        // An empty value stands for no earlier synchronisation.
        QVERIFY(db->exec(QStringLiteral("INSERT INTO Settings (id, value) VALUES ('LAST_SYNC', '');")));
        QVERIFY(db->exec(QStringLiteral("INSERT INTO USERS (id, name, surname, username) VALUES (1, 'Mario', "
                                        "'Rossi', 'mrossi');")));
        dataRoot = std::make_unique<QTemporaryDir>();
        QVERIFY(dataRoot->isValid());
    }

    void cleanup() {
        // Waits for stray replies before the cloud and the database go away, so a reply belonging
        // to this test cannot reach the next test's objects. A failure here is reported against
        // the test that left requests outstanding.
        QVERIFY(waitForQuietNetwork());
        // The cloud is stopped before the database and data folder are removed.
        cloud.reset();
        db.reset();
        dataRoot.reset();
    }

    void constructionIsSilent() {
        // Settings have to be written before the manager is built, because the manager reads them
        // in its constructor.
        useStandardSettings();
        ManagerUnderTest t;
        QCOMPARE(t.manager.stateName(), QStringLiteral("IDLE"));
        QCOMPARE(t.manager.stepName(), QStringLiteral("DRAFT"));
        // The poll timer runs with the configured interval of one hour, so no real tick falls
        // inside any test.
        QVERIFY(t.manager.pollTimerActive());
        QCOMPARE(t.manager.pollInterval(), 3600000);
        // Lets any queued entry be delivered, so the zero count covers deferred entries as well as
        // those emitted at once.
        QCoreApplication::processEvents();
        QCOMPARE(t.log.count(), 0);
    }

    void cycleWithNothingToDo() {
        QVERIFY(startCloud());
        useStandardSettings();
        ManagerUnderTest t;
        const qint64 before = QDateTime::currentSecsSinceEpoch();

        // Calls the timer's tick directly instead of waiting an hour for it.
        t.manager.pollingSync();
        QTRY_COMPARE_WITH_TIMEOUT(t.idle.count(), 1, kCycleTimeout);

        // Each step logs its outcome together with the next step's Workflow line in one entry,
        // which is why several expected entries hold two stamped lines.
        const QStringList expected = {
            QStringLiteral("[T]Sincronizzazione Attiva [STATO: ACTIVE]"),
            QStringLiteral("[T]Workflow [STATO: PATIENT READ]"),
            QStringLiteral("[T]Nessun paziente da scaricare\n[T]Workflow [STATO: PATIENT WRITE]"),
            QStringLiteral("[T]Nessun paziente da caricare\n[T]Workflow [STATO: SESSION WRITE]"),
            QStringLiteral("[T]Nessuna sessione da caricare\n[T]Workflow [STATO: DONE]"),
            QStringLiteral("[T]Workflow [STATO: DRAFT]"),
            QStringLiteral("[T]Sincronizzato [STATO: IDLE]"),
        };
        // The order is fixed: ACTIVE, then the four steps in turn, then DRAFT and IDLE.
        QCOMPARE(t.entries(), expected);
        // Every line starts with the exact stamp of the local time.
        const QString first = t.log.at(0).at(0).toString();
        QVERIFY(QRegularExpression(
                    QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\]Sincronizzazione"))
                    .match(first)
                    .hasMatch());
        // One ACTIVE signal for one cycle, and one date update that names the configured key.
        QCOMPARE(t.active.count(), 1);
        QCOMPARE(t.updateDate.count(), 1);
        QCOMPARE(t.updateDate.at(0).at(0).toString(), kSettingKey);
        QCOMPARE(t.manager.stateName(), QStringLiteral("IDLE"));
        QCOMPARE(t.manager.stepName(), QStringLiteral("DRAFT"));
        QVERIFY(!t.manager.attention());
        // A completed cycle records its time of success and clears the attention flag.
        QVERIFY(t.manager.lastSuccess().isValid());
        QCOMPARE(t.manager.statusDetails(),
                 QStringLiteral("Ultima sincronizzazione riuscita: ") + t.manager.lastSuccessText());
        // Two-digit day and month, a four-digit year, and the time to the minute.
        QVERIFY(QRegularExpression(QStringLiteral("^\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d$"))
                    .match(t.manager.lastSuccessText())
                    .hasMatch());

        // The cycle's start time became the last-synchronisation date, in UTC to the second.
        const QDateTime stored = QDateTime::fromString(
            db->scalar(QStringLiteral("SELECT value FROM Settings WHERE id = 'LAST_SYNC'")).toString(),
            Qt::ISODate);
        // The lower bound below allows 30 s for the cloud's clock and the request's duration; the
        // upper bound rejects a date in the future.
        QVERIFY(stored.isValid());
        // Stored in UTC, not local time.
        QCOMPARE(stored.timeSpec(), Qt::UTC);
        // The cycle's start, or the cloud's clock (its Date header in whole seconds) less the
        // request's duration when that is earlier.
        QVERIFY(stored.toSecsSinceEpoch() >= before - 30 &&
                stored.toSecsSinceEpoch() <= QDateTime::currentSecsSinceEpoch());
    }

    void successfulCycleWithWork() {
        QVERIFY(startCloud());
        // Two unsynchronised local patients, one closed session of the first one opened by the
        // user from init(), and one patient on the cloud: the cycle has to download 1, upload 2
        // and upload 1 session.
        addLocalPatient(QStringLiteral("RSSNNA80A41H501X"), QStringLiteral("Bianchi"));
        addLocalPatient(QStringLiteral("VRDLGU75B12F205Y"), QStringLiteral("Verdi"));
        addFinishedSession(7, QStringLiteral("RSSNNA80A41H501X"));
        QVERIFY(db->exec(QStringLiteral("UPDATE Sessions SET whoOpenedID = 1 WHERE id = 7;")));
        QVERIFY(cloud->seedPatients(QJsonArray{QJsonObject{{"fiscalcode", "CLDPTN90C50L219Z"},
                                                           {"name", "Carla"},
                                                           {"surname", "Nuvola"},
                                                           {"birthdate", "1990-03-10"},
                                                           {"gender", "F"},
                                                           {"weight", 58},
                                                           {"height", 170},
                                                           {"cons_pers", true},
                                                           {"cons_sens", false}}}));
        useStandardSettings();
        ManagerUnderTest t;

        t.manager.pollingSync();
        QTRY_COMPARE_WITH_TIMEOUT(t.idle.count(), 1, kCycleTimeout);

        const QStringList got = t.entries();
        // The dump of all entries, joined by "|", becomes the failure message.
        QVERIFY2(got.contains(QStringLiteral("[T]Pazienti scaricati: 1\n[T]Workflow [STATO: PATIENT WRITE]")),
                 qPrintable(got.join(QLatin1Char('|'))));
        QVERIFY(got.contains(QStringLiteral("[T]Pazienti caricati: 2\n[T]Workflow [STATO: SESSION WRITE]")));
        QVERIFY(got.contains(QStringLiteral("[T]Sessioni da caricare: 1\n[T]Workflow [STATO: DONE]")));
        QCOMPARE(got.last(), QStringLiteral("[T]Sincronizzato [STATO: IDLE]"));

        // After the cycle no patient is left without synced_at, the downloaded patient is stored,
        // and session 7 has both a cloud id and a sync time.
        QCOMPARE(db->count(QStringLiteral("SELECT 1 FROM Patients WHERE synced_at IS NULL")), 0);
        QCOMPARE(db->count(QStringLiteral("SELECT 1 FROM Patients WHERE fiscalcode = 'CLDPTN90C50L219Z'")),
                 1);
        QCOMPARE(db->count(QStringLiteral(
                     "SELECT 1 FROM Sessions WHERE id = 7 AND cloudId IS NOT NULL AND synced_at IS "
                     "NOT NULL")),
                 1);
        // The cloud holds one session, marked acquired, with all four raw files.
        const QJsonArray sessions = cloud->state().value(QStringLiteral("sessions")).toArray();
        QCOMPARE(sessions.size(), 1);
        QCOMPARE(sessions.at(0).toObject().value(QStringLiteral("acquired")).toBool(), true);
        QCOMPARE(sessions.at(0).toObject().value(QStringLiteral("files")).toArray().size(), 4);
    }

    // How a cycle ends when one of its steps fails. Each row sets up its own failure: the cloud's
    // faults and patients, statements run on the workstation database, and whether a finished
    // session of a synchronised local patient waits for upload.
    void cycleEnds_data() {
        QTest::addColumn<QJsonArray>("faults");
        QTest::addColumn<QJsonArray>("cloudPatients");
        QTest::addColumn<QStringList>("workstationSql");
        QTest::addColumn<bool>("finishedSession");
        QTest::addColumn<QStringList>("expectedInOrder");
        QTest::addColumn<QString>("lastEntry");
        QTest::addColumn<bool>("dateKept"); // no date update: the last-synchronisation date stays
        QTest::addColumn<int>("localPatients");
        QTest::addColumn<QString>("reason"); // what the status shows until the next cycle

        // Builds a cloud fault: requests matching the method and the path pattern get the given
        // status and body, for the given number of times. The rows use -1 where every matching
        // request has to fail.
        const auto fault = [](const char* method, const char* path, int times, int status, const char* body) {
            return QJsonObject{
                {"method", method}, {"path", path}, {"times", times}, {"status", status}, {"body", body}};
        };
        // The pattern is anchored only at the start, so downloads with a query string match too;
        // only the first download fails.
        const QJsonObject downloadFails = fault("GET", "^/patients", 1, 503, "cloud down");
        const QJsonObject sessionCreationFails = fault("POST", "^/sessions$", 1, 500, "no session");
        // An unsynchronised local patient, the one that addFinishedSession links session 3 to.
        const QString localPatient =
            localPatientSql(QStringLiteral("RSSNNA80A41H501X"), QStringLiteral("Bianchi"));
        // The same patient already marked as synchronised, so only its session has work left.
        const QStringList syncedLocalPatient{
            localPatient,
            QStringLiteral("UPDATE Patients SET synced_at = 1 WHERE fiscalcode = 'RSSNNA80A41H501X';")};
        const QString downloadError =
            QStringLiteral("[T]ERRORE durante il processo di lettura dei pazienti\ncloud down");
        // The final entry of a cycle whose download failed.
        const QString notCompleted = QStringLiteral("[T]ERRORE durante il processo di lettura dei "
                                                    "pazienti\n\n********* Sync NON COMPLETATO! *********\n");
        // The final entry when the session step failed: 0 of 1 sessions uploaded.
        const QString filesFailed = QStringLiteral("[T]ERRORE durante il processo di caricamento dei "
                                                   "file.\nSessioni caricate: 0 di 1\n\nSync ora in "
                                                   "STATE[IDLE]\n");
        const QString sessionError =
            QStringLiteral("[T]ERRORE durante il processo di scrittura delle sessioni\nno session");

        // The download fails, yet the cycle still goes on to PATIENT WRITE. It ends with the
        // not-completed entry, the date is kept and no patient is stored.
        QTest::newRow("download error")
            << QJsonArray{downloadFails} << QJsonArray() << QStringList() << false
            << QStringList{downloadError, QStringLiteral("[T]Workflow [STATO: PATIENT WRITE]")}
            << notCompleted << true << 0 << QStringLiteral("Download dei pazienti non riuscito");
        // A trigger aborts every insert into Patients, so the downloaded patient cannot be stored.
        // The date has to be kept as after a failed download, and the reason shown is the
        // download's.
        QTest::newRow("upsert failure")
            << QJsonArray()
            << QJsonArray{QJsonObject{{"fiscalcode", "CLDPTN90C50L219Z"},
                                      {"name", "Carla"},
                                      {"surname", "Nuvola"},
                                      {"birthdate", "1990-03-10"},
                                      {"gender", "F"}}}
            << QStringList{QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON Patients BEGIN SELECT "
                                          "RAISE(ABORT, 'read-only patients'); END;")}
            << false
            << QStringList{QStringLiteral(
                               "[T]ERRORE: Error during upsert on local DB. Patients are not synced."),
                           QStringLiteral("[T]Workflow [STATO: PATIENT WRITE]")}
            << notCompleted << true << 0 << QStringLiteral("Download dei pazienti non riuscito");
        // The one upload is refused, so the patient stays local (one row) and the cycle ends on
        // the upload error. With dateKept false the date is simply not checked.
        QTest::newRow("patient upload failure")
            << QJsonArray{fault("POST", "^/patients$", 1, 500, "refused")} << QJsonArray()
            << QStringList{localPatient} << false
            << QStringList{QStringLiteral(
                               "[T]ERRORE durante il processo di caricamento dei pazienti\nrefused"),
                           QStringLiteral("[T]Pazienti caricati: 0 di 1\n")}
            << QStringLiteral(
                   "[T]ERRORE durante il processo di caricamento dei pazienti\n\nSync ora in STATE[IDLE]\n")
            << false << 1 << QStringLiteral("Caricamento dei pazienti non riuscito");
        // A table the step cannot read: the step before it ends normally, the step itself fails.
        const auto unreadable = [](const char* name, const char* sql, const char* before, const char* last,
                                   const char* reason) {
            // The statement renames a column that the step reads, so that step's query fails while
            // the other steps still work; no cloud fault or session is needed.
            QTest::newRow(name) << QJsonArray() << QJsonArray() << QStringList{QLatin1String(sql)} << false
                                << QStringList{QLatin1String(before)} << QString::fromLatin1(last) << false
                                << 0 << QString::fromLatin1(reason);
        };
        // Patients cannot be read: the download finds nothing and moves on, and the upload step
        // fails.
        unreadable(
            "unreadable patients", "ALTER TABLE Patients RENAME COLUMN pacemaker TO pm;",
            "[T]Nessun paziente da scaricare\n[T]Workflow [STATO: PATIENT WRITE]",
            "[T]ERRORE durante il processo di caricamento dei pazienti\nError during reading on local DB. "
            "Patients can not be sent to Cloud\nSync ora in STATE[IDLE]\n",
            "Lettura dei pazienti locali non riuscita");
        // Sessions cannot be read: the patient steps succeed and the session step fails.
        unreadable(
            "unreadable sessions", "ALTER TABLE Sessions RENAME COLUMN dataPathName TO dp;",
            "[T]Nessun paziente da caricare\n[T]Workflow [STATO: SESSION WRITE]",
            "[T]ERRORE durante il processo di scrittura delle sessioni\nError during reading on local DB. "
            "Sessions can not be sent to Cloud\nSync ora in STATE[IDLE]\n",
            "Lettura delle sessioni locali non riuscita");
        // Creating session 3 on the cloud gets a 500, and the cycle ends on 0 of 1 sessions
        // uploaded.
        QTest::newRow("session creation failure")
            << QJsonArray{sessionCreationFails} << QJsonArray() << syncedLocalPatient << true
            << QStringList{sessionError} << filesFailed << false << 1
            << QStringLiteral("Creazione delle sessioni sul cloud non riuscita");
        // Every raw upload gets a 507, so the session is created but its files never arrive; the
        // final entry is the same as when creation fails.
        QTest::newRow("file upload failure")
            << QJsonArray{fault("POST", "/raw$", -1, 507, "no room")} << QJsonArray() << syncedLocalPatient
            << true
            << QStringList{QStringLiteral(
                   "[T]ERRORE durante il processo di scrittura delle sessioni\nno room")}
            << filesFailed << false << 1 << QStringLiteral("Caricamento dei file non riuscito");
        // Two failures in one cycle: the reason shown is the later one, while the date is still
        // kept because the download failed.
        QTest::newRow("session failure after a download error")
            << QJsonArray{downloadFails, sessionCreationFails} << QJsonArray() << syncedLocalPatient << true
            << QStringList{downloadError, sessionError} << filesFailed << true << 1
            << QStringLiteral("Creazione delle sessioni sul cloud non riuscita");
    }

    void cycleEnds() {
        QFETCH(QJsonArray, faults);
        QFETCH(QJsonArray, cloudPatients);
        QFETCH(QStringList, workstationSql);
        QFETCH(bool, finishedSession);
        QFETCH(QStringList, expectedInOrder);
        QFETCH(QString, lastEntry);
        QFETCH(bool, dateKept);
        QFETCH(int, localPatients);
        QFETCH(QString, reason);

        QVERIFY(startCloud());
        // A fixed old date is set before the cycle, so rows with dateKept can check that it is
        // unchanged.
        const QString before = QStringLiteral("2020-01-01T00:00:00Z");
        QVERIFY(
            db->exec(QStringLiteral("UPDATE Settings SET value = '%1' WHERE id = 'LAST_SYNC';").arg(before)));
        // Faults and cloud patients are in place before the manager exists, so the first request
        // already meets them.
        for (const QJsonValue& fault : faults)
            QVERIFY(cloud->addFault(fault.toObject()));
        if (!cloudPatients.isEmpty())
            QVERIFY(cloud->seedPatients(cloudPatients));
        for (const QString& sql : workstationSql)
            QVERIFY(db->exec(sql));
        // Session 3 belongs to the local patient, which only the rows' SQL inserts.
        if (finishedSession)
            addFinishedSession(3, QStringLiteral("RSSNNA80A41H501X"));

        useStandardSettings();
        ManagerUnderTest t;
        // The window reads the status when the idle signal arrives: it must be current by then.
        QStringList statusAtIdle;
        // The connection is direct, so the lambda runs at the moment idleUpdate is emitted and
        // sees the status that the signal's receivers see, not the status after later events.
        connect(&t.manager, &Sync::SyncManager::idleUpdate, this, [&] {
            statusAtIdle << QStringLiteral("%1 %2").arg(t.manager.attention()).arg(t.manager.failureReason());
        });

        t.manager.pollingSync();
        QTRY_COMPARE_WITH_TIMEOUT(t.idle.count(), 1, kCycleTimeout);
        // Lets replies still in flight after the idle signal arrive, so entries logged by late
        // replies are in the spy before it is read.
        QVERIFY(waitForQuietNetwork());
        QCoreApplication::processEvents();
        // The attention flag formats as 1 for true; the status has to be set before idle is
        // emitted, and only one idle may occur.
        QCOMPARE(statusAtIdle, QStringList{QStringLiteral("1 ") + reason});
        // No cycle in these rows completes, so the details go on to say there has been no
        // successful synchronisation.
        QVERIFY(t.manager.statusDetails().startsWith(
            reason + QStringLiteral(" - Ultima sincronizzazione riuscita: mai")));

        const QStringList got = t.entries();
        const QString dump = got.join(QStringLiteral(" | "));
        // Each expected entry has to appear after the position of the previous one; other entries
        // may lie between them.
        int from = 0;
        for (const QString& expected : expectedInOrder) {
            const int at = got.indexOf(expected, from);
            QVERIFY2(at >= 0, qPrintable(QStringLiteral("missing \"%1\" in: %2").arg(expected, dump)));
            from = at + 1;
        }
        QVERIFY2(got.last() == lastEntry, qPrintable(dump));
        QCOMPARE(t.idle.count(), 1);
        // A failed cycle never emits allDone.
        QCOMPARE(t.allDone.count(), 0);
        QCOMPARE(t.manager.stateName(), QStringLiteral("IDLE"));
        // When the download did not store what it read, the last-synchronisation date stays where
        // it was, so the next cycle downloads the same patients again.
        if (dateKept) {
            QCOMPARE(t.updateDate.count(), 0);
            QCOMPARE(lastSync(), before);
        }
        // The row count of Patients shows what was stored or kept: the failing downloads stored
        // nothing, and the local patient stays.
        QCOMPARE(db->count(QStringLiteral("SELECT 1 FROM Patients")), localPatients);
    }

    void pauseWhileIdle() {
        useStandardSettings();
        ManagerUnderTest t;

        // From IDLE a pause takes effect at once: pausing and paused are both emitted, and the
        // state is PAUSED.
        t.manager.PauseSync();
        QCOMPARE(t.pausing.count(), 1);
        QCOMPARE(t.paused.count(), 1);
        QCOMPARE(t.manager.stateName(), QStringLiteral("PAUSED"));
        // A tick while paused logs nothing and starts no cycle: the list below holds only the two
        // pause requests' entries.
        t.manager.pollingSync();
        t.manager.PauseSync();
        QCOMPARE(t.entries(),
                 (QStringList{QStringLiteral("[T]Sincronizzazione in attesa di stop [STATO: PAUSED]"),
                              QStringLiteral("[T]Sincronizzazione In Pausa [STATO: PAUSED]"),
                              QStringLiteral("[T]Sincronizzazione in attesa di stop [STATO: PAUSED]")}));
        QCOMPARE(t.paused.count(), 1); // a second pause request changes nothing

        // Resuming from PAUSED goes back to IDLE without starting a cycle.
        t.manager.ActiveSync();
        QCOMPARE(t.manager.stateName(), QStringLiteral("IDLE"));
        QCOMPARE(t.entries().last(), QStringLiteral("[T]Sincronizzazione attiva [STATO: IDLE]"));
    }

    void pauseDuringDownload() {
        QVERIFY(startCloud());
        QVERIFY(cloud->seedPatients(QJsonArray{QJsonObject{{"fiscalcode", "CLDPTN90C50L219Z"},
                                                           {"name", "Carla"},
                                                           {"surname", "Nuvola"},
                                                           {"birthdate", "1990-03-10"},
                                                           {"gender", "F"}}}));
        // The download is held at the cloud, so the pause request arrives while that request is
        // out.
        QVERIFY(cloud->addFault(heldFault("GET", "^/patients", "download")));
        useStandardSettings();
        ManagerUnderTest t;

        t.manager.pollingSync();
        // With the download in flight the state is PAUSING, not PAUSED, until the reply comes.
        t.manager.PauseSync();
        QCOMPARE(t.manager.stateName(), QStringLiteral("PAUSING"));
        QCOMPARE(t.entries().last(),
                 QStringLiteral("[T]Sincronizzazione in attesa di stop [STATO: PAUSING]"));
        // A tick during PAUSING only logs that it is waiting for operations to complete.
        t.manager.pollingSync();
        QCOMPARE(t.entries().last(),
                 QStringLiteral(
                     "[T]Sincronizzazione in attesa del completamento delle operazioni. [STATO: PAUSING]"));
        // The download reply comes only now, while the pause waits for it.
        QTRY_COMPARE_WITH_TIMEOUT(cloud->held("download"), 1, kCycleTimeout);
        QCOMPARE(t.paused.count(), 0);
        QVERIFY(cloud->release("download"));

        QTRY_COMPARE_WITH_TIMEOUT(t.paused.count(), 1, kCycleTimeout);
        QCOMPARE(t.manager.stateName(), QStringLiteral("PAUSED"));
        QVERIFY(waitForQuietNetwork());
        QCOMPARE(db->count(QStringLiteral("SELECT 1 FROM Patients")), 0); // held back, not stored
        // The interrupted cycle never reaches idle; it stopped at the pause point.
        QCOMPARE(t.idle.count(), 0);

        t.manager.ActiveSync();
        // After the resume, a tick starts a fresh cycle, which stores the patient that the paused
        // one held back.
        t.manager.pollingSync();
        QTRY_VERIFY_WITH_TIMEOUT(t.hasEntry(QStringLiteral("[T]Sincronizzato [STATO: IDLE]")), kCycleTimeout);
        QCOMPARE(db->count(QStringLiteral("SELECT 1 FROM Patients WHERE fiscalcode = 'CLDPTN90C50L219Z'")),
                 1);
    }

    void pauseDuringSessionCreations() {
        QVERIFY(startCloud());
        addLocalPatient(QStringLiteral("RSSNNA80A41H501X"), QStringLiteral("Bianchi"));
        // The patient is already synchronised, so the cycle goes straight through to its two
        // closed sessions.
        QVERIFY(db->exec(QStringLiteral("UPDATE Patients SET synced_at = 1;")));
        addFinishedSession(1, QStringLiteral("RSSNNA80A41H501X"));
        addFinishedSession(2, QStringLiteral("RSSNNA80A41H501X"));
        // Both creations are held until the pause requested from the SESSION WRITE entry has
        // taken effect.
        QVERIFY(cloud->addFault(heldFault("POST", "^/sessions$", "creations", 2)));
        useStandardSettings();
        ManagerUnderTest t;
        QMetaObject::Connection pauseOnce;
        // Reacts only to the entry that announces SESSION WRITE, and disconnects itself so that
        // later entries do not pause again. The pause is queued, so it runs after the emit that
        // carried the entry has returned, not inside it.
        pauseOnce = connect(&t.manager, &Sync::SyncManager::logUpdate, &t.manager, [&](const QString& entry) {
            if (!entry.endsWith(QLatin1String("Workflow [STATO: SESSION WRITE]")))
                return;
            QObject::disconnect(pauseOnce);
            QMetaObject::invokeMethod(&t.manager, &Sync::SyncManager::PauseSync, Qt::QueuedConnection);
        });

        t.manager.pollingSync();
        // Both creation requests are held at the cloud before the state is checked.
        QTRY_COMPARE_WITH_TIMEOUT(cloud->held("creations"), 2, kCycleTimeout);
        QCOMPARE(t.manager.stateName(), QStringLiteral("PAUSING"));
        // One release per held request.
        QVERIFY(cloud->release("creations"));
        QVERIFY(cloud->release("creations"));
        QTRY_COMPARE_WITH_TIMEOUT(t.paused.count(), 1, kCycleTimeout);
        QVERIFY(waitForQuietNetwork());
        // Delivers whatever the released replies queued before the counts are read.
        QCoreApplication::processEvents();

        // Only the first creation reply was held back; the second one passed on, but the walk
        // cannot start without the first, so nothing was uploaded or marked.
        QCOMPARE(t.paused.count(), 1);
        QCOMPARE(t.manager.stateName(), QStringLiteral("PAUSED"));
        QCOMPARE(t.idle.count(), 0);
        // One session got its cloud id from the reply that passed on; none is marked as synced.
        QCOMPARE(db->count(QStringLiteral("SELECT 1 FROM Sessions WHERE cloudId IS NOT NULL")), 1);
        QCOMPARE(db->count(QStringLiteral("SELECT 1 FROM Sessions WHERE synced_at IS NOT NULL")), 0);

        // A fresh cycle after the resume finishes both sessions.
        t.manager.ActiveSync();
        // The second cycle creates the session that still has no cloud id and uploads both.
        t.manager.pollingSync();
        QTRY_VERIFY_WITH_TIMEOUT(t.hasEntry(QStringLiteral("[T]Sincronizzato [STATO: IDLE]")), kCycleTimeout);
        QCOMPARE(db->count(QStringLiteral("SELECT 1 FROM Sessions WHERE synced_at IS NOT NULL")), 2);
    }

    // After a resume while a pause was pending, the interrupted cycle's request is still out; a tick
    // must not start a second cycle beside it.
    void noNewCycleWhileEarlierRequestsAreOutstanding() {
        QVERIFY(startCloud());
        addLocalPatient(QStringLiteral("RSSNNA80A41H501X"), QStringLiteral("Bianchi"));
        QVERIFY(cloud->addFault(heldFault("GET", "^/patients", "download")));
        useStandardSettings();
        ManagerUnderTest t;

        // Start, pause with the download still out, then resume before its reply: the state goes
        // back to IDLE with the request still outstanding.
        t.manager.pollingSync();
        t.manager.PauseSync();
        t.manager.ActiveSync();
        QCOMPARE(t.manager.stateName(), QStringLiteral("IDLE"));
        // A tick in IDLE sees the outstanding request and starts nothing. The active count stays
        // at 1, and the entry ends in a period, unlike the entry that starts a cycle.
        t.manager.pollingSync();
        QCOMPARE(t.active.count(), 1);
        QCOMPARE(t.entries().last(), QStringLiteral("[T]Sincronizzazione Attiva [STATO: IDLE]."));
        // A tick while the download is still held at the cloud starts nothing either.
        QTRY_COMPARE_WITH_TIMEOUT(cloud->held("download"), 1, kCycleTimeout);
        t.manager.pollingSync();
        QCOMPARE(t.active.count(), 1);
        // The released reply lets the interrupted cycle go on.
        QVERIFY(cloud->release("download"));

        // The interrupted cycle goes on past its pause point and ends normally.
        QTRY_VERIFY_WITH_TIMEOUT(t.hasEntry(QStringLiteral("[T]Sincronizzato [STATO: IDLE]")), kCycleTimeout);
        QVERIFY(waitForQuietNetwork());
        // With nothing outstanding, this tick starts the second cycle.
        t.manager.pollingSync();
        QCOMPARE(t.active.count(), 2);
        QTRY_COMPARE_WITH_TIMEOUT(t.entries().count(QStringLiteral("[T]Sincronizzato [STATO: IDLE]")), 2,
                                  kCycleTimeout);
        // The patient was posted exactly once.
        QCOMPARE(cloud->state().value(QStringLiteral("patients")).toArray().size(), 1);
    }

    void exitStopsEverything() {
        useStandardSettings();
        ManagerUnderTest t;

        // EXITING is final: the tick after it logs nothing and starts no cycle.
        t.manager.ExitSync();
        QCOMPARE(t.exiting.count(), 1);
        QCOMPARE(t.entries(), QStringList{QStringLiteral("[T]In uscita [STATO: EXITING]")});
        t.manager.pollingSync();
        QCOMPARE(t.log.count(), 1);
        QCOMPARE(t.active.count(), 0);
        QCOMPARE(t.manager.stateName(), QStringLiteral("EXITING"));
    }

    void ticksWhileActive() {
        QVERIFY(startCloud());
        QVERIFY(cloud->addFault(heldFault("GET", "^/patients", "download")));
        useStandardSettings();
        ManagerUnderTest t;
        // The second tick comes during the active cycle and only logs an entry ending in a period.
        t.manager.pollingSync();
        t.manager.pollingSync();
        QCOMPARE(t.entries().last(), QStringLiteral("[T]Sincronizzazione Attiva [STATO: ACTIVE]."));
        // Also while the cycle's request is out at the cloud.
        QTRY_COMPARE_WITH_TIMEOUT(cloud->held("download"), 1, kCycleTimeout);
        t.manager.pollingSync();
        QCOMPARE(t.entries().last(), QStringLiteral("[T]Sincronizzazione Attiva [STATO: ACTIVE]."));
        QCOMPARE(t.active.count(), 1);
        QVERIFY(cloud->release("download"));
        QTRY_VERIFY_WITH_TIMEOUT(t.hasEntry(QStringLiteral("[T]Sincronizzato [STATO: IDLE]")), kCycleTimeout);
    }

    void interval_data() {
        QTest::addColumn<QVariant>("setting");
        QTest::addColumn<int>("interval");
        QTest::addColumn<QString>("entry");
        // The text that ends every fallback entry, for the default of 60000 ms.
        const QString fallback = QStringLiteral(": intervallo di sincronizzazione di 60000 ms");
        // Missing, non-numeric, zero and negative values all fall back to 60000 ms with one entry;
        // a numeric string is accepted and logs nothing.
        QTest::newRow("missing") << QVariant() << 60000
                                 << QStringLiteral("[T]Impostazione Interval mancante") + fallback;
        QTest::newRow("not a number")
            << QVariant(QStringLiteral("often")) << 60000
            << QStringLiteral("[T]Impostazione Interval non valida (\"often\")") + fallback;
        QTest::newRow("zero") << QVariant(0) << 60000
                              << QStringLiteral("[T]Impostazione Interval non valida (\"0\")") + fallback;
        QTest::newRow("negative") << QVariant(-5) << 60000
                                  << QStringLiteral("[T]Impostazione Interval non valida (\"-5\")") +
                                         fallback;
        QTest::newRow("number") << QVariant(QStringLiteral("2500")) << 2500 << QString();
        // 1 ms is the smallest accepted value, and this row lets real ticks run a cycle.
        QTest::newRow("one millisecond") << QVariant(1) << 1 << QString();
    }

    // A usable interval is taken as it is. Anything else would spin the timer (0, and what used to
    // read as 0) or stop it for good (negative): the timer then runs every minute, and one entry
    // says so once the event loop runs.
    void interval() {
        QFETCH(QVariant, setting);
        QFETCH(int, interval);
        QFETCH(QString, entry);
        // Only the row whose ticks come at once runs a cycle, against the cloud.
        if (interval == 1)
            QVERIFY(startCloud());
        AgentSettings s = standardSettings();
        // Only the interval differs from the standard settings.
        s.interval = setting;
        QVERIFY(writeAgentSettings(settingsFolder(), s));
        ManagerUnderTest t;
        // Nothing is logged by the constructor itself; the fallback entry comes only once events
        // are processed.
        QCOMPARE(t.log.count(), 0);
        QCOMPARE(t.manager.pollInterval(), interval);
        QVERIFY(t.manager.pollTimerActive());
        // With a 1 ms timer the first tick starts a cycle almost at once, and exitWhenIdle makes
        // sure later ticks start nothing.
        if (interval == 1) {
            // Ticks come, and the first one starts a cycle; stop after it.
            t.exitWhenIdle();
            QTRY_COMPARE_WITH_TIMEOUT(t.manager.stateName(), QStringLiteral("EXITING"), kCycleTimeout);
            QVERIFY(waitForQuietNetwork());
            return;
        }
        // Events are processed twice before the entries are read, so the deferred entry has time
        // to arrive.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QCOMPARE(t.entries(), entry.isEmpty() ? QStringList() : QStringList{entry});
    }

    void rawUploadOptions_data() {
        QTest::addColumn<QVariant>("above");
        QTest::addColumn<QVariant>("rate");
        QTest::addColumn<qint64>("aboveBytes");
        QTest::addColumn<qint64>("bytesPerSecond");
        QTest::addColumn<QStringList>("entries");
        // Bytes in one MiB, 1048576.
        const qint64 MiB = 1024 * 1024;
        const QString aboveFallback = QStringLiteral(": caricamento ripristinabile dei file oltre 8 MiB");
        const QString rateFallback = QStringLiteral(": caricamento senza limite di velocità");
        // Missing values keep the defaults, an 8 MiB threshold and no rate limit, without any
        // entry.
        QTest::newRow("missing") << QVariant() << QVariant() << 8 * MiB << qint64(0) << QStringList();
        // Numeric strings are accepted: a 64 MiB threshold, and a rate of 512 KiB per second,
        // which becomes 512 × 1024 = 524288 bytes per second.
        QTest::newRow("numbers") << QVariant(QStringLiteral("64")) << QVariant(QStringLiteral("512"))
                                 << 64 * MiB << qint64(512 * 1024) << QStringList();
        // A fraction of a MiB is accepted, 0.5 MiB being 524288 bytes; a zero rate means no limit
        // and is not reported as invalid.
        QTest::newRow("fractions and zero")
            << QVariant(QStringLiteral("0.5")) << QVariant(0) << MiB / 2 << qint64(0) << QStringList();
        QTest::newRow("not numbers")
            << QVariant(QStringLiteral("big")) << QVariant(QStringLiteral("fast")) << 8 * MiB << qint64(0)
            << QStringList{
                   QStringLiteral("[T]Impostazione ResumableAboveMiB non valida (\"big\")") + aboveFallback,
                   QStringLiteral("[T]Impostazione MaxUploadKiBps non valida (\"fast\")") + rateFallback};
        // Negative values are invalid for both settings, and each gets its own entry.
        QTest::newRow("negative")
            << QVariant(-1) << QVariant(-100) << 8 * MiB << qint64(0)
            << QStringList{
                   QStringLiteral("[T]Impostazione ResumableAboveMiB non valida (\"-1\")") + aboveFallback,
                   QStringLiteral("[T]Impostazione MaxUploadKiBps non valida (\"-100\")") + rateFallback};
    }

    // The two optional settings of raw uploads reach the operations object; an unusable value
    // keeps the default and one entry says so once the event loop runs.
    void rawUploadOptions() {
        QFETCH(QVariant, above);
        QFETCH(QVariant, rate);
        QFETCH(qint64, aboveBytes);
        QFETCH(qint64, bytesPerSecond);
        QFETCH(QStringList, entries);
        AgentSettings s = standardSettings();
        s.resumableAboveMiB = above;
        s.maxUploadKiBps = rate;
        QVERIFY(writeAgentSettings(settingsFolder(), s));
        ManagerUnderTest t;
        // The options that the manager passed to its operations object at construction.
        const RawUploadOptions& options = t.manager.operationsObject()->rawUploadOptions;
        QCOMPARE(options.resumableAboveBytes, aboveBytes);
        QCOMPARE(options.maxUploadBytesPerSecond, bytesPerSecond);
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QCOMPARE(t.entries(), entries);
    }

    void settingKey_data() {
        QTest::addColumn<QVariant>("key");
        QTest::addColumn<QString>("expectedId");
        // Empty and missing keys both give an empty id in the date update; an unmatched key is
        // passed on as it is.
        QTest::newRow("empty") << QVariant(QString()) << QString();
        QTest::newRow("missing") << QVariant() << QString();
        QTest::newRow("unmatched") << QVariant(QStringLiteral("NO_SUCH_ROW"))
                                   << QStringLiteral("NO_SUCH_ROW");
    }

    void settingKey() {
        // This test needs a cloud, so a whole cycle can run for each key.
        QVERIFY(startCloud());
        QFETCH(QVariant, key);
        QFETCH(QString, expectedId);
        AgentSettings s = standardSettings();
        s.settingKey = key;
        QVERIFY(writeAgentSettings(settingsFolder(), s));
        ManagerUnderTest t;

        t.manager.pollingSync();
        // Right after the cycle starts the operations object has no valid date, because none of
        // these keys names a row with a stored date.
        QVERIFY(!t.manager.operationsObject()->lastSyncDate.isValid());
        QTRY_VERIFY_WITH_TIMEOUT(t.hasEntry(QStringLiteral("[T]Sincronizzato [STATO: IDLE]")), kCycleTimeout);
        QCOMPARE(t.updateDate.count(), 1);
        QCOMPARE(t.updateDate.at(0).at(0).toString(), expectedId);
        // No Settings row is created for a key that has none.
        QCOMPARE(db->count(QStringLiteral("SELECT 1 FROM Settings")), 1);
        // The LAST_SYNC row stays empty, since the configured key named some other row or none.
        QCOMPARE(db->scalar(QStringLiteral("SELECT value FROM Settings WHERE id = 'LAST_SYNC'")).toString(),
                 QString());
    }

    // No settings at all: empty paths and addresses and the default interval. Every failure must
    // reach the activity log.
    void missingSettingsFailVisibly() {
        // Writes an empty settings set, with no path, host or interval.
        QVERIFY(writeAgentSettings(settingsFolder(), AgentSettings()));
        ManagerUnderTest t;
        // The interval falls back to the manager's default constant.
        QCOMPARE(t.manager.pollInterval(), Sync::SyncManager::defaultPollIntervalMs);
        t.exitWhenIdle();
        // Waits for the deferred interval entry before the tick, so that entry comes first in the
        // list.
        QTRY_COMPARE(t.log.count(), 1);
        t.manager.pollingSync();
        // Waits for idle, at which point exitWhenIdle ends the manager.
        QTRY_VERIFY_WITH_TIMEOUT(t.idle.count() >= 1, kCycleTimeout);
        const QStringList got = t.entries();
        const QString all = got.join(QLatin1Char('|'));
        QCOMPARE(
            got.first(),
            QStringLiteral("[T]Impostazione Interval mancante: intervallo di sincronizzazione di 60000 ms"));
        QCOMPARE(got.at(1), QStringLiteral("[T]Sincronizzazione Attiva [STATO: ACTIVE]"));
        // The missing-settings entry lists the three empty settings in this order, and the same
        // text becomes the failure reason.
        QCOMPARE(got.at(2), QStringLiteral("[T]Impostazioni mancanti: DBPath, DataPath, Host"));
        QVERIFY(t.manager.attention());
        QCOMPARE(t.manager.failureReason(), QStringLiteral("Impostazioni mancanti: DBPath, DataPath, Host"));
        QVERIFY2(all.contains(QStringLiteral("ERRORE durante il processo di lettura dei pazienti\n")),
                 qPrintable(all));
        QVERIFY2(all.contains(QStringLiteral(
                     "Error during reading on local DB. Patients can not be sent to Cloud\nSync "
                     "ora in STATE[IDLE]\n")),
                 qPrintable(all));
        // The last entry is the exit triggered by exitWhenIdle.
        QCOMPARE(got.last(), QStringLiteral("[T]In uscita [STATO: EXITING]"));
    }

    // Every step reports success, yet the cloud refused a patient: that patient is not on the cloud.
    void refusedPatientIsNotACompletedCycle() {
        QVERIFY(startCloud());
        addLocalPatient(QStringLiteral("RSSNNA80A41H501X"), QStringLiteral("Bianchi"));
        addLocalPatient(QStringLiteral("VRDLGU75B12F205Y"), QStringLiteral("Verdi"));
        // One of the two posts is refused.
        QVERIFY(cloud->addFault(QJsonObject{{"method", "POST"},
                                            {"path", "^/patients$"},
                                            {"times", 1},
                                            {"status", 500},
                                            {"body", "refused"}}));
        // The other post is answered only once the refusal has reached the manager, so the step
        // ends on a success.
        QVERIFY(cloud->addFault(heldFault("POST", "^/patients$", "accepted")));
        useStandardSettings();
        ManagerUnderTest t;
        t.manager.pollingSync();
        // True once any entry starts with the patient-upload error, whatever follows it.
        const auto refusalLogged = [&t] {
            const QStringList got = t.entries();
            return std::any_of(got.cbegin(), got.cend(), [](const QString& entry) {
                return entry.startsWith(
                    QStringLiteral("[T]ERRORE durante il processo di caricamento dei pazienti"));
            });
        };
        QTRY_VERIFY_WITH_TIMEOUT(refusalLogged(), kCycleTimeout);
        // The other post is now held at the cloud.
        QTRY_COMPARE_WITH_TIMEOUT(cloud->held("accepted"), 1, kCycleTimeout);
        // The step is not over while one post is still held.
        QCOMPARE(t.idle.count(), 0);
        QVERIFY(cloud->release("accepted"));
        QTRY_COMPARE_WITH_TIMEOUT(t.idle.count(), 1, kCycleTimeout);
        const QStringList got = t.entries();
        // The specified entries of the cycle's end stay, and one more says what they hide.
        QCOMPARE(
            got.mid(got.size() - 2),
            (QStringList{QStringLiteral("[T]Sincronizzato [STATO: IDLE]"),
                         QStringLiteral("[T]Sincronizzazione non completata: Caricamento di alcuni pazienti "
                                        "non riuscito")}));
        // Even though the final step entries report success, attention is raised, no success time
        // is recorded, and the refused patient is still counted as pending.
        QVERIFY(t.manager.attention());
        QVERIFY(!t.manager.lastSuccess().isValid());
        QCOMPARE(t.manager.pendingPatients(), 1);
    }

    // An unreachable cloud: the attention status with its reason from the first failed cycle, one
    // notification once the failures have lasted longer than the threshold (never one per cycle,
    // never before), and one more when a cycle completes again.
    void unreachableCloudNotifiesOnceAndOnRecovery() {
        QVERIFY(startCloud());
        // Every request on any path is dropped without a reply, with no limit on how many times.
        QVERIFY(cloud->addFault(QJsonObject{{"path", ".*"}, {"times", -1}, {"drop", true}}));
        const double alertAfterMinutes = 0.02; // 1.2 s
        // A 100 ms interval makes cycles follow each other quickly; the alert threshold is given
        // in minutes.
        useStandardSettings(QVariant(), 100, alertAfterMinutes);
        QElapsedTimer sinceStart;
        sinceStart.start();
        // A plain manager without exitWhenIdle, so cycles keep running on the timer for as long as
        // the test needs.
        Sync::SyncManager manager;
        QCOMPARE(manager.alertAfterMinutes(), alertAfterMinutes);
        QSignalSpy log(&manager, SIGNAL(logUpdate(QString)));
        QSignalSpy notifications(&manager, SIGNAL(notificationRequested(QString, QString)));
        int failedCycles = 0;
        int failedBeforeAlert = -1;
        qint64 alertAfterMs = -1;
        // Counts the cycles that end with attention set, read at the moment each idle is emitted.
        connect(&manager, &Sync::SyncManager::idleUpdate, this, [&] {
            if (manager.attention())
                ++failedCycles;
        });
        // For the first notification only, records how many failed cycles came before it and how
        // long after the start it came.
        connect(&manager, &Sync::SyncManager::notificationRequested, this, [&] {
            if (failedBeforeAlert < 0) {
                failedBeforeAlert = failedCycles;
                alertAfterMs = sinceStart.elapsed();
            }
        });

        QTRY_VERIFY_WITH_TIMEOUT(failedCycles >= 1, kCycleTimeout);
        QCOMPARE(manager.failureReason(), QStringLiteral("Cloud non raggiungibile"));
        QTRY_COMPARE_WITH_TIMEOUT(notifications.count(), 1, kCycleTimeout);
        // At least two failed cycles before the alert shows it waited for the threshold instead of
        // firing with the first failure.
        QVERIFY2(failedBeforeAlert >= 2, "the notification came with the first failed cycle");
        // 0.02 × 60000 = 1200 ms, measured from before the manager was built.
        QVERIFY(alertAfterMs >= qint64(alertAfterMinutes * 60000));
        QCOMPARE(notifications.at(0).at(0).toString(),
                 QStringLiteral("TAVO Sync: sincronizzazione non riuscita"));
        const QString alert = notifications.at(0).at(1).toString();
        // The 1.2 s threshold appears in the text as 1 second.
        QCOMPARE(alert,
                 QStringLiteral("Le registrazioni non raggiungono il cloud da oltre 1 secondo. Motivo: "
                                "Cloud non raggiungibile. Ultima sincronizzazione riuscita: mai."));
        QVERIFY(hasEntry(log,
                         QStringLiteral("[T]Notifica: TAVO Sync: sincronizzazione non riuscita - ") + alert));

        // Further failed cycles stay silent.
        const int seen = failedCycles;
        // Three more failed cycles come with no second notification.
        QTRY_VERIFY_WITH_TIMEOUT(failedCycles >= seen + 3, kCycleTimeout);
        QCOMPARE(notifications.count(), 1);

        // The cloud answers again: one notification that it works.
        QVERIFY(cloud->clearFaults());
        QTRY_COMPARE_WITH_TIMEOUT(notifications.count(), 2, kCycleTimeout);
        QCOMPARE(notifications.at(1).at(0).toString(),
                 QStringLiteral("TAVO Sync: sincronizzazione ripristinata"));
        QVERIFY(!manager.attention());
        QVERIFY(manager.lastSuccess().isValid());
        QCOMPARE(notifications.at(1).at(1).toString(),
                 QStringLiteral("Le registrazioni raggiungono di nuovo il cloud. Ultima sincronizzazione "
                                "riuscita: ") +
                     manager.lastSuccessText() + QLatin1Char('.'));
        // ... and no more while it keeps working.
        QSignalSpy idle(&manager, SIGNAL(idleUpdate()));
        // Three more idle cycles after the recovery notification, and still no further
        // notification.
        QTRY_VERIFY_WITH_TIMEOUT(idle.count() >= 3, kCycleTimeout);
        QCOMPARE(notifications.count(), 2);
        // Stops the 100 ms ticks, so no new cycle starts while cleanup waits for the network to go
        // quiet.
        manager.ExitSync();
    }

    // A long raw-file upload shows its file, bytes sent of total and a speed while it runs; what
    // waits is counted before and after.
    void uploadProgressAndPendingWork() {
        QVERIFY(startCloud());
        addLocalPatient(QStringLiteral("RSSNNA80A41H501X"), QStringLiteral("Bianchi"));
        // The patient is already synchronised, so the cycle only has session work.
        QVERIFY(db->exec(QStringLiteral("UPDATE Patients SET synced_at = 1;")));
        addFinishedSession(3, QStringLiteral("RSSNNA80A41H501X"));
        // 6 × 1024 × 1024 = 6291456 bytes, which replaces the 1200-byte ecg.txt of session 3.
        const QByteArray big(6 * 1024 * 1024, 'x');
        QVERIFY(writeTestFile(dataRoot->path() + QStringLiteral("/S3/ecg.txt"), big));
        // Two sessions still recording: they wait, and are not uploaded.
        for (int id : {4, 5})
            QVERIFY(db->exec(QStringLiteral("INSERT INTO Sessions (id, patientFC, status, startRecDate, "
                                            "startSetupDate, dataPathName) VALUES (%1, 'RSSNNA80A41H501X', "
                                            "'OPEN', 1700000000, 1699999000, 'S%1');")
                                 .arg(id)));
        // The cloud holds every upload back before reading it, so the request stalls part-way.
        QVERIFY(cloud->addFault(
            QJsonObject{{"method", "POST"}, {"path", "/raw$"}, {"times", -1}, {"delay_ms", 400}}));
        // The raw uploads get a 400 ms delay at the cloud, which leaves time for progress part-way
        // through the large file.
        useStandardSettings();
        Sync::SyncManager manager;
        // Counts are there right after construction: three sessions wait (the closed one and the
        // two OPEN ones), but only the closed one's files are counted, 6291456 + 3 × 1200 =
        // 6295056 bytes.
        QCOMPARE(manager.pendingPatients(), 0);
        QCOMPARE(manager.pendingSessions(), 3);
        QCOMPARE(manager.pendingBytes(), qint64(big.size() + 3 * 1200));
        // 6295056 bytes shown as "6,3" MB divides by 1000000, not by 1048576 (which would give
        // 6,0), with a comma before the decimal digit.
        QCOMPARE(manager.pendingText(), QStringLiteral("3 sessioni (6,3 MB di file)"));

        QSignalSpy idle(&manager, SIGNAL(idleUpdate()));
        struct Seen {
            QString file;
            double sent, total;
            QString text;
        };
        QList<Seen> seen;
        // Takes a sample of the progress fields on each change, but only while an upload is
        // reported as running.
        connect(&manager, &Sync::SyncManager::uploadProgressChanged, this, [&] {
            if (manager.uploading())
                seen.append({manager.uploadFile(), manager.uploadSent(), manager.uploadTotal(),
                             manager.uploadText()});
        });
        manager.pollingSync();
        QTRY_COMPARE_WITH_TIMEOUT(idle.count(), 1, kCycleTimeout);
        QVERIFY(!manager.attention());

        QList<Seen> ecg;
        for (const Seen& s : seen) {
            // The large file is recognised by its label, which includes the session id.
            if (s.file == QStringLiteral("ecg.txt (sessione 3)"))
                ecg << s;
        }
        QVERIFY2(!ecg.isEmpty(), "no progress of the large file");
        // The reported total is larger than the 6 MiB of file content.
        QVERIFY(ecg.first().total > big.size());
        QVERIFY2(std::any_of(ecg.cbegin(), ecg.cend(),
                             [](const Seen& s) { return s.sent > 0 && s.sent < s.total; }),
                 "no progress part-way through the large file");
        // The last sample reaches the total.
        QCOMPARE(ecg.last().sent, ecg.last().total);
        QVERIFY2(std::any_of(ecg.cbegin(), ecg.cend(),
                             [](const Seen& s) {
                                 // The amount sent, with an optional k, M or G, then the total in
                                 // MB, then a dash before the speed.
                                 return QRegularExpression(
                                            QStringLiteral("^[\\d,]+ [kMG]?B di [\\d,]+ MB - "))
                                     .match(s.text)
                                     .hasMatch();
                             }),
                 qPrintable(ecg.last().text));
        // Not uploading any more once the cycle is over.
        QVERIFY(!manager.uploading());
        QCOMPARE(manager.uploadText(), QString());
        // After the cycle the closed session is done; the two open ones still wait, with no bytes
        // counted for them.
        QCOMPARE(manager.pendingSessions(), 2);
        QCOMPARE(manager.pendingBytes(), qint64(0));
        QCOMPARE(manager.statusDetails(), QStringLiteral("Ultima sincronizzazione riuscita: ") +
                                              manager.lastSuccessText() +
                                              QStringLiteral("\n2 sessioni in attesa"));
    }

    // The time of the last completed cycle survives a restart through the status file.
    void lastSuccessIsKeptAcrossRestarts() {
        QVERIFY(startCloud());
        useStandardSettings();
        QTemporaryDir folder;
        const QString file = folder.filePath(QStringLiteral("status.ini"));
        QDateTime first;
        {
            Sync::SyncManager manager;
            // The status file is set after construction, and the tests expect a stored time to
            // show only from then on.
            manager.setStatusFile(file);
            QCOMPARE(manager.lastSuccessText(), QStringLiteral("mai"));
            QSignalSpy idle(&manager, SIGNAL(idleUpdate()));
            manager.pollingSync();
            QTRY_COMPARE_WITH_TIMEOUT(idle.count(), 1, kCycleTimeout);
            first = manager.lastSuccess();
            QVERIFY(first.isValid());
        }
        // Shows no success until setStatusFile loads the time written by the first manager.
        Sync::SyncManager restarted;
        QCOMPARE(restarted.lastSuccessText(), QStringLiteral("mai"));
        restarted.setStatusFile(file);
        // Compared to the second, the precision that survives the file.
        QCOMPARE(restarted.lastSuccess().toSecsSinceEpoch(), first.toSecsSinceEpoch());
    }

    // "Sincronizza ora" starts a cycle only from IDLE.
    void syncNowOnlyWhenIdle() {
        QVERIFY(startCloud());
        QVERIFY(cloud->addFault(heldFault("GET", "^/patients", "download")));
        useStandardSettings();
        ManagerUnderTest t;
        // From IDLE, syncNow starts a cycle at once, with one active signal.
        t.manager.syncNow();
        QCOMPARE(t.active.count(), 1);
        const int entriesSoFar = t.log.count();
        t.manager.syncNow(); // ACTIVE: nothing, not even a log entry
        QCOMPARE(t.log.count(), entriesSoFar);
        // Also while the cycle's request is out at the cloud.
        QTRY_COMPARE_WITH_TIMEOUT(cloud->held("download"), 1, kCycleTimeout);
        t.manager.syncNow();
        QCOMPARE(t.log.count(), entriesSoFar);
        QVERIFY(cloud->release("download"));
        QTRY_COMPARE_WITH_TIMEOUT(t.idle.count(), 1, kCycleTimeout);
        // Pausing from IDLE takes effect at once.
        t.manager.PauseSync();
        QCOMPARE(t.manager.stateName(), QStringLiteral("PAUSED"));
        const int pausedEntries = t.log.count();
        // While paused, syncNow logs nothing and starts nothing.
        t.manager.syncNow();
        QCOMPARE(t.log.count(), pausedEntries);
        QCOMPARE(t.active.count(), 1);
        t.manager.ActiveSync();
        t.manager.syncNow();
        QCOMPARE(t.active.count(), 2);
        // A count of 3 takes in the resume to IDLE as well as the ends of both cycles.
        QTRY_COMPARE_WITH_TIMEOUT(t.idle.count(), 3, kCycleTimeout);
    }

    // A database file the agent cannot write (write-protected, or immutable where the tests run as
    // root): no cycle runs, so nothing reaches the cloud, and the activity log says why.
    void readOnlyDatabaseRunsNoCycle() {
        QVERIFY(startCloud());
        addLocalPatient(QStringLiteral("RSSNNA80A41H501X"), QStringLiteral("Bianchi"));
        // Four closed sessions ready to upload, so any cycle that ran would leave traces at the
        // cloud.
        for (int id = 1; id <= 4; ++id)
            addFinishedSession(id, QStringLiteral("RSSNNA80A41H501X"));
        QFile file(db->path());
        // Read-only for everyone. A process running as root can still write such a file, which the
        // check below detects.
        QVERIFY(
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
        bool immutable = false;
        // Restores writability on every exit, including QSKIP and failed checks, so cleanup can
        // remove the database.
        const auto restore = qScopeGuard([&] {
            if (immutable)
                QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), db->path()});
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        });
        // If the file is still writable, the permission bits did not take hold, so the immutable
        // attribute is tried through chattr, and the test is skipped when that fails too.
        if (QFileInfo(db->path()).isWritable()) {
            immutable = QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), db->path()}) == 0;
            if (!immutable)
                QSKIP("the database file cannot be made read-only here (root without chattr)");
        }
        useStandardSettings();
        Sync::SyncManager manager;
        QSignalSpy log(&manager, SIGNAL(logUpdate(QString)));
        QSignalSpy active(&manager, SIGNAL(activeUpdate()));
        // Two ticks, each refused with the same entry and neither starting a cycle.
        manager.pollingSync();
        manager.pollingSync();
        const QString refused = QStringLiteral("[T]ERRORE: il database locale ") + db->path() +
                                QStringLiteral(" non è scrivibile (sola lettura). Sincronizzazione non "
                                               "eseguita [STATO: IDLE]");
        QCOMPARE(entriesOf(log), (QStringList{refused, refused}));
        QCOMPARE(active.count(), 0);
        QCOMPARE(manager.stateName(), QStringLiteral("IDLE"));
        // Not a single request was sent.
        QCOMPARE(HttpRequestWorker::pendingRequests(), 0);
        const QJsonObject state = cloud->state();
        QCOMPARE(state.value(QStringLiteral("sessions")).toArray().size(), 0);
        QCOMPARE(state.value(QStringLiteral("patients")).toArray().size(), 0);
    }

    void requestTimeoutSettingBoundsARequest() {
        QVERIFY(startCloud());
        // Only the first download is delayed, by 4000 ms, far longer than the 300 ms timeout.
        QVERIFY(cloud->addFault(
            QJsonObject{{"method", "GET"}, {"path", "^/patients"}, {"times", 1}, {"delay_ms", 4000}}));
        // The first argument is the request timeout in milliseconds.
        useStandardSettings(300);
        ManagerUnderTest t;
        QCOMPARE(t.manager.operationsObject()->requestTimeout(), 300);
        t.manager.pollingSync();
        QTRY_COMPARE_WITH_TIMEOUT(t.idle.count(), 1, kCycleTimeout);
        // The timeout is reported exactly once, naming 300 ms and the loopback host.
        const QStringList got = t.entries();
        // The entry says why the download failed.
        QVERIFY2(got.count(QStringLiteral("[T]ERRORE durante il processo di lettura dei pazienti\n"
                                          "No data sent or received for 300 ms (host 127.0.0.1)")) == 1,
                 qPrintable(got.join(QLatin1Char('|'))));
        QCOMPARE(
            got.last(),
            QStringLiteral(
                "[T]ERRORE durante il processo di lettura dei pazienti\n\n********* Sync NON COMPLETATO! "
                "*********\n"));
    }

    // A patient edited on the workstation after it was synchronised comes back from the cloud, as
    // the agent uploaded it, in the next cycle's download: the edit survives and is posted.
    void editBetweenCyclesSurvivesAndIsPosted() {
        QVERIFY(startCloud());
        addLocalPatient(QStringLiteral("RSSNNA80A41H501X"), QStringLiteral("Bianchi"));
        useStandardSettings();
        ManagerUnderTest t;
        t.manager.pollingSync();
        QTRY_COMPARE_WITH_TIMEOUT(t.idle.count(), 1, kCycleTimeout);
        QCOMPARE(db->count(QStringLiteral("SELECT 1 FROM Patients WHERE synced_at IS NULL")), 0);

        // What the workstation application does on an edit.
        QVERIFY(
            db->exec(QStringLiteral("UPDATE Patients SET surname = 'Bianchi Rossi', weight = 61, synced_at = "
                                    "NULL WHERE fiscalcode = 'RSSNNA80A41H501X';")));
        // Synced_at is cleared just above, which is how an edit marks the patient for upload
        // again; clearing the spy leaves only the second cycle's entries to check.
        t.log.clear();
        t.manager.pollingSync();
        QTRY_COMPARE_WITH_TIMEOUT(t.idle.count(), 2, kCycleTimeout);
        const QStringList got = t.entries();
        QVERIFY2(got.contains(QStringLiteral("[T]Pazienti caricati: 1\n[T]Workflow [STATO: SESSION WRITE]")),
                 qPrintable(got.join(QLatin1Char('|'))));
        QCOMPARE(got.last(), QStringLiteral("[T]Sincronizzato [STATO: IDLE]"));
        // The edit survives the next download, which brings back the version uploaded in the first
        // cycle, and is then posted.
        QCOMPARE(db->scalar(QStringLiteral("SELECT surname || '|' || weight FROM Patients")).toString(),
                 QStringLiteral("Bianchi Rossi|61"));
        QVERIFY(!db->scalar(QStringLiteral("SELECT synced_at FROM Patients")).isNull());
        const QJsonObject onCloud =
            cloud->state().value(QStringLiteral("patients")).toArray().at(0).toObject();
        QCOMPARE(onCloud.value(QStringLiteral("surname")).toString(), QStringLiteral("Bianchi Rossi"));
        QCOMPARE(onCloud.value(QStringLiteral("weight")).toInt(), 61);
    }

    // The workstation's clock runs 5 minutes ahead of the cloud's: a patient changed on the cloud
    // after the first cycle is still downloaded by the next one.
    void clockAheadStillDownloadsCloudChange() {
        QVERIFY(startCloud());
        useStandardSettings();
        ManagerUnderTest t;
        // Every time the manager reads from this clock is 5 minutes ahead of real time.
        t.manager.setClock([] { return QDateTime::currentMSecsSinceEpoch() + 5 * 60 * 1000; });
        t.manager.pollingSync();
        QTRY_COMPARE_WITH_TIMEOUT(t.idle.count(), 1, kCycleTimeout);
        const QDateTime stored = QDateTime::fromString(
            db->scalar(QStringLiteral("SELECT value FROM Settings WHERE id = 'LAST_SYNC'")).toString(),
            Qt::ISODate);
        QVERIFY(stored.isValid());
        // The stored date is not later than real time, so it did not come from the fast clock; a
        // date 5 minutes ahead would skip cloud changes made in between.
        QVERIFY(stored.toSecsSinceEpoch() <= QDateTime::currentSecsSinceEpoch());

        // Seeded only after the first cycle, so it counts as a cloud change since the stored date.
        QVERIFY(cloud->seedPatients(QJsonArray{QJsonObject{{"fiscalcode", "CLDPTN90C50L219Z"},
                                                           {"name", "Carla"},
                                                           {"surname", "Nuvola"},
                                                           {"birthdate", "1990-03-10"},
                                                           {"gender", "F"}}}));
        t.log.clear();
        t.manager.pollingSync();
        QTRY_COMPARE_WITH_TIMEOUT(t.idle.count(), 2, kCycleTimeout);
        const QStringList got = t.entries();
        QVERIFY2(got.contains(QStringLiteral("[T]Pazienti scaricati: 1\n[T]Workflow [STATO: PATIENT WRITE]")),
                 qPrintable(got.join(QLatin1Char('|'))));
        QCOMPARE(db->count(QStringLiteral("SELECT 1 FROM Patients WHERE fiscalcode = 'CLDPTN90C50L219Z'")),
                 1);
    }

    void replyThatIsNoListKeepsTheDate_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("reason");
        // Status 200 with a body that is not a JSON array.
        QTest::newRow("HTML page") << 200 << "<html><body>Manutenzione</body></html>"
                                   << "un contenuto che non è una lista JSON (stato HTTP 200)";
        // An empty body has a reason of its own.
        QTest::newRow("empty body") << 200 << ""
                                    << "una risposta vuota (stato HTTP 200)";
        QTest::newRow("object") << 200 << "{\"patients\":[]}"
                                << "un contenuto che non è una lista JSON (stato HTTP 200)";
        QTest::newRow("null") << 200 << "null"
                              << "un contenuto che non è una lista JSON (stato HTTP 200)";
        // The download finds the elements of the list before it parses them one by one: a list
        // that is not one whole fails as a whole, also after elements that parsed.
        const QString patient = QStringLiteral("{\"fiscalcode\":\"LSTNCM80A01H501X\",\"name\":\"[,]\"}");
        // The list is never closed.
        QTest::newRow("list without its end")
            << 200 << "[" + patient << "un contenuto che non è una lista JSON (stato HTTP 200)";
        QTest::newRow("comma after the last element")
            << 200 << "[" + patient + ",]"
            << "un contenuto che non è una lista JSON (stato HTTP 200)";
        // Two commas with nothing between them.
        QTest::newRow("empty element") << 200 << "[" + patient + ",," + patient + "]"
                                       << "un contenuto che non è una lista JSON (stato HTTP 200)";
        // The second element lacks its colon, even though the first one parses.
        QTest::newRow("second element malformed") << 200 << "[" + patient + ", {\"fiscalcode\" \"X\"}]"
                                                  << "un contenuto che non è una lista JSON (stato HTTP 200)";
        // More text follows the closed list.
        QTest::newRow("text after the list") << 200 << "[" + patient + "] []"
                                             << "un contenuto che non è una lista JSON (stato HTTP 200)";
        // A brace closes the list instead of a bracket.
        QTest::newRow("list closed by a brace") << 200 << "[" + patient + "}"
                                                << "un contenuto che non è una lista JSON (stato HTTP 200)";
        // A string holding brackets and an escaped quote that never ends.
        QTest::newRow("string without its end") << 200 << "[\"[],\\\"]"
                                                << "un contenuto che non è una lista JSON (stato HTTP 200)";
        // Redirect statuses fail on the status itself, whether or not the body is a list.
        QTest::newRow("redirect") << 302 << ""
                                  << "lo stato HTTP 302 invece che con la lista dei pazienti";
        QTest::newRow("redirect with a list") << 301 << "[]"
                                              << "lo stato HTTP 301 invece che con la lista dei pazienti";
    }

    // Only a JSON array says which patients changed; anything else fails the download, and the
    // last-synchronisation date stays so that the changes are downloaded later.
    void replyThatIsNoListKeepsTheDate() {
        QVERIFY(startCloud());
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, reason);
        // Sets every Settings row, here only LAST_SYNC.
        QVERIFY(db->exec(QStringLiteral("UPDATE Settings SET value = '2020-01-01T00:00:00Z';")));
        // Only the first GET on exactly /patients gets the row's status and body; every row
        // carries the header, which only the redirect rows make use of.
        QVERIFY(cloud->addFault(
            QJsonObject{{"method", "GET"},
                        {"path", "^/patients$"},
                        {"times", 1},
                        {"status", status},
                        {"body", body},
                        {"headers", QJsonObject{{"Location", "http://127.0.0.1:1/altrove"}}}}));
        useStandardSettings();
        ManagerUnderTest t;
        t.manager.pollingSync();
        QTRY_COMPARE_WITH_TIMEOUT(t.idle.count(), 1, kCycleTimeout);
        const QStringList got = t.entries();
        QVERIFY2(
            got.contains(QStringLiteral("[T]ERRORE durante il processo di lettura dei pazienti\nIl cloud ha "
                                        "risposto al download dei pazienti con ") +
                         reason),
            qPrintable(got.join(QLatin1Char('|'))));
        // The failure must not be read as a download that found nothing.
        QVERIFY(!got.join(QLatin1Char('|')).contains(QStringLiteral("Nessun paziente da scaricare")));
        // The date stays, so the changes are downloaded by a later cycle.
        QCOMPARE(db->scalar(QStringLiteral("SELECT value FROM Settings WHERE id = 'LAST_SYNC'")).toString(),
                 QStringLiteral("2020-01-01T00:00:00Z"));
    }
};

int main(int argc, char** argv) {
    // The manager reads the system-wide settings store; point it at a private folder before Qt
    // computes its paths.
    QTemporaryDir settingsRoot;
    // Without the folder the run ends with code 1 before any test.
    if (!settingsRoot.isValid())
        return 1;
    // Encoded with the file-name encoding, the form used for paths in the environment.
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(settingsRoot.path()));
    QCoreApplication app(argc, argv);
    TestSyncManager test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_syncmanager.moc"
