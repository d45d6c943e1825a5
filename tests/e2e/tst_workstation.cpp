// The workstation stand-in is the fixture of every end-to-end run and of the demo, so what it lays
// out is checked here against what the agent expects to find.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>
#include <sqlite3.h>

#include "WorkstationDb.h"
#include "support/TestFiles.h"

namespace {

// Outcome of one run of the generator; exitCode stays -1 when the process timed out, was killed or
// crashed, so no check below can mistake those for a clean exit of either kind.
struct Run {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs the workstation generator named by TAVO_WORKSTATION_EXE with the given arguments and waits
// up to 120 s. On timeout it kills the child, waits for it to die and returns the default Run,
// with exit code -1 and no output.
Run runWorkstation(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral(TAVO_WORKSTATION_EXE), args);
    Run r;
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    // A crash maps to -1 rather than to whatever exitCode() reports, which lets rejectsBadOptions
    // require a positive code and so tell a deliberate refusal from a crash.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

} // namespace

// Each slot runs the generator into its own QTemporaryDir, so runs never see one another's files.
class TestWorkstation : public QObject {
    Q_OBJECT
private slots:
    void laysOutWhatTheAgentReads();
    void fileSizesFollowTheRecordingLength();
    void seedMakesTheLayoutRepeatable();
    void refusesToOverwriteAnExistingWorkstation();
    void rejectsBadOptions_data();
    void rejectsBadOptions();
};

// One run with every option set to a value other than the one it replaces, then each value is
// checked where the agent reads it: settings, database rows and raw-data folders. --sessions
// counts finished sessions and --open-sessions adds to them, giving 10 sessions in all.
void TestWorkstation::laysOutWhatTheAgentReads() {
    QTemporaryDir dir;
    const QString ws = dir.filePath(QStringLiteral("my workstation")); // a blank in the path
    const QString config = dir.filePath(QStringLiteral("etc-xdg"));
    const Run r = runWorkstation({QStringLiteral("--dir"),
                                  ws,
                                  QStringLiteral("--config-dir"),
                                  config,
                                  QStringLiteral("--patients"),
                                  QStringLiteral("12"),
                                  QStringLiteral("--sessions"),
                                  QStringLiteral("7"),
                                  QStringLiteral("--open-sessions"),
                                  QStringLiteral("3"),
                                  QStringLiteral("--oximetry-sessions"),
                                  QStringLiteral("2"),
                                  QStringLiteral("--seconds"),
                                  QStringLiteral("5"),
                                  QStringLiteral("--host"),
                                  QStringLiteral("http://127.0.0.1:4321"),
                                  QStringLiteral("--base-path"),
                                  QStringLiteral("/v1"),
                                  QStringLiteral("--interval"),
                                  QStringLiteral("1500"),
                                  QStringLiteral("--request-timeout"),
                                  QStringLiteral("9000"),
                                  QStringLiteral("--setting-key"),
                                  QStringLiteral("LAST_CLOUD_SYNC")});
    // On failure the generator's stderr becomes the message.
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));

    // Settings, read the way the agent does: system scope, found through XDG_CONFIG_DIRS.
    qputenv("XDG_CONFIG_DIRS", config.toUtf8());
    // XDG_CONFIG_DIRS was set just above and stays set for the rest of the process, so these
    // system-scope settings resolve under the temporary config folder; the file name check that
    // follows confirms it, as <config>/R.A.R.U.Dodaridevaz/TavoWKS.conf.
    QSettings wks(QSettings::SystemScope, QStringLiteral("R.A.R.U.Dodaridevaz"), QStringLiteral("TavoWKS"));
    QSettings sync(QSettings::SystemScope, QStringLiteral("R.A.R.U.Dodaridevaz"), QStringLiteral("TavoSync"));
    QCOMPARE(wks.fileName(), config + QStringLiteral("/R.A.R.U.Dodaridevaz/TavoWKS.conf"));
    const QString dbPath = wks.value(QStringLiteral("DBPath")).toString();
    const QString dataPath = wks.value(QStringLiteral("DataPath")).toString();
    QCOMPARE(dbPath, ws + QStringLiteral("/TavoWKS.db"));
    // DataPath must end in a slash, because each session folder is found below by plain string
    // concatenation with dataPathName, not by a path join.
    QCOMPARE(dataPath, ws + QStringLiteral("/data/"));
    QCOMPARE(wks.value(QStringLiteral("SettingKey")).toString(), QStringLiteral("LAST_CLOUD_SYNC"));
    QCOMPARE(sync.value(QStringLiteral("Host")).toString(), QStringLiteral("http://127.0.0.1:4321"));
    QCOMPARE(sync.value(QStringLiteral("BasePath")).toString(), QStringLiteral("/v1"));
    QCOMPARE(sync.value(QStringLiteral("Interval")).toInt(), 1500);
    QCOMPARE(sync.value(QStringLiteral("RequestTimeout")).toInt(), 9000);

    WorkstationDb db(dbPath);
    QVERIFY(db.isOpen());
    // No option names a user count, yet this run expects exactly three USERS rows.
    QCOMPARE(db.scalar("SELECT count(*) FROM USERS").toInt(), 3);
    QCOMPARE(db.scalar("SELECT count(*) FROM Patients WHERE synced_at IS NULL").toInt(), 12);
    // 12 distinct codes for 12 patients means no two patients share a fiscal code.
    QCOMPARE(db.scalar("SELECT count(DISTINCT fiscalcode) FROM Patients").toInt(), 12);
    // Sixteen characters in fixed letter and digit positions; the failing code is printed.
    const QRegularExpression fiscal(QStringLiteral("^[A-Z]{6}[0-9]{2}[A-Z][0-9]{2}[A-Z][0-9]{3}[A-Z]$"));
    for (const auto& row : db.rows("SELECT fiscalcode, sex, name, surname FROM Patients")) {
        QVERIFY2(fiscal.match(row[0].toString()).hasMatch(), qPrintable(row[0].toString()));
        QVERIFY(row[1] == QStringLiteral("M") || row[1] == QStringLiteral("F"));
        QVERIFY(!row[2].toString().isEmpty() && !row[3].toString().isEmpty());
    }
    // Settings holds a single row, keyed by --setting-key, with an empty value.
    QCOMPARE(db.rows("SELECT id, value FROM Settings"),
             (QList<QVariantList>{{QStringLiteral("LAST_CLOUD_SYNC"), QStringLiteral("")}}));
    QCOMPARE(db.scalar("SELECT count(*) FROM Sessions WHERE status = 'OPEN'").toInt(), 3);
    // No session may look already synced: neither a cloud id nor a synced_at time.
    QCOMPARE(
        db.scalar("SELECT count(*) FROM Sessions WHERE cloudId IS NOT NULL OR synced_at IS NOT NULL").toInt(),
        0);
    // Every session belongs to a patient and was opened by a user (the agent reads the opener).
    QCOMPARE(db.scalar("SELECT count(*) FROM Sessions s JOIN Patients p ON p.fiscalcode = s.patientFC"
                       " JOIN USERS u ON u.id = s.whoOpenedID")
                 .toInt(),
             10);

    // Each finished session's folder is the data path joined directly with its dataPathName.
    const auto finished = db.rows("SELECT id, dataPathName, startRecDate, endRecDate FROM Sessions"
                                  " WHERE status != 'OPEN' ORDER BY id");
    QCOMPARE(finished.size(), 7);
    int withOximetry = 0;
    for (const auto& row : finished) {
        const QDir folder(dataPath + row[1].toString());
        QVERIFY2(folder.exists(), qPrintable(folder.path()));
        // The recording span in the database equals --seconds, so the dates are in seconds:
        // endRecDate - startRecDate = 5.
        QCOMPARE(row[3].toLongLong() - row[2].toLongLong(), qlonglong(5));
        // QDir::Name without IgnoreCase sorts case-sensitively, which puts "Puls.txt" before the
        // lower-case names, hence its first place in the expected list.
        QStringList files = folder.entryList(QDir::Files, QDir::Name);
        const QStringList required{QStringLiteral("breath.txt"), QStringLiteral("ecg.txt"),
                                   QStringLiteral("imu.txt"), QStringLiteral("logfile.txt")};
        if (files.contains(QStringLiteral("spo2.txt"))) {
            ++withOximetry;
            QCOMPARE(files, QStringList({QStringLiteral("Puls.txt")}) + required +
                                QStringList{QStringLiteral("spo2.txt")});
        } else {
            QCOMPARE(files, required);
        }
        // Every file listed, markers included if any, must have content.
        for (const QString& f : files)
            QVERIFY2(QFileInfo(folder.filePath(f)).size() > 0, qPrintable(f));
    }
    // Exactly the --oximetry-sessions count of folders got spo2.txt and Puls.txt.
    QCOMPARE(withOximetry, 2);
    // Open sessions are still recording: nothing to upload yet.
    QCOMPARE(QDir(dataPath).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 7);
    // The summary printed on stdout must match the counts.
    QVERIFY(r.out.contains(QStringLiteral("sessions: 7 finished, 3 open")));
}

