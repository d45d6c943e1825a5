#include "AgentRun.h"

#include "common/ProductInfo.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSettings>
#include <QTest>
#include <QtDebug>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

namespace {

// The file whose System V key Qt uses for a named segment or semaphore in the temporary folder
// (the key is derived from the file's inode).
QString qtKeyFile(const QString& tempDir, const QString& prefix, const QString& key) {
    QString name = prefix;
    for (const QChar ch : key)
        if ((ch >= QLatin1Char('a') && ch <= QLatin1Char('z')) ||
            (ch >= QLatin1Char('A') && ch <= QLatin1Char('Z')))
            name += ch;
    name += QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex());
    return tempDir + QLatin1Char('/') + name;
}

bool keyInUse(key_t key) {
    return shmget(key, 0, 0) != -1 || semget(key, 0, 0) != -1;
}

void removeIpc(key_t key) {
    const int shm = shmget(key, 0, 0);
    if (shm != -1)
        shmctl(shm, IPC_RMID, nullptr);
    const int sem = semget(key, 0, 0);
    if (sem != -1)
        semctl(sem, 0, IPC_RMID);
}

const QRegularExpression& stamp() {
    static const QRegularExpression re(QStringLiteral("^\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\]"));
    return re;
}

} // namespace

AgentRun::AgentRun(const VirtualDisplay& display) : m_display(display) {}

AgentRun::~AgentRun() {
    if (agentRunning() && !stopAgent()) {
        if (agentRunning())
            killAgent();
        if (QTest::currentTestFunction())
            QTest::qFail(qPrintable(m_error + QLatin1Char('\n') + agentOutput()), __FILE__, __LINE__);
    }
    m_cloud.stop();
    // A killed agent leaves its semaphore (and possibly its segment) behind; they would pile up
    // and, keyed by inode, end up shared with some later run's guard.
    for (const key_t key : m_guardKeys)
        removeIpc(key);
}

// The guard's keys come from the inodes of two files in the agent's temporary folder, and keys
// from different folders can coincide (System V keeps only 16 bits of the inode), so that an
// agent would meet another run's guard, or one left behind by a killed agent, and refuse to start.
// Before each start, a key file that is missing (the guard removes it with a stale segment) is
// made here, anew until its key is one that no IPC object uses.
bool AgentRun::reserveGuardKeys(const QString& tempDir) {
    // The guard's names: the SHA-1 of its key followed by a salt (app/InstanceGuard.h).
    const auto guardName = [](const char* salt) {
        return QString::fromLatin1(
            QCryptographicHash::hash(QByteArray("tavo_sync_instance_key") + salt, QCryptographicHash::Sha1)
                .toHex());
    };
    const QStringList files{
        qtKeyFile(tempDir, QStringLiteral("qipc_sharedmemory_"), guardName("_memRegionTag")),
        qtKeyFile(tempDir, QStringLiteral("qipc_systemsem_"), guardName("_semGuardId"))};
    for (const QString& path : files) {
        if (QFile::exists(path) && m_guardKeys.contains(ftok(QFile::encodeName(path).constData(), 'Q')))
            continue;
        key_t ipcKey = -1;
        for (int attempt = 0; attempt < 1000 && ipcKey == -1; ++attempt) {
            QFile::remove(path);
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly))
                return false;
            file.close();
            ipcKey = ftok(QFile::encodeName(path).constData(), 'Q');
            if (ipcKey == -1 || keyInUse(ipcKey) || m_guardKeys.contains(ipcKey)) {
                // Keep that inode taken, so that the next file gets another one.
                QFile::rename(path, path + QStringLiteral(".taken-%1-%2").arg(m_starts).arg(attempt));
                ipcKey = -1;
            }
        }
        if (ipcKey == -1)
            return false;
        m_guardKeys << ipcKey;
    }
    return true;
}

bool AgentRun::setUp(const QStringList& workstationArgs) {
    if (!m_root.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return false;
    }
    if (!m_cloud.start()) {
        m_error = QStringLiteral("tavo-cloud does not start");
        return false;
    }
    QProcess ws;
    ws.setProcessChannelMode(QProcess::MergedChannels);
    ws.start(QStringLiteral(TAVO_WORKSTATION_EXE),
             QStringList{QStringLiteral("--dir"), m_root.filePath(QStringLiteral("ws")),
                         QStringLiteral("--config-dir"), m_root.filePath(QStringLiteral("xdg")),
                         QStringLiteral("--host"), m_cloud.host(), QStringLiteral("--base-path"),
                         m_cloud.basePath()} +
                 workstationArgs);
    if (!ws.waitForFinished(120000) || ws.exitStatus() != QProcess::NormalExit || ws.exitCode() != 0) {
        m_error = QStringLiteral("tavo-workstation failed: ") + QString::fromLocal8Bit(ws.readAll());
        return false;
    }
    return true;
}

