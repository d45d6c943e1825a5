// The three real programs together: a workstation laid out by tavo-workstation, the reference
// cloud tavo-cloud on loopback, and the agent tavo-sync on a private X display with a tray. Both
// sides are read back after each cycle: the workstation database and folders, and the cloud's
// state with the checksums of what it received.
//
// The first four tests share one workstation and follow its life in order: the first cycle, the
// cycles after it, a change made on the cloud, a restart. The last test has a workstation of its
// own, whose agent is killed in the middle of a session's upload.

#include "AgentRun.h"
#include "WorkstationDb.h"
#include "support/TestFiles.h"
#include "support/VirtualDisplay.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>
#include <functional>
#include <memory>

namespace {

const QString kCycleDone = QStringLiteral("Sincronizzato [STATO: IDLE]");
const QString kCycleStart = QStringLiteral("Sincronizzazione Attiva [STATO: ACTIVE]");

bool waitFor(const std::function<bool()>& condition, int timeoutMs, int pollMs = 100) {
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(pollMs);
    }
    return true;
}

// Files below a folder, relative to it, with the given name filter.
QStringList filesBelow(const QString& root, const QString& filter) {
    QStringList files;
    QDirIterator it(root, {filter}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(root).relativeFilePath(it.next());
    files.sort();
    return files;
}

QJsonObject byKey(const QJsonArray& array, const QString& key, const QString& value) {
    for (const QJsonValue& v : array)
        if (v.toObject().value(key).toVariant().toString() == value)
            return v.toObject();
    return {};
}

// The patient columns the workstation owns; the agent may change only synced_at. NULL and empty
// text are the same to the workstation application.
QList<QVariantList> patientData(WorkstationDb& db) {
    auto rows = db.rows(QStringLiteral(
        "SELECT fiscalcode, name, surname, coalesce(phone, ''), coalesce(email, ''), coalesce(birthplace, "
        "''),"
        " birthdate, sex, height, weight, coalesce(note, ''), coalesce(pacemaker, ''), cons_pers, cons_sens"
        " FROM Patients ORDER BY fiscalcode"));
    return rows;
}

} // namespace

class TestEndToEnd : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void firstCycleSendsEverythingAndBothSidesAgree();
    void laterCyclesSendNothingAgain();
    void workstationPatientsKeepTheirDataOnBothSides();
    void cloudChangeArrivesInTheNextCycle();
    void logFileHoldsTheEntriesAcrossRestart();
    void killedDuringUploadFinishesAfterRestartWithoutResending();
    void killedDuringResumableUploadGoesOnFromTheCloudsOffset();
    void cleanupTestCase();

private:
    QString diagnostics(const AgentRun& run) const;
    bool waitForCycles(const AgentRun& run, int cycles, int timeoutMs = 90000) const {
        return waitFor([&] { return run.countLines(kCycleDone) >= cycles; }, timeoutMs);
    }
    void checkSessionsOnBothSides(AgentRun& run, const QMap<QString, QByteArray>& expectedSha = {});

    VirtualDisplay m_display;
    std::unique_ptr<AgentRun> m_run; // the workstation of the first four tests
    QList<QVariantList> m_patientsAtStart;
    QJsonObject m_stateAfterFirstCycle;
    QJsonArray m_cloudOnlyPatients;
};

QString TestEndToEnd::diagnostics(const AgentRun& run) const {
    return QStringLiteral("\n--- activity log ---\n") + run.logLines().join(QLatin1Char('\n')).right(4000) +
           QLatin1Char('\n') + run.agentOutput();
}

