// The synchronisation manager driven through whole cycles: settings in a temporary system-scope
// folder, a real workstation database and the reference cloud service on loopback.

#include "support/CloudProcess.h"
#include "support/TestDatabase.h"

#include "client/HttpRequestWorker.h"
#include "operations/patientAPIs.h"
#include "sync/SyncManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <memory>

namespace {

const char* const kOrganisation = "R.A.R.U.Dodaridevaz";
const QString kSettingKey = QStringLiteral("LAST_SYNC");
const int kCycleTimeout = 30000;

// The stamp every entry line starts with, replaced by "[T]" so that entries compare as texts.
const QRegularExpression kStamp(QStringLiteral("\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\]"));

QString normalised(const QString& entry) {
    QString text = entry;
    text.replace(kStamp, QStringLiteral("[T]"));
    return text;
}

struct Settings {
    QVariant dbPath;
    QVariant settingKey;
    QVariant dataPath;
    QVariant host;
    QVariant basePath;
    QVariant interval = 3600000; // long enough that only the test starts cycles
    QVariant requestTimeout;
    QVariant alertAfterMinutes;
};

// Rewrites both settings files through the same system-scope store the manager reads, so the
// process-wide settings cache never holds stale values. An invalid QVariant leaves the key out.
void writeSettings(const Settings& s) {
    QSettings wks(QSettings::SystemScope, kOrganisation, QStringLiteral("TavoWKS"));
    wks.clear();
    const auto put = [](QSettings& store, const char* key, const QVariant& value) {
        if (value.isValid())
            store.setValue(QString::fromLatin1(key), value);
    };
    put(wks, "DBPath", s.dbPath);
    put(wks, "SettingKey", s.settingKey);
    put(wks, "DataPath", s.dataPath);
    wks.sync();
    QSettings sync(QSettings::SystemScope, kOrganisation, QStringLiteral("TavoSync"));
    sync.clear();
    put(sync, "Host", s.host);
    put(sync, "BasePath", s.basePath);
    put(sync, "Interval", s.interval);
    put(sync, "RequestTimeout", s.requestTimeout);
    put(sync, "AlertAfterMinutes", s.alertAfterMinutes);
    sync.sync();
}

bool writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    return file.write(content) == content.size();
}

} // namespace

class TestSyncManager : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<CloudProcess> cloud;
    std::unique_ptr<QTemporaryDir> dataRoot;

    QString dataPath() const { return dataRoot->path() + QLatin1Char('/'); }

    void useStandardSettings(const QVariant& requestTimeout = QVariant(), const QVariant& interval = 3600000,
                             const QVariant& alertAfterMinutes = QVariant()) {
        Settings s;
        s.interval = interval;
        s.alertAfterMinutes = alertAfterMinutes;
        s.dbPath = db->path();
        s.settingKey = kSettingKey;
        s.dataPath = dataPath();
        s.host = cloud->host();
        s.basePath = cloud->basePath();
        s.requestTimeout = requestTimeout;
        writeSettings(s);
    }

    void addLocalPatient(const QString& fiscalCode, const QString& surname) {
        QVERIFY(db->exec(
            QStringLiteral("INSERT INTO Patients (name, surname, fiscalcode, birthdate, sex, height, "
                           "weight) VALUES ('Anna', '%1', '%2', 315532800, 'F', 165, 60);")
                .arg(surname, fiscalCode)));
    }

    // A finished session of a local patient with its four required raw files.
    void addFinishedSession(int id, const QString& fiscalCode) {
        const QString folder = QStringLiteral("S%1").arg(id);
        QVERIFY(QDir(dataRoot->path()).mkpath(folder));
        for (const char* name : {"ecg.txt", "breath.txt", "imu.txt", "logfile.txt"})
            QVERIFY(writeFile(dataRoot->path() + QLatin1Char('/') + folder + QLatin1Char('/') +
                                  QLatin1String(name),
                              QByteArray("0.1 0.2 0.3\n").repeated(100)));
        QVERIFY(db->exec(
            QStringLiteral("INSERT INTO Sessions (id, patientFC, status, startRecDate, startSetupDate, "
                           "endRecDate, dataPathName) VALUES (%1, '%2', 'CLOSED', 1700000000, "
                           "1699999000, 1700003600, '%3');")
                .arg(id)
                .arg(fiscalCode, folder)));
    }

    static QStringList entries(const QSignalSpy& spy) {
        QStringList out;
        for (const QList<QVariant>& call : spy)
            out << normalised(call.at(0).toString());
        return out;
    }

    static bool hasEntry(const QSignalSpy& spy, const QString& text) { return entries(spy).contains(text); }

    // Waits until no request of the client is outstanding any more.
    static bool waitForQuietNetwork(int timeoutMs = kCycleTimeout) {
        QElapsedTimer timer;
        timer.start();
        while (HttpRequestWorker::pendingRequests() > 0 && timer.elapsed() < timeoutMs)
            QTest::qWait(20);
        return HttpRequestWorker::pendingRequests() == 0;
    }

