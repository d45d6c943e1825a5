// Systematic faults against the real agent, the reference cloud and a realistic workstation: a few
// patients, ten finished sessions with every kind of raw file, one larger file. A first clean run
// counts the API requests of a full first cycle (N). Then, for every i from 1 to N, a fresh
// workstation is synchronised while the i-th request the cloud receives meets one fault:
//
//   kill  the cloud does the work of request i and holds its answer; the agent is killed with
//         SIGKILL and started again;
//   500   request i is answered 500 without doing its work;
//   drop  the connection of request i is closed without an answer;
//   hang  request i gets no answer at all; the agent's request time limit ends it;
//
// and the agent is left to converge. After each run: every session marked on the workstation is
// on the cloud with all its files, sizes and SHA-256 equal; no local row or file changed except
// the synchronisation columns and the markers. Sessions created twice and files sent twice are
// counted and printed; lost or falsely marked sessions fail the test.
//
// Each fault kind is its own CTest entry (the function's data tag), so two kinds can run at once.

#include "AgentRun.h"
#include "support/VirtualDisplay.h"
#include "WorkstationDb.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QtTest>
#include <algorithm>
#include <functional>
#include <memory>

namespace {

// Short limits keep a run short: cycles follow each other quickly and a hung request ends soon.
const QStringList kWorkstation{QStringLiteral("--patients"),
                               QStringLiteral("3"),
                               QStringLiteral("--sessions"),
                               QStringLiteral("10"),
                               QStringLiteral("--open-sessions"),
                               QStringLiteral("1"),
                               QStringLiteral("--oximetry-sessions"),
                               QStringLiteral("10"),
                               QStringLiteral("--seconds"),
                               QStringLiteral("2"),
                               QStringLiteral("--interval"),
                               QStringLiteral("250"),
                               QStringLiteral("--request-timeout"),
                               QStringLiteral("1500"),
                               QStringLiteral("--seed"),
                               QStringLiteral("5")};
constexpr int kConvergeMs = 90000;
// The larger file: about 1 MB, so that its upload spans many socket writes.
constexpr int kLargeFileLines = 40000;

QByteArray sha256(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return h.result().toHex();
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs, int pollMs = 25) {
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(pollMs);
    }
    return true;
}

// What the workstation owns: every row without the synchronisation columns, every file of the
// data folder except the markers, by content.
struct LocalSnapshot {
    QList<QVariantList> patients;
    QList<QVariantList> sessions;
    QList<QVariantList> users;
    QMap<QString, QByteArray> files;

    static LocalSnapshot take(const AgentRun& run) {
        LocalSnapshot s;
        // Read-write, as the workstation application opens it: an agent killed inside a
        // transaction leaves a journal that only a writer rolls back.
        WorkstationDb db(run.databasePath(), true);
        // NULL and empty text are the same to the workstation application.
        s.patients = db.rows(QStringLiteral(
            "SELECT id, fiscalcode, name, surname, coalesce(phone, ''), coalesce(email, ''),"
            " coalesce(birthplace, ''), birthdate, sex, height, weight, coalesce(note, ''),"
            " coalesce(pacemaker, ''), cons_pers, cons_sens, status FROM Patients ORDER BY id"));
        s.sessions = db.rows(QStringLiteral(
            "SELECT id, patientFC, status, whoOpenedID, whoImportedID, whoAnalyzedID, startRecDate,"
            " startSetupDate, endRecDate, importDate, reportGenerationDate, reportPathName, dataPathName"
            " FROM Sessions ORDER BY id"));
        s.users = db.rows(QStringLiteral("SELECT * FROM USERS ORDER BY id"));
        QDirIterator it(run.dataPath(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (!path.endsWith(QLatin1String(".app")))
                s.files.insert(QDir(run.dataPath()).relativeFilePath(path), sha256(path));
        }
        return s;
    }
};

struct Tally {
    int runs = 0;
    int kills = 0;
    int createdTwice = 0;
    int repeatsAnswered = 0;
    int filesSentTwice = 0;
};

} // namespace