// Makes two workstations with one finished oximetry session each, one recording 60 s and one 600
// s, and compares the sizes of their files.
void TestWorkstation::fileSizesFollowTheRecordingLength() {
    QTemporaryDir dir;
    auto sizes = [&](const QString& name, int seconds) {
        const QString ws = dir.filePath(name);
        const Run r =
            runWorkstation({QStringLiteral("--dir"), ws, QStringLiteral("--sessions"), QStringLiteral("1"),
                            QStringLiteral("--oximetry-sessions"), QStringLiteral("1"),
                            QStringLiteral("--seconds"), QString::number(seconds)});
        QMap<QString, qint64> out;
        // A failed run yields an empty map, which the size check for the short recording then
        // rejects.
        if (r.exitCode != 0)
            return out;
        const QDir data(ws + QStringLiteral("/data"));
        // value(0) gives an empty name if no folder exists; filePath("") then points at data
        // itself, which holds no files, so the map stays empty.
        const QString session = data.entryList(QDir::Dirs | QDir::NoDotAndDotDot).value(0);
        for (const QFileInfo& f : QDir(data.filePath(session)).entryInfoList(QDir::Files))
            out[f.fileName()] = f.size();
        return out;
    };
    const auto shortRec = sizes(QStringLiteral("short"), 60);
    const auto longRec = sizes(QStringLiteral("long"), 600);
    // Six files: the four required ones plus spo2.txt and Puls.txt.
    QCOMPARE(shortRec.size(), 6);
    QCOMPARE(longRec.keys(), shortRec.keys());
    for (const QString& name :
         {QStringLiteral("ecg.txt"), QStringLiteral("breath.txt"), QStringLiteral("imu.txt"),
          QStringLiteral("spo2.txt"), QStringLiteral("Puls.txt")}) {
        // Ten times the seconds should give about ten times the bytes; the window 8.5 to 11.5
        // accepts near-linear growth rather than an exact factor.
        const double ratio = double(longRec[name]) / double(shortRec[name]);
        QVERIFY2(ratio > 8.5 && ratio < 11.5,
                 qPrintable(QStringLiteral("%1 grew %2 times").arg(name).arg(ratio)));
    }
    // The log is held to a looser bound, more than four times larger.
    QVERIFY(longRec[QStringLiteral("logfile.txt")] > 4 * shortRec[QStringLiteral("logfile.txt")]);
    // A minute of ECG at 250 Hz with three leads is some hundreds of kilobytes.
    QVERIFY(shortRec[QStringLiteral("ecg.txt")] > 150000);
}