void TestEndToEnd::initTestCase() {
    QVERIFY2(m_display.start(), qPrintable(m_display.error()));
    m_run = std::make_unique<AgentRun>(m_display);
    QVERIFY2(m_run->setUp({QStringLiteral("--patients"), QStringLiteral("8"), QStringLiteral("--sessions"),
                           QStringLiteral("6"), QStringLiteral("--open-sessions"), QStringLiteral("2"),
                           QStringLiteral("--seconds"), QStringLiteral("20"), QStringLiteral("--interval"),
                           QStringLiteral("2500"), QStringLiteral("--seed"), QStringLiteral("7")}),
             qPrintable(m_run->error()));
    // Patients that exist only on the cloud, changed there before the first synchronisation.
    m_cloudOnlyPatients = QJsonArray{QJsonObject{{"fiscalcode", "BNCLRA85M41F205X"},
                                                 {"name", "Laura"},
                                                 {"surname", "Bianchi"},
                                                 {"gender", "F"},
                                                 {"birthdate", "1985-08-01"},
                                                 {"birthplace", "Milano"},
                                                 {"phone", "+39 347 1234567"},
                                                 {"email", "laura.bianchi@example.it"},
                                                 {"height", 168},
                                                 {"weight", 61},
                                                 {"cons_pers", true},
                                                 {"cons_sens", false},
                                                 {"pacemaker", "NO"},
                                                 {"notes", "Inviata dal cardiologo"}},
                                     QJsonObject{{"fiscalcode", "VRDGPP47C12L219Q"},
                                                 {"name", "Giuseppe"},
                                                 {"surname", "Verdi"},
                                                 {"gender", "M"},
                                                 {"birthdate", "1947-03-12"},
                                                 {"birthplace", "Torino"},
                                                 {"height", 172},
                                                 {"weight", 80},
                                                 {"cons_pers", true},
                                                 {"cons_sens", true}},
                                     QJsonObject{{"fiscalcode", "DLCNNA90E55A944K"},
                                                 {"name", "Anna"},
                                                 {"surname", "De Luca"},
                                                 {"gender", "F"},
                                                 {"birthdate", "1990-05-15"},
                                                 {"birthplace", "Bologna"},
                                                 {"height", 160},
                                                 {"weight", 55},
                                                 {"cons_pers", false},
                                                 {"cons_sens", false}}};
    QVERIFY(m_run->cloud().seedPatients(m_cloudOnlyPatients));
    WorkstationDb db(m_run->databasePath());
    m_patientsAtStart = patientData(db);
    QCOMPARE(m_patientsAtStart.size(), 8);
    QVERIFY2(m_run->startAgent(), qPrintable(m_run->error()));
}

void TestEndToEnd::checkSessionsOnBothSides(AgentRun& run, const QMap<QString, QByteArray>& expectedSha) {
    const QJsonObject state = run.cloud().state();
    const QJsonArray cloudSessions = state.value(QStringLiteral("sessions")).toArray();
    WorkstationDb db(run.databasePath());
    const auto finished =
        db.rows(QStringLiteral("SELECT id, patientFC, dataPathName, cloudId, synced_at FROM Sessions"
                               " WHERE status != 'OPEN' ORDER BY id"));
    // One cloud session per finished local session: none created twice.
    QCOMPARE(cloudSessions.size(), finished.size());
    QSet<QString> cloudIds;
    for (const auto& row : finished) {
        const QString localId = row[0].toString();
        const QString cloudId = row[3].toString();
        QVERIFY2(!cloudId.isEmpty(), qPrintable(QStringLiteral("session %1 has no cloud id").arg(localId)));
        QVERIFY2(!row[4].isNull(), qPrintable(QStringLiteral("session %1 is not marked").arg(localId)));
        cloudIds.insert(cloudId);
        const QJsonObject cloud = byKey(cloudSessions, QStringLiteral("id"), cloudId);
        QVERIFY2(!cloud.isEmpty(), qPrintable(cloudId));
        QCOMPARE(cloud.value(QStringLiteral("local_id")).toVariant().toString(), localId);
        QCOMPARE(cloud.value(QStringLiteral("patient_fiscalcode")).toString(), row[1].toString());
        QVERIFY(cloud.value(QStringLiteral("acquired")).toBool());

        // Every raw file arrived once per type, byte for byte, and is marked locally.
        const QString folder = run.dataPath() + row[2].toString();
        QStringList localTypes;
        for (const QString& name : QDir(folder).entryList({QStringLiteral("*.txt")}, QDir::Files)) {
            localTypes << name.chopped(4);
            QVERIFY2(QFile::exists(folder + QLatin1Char('/') + name.chopped(4) + QStringLiteral(".app")),
                     qPrintable(folder + QLatin1Char('/') + name));
        }
        localTypes.sort();
        QStringList cloudTypes;
        const QJsonArray files = cloud.value(QStringLiteral("files")).toArray();
        for (const QJsonValue& v : files) {
            const QJsonObject f = v.toObject();
            const QString type = f.value(QStringLiteral("type")).toString();
            cloudTypes << type;
            const QString path = folder + QLatin1Char('/') + type + QStringLiteral(".txt");
            const QString key = row[2].toString() + QLatin1Char('/') + type + QStringLiteral(".txt");
            const QByteArray expected = expectedSha.value(key, fileSha256(path));
            QCOMPARE(f.value(QStringLiteral("sha256")).toString().toLatin1(), expected);
            if (!expectedSha.contains(key))
                QCOMPARE(f.value(QStringLiteral("size")).toVariant().toLongLong(), QFileInfo(path).size());
            QCOMPARE(f.value(QStringLiteral("file_name")).toString(), type + QStringLiteral(".txt"));
        }
        cloudTypes.sort();
        QCOMPARE(cloudTypes, localTypes);
    }
    QCOMPARE(cloudIds.size(), finished.size());
    // Sessions still recording stay untouched.
    QCOMPARE(db.scalar(QStringLiteral("SELECT count(*) FROM Sessions WHERE status = 'OPEN'"
                                      " AND (cloudId IS NOT NULL OR synced_at IS NOT NULL)"))
                 .toInt(),
             0);
}

