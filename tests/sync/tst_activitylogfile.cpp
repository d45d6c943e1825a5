/*
 * Drives Sync::ActivityLogFile from outside: each test builds one on a path inside a temporary
 * folder, feeds it entries through append (called directly or through a connected signal), and
 * then reads back the files it left on disk to check their content, rotation and permissions. The
 * helpers in the anonymous namespace are shared by every test: readAll returns a file's whole
 * content, EnvGuard restores environment variables that a test changes to steer path resolution,
 * and collectWarnings gathers Qt warnings into g_warnings while it is the installed message
 * handler. Because that list and the handler are process-wide, a test that uses them must clear
 * the list first and put the previous handler back itself.
 */
#include "sync/ActivityLogFile.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// Emits entries the way the synchronisation manager does, by the same signal signature.
class EntrySource : public QObject {
    Q_OBJECT
signals:
    // Declared only; moc generates the body, so emitting it is all this class does.
    void logUpdate(QString text);
};

namespace {

// Returns an empty array when the file cannot be opened, so a file that was never written compares
// equal to empty content instead of stopping the test.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Restores an environment variable when the test that changed it ends, passed or failed.
class EnvGuard {
public:
    // Records whether the variable existed at all, and not only its value, because an unset
    // variable and one set to an empty string are restored in different ways.
    explicit EnvGuard(const char* name) : m_name(name), m_had(qEnvironmentVariableIsSet(name)) {
        m_value = qgetenv(name);
    }
    // Runs on every exit from the test function, including the early return of a failed QVERIFY or
    // QCOMPARE, so later tests see the environment as it was.
    ~EnvGuard() {
        if (m_had)
            qputenv(m_name, m_value);
        else
            qunsetenv(m_name);
    }

private:
    // Points at the caller's string, which must outlive the guard; the tests pass string literals.
    const char* m_name;
    bool m_had;
    QByteArray m_value;
};

// Shared by all tests; a test clears it before installing collectWarnings, or warnings from an
// earlier test would be counted.
QStringList g_warnings;
// Keeps warnings only. Messages are not passed on to the previous handler, so nothing of any type
// is printed while this handler is installed.
void collectWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtWarningMsg)
        g_warnings << message;
}

} // namespace

// Each slot is a separate scenario with its own temporary folder, so no test reads files that
// another one wrote.
class TestActivityLogFile : public QObject {
    Q_OBJECT
private slots:
    void defaultPathFollowsTheUserDataFolder();
    void writesEntriesAsShownAndCreatesTheFolder();
    void keepsEntriesAcrossRestart();
    // Rows for rotatesBySize: the size limit in bytes, how many numbered old files are kept, and
    // how many entries are written.
    void rotatesBySize_data();
    void rotatesBySize();
    void entryLargerThanTheLimitStandsAlone();
    void oversizedFileFromAnEarlierRunIsRotatedFirst();
    void unwritableFolderWarnsOnceAndRecovers();
    void onlyItsOwnerCanReadTheLog();
};

void TestActivityLogFile::defaultPathFollowsTheUserDataFolder() {
    // Both guards are created before anything is changed, so the environment is restored when the
    // test ends, even after a failed check.
    EnvGuard dataHome("XDG_DATA_HOME");
    EnvGuard home("HOME");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // With XDG_DATA_HOME set, the default path lies directly under it.
    qputenv("XDG_DATA_HOME", dir.path().toUtf8());
    QCOMPARE(Sync::ActivityLogFile::defaultPath(),
             dir.path() + QStringLiteral("/R.A.R.U.Dodaridevaz/TavoSync/activity.log"));
    // Unset rather than set to empty, so that the HOME fallback under .local/share is the case
    // being checked.
    qunsetenv("XDG_DATA_HOME");
    qputenv("HOME", dir.path().toUtf8());
    QCOMPARE(Sync::ActivityLogFile::defaultPath(),
             dir.path() + QStringLiteral("/.local/share/R.A.R.U.Dodaridevaz/TavoSync/activity.log"));

    // The default constructor writes there.
    qputenv("XDG_DATA_HOME", dir.path().toUtf8());
    // Built while XDG_DATA_HOME points at the temporary folder again, so the file it writes lands
    // inside that folder and is removed with it.
    Sync::ActivityLogFile log;
    QCOMPARE(log.path(), Sync::ActivityLogFile::defaultPath());
    log.append(QStringLiteral("[2024-01-01 10:00:00]Sincronizzato [STATO: IDLE]"));
    // The entry has no newline of its own and comes back followed by exactly one.
    QCOMPARE(readAll(log.path()), QByteArray("[2024-01-01 10:00:00]Sincronizzato [STATO: IDLE]\n"));
}