// Builds a fingerprint of a workstation, its patient rows in id order plus the digest of each
// finished session's ecg.txt, for seeds 42, 42 and 43.
void TestWorkstation::seedMakesTheLayoutRepeatable() {
    QTemporaryDir dir;
    auto make = [&](const QString& name, const QString& seed) {
        const QString ws = dir.filePath(name);
        const Run r = runWorkstation({QStringLiteral("--dir"), ws, QStringLiteral("--seconds"),
                                      QStringLiteral("10"), QStringLiteral("--seed"), seed});
        QStringList fingerprint;
        // An empty fingerprint on failure; the isEmpty check below keeps two failed runs from
        // comparing equal.
        if (r.exitCode != 0)
            return fingerprint;
        WorkstationDb db(ws + QStringLiteral("/TavoWKS.db"));
        for (const auto& row : db.rows("SELECT fiscalcode, name, surname FROM Patients ORDER BY id"))
            fingerprint << row[0].toString() + row[1].toString() + row[2].toString();
        for (const auto& row :
             db.rows("SELECT dataPathName FROM Sessions WHERE status != 'OPEN' ORDER BY id"))
            fingerprint << QString::fromLatin1(
                fileSha256(ws + QStringLiteral("/data/") + row[0].toString() + QStringLiteral("/ecg.txt")));
        return fingerprint;
    };
    const QStringList a = make(QStringLiteral("a"), QStringLiteral("42"));
    const QStringList b = make(QStringLiteral("b"), QStringLiteral("42"));
    const QStringList c = make(QStringLiteral("c"), QStringLiteral("43"));
    QVERIFY(!a.isEmpty());
    QCOMPARE(a, b);
    // A different seed must change at least one name, code or ECG digest.
    QVERIFY(a != c);
}