void TestEndToEnd::firstCycleSendsEverythingAndBothSidesAgree() {
    AgentRun& run = *m_run;
    QVERIFY2(waitForCycles(run, 1), qPrintable(diagnostics(run)));
    m_stateAfterFirstCycle = run.cloud().state();

    // The log tells the cycle step by step, with the counts of this workstation.
    QCOMPARE(run.cycleTexts(0),
             (QStringList{
                 kCycleStart, QStringLiteral("Workflow [STATO: PATIENT READ]"),
                 QStringLiteral("Pazienti scaricati: 3"), QStringLiteral("Workflow [STATO: PATIENT WRITE]"),
                 QStringLiteral("Pazienti caricati: 8"), QStringLiteral("Workflow [STATO: SESSION WRITE]"),
                 QStringLiteral("Sessioni da caricare: 6"), QStringLiteral("Workflow [STATO: DONE]"),
                 QStringLiteral("Workflow [STATO: DRAFT]"), kCycleDone}));

    WorkstationDb db(run.databasePath());
    // Downloaded: the cloud's patients are now local, and marked so they are not sent back.
    for (const QJsonValue& v : m_cloudOnlyPatients) {
        const QJsonObject p = v.toObject();
        const auto rows =
            db.rows(QStringLiteral("SELECT name, surname, sex, height, weight, birthplace, synced_at"
                                   " FROM Patients WHERE fiscalcode = '%1'")
                        .arg(p.value(QStringLiteral("fiscalcode")).toString()));
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0][0].toString(), p.value(QStringLiteral("name")).toString());
        QCOMPARE(rows[0][1].toString(), p.value(QStringLiteral("surname")).toString());
        QCOMPARE(rows[0][2].toString(), p.value(QStringLiteral("gender")).toString());
        QCOMPARE(rows[0][3].toInt(), p.value(QStringLiteral("height")).toInt());
        QCOMPARE(rows[0][4].toInt(), p.value(QStringLiteral("weight")).toInt());
        QCOMPARE(rows[0][5].toString(), p.value(QStringLiteral("birthplace")).toString());
        QVERIFY(!rows[0][6].isNull());
    }
    // Uploaded: every local patient is on the cloud with its data, and marked locally.
    QCOMPARE(db.scalar(QStringLiteral("SELECT count(*) FROM Patients WHERE synced_at IS NULL")).toInt(), 0);
    const QJsonArray cloudPatients = m_stateAfterFirstCycle.value(QStringLiteral("patients")).toArray();
    QCOMPARE(cloudPatients.size(), 11);
    for (const QVariantList& local : m_patientsAtStart) {
        const QJsonObject cloud = byKey(cloudPatients, QStringLiteral("fiscalcode"), local[0].toString());
        QVERIFY2(!cloud.isEmpty(), qPrintable(local[0].toString()));
        QCOMPARE(cloud.value(QStringLiteral("name")).toString(), local[1].toString());
        QCOMPARE(cloud.value(QStringLiteral("surname")).toString(), local[2].toString());
        QCOMPARE(cloud.value(QStringLiteral("gender")).toString(), local[7].toString());
        QCOMPARE(cloud.value(QStringLiteral("height")).toInt(), local[8].toInt());
        QCOMPARE(cloud.value(QStringLiteral("weight")).toInt(), local[9].toInt());
        // The birth date is a calendar date: the same day on both sides, whatever the time zone.
        const QString birth =
            QDateTime::fromSecsSinceEpoch(local[6].toLongLong(), Qt::UTC).date().toString(Qt::ISODate);
        QVERIFY2(
            cloud.value(QStringLiteral("birthdate")).toString().startsWith(birth),
            qPrintable(cloud.value(QStringLiteral("birthdate")).toString() + QStringLiteral(" vs ") + birth));
    }
    // Sessions created, files received intact, acquired, and marked.
    checkSessionsOnBothSides(run);
    const QString lastSync =
        db.scalar(QStringLiteral("SELECT value FROM Settings WHERE id = 'LAST_SYNC'")).toString();
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"))
                 .match(lastSync)
                 .hasMatch(),
             qPrintable(lastSync));
}

