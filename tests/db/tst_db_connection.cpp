// The connection and its two execution primitives on real database files: opening, closing,
// statement and transaction failures, and a second process holding the write lock.
#include "db/LocalDatabase.h"
#include "support/Capture.h"
#include "support/TestDatabase.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtTest>
#include <sqlite3.h>
#include <stdexcept>

namespace {

const QString queryError = QStringLiteral("[DB] Query execution error ");

// Runs `sql` and returns the values of its first column, one text per row.
QStringList column(LocalDatabase& db, const char* sql, bool* ok = nullptr) {
    QStringList values;
    SqlStatement statement;
    statement.sql = sql;
    statement.onRow = [&values](sqlite3_stmt* row) {
        const unsigned char* text = sqlite3_column_text(row, 0);
        values << (text ? QString::fromUtf8(reinterpret_cast<const char*>(text)) : QStringLiteral("<null>"));
    };
    const bool result = db.execute(statement);
    if (ok)
        *ok = result;
    return values;
}

// The lock-holding second process; stops it when the test leaves.
class LockHolder {
public:
    ~LockHolder() { release(); }

    // Starts it and waits until it holds the write lock.
    bool start(const QString& database, int holdMs, const QString& sql = QString()) {
        QStringList arguments{database, QString::number(holdMs)};
        if (!sql.isEmpty())
            arguments << sql;
        m_process.start(QStringLiteral(TAVO_DB_LOCK_HOLDER_EXE), arguments);
        if (!m_process.waitForStarted(10000))
            return false;
        while (!m_process.canReadLine()) {
            if (m_process.state() != QProcess::Running || !m_process.waitForReadyRead(10000)) {
                qWarning() << "lock holder:" << m_process.readAllStandardError();
                return false;
            }
        }
        return m_process.readLine().trimmed() == "locked";
    }
    bool isHolding() const { return m_process.state() == QProcess::Running; }
    // Asks it to commit and waits for it to end; true when it committed cleanly.
    bool release() {
        if (m_process.state() == QProcess::NotRunning)
            return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(20000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
            return false;
        }
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }

private:
    QProcess m_process;
};

} // namespace

class TestDbConnection : public QObject {
    Q_OBJECT

private slots:
    void opensExistingFileAndClosesOnce();
    void missingFileIsNotCreated();
    void emptyPathIsNoDatabase();
    void fileThatIsNotADatabase();
    void executeRunsCallbacks();
    void executeReportsFailures_data();
    void executeReportsFailures();
    void executeReportsCallbackException();
    void foreignExceptionReachesCaller();
    void transactionCommitsAll();
    void transactionEmpty();
    void transactionThirdStatementFails();
    void transactionRollsBackOnCallbackException();
    void groupCommitsItsWritesTogether_data();
    void groupCommitsItsWritesTogether();
    void groupCommitThatFailsRollsBack();
    void waitsForShortLock();
    void longLockFailsCleanly();
};

void TestDbConnection::opensExistingFileAndClosesOnce() {
    TestDatabase file;
    QVERIFY(file.isValid());
    DebugCapture debug;
    {
        LocalDatabase db(file.pathUtf8().c_str());
        QVERIFY(db.isOpen());
        QVERIFY(debug.contains(QStringLiteral("[DB] loaded file  ") + file.path()));
        QCOMPARE(debug.countStartingWith(queryError), 0);

        // Foreign keys are enforced on this connection.
        bool ok = false;
        QCOMPARE(column(db, "PRAGMA foreign_keys", &ok), QStringList{"1"});
        QVERIFY(ok);

        debug.clear();
        db.close();
        QCOMPARE(debug.lines(),
                 QStringList{QStringLiteral("[DB] file {} closed successfully ") + file.path()});
        QVERIFY(!db.isOpen());

        // A second close and every statement afterwards leave the released handle alone.
        debug.clear();
        db.close();
        QVERIFY(debug.lines().isEmpty());
        StdoutCapture out;
        column(db, "SELECT 1", &ok);
        QVERIFY(!ok);
        QVERIFY(!db.executeTransaction({SqlStatement{nullptr, nullptr, "SELECT 1"}}));
        std::string value;
        QVERIFY(!db.selectSettingValue("key", value));
        QVERIFY(!db.setBusyTimeout(100));
        QCOMPARE(out.text(), std::string("database connection is not open\n"
                                         "database connection is not open\n"));
        debug.clear();
    }
    // The destructor's close found nothing left to close.
    QVERIFY(debug.lines().isEmpty());
}