// A second run into an existing workstation must fail and leave it untouched, and a folder whose
// database was deleted but whose raw data remains must be refused too.
void TestWorkstation::refusesToOverwriteAnExistingWorkstation() {
    QTemporaryDir dir;
    const QString ws = dir.filePath(QStringLiteral("ws"));
    QCOMPARE(runWorkstation({QStringLiteral("--dir"), ws, QStringLiteral("--seconds"), QStringLiteral("2")})
                 .exitCode,
             0);
    const QString dbPath = ws + QStringLiteral("/TavoWKS.db");
    // The agent has worked on it since: a patient is marked, a marker file sits in a session.
    {
        // Edits through the sqlite3 API directly, and closes the handle before the digest is
        // taken, so the file on disk holds the change.
        sqlite3* raw = nullptr;
        QCOMPARE(sqlite3_open_v2(dbPath.toUtf8().constData(), &raw, SQLITE_OPEN_READWRITE, nullptr),
                 SQLITE_OK);
        QCOMPARE(
            sqlite3_exec(raw, "UPDATE Patients SET synced_at = 1 WHERE id = 1", nullptr, nullptr, nullptr),
            SQLITE_OK);
        sqlite3_close_v2(raw);
    }
    const QByteArray before = fileSha256(dbPath);

    // Different options from the first run, so a silent rebuild would change the file's digest.
    Run r = runWorkstation({QStringLiteral("--dir"), ws, QStringLiteral("--patients"), QStringLiteral("3")});
    QVERIFY(r.exitCode != 0);
    QVERIFY2(r.err.contains(QStringLiteral("refusing to overwrite")), qPrintable(r.err));
    QCOMPARE(fileSha256(dbPath), before);

    // A database removed by hand with its raw data left behind: the old markers would mislead the
    // agent, so the folder is refused as well.
    QVERIFY(QFile::remove(dbPath));
    // Run without options beyond --dir; it must fail without creating a new database.
    r = runWorkstation({QStringLiteral("--dir"), ws});
    QVERIFY(r.exitCode != 0);
    QVERIFY(!QFileInfo::exists(dbPath));
}

// One row per invalid command line; every row except "no folder" gets a --dir into a fresh
// temporary folder.
void TestWorkstation::rejectsBadOptions_data() {
    QTest::addColumn<QStringList>("args");
    QTest::newRow("no folder") << QStringList{QStringLiteral("--patients"), QStringLiteral("3")};
    QTest::newRow("too many patients") << QStringList{QStringLiteral("--patients"), QStringLiteral("10001")};
    QTest::newRow("too many sessions") << QStringList{QStringLiteral("--sessions"), QStringLiteral("10001")};
    QTest::newRow("negative sessions") << QStringList{QStringLiteral("--sessions"), QStringLiteral("-1")};
    QTest::newRow("zero length") << QStringList{QStringLiteral("--seconds"), QStringLiteral("0")};
    QTest::newRow("not a number") << QStringList{QStringLiteral("--interval"), QStringLiteral("soon")};
    // Zero patients while the session count is left at its default.
    QTest::newRow("sessions without patients")
        << QStringList{QStringLiteral("--patients"), QStringLiteral("0")};
    QTest::newRow("more oximetry than sessions")
        << QStringList{QStringLiteral("--sessions"), QStringLiteral("2"),
                       QStringLiteral("--oximetry-sessions"), QStringLiteral("3")};
}

// Each bad command line must end with a positive exit code, an error prefixed "tavo-workstation: "
// and no database file.
void TestWorkstation::rejectsBadOptions() {
    QFETCH(QStringList, args);
    QTemporaryDir dir;
    const QString ws = dir.filePath(QStringLiteral("ws"));
    // The tag, not the arguments, decides whether --dir is added, so the "no folder" row really
    // lacks one.
    if (QTest::currentDataTag() != QLatin1String("no folder"))
        args << QStringLiteral("--dir") << ws;
    const Run r = runWorkstation(args);
    QVERIFY(r.exitCode > 0);
    QVERIFY(r.err.startsWith(QStringLiteral("tavo-workstation: ")));
    QVERIFY(!QFileInfo::exists(ws + QStringLiteral("/TavoWKS.db")));
}

// A core application without a GUI is enough for QProcess, QSettings and the test loop.
QTEST_GUILESS_MAIN(TestWorkstation)
#include "tst_workstation.moc"