void TestEndToEnd::laterCyclesSendNothingAgain() {
    AgentRun& run = *m_run;
    QVERIFY(!m_stateAfterFirstCycle.isEmpty());
    // Change every uploaded file on disk: a file sent again would change its checksum on the cloud.
    QMap<QString, QByteArray> originals;
    for (const QString& rel : filesBelow(run.dataPath(), QStringLiteral("*.txt"))) {
        const QString path = run.dataPath() + rel;
        originals.insert(rel, fileSha256(path));
        QFile f(path);
        QVERIFY(f.open(QIODevice::Append));
        f.write("# changed after the upload\n");
    }
    QVERIFY(!originals.isEmpty());
    const int done = run.countLines(kCycleDone);
    // Two more cycles: the second of them surely started after the change.
    QVERIFY2(waitForCycles(run, done + 2), qPrintable(diagnostics(run)));

    const QJsonObject state = run.cloud().state();
    QCOMPARE(state.value(QStringLiteral("sessions")),
             m_stateAfterFirstCycle.value(QStringLiteral("sessions")));
    // Not even a patient was posted again (a post would renew its change time).
    QCOMPARE(state.value(QStringLiteral("patients")),
             m_stateAfterFirstCycle.value(QStringLiteral("patients")));
    checkSessionsOnBothSides(run, originals);
    for (int cycle = 1; cycle <= done + 1; ++cycle) {
        const QStringList texts = run.cycleTexts(cycle);
        QVERIFY2(texts.contains(QStringLiteral("Nessun paziente da caricare")), qPrintable(texts.join('\n')));
        QVERIFY2(texts.contains(QStringLiteral("Nessuna sessione da caricare")),
                 qPrintable(texts.join('\n')));
        QCOMPARE(texts.last(), kCycleDone);
    }
}

void TestEndToEnd::workstationPatientsKeepTheirDataOnBothSides() {
    AgentRun& run = *m_run;
    // By now the cycles after the first have downloaded the patients that the first one uploaded
    // (they changed on the cloud after its start). The workstation's own data must survive that
    // round trip, and the cloud must hold what the workstation holds, consents above all.
    QVERIFY(run.countLines(kCycleDone) >= 3);
    WorkstationDb db(run.databasePath());
    QList<QVariantList> now = patientData(db);
    QList<QVariantList> ours;
    for (const QVariantList& row : now)
        if (byKey(m_cloudOnlyPatients, QStringLiteral("fiscalcode"), row[0].toString()).isEmpty())
            ours << row;
    QCOMPARE(ours.size(), m_patientsAtStart.size());
    for (int i = 0; i < ours.size(); ++i) {
        QStringList changes;
        static const char* const columns[] = {"fiscalcode", "name",      "surname",   "phone",    "email",
                                              "birthplace", "birthdate", "sex",       "height",   "weight",
                                              "note",       "pacemaker", "cons_pers", "cons_sens"};
        for (int c = 0; c < ours[i].size(); ++c)
            if (ours[i][c] != m_patientsAtStart[i][c])
                changes << QStringLiteral("%1: %2 -> %3")
                               .arg(QLatin1String(columns[c]), m_patientsAtStart[i][c].toString(),
                                    ours[i][c].toString());
        QVERIFY2(changes.isEmpty(),
                 qPrintable(ours[i][0].toString() + QStringLiteral(" changed: ") + changes.join(", ")));
    }
    const QJsonArray cloudPatients = run.cloud().state().value(QStringLiteral("patients")).toArray();
    for (const QVariantList& local : m_patientsAtStart) {
        const QJsonObject cloud = byKey(cloudPatients, QStringLiteral("fiscalcode"), local[0].toString());
        QCOMPARE(cloud.value(QStringLiteral("birthplace")).toString(), local[5].toString());
        QCOMPARE(cloud.value(QStringLiteral("cons_pers")).toBool(), local[12].toInt() != 0);
        QCOMPARE(cloud.value(QStringLiteral("cons_sens")).toBool(), local[13].toInt() != 0);
    }
}