void TestDbConnection::missingFileIsNotCreated() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("absent.db"));
    DebugCapture debug;
    LocalDatabase db(path.toUtf8().constData());
    QVERIFY(!db.isOpen());
    QCOMPARE(debug.lines(), QStringList{QStringLiteral("[DB] Can't load database file:  ") + path});
    QVERIFY(!QFile::exists(path));

    // The object stays usable: every operation fails without touching a handle.
    std::vector<PatientRecord> patients;
    std::vector<SessionRecord> sessions;
    SessionRecord session;
    std::string value;
    QVERIFY(!db.selectPatientsToSync(patients));
    QVERIFY(!db.selectSessionsToSync(sessions));
    QVERIFY(!db.selectSession(1, session));
    QVERIFY(!db.selectSettingValue("key", value));
    QVERIFY(!db.setSettingValue("key", "value"));
    QVERIFY(!db.upsertPatientFromCloud({PatientRecord()}, 1));
    QVERIFY(!db.executeTransaction({}));
    QVERIFY(patients.empty());
    QVERIFY(sessions.empty());
    debug.clear();
    db.close();
    QVERIFY(debug.lines().isEmpty());
    QVERIFY(!QFile::exists(path));
}

// An unset database path in the settings arrives as an empty text.
void TestDbConnection::emptyPathIsNoDatabase() {
    DebugCapture debug;
    LocalDatabase db("");
    QVERIFY(!db.isOpen());
    QCOMPARE(debug.lines(), QStringList{QStringLiteral("[DB] Can't load database file:  ")});
    StdoutCapture out;
    std::string value;
    QVERIFY(!db.selectSettingValue("key", value));
    QCOMPARE(out.text(), std::string("database connection is not open\n"));
}

void TestDbConnection::fileThatIsNotADatabase() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("garbage.db"));
    QFile garbage(path);
    QVERIFY(garbage.open(QIODevice::WriteOnly));
    garbage.write(QByteArray(4096, 'x'));
    garbage.close();

    // Opening succeeds lazily; the first read (the users query of the constructor) fails and is
    // only reported.
    DebugCapture debug;
    StdoutCapture out;
    LocalDatabase db(path.toUtf8().constData());
    QVERIFY(debug.contains(QStringLiteral("[DB] loaded file  ") + path));
    QVERIFY(debug.contains(queryError + QStringLiteral("file is not a database")));
    QCOMPARE(out.text(), std::string("file is not a database\n"));
    std::vector<PatientRecord> patients;
    QVERIFY(!db.selectPatientsToSync(patients));
}

void TestDbConnection::executeRunsCallbacks() {
    TestDatabase file;
    QVERIFY(file.isValid());
    QVERIFY(file.exec("INSERT INTO Settings (id, value) VALUES ('a', 'one'), ('b', 'two'), ('c', NULL);"));
    LocalDatabase db(file.pathUtf8().c_str());
    DebugCapture debug;
    StdoutCapture out;

    // The binder runs once, before the rows; every row reaches onRow.
    QStringList events;
    SqlStatement statement;
    statement.sql = "SELECT id FROM Settings WHERE id >= ?1 ORDER BY id";
    statement.bind = [&events](sqlite3_stmt* prepared) {
        events << QStringLiteral("bind");
        LocalDatabase::bindText(prepared, 1, "b", false);
    };
    statement.onRow = [&events](sqlite3_stmt* row) {
        events << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(row, 0)));
    };
    QVERIFY(db.execute(statement));
    QCOMPARE(events, (QStringList{"bind", "b", "c"}));

    // No rows: onRow never runs.
    events.clear();
    statement.bind = [](sqlite3_stmt* prepared) { LocalDatabase::bindText(prepared, 1, "z", false); };
    QVERIFY(db.execute(statement));
    QVERIFY(events.isEmpty());

    // No binder: the parameter stays NULL, which matches nothing.
    statement.bind = nullptr;
    QVERIFY(db.execute(statement));
    QVERIFY(events.isEmpty());

    // The text is bound up to its first NUL byte only.
    statement.bind = [](sqlite3_stmt* prepared) {
        LocalDatabase::bindText(prepared, 1, std::string("c\0ignored", 9), false);
    };
    QVERIFY(db.execute(statement));
    QCOMPARE(events, QStringList{"c"});

    // Only the first statement of a text is run.
    QVERIFY(db.execute(
        SqlStatement{nullptr, nullptr, "DELETE FROM Settings WHERE id = 'a'; DELETE FROM Settings;"}));
    QCOMPARE(file.count("SELECT * FROM Settings"), 2);

    // A text that compiles to no statement runs nothing and succeeds.
    QVERIFY(db.execute(SqlStatement{nullptr, nullptr, "  -- nothing"}));

    QVERIFY(out.text().empty());
    QCOMPARE(debug.countStartingWith(queryError), 0);
}

