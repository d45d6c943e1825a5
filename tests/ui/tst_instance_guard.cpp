// The single-instance guard between real processes: tavo-guard-probe plays the starting agent.
// Every test uses a key of its own, so these tests never meet a running agent or each other.
#include "app/InstanceGuard.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opened by the test before any probe, so that this process creates the semaphore and removes it
// at the end even when a probe that used it was killed.
using SemaphoreKeeper = InstanceGuard;

QString uniqueKey() {
    return QStringLiteral("tavo_guard_test_%1_%2")
        .arg(QCoreApplication::applicationPid())
        .arg(QRandomGenerator::global()->generate());
}

// One probe process with line-wise access to its reports.
class Probe {
public:
    // With a gate (a FIFO), the probe reports "ready" once its guard is built and claims only when
    // every writer has closed the gate.
    explicit Probe(const QString& key, const QString& gate = QString()) : Probe(key, gate, -1, QString()) {}
    // A probe of another account (uid and gid `uid`, needs root), with its own temporary folder.
    Probe(const QString& key, const QString& gate, int uid, const QString& tmpDir) {
        QStringList args{key};
        if (!gate.isEmpty())
            args << gate;
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (!tmpDir.isEmpty()) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("TMPDIR"), tmpDir);
            m_process.setProcessEnvironment(env);
        }
        if (uid < 0) {
            m_process.start(QStringLiteral(TAVO_GUARD_PROBE_EXE), args);
            return;
        }
        m_process.start(QStringLiteral("setpriv"),
                        QStringList{QStringLiteral("--reuid=%1").arg(uid),
                                    QStringLiteral("--regid=%1").arg(uid), QStringLiteral("--clear-groups"),
                                    QStringLiteral(TAVO_GUARD_PROBE_EXE)} +
                            args);
    }
    ~Probe() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // Next report line, or an empty text when none arrives within the wait.
    QByteArray line(int timeoutMs = 20000) {
        QDeadlineTimer deadline(timeoutMs);
        while (!m_process.canReadLine()) {
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
                return m_process.canReadLine() ? m_process.readLine().trimmed() : QByteArray();
            m_process.waitForReadyRead(qMax<qint64>(1, qMin<qint64>(200, deadline.remainingTime())));
        }
        return m_process.readLine().trimmed();
    }
    // Reads both reports of the claim; true when the probe claimed.
    bool claimed(bool* sawOther = nullptr) {
        const QByteArray other = line();
        if (sawOther)
            *sawOther = other == "other:yes";
        return line() == "claimed";
    }
    bool release() {
        m_process.write("release\n");
        return line() == "released" && m_process.waitForFinished(20000) &&
               m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }
    bool endByClosingInput() {
        m_process.closeWriteChannel();
        return line() == "released" && m_process.waitForFinished(20000) && m_process.exitCode() == 0;
    }
    void killHard() {
        ::kill(static_cast<pid_t>(m_process.processId()), SIGKILL);
        m_process.waitForFinished(20000);
    }
    QProcess::ExitStatus exitStatus() const { return m_process.exitStatus(); }

private:
    QProcess m_process;
};

} // namespace

class TestInstanceGuard : public QObject {
    Q_OBJECT
private slots:
    void derivedKeys_data();
    void derivedKeys();
    void secondProcessRefusedWhileFirstHolds();
    void startAfterNormalEnd();
    void startAfterFirstWasKilled();
    void simultaneousStartsNeverBothRun();
    void holderInThisProcess();
    void otherUserOfTheMachineIsRefused();
};