void TestEndToEnd::cloudChangeArrivesInTheNextCycle() {
    AgentRun& run = *m_run;
    WorkstationDb db(run.databasePath());
    const QString changedCode = m_patientsAtStart.first()[0].toString();
    QJsonObject changed = byKey(run.cloud().state().value(QStringLiteral("patients")).toArray(),
                                QStringLiteral("fiscalcode"), changedCode);
    QVERIFY(!changed.isEmpty());
    changed.remove(QStringLiteral("updated_at"));
    changed.insert(QStringLiteral("phone"), QStringLiteral("+39 333 0001122"));
    changed.insert(QStringLiteral("weight"), 77);
    changed.insert(QStringLiteral("notes"), QStringLiteral("Aggiornato in ambulatorio"));
    const QJsonObject added{{"fiscalcode", "FRRMRC75T10H501Z"},
                            {"name", "Marco"},
                            {"surname", "Ferri"},
                            {"gender", "M"},
                            {"birthdate", "1975-12-10"},
                            {"birthplace", "Roma"},
                            {"phone", "+39 320 7654321"},
                            {"height", 181},
                            {"weight", 84},
                            {"cons_pers", true},
                            {"cons_sens", true}};
    const int cloudPatients = run.cloud().state().value(QStringLiteral("patients")).toArray().size();

    const int started = run.countLines(kCycleStart);
    QVERIFY(run.cloud().seedPatients(QJsonArray{changed, added}));
    // The next cycle to start after the change brings it down.
    QVERIFY2(waitForCycles(run, started + 1), qPrintable(diagnostics(run)));

    const auto addedRow =
        db.rows(QStringLiteral("SELECT name, surname, phone, sex, height, weight, synced_at FROM"
                               " Patients WHERE fiscalcode = 'FRRMRC75T10H501Z'"));
    QCOMPARE(addedRow.size(), 1);
    QCOMPARE(addedRow[0].mid(0, 6), (QVariantList{QStringLiteral("Marco"), QStringLiteral("Ferri"),
                                                  QStringLiteral("+39 320 7654321"), QStringLiteral("M"),
                                                  qlonglong(181), qlonglong(84)}));
    QVERIFY(!addedRow[0][6].isNull());
    const auto changedRow =
        db.rows(QStringLiteral("SELECT phone, weight, note, name FROM Patients WHERE fiscalcode = '%1'")
                    .arg(changedCode));
    QCOMPARE(changedRow.size(), 1);
    QCOMPARE(changedRow[0],
             (QVariantList{QStringLiteral("+39 333 0001122"), qlonglong(77),
                           QStringLiteral("Aggiornato in ambulatorio"), m_patientsAtStart.first()[1]}));
    QCOMPARE(db.scalar(QStringLiteral("SELECT count(*) FROM Patients")).toInt(), 12);
    // Stored as synchronised: neither patient goes back up.
    QVERIFY2(waitForCycles(run, started + 2), qPrintable(diagnostics(run)));
    QCOMPARE(run.cloud().state().value(QStringLiteral("patients")).toArray().size(), cloudPatients + 1);
    QVERIFY(run.cycleTexts(started + 1).contains(QStringLiteral("Nessun paziente da caricare")));
}