void TestActivityLogFile::writesEntriesAsShownAndCreatesTheFolder() {
    QTemporaryDir dir;
    // None of the folders above the file exist yet, so append has to create the whole chain before
    // it can write.
    const QString path = dir.filePath(QStringLiteral("not/yet/there/activity.log"));
    EntrySource source;
    // A 1 MiB limit and three kept files: these few entries can never cause a rotation.
    Sync::ActivityLogFile log(path, 1 << 20, 3);
    // A string-based connect returns false when the signal or slot signature does not match, so
    // QVERIFY catches an append that was renamed or retyped.
    QVERIFY(connect(&source, SIGNAL(logUpdate(QString)), &log, SLOT(append(QString))));

    // Entries as the manager writes them: several stamped lines in one entry, entries that end in
    // a newline of their own, and non-ASCII text.
    const QStringList entries{
        QStringLiteral("[2024-03-05 14:07:09]Sincronizzazione Attiva [STATO: ACTIVE]"),
        QStringLiteral(
            "[2024-03-05 14:07:09]Pazienti scaricati: 3\n[2024-03-05 14:07:09]Workflow [STATO: PATIENT "
            "WRITE]"),
        QStringLiteral("[2024-03-05 14:07:10]ERRORE durante il processo di scrittura delle sessioni\nerrore "
                       "già noto: città\nSync ora in STATE[IDLE]\n"),
        QString(),
    };
    QByteArray expected;
    // Each entry is expected back followed by exactly one newline, even the one that already ends
    // in a newline (which leaves an empty line) and the empty entry (which leaves a bare newline).
    // Nothing is trimmed or merged.
    for (const QString& e : entries) {
        emit source.logUpdate(e);
        expected += e.toUtf8() + '\n';
    }
    // Flushed with every entry: another reader sees it while the object is still alive.
    QCOMPARE(readAll(path), expected);
}

// Entries written by an object that has been destroyed stay in the file, and a new object appends
// after them instead of truncating it.
void TestActivityLogFile::keepsEntriesAcrossRestart() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("activity.log"));
    {
        // The inner scope destroys this object before the second one opens the same path, so the
        // file is never held by both at once.
        Sync::ActivityLogFile first(path, 1 << 20, 3);
        first.append(QStringLiteral("one"));
        first.append(QStringLiteral("two"));
    }
    Sync::ActivityLogFile second(path, 1 << 20, 3);
    second.append(QStringLiteral("three"));
    QCOMPARE(readAll(path), QByteArray("one\ntwo\nthree\n"));
}

// Entries are 3 to 9 characters plus a newline, so 300 of them overflow a 200-byte limit many
// times, while the 100000 row never rotates at all.
void TestActivityLogFile::rotatesBySize_data() {
    QTest::addColumn<int>("maxBytes");
    QTest::addColumn<int>("keep");
    QTest::addColumn<int>("entries");
    QTest::newRow("four old files") << 200 << 4 << 300;
    QTest::newRow("one old file") << 200 << 1 << 300;
    QTest::newRow("no old file") << 200 << 0 << 300;
    QTest::newRow("limit never reached") << 100000 << 2 << 300;
    // 40 × (3 characters + newline) = 160 bytes reaches the limit without passing it, so no
    // rotation is expected in this row.
    QTest::newRow("exactly full") << 160 << 2 << 40; // 4-byte entries fill 160 bytes exactly
}