void TestDbConnection::executeReportsFailures_data() {
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("callbacksRun");

    QTest::newRow("prepare: missing table") << QString() << "SELECT * FROM Nope"
                                            << "no such table: Nope" << false;
    QTest::newRow("prepare: syntax") << QString() << "SELEKT 1"
                                     << "near \"SELEKT\": syntax error" << false;
    QTest::newRow("step: foreign key")
        << QString() << "INSERT INTO Sessions (patientFC, status) VALUES ('NOBODY', 'CLOSED')"
        << "FOREIGN KEY constraint failed" << true;
    QTest::newRow("step: unique") << "INSERT INTO Patients (fiscalcode) VALUES ('FC1');"
                                  << "INSERT INTO Patients (fiscalcode) VALUES ('FC1')"
                                  << "UNIQUE constraint failed: Patients.fiscalcode" << true;
    QTest::newRow("step: check") << QString() << "INSERT INTO Patients (fiscalcode) VALUES ('')"
                                 << "CHECK constraint failed: length(fiscalcode) > 0" << true;
}

void TestDbConnection::executeReportsFailures() {
    QFETCH(QString, setup);
    QFETCH(QString, sql);
    QFETCH(QString, message);
    QFETCH(bool, callbacksRun);

    TestDatabase file;
    QVERIFY(file.isValid());
    if (!setup.isEmpty())
        QVERIFY(file.exec(setup));
    const int patientsBefore = file.count("SELECT * FROM Patients");
    LocalDatabase db(file.pathUtf8().c_str());

    DebugCapture debug;
    StdoutCapture out;
    bool bound = false;
    bool rowSeen = false;
    const QByteArray text = sql.toUtf8();
    SqlStatement statement{[&rowSeen](sqlite3_stmt*) { rowSeen = true; },
                           [&bound](sqlite3_stmt*) { bound = true; }, text.constData()};
    QVERIFY(!db.execute(statement));
    QCOMPARE(debug.lines(), QStringList{queryError + message});
    QCOMPARE(QString::fromStdString(out.text()), message + QLatin1Char('\n'));
    QCOMPARE(bound, callbacksRun);
    QVERIFY(!rowSeen);
    QCOMPARE(file.count("SELECT * FROM Patients"), patientsBefore);
    QCOMPARE(file.count("SELECT * FROM Sessions"), 0);

    // The failed statement was finalized: the connection carries on.
    bool ok = false;
    QCOMPARE(column(db, "SELECT count(*) FROM Patients", &ok), QStringList{QString::number(patientsBefore)});
    QVERIFY(ok);
}

void TestDbConnection::executeReportsCallbackException() {
    TestDatabase file;
    QVERIFY(file.isValid());
    QVERIFY(file.exec("INSERT INTO Settings (id, value) VALUES ('a', '1'), ('b', '2');"));
    LocalDatabase db(file.pathUtf8().c_str());

    StdoutCapture out;
    int rows = 0;
    SqlStatement statement;
    statement.sql = "SELECT id FROM Settings";
    statement.onRow = [&rows](sqlite3_stmt*) {
        ++rows;
        throw std::runtime_error("reader gave up");
    };
    QVERIFY(!db.execute(statement));
    QCOMPARE(rows, 1);
    QCOMPARE(out.text(), std::string("reader gave up\n"));

    // A parameter that does not bind stops the statement before it runs with NULL in its place.
    QVERIFY(file.exec("INSERT INTO Settings (id, value) VALUES ('c', 'kept');"));
    statement.onRow = nullptr;
    statement.sql = "UPDATE Settings SET value = ?1 WHERE id = 'c'";
    statement.bind = [](sqlite3_stmt* prepared) { LocalDatabase::bindText(prepared, 2, "x", false); };
    DebugCapture debug;
    QVERIFY(!db.execute(statement));
    QCOMPARE(debug.lines(), QStringList{queryError + "column index out of range"});
    QCOMPARE(out.text(), std::string("reader gave up\ncolumn index out of range\n"));
    QCOMPARE(file.scalar("SELECT value FROM Settings WHERE id = 'c'").toString(), QStringLiteral("kept"));

    // A write after the abandoned read is not blocked by a statement left open.
    QVERIFY(db.setSettingValue("a", "3"));
    QCOMPARE(file.scalar("SELECT value FROM Settings WHERE id = 'a'").toString(), QStringLiteral("3"));
}