void TestInstanceGuard::derivedKeys_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("salt");
    QTest::addColumn<QString>("expected");
    // Digests computed independently with sha1sum over the concatenated UTF-8 bytes.
    QTest::newRow("agent semaphore") << "tavo_sync_instance_key"
                                     << "_semGuardId"
                                     << "12e95149e77eb94cc68bde41e215c7dd819e2c9b";
    QTest::newRow("agent segment") << "tavo_sync_instance_key"
                                   << "_memRegionTag"
                                   << "f212abbdb594894e96e75ad0f387923ffab41760";
    QTest::newRow("non-ASCII key is hashed as UTF-8") << QString::fromUtf8("cl\xc3\xa9") << "_semGuardId"
                                                      << "f70491ed20a070b4332de12b21cdda506daaf3e1";
}

void TestInstanceGuard::derivedKeys() {
    QFETCH(QString, key);
    QFETCH(QString, salt);
    QFETCH(QString, expected);
    QCOMPARE(InstanceGuard::hashedKey(key, salt), expected);
}

void TestInstanceGuard::secondProcessRefusedWhileFirstHolds() {
    const QString key = uniqueKey();
    SemaphoreKeeper keeper(key);
    Probe first(key);
    bool sawOther = true;
    QVERIFY(first.claimed(&sawOther));
    QVERIFY(!sawOther);

    // Refused however often it is tried while the first one holds the segment.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Probe second(key);
        QVERIFY(!second.claimed(&sawOther));
        QVERIFY(sawOther);
        QVERIFY(second.release());
    }

    // A refused start must not have disturbed the holder's claim.
    {
        Probe third(key);
        QVERIFY(!third.claimed());
        QVERIFY(third.release());
    }

    QVERIFY(first.release());
    Probe after(key);
    QVERIFY(after.claimed(&sawOther));
    QVERIFY(!sawOther);
    QVERIFY(after.release());
}

void TestInstanceGuard::startAfterNormalEnd() {
    const QString key = uniqueKey();
    SemaphoreKeeper keeper(key);
    {
        Probe first(key);
        QVERIFY(first.claimed());
        QVERIFY(first.endByClosingInput());
    }
    Probe next(key);
    QVERIFY(next.claimed());
    QVERIFY(next.release());
}

void TestInstanceGuard::startAfterFirstWasKilled() {
    const QString key = uniqueKey();
    SemaphoreKeeper keeper(key);
    for (int round = 0; round < 2; ++round) {
        Probe victim(key);
        QVERIFY(victim.claimed());
        victim.killHard();
        QCOMPARE(victim.exitStatus(), QProcess::CrashExit);

        // The killed process never detached: the segment is left behind until the next guard
        // clears it.
        Probe next(key);
        bool sawOther = true;
        QVERIFY2(next.claimed(&sawOther), "a start after a SIGKILL must succeed");
        QVERIFY(!sawOther);
        // And the new holder is a real one.
        Probe refused(key);
        QVERIFY(!refused.claimed());
        QVERIFY(refused.release());
        if (round == 0) {
            QVERIFY(next.release());
        } else {
            next.killHard();
        }
    }
    Probe last(key);
    QVERIFY(last.claimed());
    QVERIFY(last.release());
}

void TestInstanceGuard::simultaneousStartsNeverBothRun() {
    const QString key = uniqueKey();
    SemaphoreKeeper keeper(key);
    const int processes = 5;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    for (int round = 0; round < 20; ++round) {
        // Every probe builds its guard and then waits at a gate (a FIFO) that this test holds
        // open; closing it lets them all claim at the same moment, however long each took to
        // start.
        const QByteArray gate = QFile::encodeName(dir.filePath(QStringLiteral("gate%1").arg(round)));
        QCOMPARE(::mkfifo(gate.constData(), 0600), 0);
        int gateFd = ::open(gate.constData(), O_RDWR | O_CLOEXEC);
        QVERIFY(gateFd >= 0);
        const auto closeGate = qScopeGuard([&gateFd] {
            if (gateFd >= 0)
                ::close(gateFd);
            gateFd = -1;
        });
        std::vector<std::unique_ptr<Probe>> probes;
        for (int i = 0; i < processes; ++i)
            probes.push_back(std::make_unique<Probe>(key, QFile::decodeName(gate)));
        for (auto& probe : probes)
            QCOMPARE(probe->line(), QByteArray("ready"));
        ::close(gateFd);
        gateFd = -1;
        int claimedCount = 0;
        for (auto& probe : probes)
            claimedCount += probe->claimed() ? 1 : 0;
        QCOMPARE(claimedCount, 1);
        for (auto& probe : probes)
            QVERIFY(probe->release());
    }
}