void TestActivityLogFile::rotatesBySize() {
    QFETCH(int, maxBytes);
    QFETCH(int, keep);
    QFETCH(int, entries);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("activity.log"));
    QStringList written;
    {
        Sync::ActivityLogFile log(path, maxBytes, keep);
        // Entry i is its three-digit number followed by i % 7 x's; for example entry 13 is
        // "013xxxxxx", 9 bytes plus the newline.
        for (int i = 0; i < entries; ++i) {
            // Entries of varying size, each recognisable by its number.
            written << QString::number(i).rightJustified(3, QLatin1Char('0')) +
                           QString(i % 7, QLatin1Char('x'));
            // In the exactly-full row every entry is cut back to its three digits, so each line
            // takes 4 bytes.
            if (maxBytes == 160)
                written.last() = written.last().left(3);
            log.append(written.last());
        }
    }
    // Only the current file and the numbered old ones exist, none past the limit.
    QStringList expectedNames{QStringLiteral("activity.log")};
    // The allowed names are activity.log and activity.log.1 up to activity.log.<keep>; with keep =
    // 0 only the current file is allowed.
    for (int n = 1; n <= keep; ++n)
        expectedNames << QStringLiteral("activity.log.%1").arg(n);
    const QStringList present = QDir(dir.path()).entryList(QDir::Files);
    // Any file outside the allowed list, such as activity.log.<keep+1>, or any file larger than
    // maxBytes fails the test with that file's name.
    for (const QString& name : present) {
        QVERIFY2(expectedNames.contains(name), qPrintable(name));
        QVERIFY2(QFileInfo(dir.filePath(name)).size() <= maxBytes, qPrintable(name));
    }
    // Read oldest to newest: what is kept is an unbroken tail of what was written, ending with the
    // newest entry.
    QByteArray all;
    // The numbered files are read from the highest number down, because the highest number holds
    // the oldest entries and activity.log holds the newest.
    for (int n = keep; n >= 1; --n)
        all += readAll(dir.filePath(QStringLiteral("activity.log.%1").arg(n)));
    all += readAll(path);
    QVERIFY(!all.isEmpty());
    // No written entry contains a newline, so splitting on newlines and skipping empty parts gives
    // back the entries one by one.
    const QStringList kept = QString::fromUtf8(all).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY(kept.size() <= written.size());
    // The kept entries must equal the last kept.size() written ones, in order: a gap, a reordering
    // or a missing newest entry fails here.
    QCOMPARE(kept, written.mid(written.size() - kept.size()));
    if (maxBytes >= 100000) {
        QCOMPARE(kept.size(), written.size());
        QCOMPARE(present, QStringList{QStringLiteral("activity.log")});
    } else if (maxBytes == 160) {
        // Exactly 160 bytes in a single file shows that reaching the limit does not by itself
        // cause a rotation.
        QCOMPARE(present, QStringList{QStringLiteral("activity.log")});
        QCOMPARE(QFileInfo(path).size(), qint64(160));
    } else {
        // Rotation keeps what the limit allows: nearly all of keep + 1 files.
        QVERIFY(all.size() > qint64(maxBytes) * keep);
        QCOMPARE(present.size(), keep + 1);
    }
}

void TestActivityLogFile::entryLargerThanTheLimitStandsAlone() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("activity.log"));
    // Limit 50 with two old files. "before\n" is 7 bytes and the 121-byte entry cannot join it, so
    // "before" rotates to .1. The big entry is written whole into the fresh file even though it is
    // over the limit, and "after" then rotates it to .1, which pushes "before" to .2.
    Sync::ActivityLogFile log(path, 50, 2);
    log.append(QStringLiteral("before"));
    const QString big(120, QLatin1Char('B'));
    log.append(big);
    log.append(QStringLiteral("after"));
    QCOMPARE(readAll(path + QStringLiteral(".2")), QByteArray("before\n"));
    QCOMPARE(readAll(path + QStringLiteral(".1")), big.toUtf8() + '\n');
    QCOMPARE(readAll(path), QByteArray("after\n"));
}

void TestActivityLogFile::oversizedFileFromAnEarlierRunIsRotatedFirst() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("activity.log"));
    QFile old(path);
    // A 5000-byte file is already present, five times the 1000-byte limit used below.
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write(QByteArray(5000, 'o'));
    old.close();
    // Keep = 1: the first append has to move the oversized file to .1 untouched and start
    // activity.log with only the new entry.
    Sync::ActivityLogFile log(path, 1000, 1);
    log.append(QStringLiteral("new"));
    QCOMPARE(readAll(path), QByteArray("new\n"));
    QCOMPARE(QFileInfo(path + QStringLiteral(".1")).size(), qint64(5000));
}