void TestDbConnection::foreignExceptionReachesCaller() {
    TestDatabase file;
    QVERIFY(file.isValid());
    LocalDatabase db(file.pathUtf8().c_str());
    SqlStatement statement;
    statement.sql = "SELECT 1";
    statement.onRow = [](sqlite3_stmt*) { throw 42; };
    bool caught = false;
    try {
        db.execute(statement);
    } catch (int) {
        caught = true;
    }
    QVERIFY(caught);
    // The statement was finalized on the way out (the sanitizer build would see it leak otherwise),
    // and the connection still works.
    QVERIFY(db.setSettingValue("a", "1"));
}

void TestDbConnection::transactionCommitsAll() {
    TestDatabase file;
    QVERIFY(file.isValid());
    LocalDatabase db(file.pathUtf8().c_str());
    QStringList seen;
    SqlStatement read;
    read.sql = "SELECT id FROM Settings ORDER BY id";
    read.onRow = [&seen](sqlite3_stmt* row) {
        seen << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(row, 0)));
    };
    QVERIFY(db.executeTransaction({
        SqlStatement{nullptr, nullptr, "INSERT INTO Settings (id, value) VALUES ('a', '1')"},
        SqlStatement{nullptr, nullptr, "INSERT INTO Settings (id, value) VALUES ('b', '2')"},
        read,
    }));
    // The reading statement saw the transaction's own writes.
    QCOMPARE(seen, (QStringList{"a", "b"}));
    QCOMPARE(file.count("SELECT * FROM Settings"), 2);
}

void TestDbConnection::groupCommitsItsWritesTogether_data() {
    QTest::addColumn<QString>("end");
    QTest::newRow("commitGroup") << QStringLiteral("commit");
    // A transaction cannot nest: the group's writes are committed first, then the transaction's.
    QTest::newRow("executeTransaction") << QStringLiteral("transaction");
    QTest::newRow("close") << QStringLiteral("close");
}

void TestDbConnection::groupCommitsItsWritesTogether() {
    QFETCH(QString, end);
    TestDatabase file;
    QVERIFY(file.isValid());
    LocalDatabase db(file.pathUtf8().c_str());
    QVERIFY(!db.inGroup());
    QVERIFY(db.beginGroup());
    QVERIFY(db.inGroup());
    QVERIFY(db.beginGroup()); // already open: the same group
    QVERIFY(db.execute(SqlStatement{nullptr, nullptr, "INSERT INTO Settings (id, value) VALUES ('a', '1')"}));
    QVERIFY(db.execute(SqlStatement{nullptr, nullptr, "INSERT INTO Settings (id, value) VALUES ('b', '2')"}));
    // The connection sees its own writes; the file holds none of them yet.
    QCOMPARE(column(db, "SELECT id FROM Settings ORDER BY id"), (QStringList{"a", "b"}));
    QCOMPARE(file.count("SELECT * FROM Settings"), 0);

    int expected = 2;
    if (end == QLatin1String("commit")) {
        QVERIFY(db.commitGroup());
    } else if (end == QLatin1String("transaction")) {
        QVERIFY(db.executeTransaction(
            {SqlStatement{nullptr, nullptr, "INSERT INTO Settings (id, value) VALUES ('c', '3')"}}));
        expected = 3;
    } else {
        db.close();
    }
    QVERIFY(!db.inGroup());
    QCOMPARE(file.count("SELECT * FROM Settings"), expected);
    QVERIFY(db.commitGroup()); // nothing open: nothing to do
    if (db.isOpen()) {
        // Back in autocommit mode.
        QVERIFY(
            db.execute(SqlStatement{nullptr, nullptr, "INSERT INTO Settings (id, value) VALUES ('d', '4')"}));
        QCOMPARE(file.count("SELECT * FROM Settings"), expected + 1);
    }
}