bool AgentRun::setSyncSetting(const QString& key, const QVariant& value) {
    QSettings store(m_root.filePath(QStringLiteral("xdg/%1/%2.conf")
                                        .arg(QLatin1String(Product::organisation),
                                             QLatin1String(Product::syncApplication))),
                    QSettings::IniFormat);
    store.setValue(key, value);
    store.sync();
    return store.status() == QSettings::NoError;
}

bool AgentRun::startAgent() {
    m_agent = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display.display());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // The agent reads its settings with system scope: from the folders of XDG_CONFIG_DIRS only.
    env.insert(QStringLiteral("XDG_CONFIG_DIRS"), m_root.filePath(QStringLiteral("xdg")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_root.filePath(QStringLiteral("home-config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_root.filePath(QStringLiteral("home-data")));
    // The single-instance guard's segment and semaphore are named through files in the temporary
    // folder, so a folder of our own keeps this agent apart from any other agent on the machine
    // (a developer's, another test's) while a restart of this one still meets its own guard.
    QDir(m_root.path()).mkpath(QStringLiteral("tmp"));
    env.insert(QStringLiteral("TMPDIR"), m_root.filePath(QStringLiteral("tmp")));
    if (!reserveGuardKeys(m_root.filePath(QStringLiteral("tmp")))) {
        m_error = QStringLiteral("no free key for the single-instance guard");
        return false;
    }
    m_agent->setProcessEnvironment(env);
    m_agent->setProcessChannelMode(QProcess::MergedChannels);
    // One output file per start, so a restart keeps what the killed run said.
    m_agent->setStandardOutputFile(m_root.filePath(QStringLiteral("agent-%1.out").arg(m_starts++)));
    m_agent->start(QStringLiteral(TAVO_SYNC_EXE), QStringList());
    if (!m_agent->waitForStarted(10000)) {
        m_error = QStringLiteral("tavo-sync does not start: ") + m_agent->errorString();
        return false;
    }
    return true;
}

void AgentRun::killAgent() {
    if (!m_agent)
        return;
    m_agent->kill();
    m_agent->waitForFinished(10000);
    // The killed agent's guard stays behind. The next start would remove it and make a new key
    // file, whose key (16 bits of a fresh inode) may be taken by some other program's IPC object,
    // and then refuse to start. Removed here, the keys reserved for this run stay valid.
    for (const key_t key : m_guardKeys)
        removeIpc(key);
}

bool AgentRun::stopAgent() {
    if (!m_agent || m_agent->state() == QProcess::NotRunning)
        return true;
    m_agent->terminate();
    if (!m_agent->waitForFinished(15000)) {
        m_error = QStringLiteral("tavo-sync did not end within 15 s of SIGTERM");
        return false;
    }
    if (m_agent->exitStatus() != QProcess::NormalExit || m_agent->exitCode() != 0) {
        m_error = QStringLiteral("tavo-sync ended with %1 code %2 after SIGTERM")
                      .arg(m_agent->exitStatus() == QProcess::NormalExit ? QStringLiteral("exit")
                                                                         : QStringLiteral("a crash"))
                      .arg(m_agent->exitCode());
        // What it said last, a sanitizer report above all; a test failure message is too short.
        QFile out(m_root.filePath(QStringLiteral("agent-%1.out").arg(m_starts - 1)));
        if (out.open(QIODevice::ReadOnly))
            qWarning().noquote() << "AgentRun: end of the agent's output:\n" << out.readAll().right(8000);
        return false;
    }
    return true;
}

bool AgentRun::agentRunning() const {
    return m_agent && m_agent->state() != QProcess::NotRunning;
}

QString AgentRun::logFilePath() const {
    return m_root.filePath(QStringLiteral("home-data/R.A.R.U.Dodaridevaz/TavoSync/activity.log"));
}

QString AgentRun::agentOutput() const {
    QString all;
    for (int i = 0; i < m_starts; ++i) {
        QFile f(m_root.filePath(QStringLiteral("agent-%1.out").arg(i)));
        if (f.open(QIODevice::ReadOnly))
            all += QStringLiteral("--- agent run %1 ---\n").arg(i) +
                   QString::fromLocal8Bit(f.readAll()).right(6000);
    }
    return all;
}

QStringList AgentRun::logLines() const {
    QFile f(logFilePath());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
}

int AgentRun::countLines(const QString& text) const {
    int n = 0;
    for (const QString& line : logLines())
        if (line.endsWith(text))
            ++n;
    return n;
}

QStringList AgentRun::cycleTexts(int n) const {
    QStringList texts;
    int cycle = -1;
    for (const QString& line : logLines()) {
        const auto m = stamp().match(line);
        if (!m.hasMatch())
            continue;
        const QString text = line.mid(m.capturedLength());
        if (text == QLatin1String("Sincronizzazione Attiva [STATO: ACTIVE]"))
            ++cycle;
        if (cycle != n || text == QLatin1String("Sincronizzazione Attiva [STATO: ACTIVE]."))
            continue;
        texts << text;
        if (text == QLatin1String("Sincronizzato [STATO: IDLE]"))
            break;
    }
    return texts;
}