void TestInstanceGuard::holderInThisProcess() {
    const QString key = uniqueKey();
    {
        InstanceGuard guard(key);
        QVERIFY(!guard.otherInstanceActive());
        QVERIFY(guard.claim());
        // The holder never sees itself as another instance, and a repeated claim keeps the hold.
        QVERIFY(!guard.otherInstanceActive());
        QVERIFY(guard.claim());
        {
            Probe other(key);
            QVERIFY(!other.claimed());
            QVERIFY(other.release());
        }
        guard.relinquish();
        guard.relinquish(); // nothing held any more: harmless
        {
            Probe other(key);
            QVERIFY(other.claimed());
            QVERIFY(other.release());
        }
        QVERIFY(guard.claim());
        // destruction releases
    }
    Probe after(key);
    QVERIFY(after.claimed());
    QVERIFY(after.release());
}

// The guard is per machine: the workstation database and its settings are shared by every account
// of the PC, and two agents would upload the same patients and sessions twice. A second user who
// logs in while the first one's agent runs is refused, whichever of them holds the guard; once
// the holder ends, the other user can start.
void TestInstanceGuard::otherUserOfTheMachineIsRefused() {
    if (::geteuid() != 0)
        QSKIP("switching to two other accounts needs root");
    // Two unprivileged accounts present on every Debian system (daemon and nobody), sharing one
    // temporary folder as users of one machine share /tmp.
    QTemporaryDir shared;
    QVERIFY(QFile::setPermissions(shared.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                     QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                     QFileDevice::WriteOther | QFileDevice::ExeOther));
    const QString key = uniqueKey();
    // Claims the key as the account uid while nobody holds it. The system keys of the segment and
    // of the semaphore that guards it come from the inodes of two key files in the temporary
    // folder (ftok keeps 16 bits of each), so a new key file can meet a stale segment or semaphore
    // that a killed root process left behind, which an unprivileged account can neither use nor
    // clear (and the file system hands out freed inodes again, so such meetings are frequent where
    // killed tests left many: this machine held 6,000 stale semaphores after a day of runs). That
    // is not what this test is about: both key files are moved aside and the claim tried again,
    // with new inodes. (Moving only the segment's file kept a colliding semaphore for every try.)
    const auto claimAlone = [&](int uid) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            auto probe = std::make_unique<Probe>(key, QString(), uid, shared.path());
            if (probe->claimed())
                return probe;
            probe->release();
            // Moved aside, not removed: their inodes stay taken, so the next key files get others.
            for (const QString& file : QDir(shared.path()).entryList({QStringLiteral("qipc_*")}))
                QFile::rename(shared.filePath(file),
                              shared.filePath(QStringLiteral("taken-%1-").arg(attempt) + file));
        }
        return std::unique_ptr<Probe>();
    };
    for (const auto& [firstUid, secondUid] : {std::pair<int, int>{1, 65534}, std::pair<int, int>{65534, 1}}) {
        const auto first = claimAlone(firstUid);
        QVERIFY(first);
        Probe second(key, QString(), secondUid, shared.path());
        QVERIFY2(!second.claimed(),
                 qPrintable(QStringLiteral("uid %1 after uid %2").arg(secondUid).arg(firstUid)));
        QVERIFY(second.release());
        QVERIFY(first->release());
        const auto after = claimAlone(secondUid);
        QVERIFY(after);
        QVERIFY(after->release());
    }
}

QTEST_GUILESS_MAIN(TestInstanceGuard)
#include "tst_instance_guard.moc"