void TestDbConnection::groupCommitThatFailsRollsBack() {
    TestDatabase file;
    QVERIFY(file.isValid());
    LocalDatabase db(file.pathUtf8().c_str());
    QVERIFY(db.setBusyTimeout(50));
    QVERIFY(db.beginGroup());
    QVERIFY(db.execute(SqlStatement{nullptr, nullptr, "INSERT INTO Settings (id, value) VALUES ('a', '1')"}));
    // A reader in the middle of a transaction keeps the commit from writing the file.
    QVERIFY(file.exec("BEGIN; SELECT count(*) FROM Settings;"));
    DebugCapture debug;
    QVERIFY(!db.commitGroup());
    QVERIFY(!db.inGroup());
    QVERIFY(file.exec("COMMIT;"));
    // Nothing of the group stayed behind, and the connection writes on by itself.
    QCOMPARE(file.count("SELECT * FROM Settings"), 0);
    QCOMPARE(column(db, "SELECT id FROM Settings"), QStringList());
    QVERIFY(db.execute(SqlStatement{nullptr, nullptr, "INSERT INTO Settings (id, value) VALUES ('b', '2')"}));
    QCOMPARE(file.count("SELECT * FROM Settings"), 1);
}

void TestDbConnection::transactionEmpty() {
    TestDatabase file;
    QVERIFY(file.isValid());
    LocalDatabase db(file.pathUtf8().c_str());
    DebugCapture debug;
    QVERIFY(db.executeTransaction({}));
    QVERIFY(debug.lines().isEmpty());
    // No transaction was left open: a plain statement commits by itself.
    QVERIFY(db.execute(SqlStatement{nullptr, nullptr, "INSERT INTO Settings (id, value) VALUES ('a', '1')"}));
    QCOMPARE(file.count("SELECT * FROM Settings"), 1);
}

void TestDbConnection::transactionThirdStatementFails() {
    TestDatabase file;
    QVERIFY(file.isValid());
    QVERIFY(file.exec("INSERT INTO Settings (id, value) VALUES ('kept', 'before');"));
    LocalDatabase db(file.pathUtf8().c_str());

    DebugCapture debug;
    StdoutCapture out;
    bool fourthBound = false;
    bool fifthBound = false;
    QVERIFY(!db.executeTransaction({
        SqlStatement{nullptr, nullptr, "INSERT INTO Settings (id, value) VALUES ('a', '1')"},
        SqlStatement{nullptr, nullptr, "UPDATE Settings SET value = 'after' WHERE id = 'kept'"},
        SqlStatement{nullptr, nullptr, "INSERT INTO Patients (fiscalcode) VALUES ('')"},
        SqlStatement{nullptr, [&fourthBound](sqlite3_stmt*) { fourthBound = true; },
                     "INSERT INTO Settings (id, value) VALUES ('d', '4')"},
        SqlStatement{nullptr, [&fifthBound](sqlite3_stmt*) { fifthBound = true; },
                     "INSERT INTO Settings (id, value) VALUES ('e', '5')"},
    }));
    QCOMPARE(debug.lines(), QStringList{queryError + "CHECK constraint failed: length(fiscalcode) > 0"});
    QVERIFY(out.text().empty());
    QVERIFY(!fourthBound);
    QVERIFY(!fifthBound);
    QCOMPARE(file.count("SELECT * FROM Settings"), 1);
    QCOMPARE(file.scalar("SELECT value FROM Settings WHERE id = 'kept'").toString(),
             QStringLiteral("before"));
    QCOMPARE(file.count("SELECT * FROM Patients"), 0);

    // The rollback ended the transaction: the next one starts afresh and commits.
    QVERIFY(db.executeTransaction({SqlStatement{nullptr, nullptr, "DELETE FROM Settings"}}));
    QCOMPARE(file.count("SELECT * FROM Settings"), 0);
}

void TestDbConnection::transactionRollsBackOnCallbackException() {
    TestDatabase file;
    QVERIFY(file.isValid());
    LocalDatabase db(file.pathUtf8().c_str());
    // Every exception type is caught inside a transaction, and the open read statement is ended
    // before the rollback.
    SqlStatement reader{[](sqlite3_stmt*) { throw 7; }, nullptr, "SELECT id FROM Settings"};
    QVERIFY(!db.executeTransaction({
        SqlStatement{nullptr, nullptr, "INSERT INTO Settings (id, value) VALUES ('a', '1')"},
        reader,
    }));
    QCOMPARE(file.count("SELECT * FROM Settings"), 0);
    QVERIFY(db.setSettingValue("a", "1"));
}

