#pragma once

#include <QString>
#include <QVariant>

// The two settings files the agent reads at start: its own (TavoSync) and the workstation
// application's (TavoWKS), both of the organisation R.A.R.U.Dodaridevaz. An invalid QVariant
// leaves its key out of the file.
struct AgentSettings {
    // TavoSync
    QVariant host;
    QVariant basePath;
    QVariant interval;
    QVariant requestTimeout;
    QVariant alertAfterMinutes;
    QVariant resumableAboveMiB;
    QVariant maxUploadKiBps;
    // TavoWKS
    QVariant dbPath;
    QVariant settingKey;
    QVariant dataPath;
};

// Writes both files, replacing what they held, below configDir: the folder the agent finds
// through XDG_CONFIG_DIRS (its settings have system scope). They are written through QSettings
// under the very file names the agent's system-scope store opens, so a process that reads them
// too shares Qt's cache of them and never sees stale values. Returns false when a file cannot
// be written.
bool writeAgentSettings(const QString& configDir, const AgentSettings& settings);