class TestFaultSuite : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void convergesAfterEveryFault_data();
    void convergesAfterEveryFault();

private:
    bool prepare(AgentRun& run);
    bool converged(AgentRun& run);
    void check(AgentRun& run, const LocalSnapshot& before, Tally& tally, const QString& label);

    VirtualDisplay m_display;
    int m_requestsPerCycle = 0;
};

bool TestFaultSuite::prepare(AgentRun& run) {
    if (!run.setUp(kWorkstation))
        return false;
    // One larger file in the first session's folder.
    const QStringList folders = QDir(run.dataPath()).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    if (folders.isEmpty())
        return false;
    QFile large(run.dataPath() + folders.first() + QStringLiteral("/ecg.txt"));
    if (!large.open(QIODevice::Append))
        return false;
    QByteArray block;
    for (int i = 0; i < kLargeFileLines; ++i)
        block += QByteArray::number(i) + ";0.0125;-0.0250;0.5000\n";
    return large.write(block) == block.size();
}

// Every finished session and every patient of the workstation is marked, and the agent has ended
// a cycle since.
bool TestFaultSuite::converged(AgentRun& run) {
    WorkstationDb db(run.databasePath(), true);
    return db.scalar(
                 QStringLiteral("SELECT count(*) FROM Sessions WHERE status != 'OPEN' AND synced_at IS NULL"))
                   .toInt() == 0 &&
           db.scalar(QStringLiteral("SELECT count(*) FROM Patients WHERE synced_at IS NULL")).toInt() == 0;
}

void TestFaultSuite::check(AgentRun& run, const LocalSnapshot& before, Tally& tally, const QString& label) {
    const QByteArray where = label.toUtf8();
    // Nothing the workstation owns changed.
    const LocalSnapshot after = LocalSnapshot::take(run);
    QVERIFY2(after.patients == before.patients, where.constData());
    QVERIFY2(after.sessions == before.sessions, where.constData());
    QVERIFY2(after.users == before.users, where.constData());
    QVERIFY2(after.files == before.files, where.constData());

    const QJsonArray cloudSessions = run.cloud().state().value(QStringLiteral("sessions")).toArray();
    QMap<QString, int> perLocalId;
    for (const QJsonValue& v : cloudSessions) {
        const QJsonObject s = v.toObject();
        ++perLocalId[s.value(QStringLiteral("local_id")).toVariant().toString()];
        tally.repeatsAnswered += s.value(QStringLiteral("repeated_creations")).toInt();
    }
    for (int n : perLocalId)
        tally.createdTwice += n - 1;

    // Every marked session is on the cloud under its stored identifier, acquired, with every raw
    // file of its folder byte for byte.
    WorkstationDb db(run.databasePath(), true);
    const auto marked = db.rows(QStringLiteral(
        "SELECT id, cloudId, dataPathName FROM Sessions WHERE synced_at IS NOT NULL ORDER BY id"));
    for (const QVariantList& row : marked) {
        const QString cloudId = row[1].toString();
        QJsonObject cloud;
        for (const QJsonValue& v : cloudSessions)
            if (v.toObject().value(QStringLiteral("id")).toString() == cloudId)
                cloud = v.toObject();
        const QByteArray session = where + " session " + row[0].toString().toUtf8();
        QVERIFY2(!cloud.isEmpty(), session.constData());
        QVERIFY2(cloud.value(QStringLiteral("acquired")).toBool(), session.constData());
        const QString folder = run.dataPath() + row[2].toString() + QLatin1Char('/');
        QMap<QString, QPair<qint64, QByteArray>> local;
        for (const QString& name : QDir(folder).entryList({QStringLiteral("*.txt")}, QDir::Files))
            local.insert(name.chopped(4), {QFileInfo(folder + name).size(), sha256(folder + name)});
        QMap<QString, QPair<qint64, QByteArray>> onCloud;
        for (const QJsonValue& f : cloud.value(QStringLiteral("files")).toArray()) {
            const QJsonObject file = f.toObject();
            onCloud.insert(file.value(QStringLiteral("type")).toString(),
                           {file.value(QStringLiteral("size")).toVariant().toLongLong(),
                            file.value(QStringLiteral("sha256")).toString().toUtf8()});
        }
        QVERIFY2(local.size() == 6 && onCloud == local, session.constData());
    }

    // Files sent twice: raw uploads the cloud received whole (answered 201 or 200, or held after
    // their work) beyond the files it holds.
    int filesHeld = 0;
    for (const QJsonValue& v : cloudSessions)
        filesHeld += v.toObject().value(QStringLiteral("files")).toArray().size();
    QFile log(run.cloud().logPath());
    int received = 0;
    if (log.open(QIODevice::ReadOnly)) {
        const QRegularExpression stored(QStringLiteral("/raw 20[01]$"));
        const QRegularExpression held(QStringLiteral("holding the answer to POST \\S+/raw "));
        for (const QByteArray& line : log.readAll().split('\n')) {
            const QString text = QString::fromUtf8(line);
            if (stored.match(text).hasMatch() || held.match(text).hasMatch())
                ++received;
        }
    }
    tally.filesSentTwice += received - filesHeld;
}