void TestActivityLogFile::unwritableFolderWarnsOnceAndRecovers() {
    QTemporaryDir dir;
    // A plain file where the log folder should be: the folder cannot be created.
    const QString blocker = dir.filePath(QStringLiteral("TavoSync"));
    // A plain file takes the path where the log's folder has to go, so creating that folder fails.
    QFile block(blocker);
    QVERIFY(block.open(QIODevice::WriteOnly));
    block.close();
    const QString path = blocker + QStringLiteral("/activity.log");

    g_warnings.clear();
    // The previous handler is kept so it can be put back. collectWarnings does not forward
    // messages, so nothing is printed in between.
    const QtMessageHandler previous = qInstallMessageHandler(collectWarnings);
    {
        Sync::ActivityLogFile log(path, 1000, 2);
        // Three appends that fail in the same way are expected to give only one warning.
        log.append(QStringLiteral("lost 1"));
        log.append(QStringLiteral("lost 2"));
        log.append(QStringLiteral("lost 3"));
        // Once the blocking file is gone, the next append is expected to create the folder, so
        // appends keep trying after a failure.
        QVERIFY(QFile::remove(blocker));
        log.append(QStringLiteral("kept"));
    }
    // Restored before the checks below, because a failing QCOMPARE returns at once and would leave
    // collectWarnings installed for the following tests.
    qInstallMessageHandler(previous);
    QCOMPARE(g_warnings.size(), 1);
    QVERIFY2(g_warnings.first().startsWith(QStringLiteral("[ActivityLogFile] cannot create")),
             qPrintable(g_warnings.first()));
    // The failed entries are dropped and not kept for later: only the entry written after the
    // folder could be made is in the file.
    QCOMPARE(readAll(path), QByteArray("kept\n"));
}

// The log holds the cloud's error replies: nobody but the user may read it, also where an earlier
// version left the folder and the files open to everybody.
void TestActivityLogFile::onlyItsOwnerCanReadTheLog() {
    // Masks the permissions down to the nine owner, group and other bits, leaving out the user
    // bits that QFileInfo also reports, so results compare as plain modes such as 0700.
    const auto mode = [](const QString& path) {
        return int(QFileInfo(path).permissions() &
                   (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                    QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                    QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther));
    };
    // 0700 for folders and 0600 for files.
    const int folder700 = int(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const int file600 = int(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QFileDevice::Permissions open755 =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
        QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;

    QTemporaryDir dir;
    // The temporary folder is opened to 0755 so the final check can show that folders above the
    // ones the log creates are left as they are.
    QVERIFY(QFile::setPermissions(dir.path(), open755));
    const QString fresh = dir.filePath(QStringLiteral("share/R.A.R.U.Dodaridevaz/TavoSync/activity.log"));
    {
        // With a 30-byte limit, "error reply of the cloud\n" (25 bytes) and "rotated once\n" (13
        // bytes) cannot share a file, so one rotation produces .1, whose mode is checked as well.
        Sync::ActivityLogFile log(fresh, 30, 2);
        log.append(QStringLiteral("error reply of the cloud"));
        log.append(QStringLiteral("rotated once"));
    }
    // Every folder the log created along the path must be 0700, not only the last one.
    for (const char* folder : {"share", "share/R.A.R.U.Dodaridevaz", "share/R.A.R.U.Dodaridevaz/TavoSync"})
        QCOMPARE(mode(dir.filePath(QLatin1String(folder))), folder700);
    QCOMPARE(mode(fresh), file600);
    QCOMPARE(mode(fresh + QStringLiteral(".1")), file600);
    // Nothing above the folders it made is changed.
    QCOMPARE(QFileInfo(dir.path()).permissions() & open755, open755);

    // Left behind by an earlier version: a 0755 folder with 0644 files.
    const QString earlierFolder = dir.filePath(QStringLiteral("earlier"));
    QVERIFY(QDir().mkpath(earlierFolder));
    QVERIFY(QFile::setPermissions(earlierFolder, open755));
    const QString earlier = earlierFolder + QStringLiteral("/activity.log");
    // The current file and a rotated file are both made 0644 before the log is opened.
    for (const QString& path : {earlier, earlier + QStringLiteral(".1")}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("old\n");
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                    QFileDevice::ReadGroup | QFileDevice::ReadOther));
    }
    // "old\n" is far below the 1000-byte limit, so nothing rotates: the log has to tighten .1 in
    // place instead of replacing it.
    Sync::ActivityLogFile log(earlier, 1000, 2);
    log.append(QStringLiteral("new"));
    QCOMPARE(mode(earlierFolder), folder700);
    QCOMPARE(mode(earlier), file600);
    QCOMPARE(mode(earlier + QStringLiteral(".1")), file600);
    // The existing content stays, so tightening the mode does not recreate the current file.
    QCOMPARE(readAll(earlier), QByteArray("old\nnew\n"));
}

// Runs under a QCoreApplication without a GUI.
QTEST_GUILESS_MAIN(TestActivityLogFile)
#include "tst_activitylogfile.moc"