void TestEndToEnd::logFileHoldsTheEntriesAcrossRestart() {
    AgentRun& run = *m_run;
    // Every line is a stamped entry line: nothing else slips into the file.
    const QRegularExpression stamped(QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\]\\S"));
    QStringList before = run.logLines();
    QVERIFY(before.size() > 20);
    QCOMPARE(before.last(), QString()); // the file ends with a newline
    before.removeLast();
    for (const QString& line : before)
        QVERIFY2(stamped.match(line).hasMatch(), qPrintable(line));

    // A logout ends the agent; the next start appends to the same file.
    QVERIFY2(run.stopAgent(), qPrintable(run.error() + diagnostics(run)));
    const int done = run.countLines(kCycleDone);
    const QStringList kept = run.logLines();
    QVERIFY2(run.startAgent(), qPrintable(run.error()));
    QVERIFY2(waitForCycles(run, done + 1), qPrintable(diagnostics(run)));
    const QStringList after = run.logLines();
    QVERIFY(after.size() > kept.size());
    QCOMPARE(after.mid(0, kept.size() - 1), kept.mid(0, kept.size() - 1));
    QVERIFY(after[kept.size() - 1].endsWith(kCycleStart));
    QVERIFY(stamped.match(after[kept.size() - 1]).hasMatch());
}

void TestEndToEnd::killedDuringUploadFinishesAfterRestartWithoutResending() {
    m_run.reset(); // one agent at a time
    AgentRun run(m_display);
    QVERIFY2(run.setUp({QStringLiteral("--patients"), QStringLiteral("3"), QStringLiteral("--sessions"),
                        QStringLiteral("2"), QStringLiteral("--open-sessions"), QStringLiteral("0"),
                        QStringLiteral("--oximetry-sessions"), QStringLiteral("2"),
                        QStringLiteral("--seconds"), QStringLiteral("10"), QStringLiteral("--interval"),
                        QStringLiteral("1500"), QStringLiteral("--seed"), QStringLiteral("11")}),
             qPrintable(run.error()));
    // The first raw upload passes; the second is held long enough to kill the agent while it
    // waits, and then dropped, so the cloud never stores it.
    const QString raw = QStringLiteral("^/session/[^/]+/raw$");
    QVERIFY(run.cloud().addFault({{"method", "POST"}, {"path", raw}, {"times", 1}, {"delay_ms", 1}}));
    QVERIFY(run.cloud().addFault(
        {{"method", "POST"}, {"path", raw}, {"times", 1}, {"delay_ms", 20000}, {"drop", true}}));
    QVERIFY2(run.startAgent(), qPrintable(run.error()));

    // The first file is uploaded and marked; the agent dies during the second upload.
    QVERIFY2(
        waitFor([&] { return !filesBelow(run.dataPath(), QStringLiteral("*.app")).isEmpty(); }, 90000, 20),
        qPrintable(diagnostics(run)));
    run.killAgent();
    const QStringList markers = filesBelow(run.dataPath(), QStringLiteral("*.app"));
    QCOMPARE(markers.size(), 1);
    QCOMPARE(run.countLines(kCycleDone), 0);
    QVERIFY(run.cloud().clearFaults());

    // Change the uploaded file: if it were sent again, the cloud's checksum would follow.
    const QString uploaded = markers.first().chopped(4) + QStringLiteral(".txt");
    const QByteArray original = fileSha256(run.dataPath() + uploaded);
    {
        QFile f(run.dataPath() + uploaded);
        QVERIFY(f.open(QIODevice::Append));
        f.write("# changed after the upload\n");
    }
    const QJsonArray sessionsBefore = run.cloud().state().value(QStringLiteral("sessions")).toArray();
    QCOMPARE(sessionsBefore.size(), 2);

    QVERIFY2(run.startAgent(), qPrintable(run.error()));
    QVERIFY2(waitForCycles(run, 1), qPrintable(diagnostics(run)));
    QVERIFY2(run.stopAgent(), qPrintable(run.error() + diagnostics(run)));

    // Finished: the same two cloud sessions (not created again), all files once, the marked one
    // exactly as it was first sent.
    checkSessionsOnBothSides(run, {{uploaded, original}});
    const QJsonArray sessionsAfter = run.cloud().state().value(QStringLiteral("sessions")).toArray();
    QSet<QString> idsBefore, idsAfter;
    for (const QJsonValue& v : sessionsBefore)
        idsBefore << v.toObject().value(QStringLiteral("id")).toString();
    for (const QJsonValue& v : sessionsAfter) {
        idsAfter << v.toObject().value(QStringLiteral("id")).toString();
        QCOMPARE(v.toObject().value(QStringLiteral("files")).toArray().size(), 6);
    }
    QCOMPARE(idsAfter, idsBefore);
    // The killed run's entries are still in the log file, before the restarted run's.
    const QStringList texts = run.logLines();
    QVERIFY(run.countLines(kCycleStart) >= 2);
    QVERIFY(texts.indexOf(QRegularExpression(QStringLiteral(".*Workflow \\[STATO: SESSION WRITE\\]$"))) <
            texts.indexOf(QRegularExpression(QStringLiteral(".*Sincronizzato \\[STATO: IDLE\\]$"))));
}