// The workstation application commits while the agent writes: the agent's statement waits for the
// lock instead of failing, and runs after the other writer's change.
void TestDbConnection::waitsForShortLock() {
    TestDatabase file;
    QVERIFY(file.isValid());
    QVERIFY(file.exec("INSERT INTO Settings (id, value) VALUES ('last', 'initial');"));
    LocalDatabase db(file.pathUtf8().c_str());
    QVERIFY(db.isOpen());

    // Well inside the timeout, so a stalled disk during the other commit still fits.
    const int holdMs = LocalDatabase::DefaultBusyTimeoutMs / 10;
    LockHolder holder;
    QVERIFY(holder.start(file.path(), holdMs,
                         QStringLiteral("UPDATE Settings SET value = 'workstation' WHERE id = 'last'")));
    QVERIFY(holder.isHolding());

    DebugCapture debug;
    QElapsedTimer waited;
    waited.start();
    const bool written = db.setSettingValue("last", "agent");
    QVERIFY2(written,
             qPrintable(debug.lines().join('\n') + QStringLiteral(" after %1 ms").arg(waited.elapsed())));
    QCOMPARE(debug.countStartingWith(queryError), 0);
    QVERIFY(holder.release());
    QCOMPARE(file.scalar("SELECT value FROM Settings WHERE id = 'last'").toString(), QStringLiteral("agent"));

    // The same for a transaction.
    QVERIFY(holder.start(file.path(), holdMs,
                         QStringLiteral("INSERT INTO Patients (fiscalcode) VALUES ('WS1')")));
    PatientRecord patient;
    patient.fiscalCode = "CLOUD1";
    QVERIFY(db.upsertPatientFromCloud({patient}, 1000));
    QVERIFY(holder.release());
    QCOMPARE(file.count("SELECT * FROM Patients"), 2);
}

// A lock held past the busy timeout: statements fail cleanly, the upsert changes nothing, and once
// the lock is gone the same calls succeed.
void TestDbConnection::longLockFailsCleanly() {
    TestDatabase file;
    QVERIFY(file.isValid());
    QVERIFY(file.exec("INSERT INTO Settings (id, value) VALUES ('last', 'initial');"
                      "INSERT INTO Patients (fiscalcode, name, synced_at) VALUES ('FC1', 'Old', 5);"));
    LocalDatabase db(file.pathUtf8().c_str());
    QVERIFY(db.setBusyTimeout(300));

    LockHolder holder;
    QVERIFY(holder.start(file.path(), 120000));

    DebugCapture debug;
    StdoutCapture out;
    QVERIFY(!db.setSettingValue("last", "agent"));
    QCOMPARE(out.text(), std::string("database is locked\n"));

    PatientRecord existing;
    existing.fiscalCode = "FC1";
    existing.name = "New";
    PatientRecord added;
    added.fiscalCode = "FC2";
    QVERIFY(!db.upsertPatientFromCloud({added, existing}, 1000));
    QCOMPARE(debug.lines(), (QStringList{queryError + "database is locked",
                                         QStringLiteral("inside upsertPatientFromCloud -------------"),
                                         queryError + "database is locked"}));
    // Readers are not blocked by another process's pending write.
    std::string value;
    QVERIFY(db.selectSettingValue("last", value));
    QCOMPARE(value, std::string("initial"));
    QVERIFY(holder.isHolding());

    QVERIFY(holder.release());
    QCOMPARE(file.count("SELECT * FROM Patients"), 1);
    QCOMPARE(file.scalar("SELECT name FROM Patients WHERE fiscalcode = 'FC1'").toString(),
             QStringLiteral("Old"));

    QVERIFY(db.setSettingValue("last", "agent"));
    QVERIFY(db.upsertPatientFromCloud({added, existing}, 1000));
    QCOMPARE(file.count("SELECT * FROM Patients"), 2);
    QCOMPARE(file.scalar("SELECT name FROM Patients WHERE fiscalcode = 'FC1'").toString(),
             QStringLiteral("New"));
}

QTEST_GUILESS_MAIN(TestDbConnection)
#include "tst_db_connection.moc"
