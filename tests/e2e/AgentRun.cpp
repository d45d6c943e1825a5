#include "AgentRun.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTest>
#include <QtDebug>

namespace {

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