void TestEndToEnd::killedDuringResumableUploadGoesOnFromTheCloudsOffset() {
    m_run.reset(); // one agent at a time
    AgentRun run(m_display);
    QVERIFY2(run.setUp({QStringLiteral("--patients"), QStringLiteral("1"), QStringLiteral("--sessions"),
                        QStringLiteral("1"), QStringLiteral("--open-sessions"), QStringLiteral("0"),
                        QStringLiteral("--oximetry-sessions"), QStringLiteral("0"),
                        QStringLiteral("--seconds"), QStringLiteral("2"), QStringLiteral("--interval"),
                        QStringLiteral("1000"), QStringLiteral("--seed"), QStringLiteral("12")}),
             qPrintable(run.error()));
    // One large recording, sent as a resumable upload (anything above 1 MiB is).
    const QStringList ecg = filesBelow(run.dataPath(), QStringLiteral("ecg.txt"));
    QCOMPARE(ecg.size(), 1);
    const qint64 size = 24 * 1024 * 1024;
    {
        QFile file(run.dataPath() + ecg.first());
        QVERIFY(file.open(QIODevice::Append));
        QByteArray block;
        for (int n = 0; block.size() < 1024 * 1024; ++n)
            block += QByteArrayLiteral("0.125;0.250;0.500;") + QByteArray::number(n) + '\n';
        while (file.size() < size)
            QCOMPARE(file.write(block), qint64(block.size()));
    }
    QVERIFY(run.setSyncSetting(QStringLiteral("ResumableAboveMiB"), 1));
    // Every chunk is held a while, so that the agent dies with part of the file on the cloud.
    QVERIFY(
        run.cloud().addFault({{"method", "PATCH"}, {"path", "/raw/tus/"}, {"times", -1}, {"delay_ms", 400}}));
    QVERIFY2(run.startAgent(), qPrintable(run.error()));

    const auto cloudOffset = [&] {
        const QJsonArray uploads = run.cloud()
                                       .state()
                                       .value(QStringLiteral("tus"))
                                       .toObject()
                                       .value(QStringLiteral("uploads"))
                                       .toArray();
        return uploads.isEmpty() ? qint64(0)
                                 : static_cast<qint64>(
                                       uploads.first().toObject().value(QStringLiteral("offset")).toDouble());
    };
    QVERIFY2(waitFor([&] { return cloudOffset() >= 8 * 1024 * 1024; }, 90000, 50),
             qPrintable(diagnostics(run)));
    run.killAgent();
    QCOMPARE(run.countLines(kCycleDone), 0);
    QVERIFY(run.cloud().clearFaults());
    QVERIFY(!filesBelow(run.dataPath(), QStringLiteral("ecg.tus")).isEmpty());

    QVERIFY2(run.startAgent(), qPrintable(run.error()));
    QVERIFY2(waitForCycles(run, 1), qPrintable(diagnostics(run)));
    QVERIFY2(run.stopAgent(), qPrintable(run.error() + diagnostics(run)));

    // Finished byte for byte from where the cloud stood: one upload, far less than the file sent
    // twice, no resume file left.
    checkSessionsOnBothSides(run);
    const QJsonObject tus = run.cloud().state().value(QStringLiteral("tus")).toObject();
    const qint64 fileSize = QFileInfo(run.dataPath() + ecg.first()).size();
    const qint64 received = static_cast<qint64>(tus.value(QStringLiteral("bytes_received")).toDouble());
    qInfo("bytes received %lld for a file of %lld bytes, agent killed once", received, fileSize);
    QCOMPARE(tus.value(QStringLiteral("created")).toInt(), 1);
    QCOMPARE(tus.value(QStringLiteral("completed")).toInt(), 1);
    QVERIFY(received >= fileSize);
    QVERIFY(received < 2 * fileSize - 4 * 1024 * 1024);
    QVERIFY(filesBelow(run.dataPath(), QStringLiteral("*.tus")).isEmpty());
}

void TestEndToEnd::cleanupTestCase() {
    m_run.reset();
    m_display.stop();
}

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