void TestFaultSuite::initTestCase() {
    QVERIFY2(m_display.start(), qPrintable(m_display.error()));
    // A clean run: how many API requests a full first cycle makes, and that it converges.
    AgentRun run(m_display);
    QVERIFY2(prepare(run), qPrintable(run.error()));
    const LocalSnapshot before = LocalSnapshot::take(run);
    QVERIFY2(run.startAgent(), qPrintable(run.error()));
    QVERIFY2(waitFor([&] { return run.countLines(QStringLiteral("Sincronizzato [STATO: IDLE]")) >= 1; },
                     kConvergeMs),
             qPrintable(run.agentOutput()));
    run.killAgent();
    // The requests of the first cycle, from the cloud's log: up to the next cycle's download.
    QFile log(run.cloud().logPath());
    QVERIFY(log.open(QIODevice::ReadOnly));
    int downloads = 0;
    for (const QByteArray& line : log.readAll().split('\n')) {
        if (!line.contains(" /api/"))
            continue;
        if (line.contains("GET /api/patients") && ++downloads > 1)
            break;
        ++m_requestsPerCycle;
    }
    // Patient download, 3 patients, 10 sessions, 60 raw files, 10 acquisitions.
    QCOMPARE(m_requestsPerCycle, 1 + 3 + 10 + 60 + 10);
    QVERIFY(converged(run));
    Tally tally;
    check(run, before, tally, QStringLiteral("clean run"));
    QCOMPARE(tally.createdTwice, 0);
    QCOMPARE(tally.filesSentTwice, 0);
}

void TestFaultSuite::convergesAfterEveryFault_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("kill") << "kill";
    QTest::newRow("500") << "500";
    QTest::newRow("drop") << "drop";
    QTest::newRow("hang") << "hang";
}

namespace {

// One run of the suite: a fresh workstation and cloud with the fault at request `at`, driven by
// step() until it has converged.
struct FaultRun {
    enum Stage { WaitingForRequest, Converging, Done };
    std::unique_ptr<AgentRun> run;
    LocalSnapshot before;
    int at = 0;
    Stage stage = Converging;
    QDeadlineTimer deadline;
};

QJsonObject requestCounts(AgentRun& run) {
    QByteArray body;
    run.cloud().request("GET", QStringLiteral("/_requests"), {}, {}, &body);
    return QJsonDocument::fromJson(body).object();
}

QJsonObject faultAt(const QString& kind, int at) {
    QJsonObject fault{{QStringLiteral("at"), at}, {QStringLiteral("times"), 1}};
    if (kind == QLatin1String("kill")) {
        // The cloud does the work and holds the answer until the agent is gone.
        fault.insert(QStringLiteral("after_work"), true);
        fault.insert(QStringLiteral("delay_ms"), 30000);
    } else if (kind == QLatin1String("500")) {
        fault.insert(QStringLiteral("status"), 500);
        fault.insert(QStringLiteral("body"), QStringLiteral("{\"error\": \"guasto\"}"));
    } else if (kind == QLatin1String("drop")) {
        fault.insert(QStringLiteral("drop"), true);
    } else {
        fault.insert(QStringLiteral("delay_ms"), 30000);
    }
    return fault;
}

} // namespace