private slots:
    void init() {
        db = std::make_unique<TestDatabase>();
        QVERIFY(db->isValid());
        QVERIFY(db->exec(QStringLiteral("INSERT INTO Settings (id, value) VALUES ('LAST_SYNC', '');")));
        QVERIFY(db->exec(QStringLiteral("INSERT INTO USERS (id, name, surname, username) VALUES (1, 'Mario', "
                                        "'Rossi', 'mrossi');")));
        cloud = std::make_unique<CloudProcess>();
        QVERIFY(cloud->start());
        dataRoot = std::make_unique<QTemporaryDir>();
        QVERIFY(dataRoot->isValid());
    }

    void cleanup() {
        QVERIFY(waitForQuietNetwork());
        cloud.reset();
        db.reset();
        dataRoot.reset();
    }

    void constructionIsSilent() {
        useStandardSettings();
        Sync::SyncManager manager;
        QSignalSpy log(&manager, SIGNAL(logUpdate(QString)));
        QCOMPARE(manager.stateName(), QStringLiteral("IDLE"));
        QCOMPARE(manager.stepName(), QStringLiteral("DRAFT"));
        QVERIFY(manager.pollTimerActive());
        QCOMPARE(manager.pollInterval(), 3600000);
        QCoreApplication::processEvents();
        QCOMPARE(log.count(), 0);
    }

    void cycleWithNothingToDo() {
        useStandardSettings();
        Sync::SyncManager manager;
        QSignalSpy log(&manager, SIGNAL(logUpdate(QString)));
        QSignalSpy active(&manager, SIGNAL(activeUpdate()));
        QSignalSpy idle(&manager, SIGNAL(idleUpdate()));
        QSignalSpy updateDate(&manager, SIGNAL(wkfUpdateDate(QString)));
        const qint64 before = QDateTime::currentSecsSinceEpoch();

        manager.pollingSync();
        QTRY_COMPARE_WITH_TIMEOUT(idle.count(), 1, kCycleTimeout);

        const QStringList expected = {
            QStringLiteral("[T]Sincronizzazione Attiva [STATO: ACTIVE]"),
            QStringLiteral("[T]Workflow [STATO: PATIENT READ]"),
            QStringLiteral("[T]Nessun paziente da scaricare\n[T]Workflow [STATO: PATIENT WRITE]"),
            QStringLiteral("[T]Nessun paziente da caricare\n[T]Workflow [STATO: SESSION WRITE]"),
            QStringLiteral("[T]Nessuna sessione da caricare\n[T]Workflow [STATO: DONE]"),
            QStringLiteral("[T]Workflow [STATO: DRAFT]"),
            QStringLiteral("[T]Sincronizzato [STATO: IDLE]"),
        };
        QCOMPARE(entries(log), expected);
        // Every line starts with the exact stamp of the local time.
        const QString first = log.at(0).at(0).toString();
        QVERIFY(QRegularExpression(
                    QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\]Sincronizzazione"))
                    .match(first)
                    .hasMatch());
        QCOMPARE(active.count(), 1);
        QCOMPARE(updateDate.count(), 1);
        QCOMPARE(updateDate.at(0).at(0).toString(), kSettingKey);
        QCOMPARE(manager.stateName(), QStringLiteral("IDLE"));
        QCOMPARE(manager.stepName(), QStringLiteral("DRAFT"));
        QVERIFY(!manager.attention());
        QVERIFY(manager.lastSuccess().isValid());
        QCOMPARE(manager.statusDetails(),
                 QStringLiteral("Ultima sincronizzazione riuscita: ") + manager.lastSuccessText());
        QVERIFY(QRegularExpression(QStringLiteral("^\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d$"))
                    .match(manager.lastSuccessText())
                    .hasMatch());

        // The cycle's start time became the last-synchronisation date, in UTC to the second.
        const QDateTime stored = QDateTime::fromString(
            db->scalar(QStringLiteral("SELECT value FROM Settings WHERE id = 'LAST_SYNC'")).toString(),
            Qt::ISODate);
        QVERIFY(stored.isValid());
        QCOMPARE(stored.timeSpec(), Qt::UTC);
        // The cycle's start, or the cloud's clock (its Date header in whole seconds) less the
        // request's duration when that is earlier.
        QVERIFY(stored.toSecsSinceEpoch() >= before - 30 &&
                stored.toSecsSinceEpoch() <= QDateTime::currentSecsSinceEpoch());
    }

    void successfulCycleWithWork() {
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
        Sync::SyncManager manager;
        QSignalSpy log(&manager, SIGNAL(logUpdate(QString)));
        QSignalSpy idle(&manager, SIGNAL(idleUpdate()));

        manager.pollingSync();
        QTRY_COMPARE_WITH_TIMEOUT(idle.count(), 1, kCycleTimeout);

        const QStringList got = entries(log);
        QVERIFY2(got.contains(QStringLiteral("[T]Pazienti scaricati: 1\n[T]Workflow [STATO: PATIENT WRITE]")),
                 qPrintable(got.join(QLatin1Char('|'))));
        QVERIFY(got.contains(QStringLiteral("[T]Pazienti caricati: 2\n[T]Workflow [STATO: SESSION WRITE]")));
        QVERIFY(got.contains(QStringLiteral("[T]Sessioni da caricare: 1\n[T]Workflow [STATO: DONE]")));
        QCOMPARE(got.last(), QStringLiteral("[T]Sincronizzato [STATO: IDLE]"));

        QCOMPARE(db->count(QStringLiteral("SELECT 1 FROM Patients WHERE synced_at IS NULL")), 0);
        QCOMPARE(db->count(QStringLiteral("SELECT 1 FROM Patients WHERE fiscalcode = 'CLDPTN90C50L219Z'")),
                 1);
        QCOMPARE(db->count(QStringLiteral(
                     "SELECT 1 FROM Sessions WHERE id = 7 AND cloudId IS NOT NULL AND synced_at IS "
                     "NOT NULL")),
                 1);
        const QJsonArray sessions = cloud->state().value(QStringLiteral("sessions")).toArray();
        QCOMPARE(sessions.size(), 1);
        QCOMPARE(sessions.at(0).toObject().value(QStringLiteral("acquired")).toBool(), true);
        QCOMPARE(sessions.at(0).toObject().value(QStringLiteral("files")).toArray().size(), 4);
    }

    void cycleEnds_data() {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QStringList>("expectedInOrder");
        QTest::addColumn<QString>("lastEntry");
        QTest::addColumn<QString>("reason");

        QTest::newRow("download error")
            << "download"
            << QStringList{QStringLiteral(
                               "[T]ERRORE durante il processo di lettura dei pazienti\ncloud down"),
                           QStringLiteral("[T]Workflow [STATO: PATIENT WRITE]")}
            << QStringLiteral(
                   "[T]ERRORE durante il processo di lettura dei pazienti\n\n********* Sync NON COMPLETATO! "
                   "*********\n")
            << QStringLiteral("Download dei pazienti non riuscito");
        QTest::newRow("upsert failure")
            << "upsert"
            << QStringList{QStringLiteral(
                               "[T]ERRORE: Error during upsert on local DB. Patients are not synced."),
                           QStringLiteral("[T]Workflow [STATO: PATIENT WRITE]")}
            << QStringLiteral(
                   "[T]ERRORE durante il processo di lettura dei pazienti\n\n********* Sync NON COMPLETATO! "
                   "*********\n")
            << QStringLiteral("Download dei pazienti non riuscito");
        QTest::newRow("patient upload failure")
            << "patient upload"
            << QStringList{QStringLiteral(
                               "[T]ERRORE durante il processo di caricamento dei pazienti\nrefused"),
                           QStringLiteral("[T]Pazienti caricati: 0 di 1\n")}
            << QStringLiteral(
                   "[T]ERRORE durante il processo di caricamento dei pazienti\n\nSync ora in STATE[IDLE]\n")
            << QStringLiteral("Caricamento dei pazienti non riuscito");
        QTest::newRow("unreadable patients")
            << "patients unreadable"
            << QStringList{QStringLiteral(
                   "[T]Nessun paziente da scaricare\n[T]Workflow [STATO: PATIENT WRITE]")}
            << QStringLiteral(
                   "[T]ERRORE durante il processo di caricamento dei pazienti\nError during reading on local "
                   "DB. Patients can not be sent to Cloud\nSync ora in STATE[IDLE]\n")
            << QStringLiteral("Lettura dei pazienti locali non riuscita");
        QTest::newRow("unreadable sessions")
            << "sessions unreadable"
            << QStringList{QStringLiteral(
                   "[T]Nessun paziente da caricare\n[T]Workflow [STATO: SESSION WRITE]")}
            << QStringLiteral(
                   "[T]ERRORE durante il processo di scrittura delle sessioni\nError during reading on local "
                   "DB. Sessions can not be sent to Cloud\nSync ora in STATE[IDLE]\n")
            << QStringLiteral("Lettura delle sessioni locali non riuscita");
        QTest::newRow("session creation failure")
            << "session create"
            << QStringList{QStringLiteral(
                   "[T]ERRORE durante il processo di scrittura delle sessioni\nno session")}
            << QStringLiteral("[T]ERRORE durante il processo di caricamento dei file.\nSessioni caricate: 0 "
                              "di 1\n\nSync "
                              "ora in STATE[IDLE]\n")
            << QStringLiteral("Creazione delle sessioni sul cloud non riuscita");
        QTest::newRow("file upload failure")
            << "file upload"
            << QStringList{QStringLiteral(
                   "[T]ERRORE durante il processo di scrittura delle sessioni\nno room")}
            << QStringLiteral("[T]ERRORE durante il processo di caricamento dei file.\nSessioni caricate: 0 "
                              "di 1\n\nSync "
                              "ora in STATE[IDLE]\n")
            << QStringLiteral("Caricamento dei file non riuscito");
        QTest::newRow("session failure after a download error")
            << "download and session create"
            << QStringList{QStringLiteral(
                               "[T]ERRORE durante il processo di lettura dei pazienti\ncloud down"),
                           QStringLiteral(
                               "[T]ERRORE durante il processo di scrittura delle sessioni\nno session")}
            << QStringLiteral("[T]ERRORE durante il processo di caricamento dei file.\nSessioni caricate: 0 "
                              "di 1\n\nSync "
                              "ora in STATE[IDLE]\n")
            << QStringLiteral("Creazione delle sessioni sul cloud non riuscita");
    }

    void cycleEnds() {
        QFETCH(QString, failure);
        QFETCH(QStringList, expectedInOrder);
        QFETCH(QString, lastEntry);
        QFETCH(QString, reason);

        QVERIFY(db->exec(
            QStringLiteral("UPDATE Settings SET value = '2020-01-01T00:00:00Z' WHERE id = 'LAST_SYNC';")));
        const QJsonObject cloudPatient{{"fiscalcode", "CLDPTN90C50L219Z"},
                                       {"name", "Carla"},
                                       {"surname", "Nuvola"},
                                       {"birthdate", "1990-03-10"},
                                       {"gender", "F"}};
        if (failure.startsWith(QLatin1String("download")))
            QVERIFY(cloud->addFault(QJsonObject{{"method", "GET"},
                                                {"path", "^/patients"},
                                                {"times", 1},
                                                {"status", 503},
                                                {"body", "cloud down"}}));
        if (failure == QLatin1String("upsert")) {
            QVERIFY(cloud->seedPatients(QJsonArray{cloudPatient}));
            QVERIFY(db->exec(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON Patients BEGIN SELECT "
                                            "RAISE(ABORT, 'read-only patients'); END;")));
        }
        if (failure == QLatin1String("patient upload")) {
            addLocalPatient(QStringLiteral("RSSNNA80A41H501X"), QStringLiteral("Bianchi"));
            QVERIFY(cloud->addFault(QJsonObject{{"method", "POST"},
                                                {"path", "^/patients$"},
                                                {"times", 1},
                                                {"status", 500},
                                                {"body", "refused"}}));
        }
        if (failure == QLatin1String("patients unreadable"))
            QVERIFY(db->exec(QStringLiteral("ALTER TABLE Patients RENAME COLUMN pacemaker TO pm;")));
        if (failure == QLatin1String("sessions unreadable"))
            QVERIFY(db->exec(QStringLiteral("ALTER TABLE Sessions RENAME COLUMN dataPathName TO dp;")));
        if (failure.endsWith(QLatin1String("session create")) || failure == QLatin1String("file upload")) {
            addLocalPatient(QStringLiteral("RSSNNA80A41H501X"), QStringLiteral("Bianchi"));
            QVERIFY(db->exec(
                QStringLiteral("UPDATE Patients SET synced_at = 1 WHERE fiscalcode = 'RSSNNA80A41H501X';")));
            addFinishedSession(3, QStringLiteral("RSSNNA80A41H501X"));
        }
        if (failure.endsWith(QLatin1String("session create")))
            QVERIFY(cloud->addFault(QJsonObject{{"method", "POST"},
                                                {"path", "^/sessions$"},
                                                {"times", 1},
                                                {"status", 500},
                                                {"body", "no session"}}));
        if (failure == QLatin1String("file upload"))
            QVERIFY(cloud->addFault(QJsonObject{
                {"method", "POST"}, {"path", "/raw$"}, {"times", -1}, {"status", 507}, {"body", "no room"}}));

        useStandardSettings();
        Sync::SyncManager manager;
        QSignalSpy log(&manager, SIGNAL(logUpdate(QString)));
        QSignalSpy idle(&manager, SIGNAL(idleUpdate()));
        QSignalSpy updateDate(&manager, SIGNAL(wkfUpdateDate(QString)));
        QSignalSpy allDone(&manager, SIGNAL(allDoneSignal()));
        // The window reads the status when the idle signal arrives: it must be current by then.
        QStringList statusAtIdle;
        connect(&manager, &Sync::SyncManager::idleUpdate, this, [&] {
            statusAtIdle << QStringLiteral("%1 %2").arg(manager.attention()).arg(manager.failureReason());
        });

        manager.pollingSync();
        QTRY_COMPARE_WITH_TIMEOUT(idle.count(), 1, kCycleTimeout);
        QVERIFY(waitForQuietNetwork());
        QCoreApplication::processEvents();
        QCOMPARE(statusAtIdle, QStringList{QStringLiteral("1 ") + reason});
        QVERIFY(manager.statusDetails().startsWith(
            reason + QStringLiteral(" - Ultima sincronizzazione riuscita: mai")));

        const QStringList got = entries(log);
        const QString dump = got.join(QStringLiteral(" | "));
        int from = 0;
        for (const QString& expected : expectedInOrder) {
            const int at = got.indexOf(expected, from);
            QVERIFY2(at >= 0, qPrintable(QStringLiteral("missing \"%1\" in: %2").arg(expected, dump)));
            from = at + 1;
        }
        QVERIFY2(got.last() == lastEntry, qPrintable(dump));
        QCOMPARE(idle.count(), 1);
        QCOMPARE(allDone.count(), 0);
        QCOMPARE(manager.stateName(), QStringLiteral("IDLE"));

        if (failure == QLatin1String("upsert")) {
            // Nothing was stored, so the last-synchronisation date must stay where it was: the
            // patients are downloaded again by the next cycle.
            QCOMPARE(updateDate.count(), 0);
            QCOMPARE(
                db->scalar(QStringLiteral("SELECT value FROM Settings WHERE id = 'LAST_SYNC'")).toString(),
                QStringLiteral("2020-01-01T00:00:00Z"));
            QCOMPARE(db->count(QStringLiteral("SELECT 1 FROM Patients")), 0);
        }
        if (failure.startsWith(QLatin1String("download")))
            QCOMPARE(updateDate.count(), 0);
    }

    void pauseWhileIdle() {
        useStandardSettings();
        Sync::SyncManager manager;
        QSignalSpy log(&manager, SIGNAL(logUpdate(QString)));
        QSignalSpy pausing(&manager, SIGNAL(pausingUpdate()));
        QSignalSpy paused(&manager, SIGNAL(pauseUpdate()));

        manager.PauseSync();
        QCOMPARE(pausing.count(), 1);
        QCOMPARE(paused.count(), 1);
        QCOMPARE(manager.stateName(), QStringLiteral("PAUSED"));
        manager.pollingSync();
        manager.PauseSync();
        QCOMPARE(entries(log),
                 (QStringList{QStringLiteral("[T]Sincronizzazione in attesa di stop [STATO: PAUSED]"),
                              QStringLiteral("[T]Sincronizzazione In Pausa [STATO: PAUSED]"),
                              QStringLiteral("[T]Sincronizzazione in attesa di stop [STATO: PAUSED]")}));
        QCOMPARE(paused.count(), 1); // a second pause request changes nothing

        manager.ActiveSync();
        QCOMPARE(manager.stateName(), QStringLiteral("IDLE"));
        QCOMPARE(entries(log).last(), QStringLiteral("[T]Sincronizzazione attiva [STATO: IDLE]"));
    }

    void pauseDuringDownload() {
        QVERIFY(cloud->seedPatients(QJsonArray{QJsonObject{{"fiscalcode", "CLDPTN90C50L219Z"},
                                                           {"name", "Carla"},
                                                           {"surname", "Nuvola"},
                                                           {"birthdate", "1990-03-10"},
                                                           {"gender", "F"}}}));
        QVERIFY(cloud->addFault(
            QJsonObject{{"method", "GET"}, {"path", "^/patients"}, {"times", 1}, {"delay_ms", 1500}}));
        useStandardSettings();
        Sync::SyncManager manager;
        QSignalSpy log(&manager, SIGNAL(logUpdate(QString)));
        QSignalSpy paused(&manager, SIGNAL(pauseUpdate()));
        QSignalSpy idle(&manager, SIGNAL(idleUpdate()));

        manager.pollingSync();
        manager.PauseSync();
        QCOMPARE(manager.stateName(), QStringLiteral("PAUSING"));
        QCOMPARE(entries(log).last(),
                 QStringLiteral("[T]Sincronizzazione in attesa di stop [STATO: PAUSING]"));
        manager.pollingSync();
        QCOMPARE(entries(log).last(),
                 QStringLiteral(
                     "[T]Sincronizzazione in attesa del completamento delle operazioni. [STATO: PAUSING]"));

        QTRY_COMPARE_WITH_TIMEOUT(paused.count(), 1, kCycleTimeout);
        QCOMPARE(manager.stateName(), QStringLiteral("PAUSED"));
        QVERIFY(waitForQuietNetwork());
        QCOMPARE(db->count(QStringLiteral("SELECT 1 FROM Patients")), 0); // held back, not stored
        QCOMPARE(idle.count(), 0);

        manager.ActiveSync();
        manager.pollingSync();
        QTRY_VERIFY_WITH_TIMEOUT(hasEntry(log, QStringLiteral("[T]Sincronizzato [STATO: IDLE]")),
                                 kCycleTimeout);
        QCOMPARE(db->count(QStringLiteral("SELECT 1 FROM Patients WHERE fiscalcode = 'CLDPTN90C50L219Z'")),
                 1);
    }

    void pauseDuringSessionCreations() {
        addLocalPatient(QStringLiteral("RSSNNA80A41H501X"), QStringLiteral("Bianchi"));
        QVERIFY(db->exec(QStringLiteral("UPDATE Patients SET synced_at = 1;")));
        addFinishedSession(1, QStringLiteral("RSSNNA80A41H501X"));
        addFinishedSession(2, QStringLiteral("RSSNNA80A41H501X"));
        QVERIFY(cloud->addFault(
            QJsonObject{{"method", "POST"}, {"path", "^/sessions$"}, {"times", 2}, {"delay_ms", 1500}}));
        useStandardSettings();
        Sync::SyncManager manager;
        QSignalSpy log(&manager, SIGNAL(logUpdate(QString)));
        QSignalSpy paused(&manager, SIGNAL(pauseUpdate()));
        QSignalSpy idle(&manager, SIGNAL(idleUpdate()));

        manager.pollingSync();
        QTRY_VERIFY_WITH_TIMEOUT(
            hasEntry(log,
                     QStringLiteral("[T]Nessun paziente da caricare\n[T]Workflow [STATO: SESSION WRITE]")),
            kCycleTimeout);
        manager.PauseSync();
        QTRY_COMPARE_WITH_TIMEOUT(paused.count(), 1, kCycleTimeout);
        QVERIFY(waitForQuietNetwork());
        QCoreApplication::processEvents();

        // Only the first creation reply was held back; the second one passed on, but the walk
        // cannot start without the first, so nothing was uploaded or marked.
        QCOMPARE(paused.count(), 1);
        QCOMPARE(manager.stateName(), QStringLiteral("PAUSED"));
        QCOMPARE(idle.count(), 0);
        QCOMPARE(db->count(QStringLiteral("SELECT 1 FROM Sessions WHERE cloudId IS NOT NULL")), 1);
        QCOMPARE(db->count(QStringLiteral("SELECT 1 FROM Sessions WHERE synced_at IS NOT NULL")), 0);

        // A fresh cycle after the resume finishes both sessions.
        manager.ActiveSync();
        manager.pollingSync();
        QTRY_VERIFY_WITH_TIMEOUT(hasEntry(log, QStringLiteral("[T]Sincronizzato [STATO: IDLE]")),
                                 kCycleTimeout);
        QCOMPARE(db->count(QStringLiteral("SELECT 1 FROM Sessions WHERE synced_at IS NOT NULL")), 2);
    }

    // After a resume while a pause was pending, the interrupted cycle's request is still out; a tick
    // must not start a second cycle beside it.
    void noNewCycleWhileEarlierRequestsAreOutstanding() {
        addLocalPatient(QStringLiteral("RSSNNA80A41H501X"), QStringLiteral("Bianchi"));
        QVERIFY(cloud->addFault(
            QJsonObject{{"method", "GET"}, {"path", "^/patients"}, {"times", 1}, {"delay_ms", 1500}}));
        useStandardSettings();
        Sync::SyncManager manager;
        QSignalSpy log(&manager, SIGNAL(logUpdate(QString)));
        QSignalSpy active(&manager, SIGNAL(activeUpdate()));

        manager.pollingSync();
        manager.PauseSync();
        manager.ActiveSync();
        QCOMPARE(manager.stateName(), QStringLiteral("IDLE"));
        manager.pollingSync();
        QCOMPARE(active.count(), 1);
        QCOMPARE(entries(log).last(), QStringLiteral("[T]Sincronizzazione Attiva [STATO: IDLE]."));

        // The interrupted cycle goes on past its pause point and ends normally.
        QTRY_VERIFY_WITH_TIMEOUT(hasEntry(log, QStringLiteral("[T]Sincronizzato [STATO: IDLE]")),
                                 kCycleTimeout);
        QVERIFY(waitForQuietNetwork());
        manager.pollingSync();
        QCOMPARE(active.count(), 2);
        QTRY_COMPARE_WITH_TIMEOUT(entries(log).count(QStringLiteral("[T]Sincronizzato [STATO: IDLE]")), 2,
                                  kCycleTimeout);
        // The patient was posted exactly once.
        QCOMPARE(cloud->state().value(QStringLiteral("patients")).toArray().size(), 1);
    }

    void exitStopsEverything() {
        useStandardSettings();
        Sync::SyncManager manager;
        QSignalSpy log(&manager, SIGNAL(logUpdate(QString)));
        QSignalSpy exiting(&manager, SIGNAL(exitUpdate()));
        QSignalSpy active(&manager, SIGNAL(activeUpdate()));

        manager.ExitSync();
        QCOMPARE(exiting.count(), 1);
        QCOMPARE(entries(log), QStringList{QStringLiteral("[T]In uscita [STATO: EXITING]")});
        manager.pollingSync();
        QCOMPARE(log.count(), 1);
        QCOMPARE(active.count(), 0);
        QCOMPARE(manager.stateName(), QStringLiteral("EXITING"));
    }

    void ticksWhileActive() {
        QVERIFY(cloud->addFault(
            QJsonObject{{"method", "GET"}, {"path", "^/patients"}, {"times", 1}, {"delay_ms", 800}}));
        useStandardSettings();
        Sync::SyncManager manager;
        QSignalSpy log(&manager, SIGNAL(logUpdate(QString)));
        manager.pollingSync();
        manager.pollingSync();
        QCOMPARE(entries(log).last(), QStringLiteral("[T]Sincronizzazione Attiva [STATO: ACTIVE]."));
        QTRY_VERIFY_WITH_TIMEOUT(hasEntry(log, QStringLiteral("[T]Sincronizzato [STATO: IDLE]")),
                                 kCycleTimeout);
    }

    void interval_data() {
        QTest::addColumn<QVariant>("setting");
        QTest::addColumn<int>("interval");
        QTest::addColumn<QString>("entry");
        const QString fallback = QStringLiteral(": intervallo di sincronizzazione di 60000 ms");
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
        QTest::newRow("one millisecond") << QVariant(1) << 1 << QString();
    }

    // A usable interval is taken as it is. Anything else would spin the timer (0, and what used to
    // read as 0) or stop it for good (negative): the timer then runs every minute, and one entry
    // says so once the event loop runs.
    void interval() {
        QFETCH(QVariant, setting);
        QFETCH(int, interval);
        QFETCH(QString, entry);
        Settings s;
        s.dbPath = db->path();
        s.settingKey = kSettingKey;
        s.host = cloud->host();
        s.basePath = cloud->basePath();
        s.interval = setting;
        writeSettings(s);
        Sync::SyncManager manager;
        QSignalSpy log(&manager, SIGNAL(logUpdate(QString)));
        QCOMPARE(log.count(), 0);
        QCOMPARE(manager.pollInterval(), interval);
        QVERIFY(manager.pollTimerActive());
        if (interval == 1) {
            // Ticks come, and the first one starts a cycle; stop after it.
            connect(&manager, &Sync::SyncManager::idleUpdate, &manager, &Sync::SyncManager::ExitSync);
            QTRY_COMPARE_WITH_TIMEOUT(manager.stateName(), QStringLiteral("EXITING"), kCycleTimeout);
            QVERIFY(waitForQuietNetwork());
            return;
        }
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QCOMPARE(entries(log), entry.isEmpty() ? QStringList() : QStringList{entry});
    }

    void settingKey_data() {
        QTest::addColumn<QVariant>("key");
        QTest::addColumn<QString>("expectedId");
        QTest::newRow("empty") << QVariant(QString()) << QString();
        QTest::newRow("missing") << QVariant() << QString();
        QTest::newRow("unmatched") << QVariant(QStringLiteral("NO_SUCH_ROW"))
                                   << QStringLiteral("NO_SUCH_ROW");
    }

    void settingKey() {
        QFETCH(QVariant, key);
        QFETCH(QString, expectedId);
        Settings s;
        s.dbPath = db->path();
        s.settingKey = key;
        s.dataPath = dataPath();
        s.host = cloud->host();
        s.basePath = cloud->basePath();
        writeSettings(s);
        Sync::SyncManager manager;
        QSignalSpy log(&manager, SIGNAL(logUpdate(QString)));
        QSignalSpy updateDate(&manager, SIGNAL(wkfUpdateDate(QString)));

        manager.pollingSync();
        QVERIFY(!manager.operationsObject()->lastSyncDate.isValid());
        QTRY_VERIFY_WITH_TIMEOUT(hasEntry(log, QStringLiteral("[T]Sincronizzato [STATO: IDLE]")),
                                 kCycleTimeout);
        QCOMPARE(updateDate.count(), 1);
        QCOMPARE(updateDate.at(0).at(0).toString(), expectedId);
        // No Settings row is created for a key that has none.
        QCOMPARE(db->count(QStringLiteral("SELECT 1 FROM Settings")), 1);
        QCOMPARE(db->scalar(QStringLiteral("SELECT value FROM Settings WHERE id = 'LAST_SYNC'")).toString(),
                 QString());
    }

    // No settings at all: empty paths and addresses and the default interval. Every failure must
    // reach the activity log.
    void missingSettingsFailVisibly() {
        writeSettings(Settings{QVariant(), QVariant(), QVariant(), QVariant(), QVariant(), QVariant(),
                               QVariant(), QVariant()});
        Sync::SyncManager manager;
        QCOMPARE(manager.pollInterval(), Sync::SyncManager::defaultPollIntervalMs);
        QSignalSpy log(&manager, SIGNAL(logUpdate(QString)));
        QSignalSpy idle(&manager, SIGNAL(idleUpdate()));
        connect(&manager, &Sync::SyncManager::idleUpdate, &manager, &Sync::SyncManager::ExitSync);
        QTRY_COMPARE(log.count(), 1);
        manager.pollingSync();
        QTRY_VERIFY_WITH_TIMEOUT(idle.count() >= 1, kCycleTimeout);
        const QStringList got = entries(log);
        const QString all = got.join(QLatin1Char('|'));
        QCOMPARE(
            got.first(),
            QStringLiteral("[T]Impostazione Interval mancante: intervallo di sincronizzazione di 60000 ms"));
        QCOMPARE(got.at(1), QStringLiteral("[T]Sincronizzazione Attiva [STATO: ACTIVE]"));
        QCOMPARE(got.at(2), QStringLiteral("[T]Impostazioni mancanti: DBPath, DataPath, Host"));
        QVERIFY(manager.attention());
        QCOMPARE(manager.failureReason(), QStringLiteral("Impostazioni mancanti: DBPath, DataPath, Host"));
        QVERIFY2(all.contains(QStringLiteral("ERRORE durante il processo di lettura dei pazienti\n")),
                 qPrintable(all));
        QVERIFY2(all.contains(QStringLiteral(
                     "Error during reading on local DB. Patients can not be sent to Cloud\nSync "
                     "ora in STATE[IDLE]\n")),
                 qPrintable(all));
        QCOMPARE(got.last(), QStringLiteral("[T]In uscita [STATO: EXITING]"));
    }

    // Every step reports success, yet the cloud refused a patient: that patient is not on the cloud.
    void refusedPatientIsNotACompletedCycle() {
        addLocalPatient(QStringLiteral("RSSNNA80A41H501X"), QStringLiteral("Bianchi"));
        addLocalPatient(QStringLiteral("VRDLGU75B12F205Y"), QStringLiteral("Verdi"));
        // One of the two posts is refused.
        QVERIFY(cloud->addFault(QJsonObject{{"method", "POST"},
                                            {"path", "^/patients$"},
                                            {"times", 1},
                                            {"status", 500},
                                            {"body", "refused"}}));
        // The other post is answered later, so the step ends on a success.
        QVERIFY(cloud->addFault(
            QJsonObject{{"method", "POST"}, {"path", "^/patients$"}, {"times", 1}, {"delay_ms", 300}}));
        useStandardSettings();
        Sync::SyncManager manager;
        QSignalSpy log(&manager, SIGNAL(logUpdate(QString)));
        QSignalSpy idle(&manager, SIGNAL(idleUpdate()));
        manager.pollingSync();
        QTRY_COMPARE_WITH_TIMEOUT(idle.count(), 1, kCycleTimeout);
        const QStringList got = entries(log);
        // The specified entries of the cycle's end stay, and one more says what they hide.
        QCOMPARE(
            got.mid(got.size() - 2),
            (QStringList{QStringLiteral("[T]Sincronizzato [STATO: IDLE]"),
                         QStringLiteral("[T]Sincronizzazione non completata: Caricamento di alcuni pazienti "
                                        "non riuscito")}));
        QVERIFY(manager.attention());
        QVERIFY(!manager.lastSuccess().isValid());
        QCOMPARE(manager.pendingPatients(), 1);
    }

    // An unreachable cloud: the attention status with its reason from the first failed cycle, one
    // notification once the failures have lasted longer than the threshold (never one per cycle,
    // never before), and one more when a cycle completes again.
    void unreachableCloudNotifiesOnceAndOnRecovery() {
        QVERIFY(cloud->addFault(QJsonObject{{"path", ".*"}, {"times", -1}, {"drop", true}}));
        const double alertAfterMinutes = 0.02; // 1.2 s
        useStandardSettings(QVariant(), 100, alertAfterMinutes);
        QElapsedTimer sinceStart;
        sinceStart.start();
        Sync::SyncManager manager;
        QCOMPARE(manager.alertAfterMinutes(), alertAfterMinutes);
        QSignalSpy log(&manager, SIGNAL(logUpdate(QString)));
        QSignalSpy notifications(&manager, SIGNAL(notificationRequested(QString, QString)));
        int failedCycles = 0;
        int failedBeforeAlert = -1;
        qint64 alertAfterMs = -1;
        connect(&manager, &Sync::SyncManager::idleUpdate, this, [&] {
            if (manager.attention())
                ++failedCycles;
        });
        connect(&manager, &Sync::SyncManager::notificationRequested, this, [&] {
            if (failedBeforeAlert < 0) {
                failedBeforeAlert = failedCycles;
                alertAfterMs = sinceStart.elapsed();
            }
        });

        QTRY_VERIFY_WITH_TIMEOUT(failedCycles >= 1, kCycleTimeout);
        QCOMPARE(manager.failureReason(), QStringLiteral("Cloud non raggiungibile"));
        QTRY_COMPARE_WITH_TIMEOUT(notifications.count(), 1, kCycleTimeout);
        QVERIFY2(failedBeforeAlert >= 2, "the notification came with the first failed cycle");
        QVERIFY(alertAfterMs >= qint64(alertAfterMinutes * 60000));
        QCOMPARE(notifications.at(0).at(0).toString(),
                 QStringLiteral("TAVO Sync: sincronizzazione non riuscita"));
        const QString alert = notifications.at(0).at(1).toString();
        QCOMPARE(alert,
                 QStringLiteral("Le registrazioni non raggiungono il cloud da oltre 1 secondo. Motivo: "
                                "Cloud non raggiungibile. Ultima sincronizzazione riuscita: mai."));
        QVERIFY(hasEntry(log,
                         QStringLiteral("[T]Notifica: TAVO Sync: sincronizzazione non riuscita - ") + alert));

        // Further failed cycles stay silent.
        const int seen = failedCycles;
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
        QTRY_VERIFY_WITH_TIMEOUT(idle.count() >= 3, kCycleTimeout);
        QCOMPARE(notifications.count(), 2);
        manager.ExitSync();
    }

    // A long raw-file upload shows its file, bytes sent of total and a speed while it runs; what
    // waits is counted before and after.
    void uploadProgressAndPendingWork() {
        addLocalPatient(QStringLiteral("RSSNNA80A41H501X"), QStringLiteral("Bianchi"));
        QVERIFY(db->exec(QStringLiteral("UPDATE Patients SET synced_at = 1;")));
        addFinishedSession(3, QStringLiteral("RSSNNA80A41H501X"));
        const QByteArray big(6 * 1024 * 1024, 'x');
        QVERIFY(writeFile(dataRoot->path() + QStringLiteral("/S3/ecg.txt"), big));
        // Two sessions still recording: they wait, and are not uploaded.
        for (int id : {4, 5})
            QVERIFY(db->exec(QStringLiteral("INSERT INTO Sessions (id, patientFC, status, startRecDate, "
                                            "startSetupDate, dataPathName) VALUES (%1, 'RSSNNA80A41H501X', "
                                            "'OPEN', 1700000000, 1699999000, 'S%1');")
                                 .arg(id)));
        // The cloud holds every upload back before reading it, so the request stalls part-way.
        QVERIFY(cloud->addFault(
            QJsonObject{{"method", "POST"}, {"path", "/raw$"}, {"times", -1}, {"delay_ms", 400}}));
        useStandardSettings();
        Sync::SyncManager manager;
        QCOMPARE(manager.pendingPatients(), 0);
        QCOMPARE(manager.pendingSessions(), 3);
        QCOMPARE(manager.pendingBytes(), qint64(big.size() + 3 * 1200));
        QCOMPARE(manager.pendingText(), QStringLiteral("3 sessioni (6,3 MB di file)"));

        QSignalSpy idle(&manager, SIGNAL(idleUpdate()));
        struct Seen {
            QString file;
            double sent, total;
            QString text;
        };
        QList<Seen> seen;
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
            if (s.file == QStringLiteral("ecg.txt (sessione 3)"))
                ecg << s;
        }
        QVERIFY2(!ecg.isEmpty(), "no progress of the large file");
        QVERIFY(ecg.first().total > big.size());
        QVERIFY2(std::any_of(ecg.cbegin(), ecg.cend(),
                             [](const Seen& s) { return s.sent > 0 && s.sent < s.total; }),
                 "no progress part-way through the large file");
        QCOMPARE(ecg.last().sent, ecg.last().total);
        QVERIFY2(std::any_of(ecg.cbegin(), ecg.cend(),
                             [](const Seen& s) {
                                 return QRegularExpression(
                                            QStringLiteral("^[\\d,]+ [kMG]?B di [\\d,]+ MB - "))
                                     .match(s.text)
                                     .hasMatch();
                             }),
                 qPrintable(ecg.last().text));
        // Not uploading any more once the cycle is over.
        QVERIFY(!manager.uploading());
        QCOMPARE(manager.uploadText(), QString());
        QCOMPARE(manager.pendingSessions(), 2);
        QCOMPARE(manager.pendingBytes(), qint64(0));
        QCOMPARE(manager.statusDetails(), QStringLiteral("Ultima sincronizzazione riuscita: ") +
                                              manager.lastSuccessText() +
                                              QStringLiteral("\n2 sessioni in attesa"));
    }

    // The time of the last completed cycle survives a restart through the status file.
    void lastSuccessIsKeptAcrossRestarts() {
        useStandardSettings();
        QTemporaryDir folder;
        const QString file = folder.filePath(QStringLiteral("status.ini"));
        QDateTime first;
        {
            Sync::SyncManager manager;
            manager.setStatusFile(file);
            QCOMPARE(manager.lastSuccessText(), QStringLiteral("mai"));
            QSignalSpy idle(&manager, SIGNAL(idleUpdate()));
            manager.pollingSync();
            QTRY_COMPARE_WITH_TIMEOUT(idle.count(), 1, kCycleTimeout);
            first = manager.lastSuccess();
            QVERIFY(first.isValid());
        }
        Sync::SyncManager restarted;
        QCOMPARE(restarted.lastSuccessText(), QStringLiteral("mai"));
        restarted.setStatusFile(file);
        QCOMPARE(restarted.lastSuccess().toSecsSinceEpoch(), first.toSecsSinceEpoch());
    }

    // "Sincronizza ora" starts a cycle only from IDLE.
    void syncNowOnlyWhenIdle() {
        QVERIFY(cloud->addFault(
            QJsonObject{{"method", "GET"}, {"path", "^/patients"}, {"times", 1}, {"delay_ms", 500}}));
        useStandardSettings();
        Sync::SyncManager manager;
        QSignalSpy log(&manager, SIGNAL(logUpdate(QString)));
        QSignalSpy active(&manager, SIGNAL(activeUpdate()));
        QSignalSpy idle(&manager, SIGNAL(idleUpdate()));
        manager.syncNow();
        QCOMPARE(active.count(), 1);
        const int entriesSoFar = log.count();
        manager.syncNow(); // ACTIVE: nothing, not even a log entry
        QCOMPARE(log.count(), entriesSoFar);
        QTRY_COMPARE_WITH_TIMEOUT(idle.count(), 1, kCycleTimeout);
        manager.PauseSync();
        QCOMPARE(manager.stateName(), QStringLiteral("PAUSED"));
        const int pausedEntries = log.count();
        manager.syncNow();
        QCOMPARE(log.count(), pausedEntries);
        QCOMPARE(active.count(), 1);
        manager.ActiveSync();
        manager.syncNow();
        QCOMPARE(active.count(), 2);
        QTRY_COMPARE_WITH_TIMEOUT(idle.count(), 3, kCycleTimeout);
    }

    void requestTimeoutSettingBoundsARequest() {
        QVERIFY(cloud->addFault(
            QJsonObject{{"method", "GET"}, {"path", "^/patients"}, {"times", 1}, {"delay_ms", 4000}}));
        useStandardSettings(300);
        Sync::SyncManager manager;
        QCOMPARE(manager.operationsObject()->requestTimeout(), 300);
        QSignalSpy log(&manager, SIGNAL(logUpdate(QString)));
        QSignalSpy idle(&manager, SIGNAL(idleUpdate()));
        manager.pollingSync();
        QTRY_COMPARE_WITH_TIMEOUT(idle.count(), 1, kCycleTimeout);
        const QStringList got = entries(log);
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
        addLocalPatient(QStringLiteral("RSSNNA80A41H501X"), QStringLiteral("Bianchi"));
        useStandardSettings();
        Sync::SyncManager manager;
        QSignalSpy log(&manager, SIGNAL(logUpdate(QString)));
        QSignalSpy idle(&manager, SIGNAL(idleUpdate()));
        manager.pollingSync();
        QTRY_COMPARE_WITH_TIMEOUT(idle.count(), 1, kCycleTimeout);
        QCOMPARE(db->count(QStringLiteral("SELECT 1 FROM Patients WHERE synced_at IS NULL")), 0);

        // What the workstation application does on an edit.
        QVERIFY(
            db->exec(QStringLiteral("UPDATE Patients SET surname = 'Bianchi Rossi', weight = 61, synced_at = "
                                    "NULL WHERE fiscalcode = 'RSSNNA80A41H501X';")));
        log.clear();
        manager.pollingSync();
        QTRY_COMPARE_WITH_TIMEOUT(idle.count(), 2, kCycleTimeout);
        const QStringList got = entries(log);
        QVERIFY2(got.contains(QStringLiteral("[T]Pazienti caricati: 1\n[T]Workflow [STATO: SESSION WRITE]")),
                 qPrintable(got.join(QLatin1Char('|'))));
        QCOMPARE(got.last(), QStringLiteral("[T]Sincronizzato [STATO: IDLE]"));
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
        useStandardSettings();
        Sync::SyncManager manager;
        manager.setClock([] { return QDateTime::currentMSecsSinceEpoch() + 5 * 60 * 1000; });
        QSignalSpy log(&manager, SIGNAL(logUpdate(QString)));
        QSignalSpy idle(&manager, SIGNAL(idleUpdate()));
        manager.pollingSync();
        QTRY_COMPARE_WITH_TIMEOUT(idle.count(), 1, kCycleTimeout);
        const QDateTime stored = QDateTime::fromString(
            db->scalar(QStringLiteral("SELECT value FROM Settings WHERE id = 'LAST_SYNC'")).toString(),
            Qt::ISODate);
        QVERIFY(stored.isValid());
        QVERIFY(stored.toSecsSinceEpoch() <= QDateTime::currentSecsSinceEpoch());

        QVERIFY(cloud->seedPatients(QJsonArray{QJsonObject{{"fiscalcode", "CLDPTN90C50L219Z"},
                                                           {"name", "Carla"},
                                                           {"surname", "Nuvola"},
                                                           {"birthdate", "1990-03-10"},
                                                           {"gender", "F"}}}));
        log.clear();
        manager.pollingSync();
        QTRY_COMPARE_WITH_TIMEOUT(idle.count(), 2, kCycleTimeout);
        const QStringList got = entries(log);
        QVERIFY2(got.contains(QStringLiteral("[T]Pazienti scaricati: 1\n[T]Workflow [STATO: PATIENT WRITE]")),
                 qPrintable(got.join(QLatin1Char('|'))));
        QCOMPARE(db->count(QStringLiteral("SELECT 1 FROM Patients WHERE fiscalcode = 'CLDPTN90C50L219Z'")),
                 1);
    }

    void replyThatIsNoListKeepsTheDate_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("reason");
        QTest::newRow("HTML page") << 200 << "<html><body>Manutenzione</body></html>"
                                   << "un contenuto che non è una lista JSON (stato HTTP 200)";
        QTest::newRow("empty body") << 200 << ""
                                    << "una risposta vuota (stato HTTP 200)";
        QTest::newRow("object") << 200 << "{\"patients\":[]}"
                                << "un contenuto che non è una lista JSON (stato HTTP 200)";
        QTest::newRow("null") << 200 << "null"
                              << "un contenuto che non è una lista JSON (stato HTTP 200)";
        QTest::newRow("redirect") << 302 << ""
                                  << "lo stato HTTP 302 invece che con la lista dei pazienti";
        QTest::newRow("redirect with a list") << 301 << "[]"
                                              << "lo stato HTTP 301 invece che con la lista dei pazienti";
    }

    // Only a JSON array says which patients changed; anything else fails the download, and the
    // last-synchronisation date stays so that the changes are downloaded later.
    void replyThatIsNoListKeepsTheDate() {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, reason);
        QVERIFY(db->exec(QStringLiteral("UPDATE Settings SET value = '2020-01-01T00:00:00Z';")));
        QVERIFY(cloud->addFault(
            QJsonObject{{"method", "GET"},
                        {"path", "^/patients$"},
                        {"times", 1},
                        {"status", status},
                        {"body", body},
                        {"headers", QJsonObject{{"Location", "http://127.0.0.1:1/altrove"}}}}));
        useStandardSettings();
        Sync::SyncManager manager;
        QSignalSpy log(&manager, SIGNAL(logUpdate(QString)));
        QSignalSpy idle(&manager, SIGNAL(idleUpdate()));
        manager.pollingSync();
        QTRY_COMPARE_WITH_TIMEOUT(idle.count(), 1, kCycleTimeout);
        const QStringList got = entries(log);
        QVERIFY2(
            got.contains(QStringLiteral("[T]ERRORE durante il processo di lettura dei pazienti\nIl cloud ha "
                                        "risposto al download dei pazienti con ") +
                         reason),
            qPrintable(got.join(QLatin1Char('|'))));
        QVERIFY(!got.join(QLatin1Char('|')).contains(QStringLiteral("Nessun paziente da scaricare")));
        QCOMPARE(db->scalar(QStringLiteral("SELECT value FROM Settings WHERE id = 'LAST_SYNC'")).toString(),
                 QStringLiteral("2020-01-01T00:00:00Z"));
    }
};

int main(int argc, char** argv) {
    // The manager reads the system-wide settings store; point it at a private folder before Qt
    // computes its paths.
    QTemporaryDir settingsRoot;
    if (!settingsRoot.isValid())
        return 1;
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(settingsRoot.path()));
    QCoreApplication app(argc, argv);
    TestSyncManager test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_syncmanager.moc"
