#pragma once

#include "support/CloudProcess.h"
#include "support/VirtualDisplay.h"

#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <sys/types.h>

// One workstation synchronised by the real agent against the real reference cloud, on a given X
// display: the fixture of the end-to-end tests.
//
// The workstation (tavo-workstation), its settings folder (handed to the agent through
// XDG_CONFIG_DIRS) and the agent's own data folder (XDG_DATA_HOME, which holds the activity log
// file) live in one temporary folder, removed with the object. The agent's diagnostics go to a
// file there; agentOutput() returns them for failure messages.
class AgentRun {
public:
    explicit AgentRun(const VirtualDisplay& display);
    // Stops a running agent as stopAgent() does, then the cloud (see CloudProcess::stop()); an
    // end with another exit code fails the test function running at the time.
    ~AgentRun();
    AgentRun(const AgentRun&) = delete;
    AgentRun& operator=(const AgentRun&) = delete;

    CloudProcess& cloud() { return m_cloud; }

    // Starts the cloud and lays out the workstation pointing at it; extraArgs go to
    // tavo-workstation (counts, length, interval...). Returns false with error() set.
    bool setUp(const QStringList& workstationArgs);
    // Sets one key of the agent's own settings (TavoSync) for its next start.
    bool setSyncSetting(const QString& key, const QVariant& value);
    bool startAgent();
    void killAgent(); // SIGKILL: nothing of the agent runs after this
    // SIGTERM, as a logout would. True when the agent ended by itself within 15 s with exit code
    // 0: in the sanitizer build a leak or error report at exit makes it 23 or 1. Otherwise false,
    // with the way it ended in error().
    bool stopAgent();
    bool agentRunning() const;

    QString error() const { return m_error; }
    QString databasePath() const { return m_root.filePath(QStringLiteral("ws/TavoWKS.db")); }
    QString dataPath() const { return m_root.filePath(QStringLiteral("ws/data/")); }
    QString logFilePath() const;
    QString agentOutput() const;

    // The activity log file split in lines, and how many lines end with text (so "... [STATO:
    // ACTIVE]" does not count the "... [STATO: ACTIVE]." of a tick during a cycle).
    QStringList logLines() const;
    int countLines(const QString& text) const;
    // The stamped lines of the n-th cycle (0-based), stamps removed, from its start entry to its
    // "Sincronizzato" entry; the entries of ticks that found the cycle still running are left out.
    QStringList cycleTexts(int n) const;

private:
    bool reserveGuardKeys(const QString& tempDir);

    const VirtualDisplay& m_display;
    QTemporaryDir m_root;
    CloudProcess m_cloud;
    std::unique_ptr<QProcess> m_agent;
    int m_starts = 0;
    QString m_error;
    QList<key_t> m_guardKeys;
};