void TestFaultSuite::convergesAfterEveryFault() {
    QFETCH(QString, kind);
    QElapsedTimer clock;
    clock.start();
    Tally tally;
    // The runs wait on the network most of the time: several go on at once.
    const int parallel = 4;
    std::vector<std::unique_ptr<FaultRun>> active;
    int next = 1;
    while (next <= m_requestsPerCycle || !active.empty()) {
        while (next <= m_requestsPerCycle && static_cast<int>(active.size()) < parallel) {
            auto r = std::make_unique<FaultRun>();
            r->at = next++;
            r->run = std::make_unique<AgentRun>(m_display);
            QVERIFY2(prepare(*r->run), qPrintable(r->run->error()));
            r->before = LocalSnapshot::take(*r->run);
            QVERIFY(r->run->cloud().addFault(faultAt(kind, r->at)));
            QVERIFY2(r->run->startAgent(), qPrintable(r->run->error()));
            r->stage = kind == QLatin1String("kill") ? FaultRun::WaitingForRequest : FaultRun::Converging;
            r->deadline = QDeadlineTimer(kConvergeMs);
            active.push_back(std::move(r));
        }
        QTest::qWait(20);
        for (auto& r : active) {
            const QString label = QStringLiteral("%1 at request %2").arg(kind).arg(r->at);
            QVERIFY2(!r->deadline.hasExpired(),
                     qPrintable(label + QLatin1Char('\n') +
                                r->run->logLines().join(QLatin1Char('\n')).right(3000) +
                                r->run->agentOutput()));
            if (r->stage == FaultRun::WaitingForRequest &&
                requestCounts(*r->run).value(QStringLiteral("held_answers")).toInt() > 0) {
                // The cloud has done the work of request i and holds its answer: the agent dies
                // without learning the outcome.
                r->run->killAgent();
                ++tally.kills;
                QVERIFY2(r->run->startAgent(), qPrintable(r->run->error()));
                r->stage = FaultRun::Converging;
            } else if (r->stage == FaultRun::Converging && converged(*r->run)) {
                r->run->killAgent();
                check(*r->run, r->before, tally, label);
                if (QTest::currentTestFailed())
                    return;
                ++tally.runs;
                r->stage = FaultRun::Done;
            }
        }
        active.erase(
            std::remove_if(active.begin(), active.end(),
                           [](const std::unique_ptr<FaultRun>& r) { return r->stage == FaultRun::Done; }),
            active.end());
    }
    const double seconds = clock.elapsed() / 1000.0;
    qInfo().noquote() << QStringLiteral(
                             "fault suite [%1]: runs %2, kills %3, sessions created twice %4 (repeated "
                             "creations answered with the first session %5), files sent twice %6, lost or "
                             "falsely marked 0, %7 s")
                             .arg(kind)
                             .arg(tally.runs)
                             .arg(tally.kills)
                             .arg(tally.createdTwice)
                             .arg(tally.repeatsAnswered)
                             .arg(tally.filesSentTwice)
                             .arg(seconds, 0, 'f', 1);
    QCOMPARE(tally.runs, m_requestsPerCycle);
    QCOMPARE(tally.createdTwice, 0);
}

QTEST_MAIN(TestFaultSuite)
#include "tst_fault_suite.moc"
