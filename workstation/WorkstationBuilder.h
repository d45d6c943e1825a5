#pragma once

#include <QString>
#include <cstdint>

namespace Workstation {

// Everything the stand-in lays out for one workstation. Defaults give a small, quick demo.
struct Options {
    QString folder;       // holds the database file and the raw-data folder; created if missing
    QString configFolder; // holds R.A.R.U.Dodaridevaz/TavoWKS.conf and TavoSync.conf
    int users = 3;
    int patients = 8;          // none of them synchronised yet
    int sessions = 6;          // finished sessions, each with its raw-data folder
    int openSessions = 2;      // sessions still recording: no folder, never synchronised
    int oximetrySessions = -1; // finished sessions that also carry spo2.txt and Puls.txt; -1 = half
    int recordingSeconds = 60;
    QString host = QStringLiteral("http://127.0.0.1:8080");
    QString basePath = QStringLiteral("/api");
    int interval = 60000;    // milliseconds
    int requestTimeout = -1; // milliseconds; -1 leaves the key out
    QString settingKey = QStringLiteral("LAST_SYNC");
    QString lastSync; // value of the last-synchronisation row; empty = never synchronised
    std::uint64_t seed = 1;
};

// Upper bound on generated patients and sessions: keeps a mistyped count from filling the disk
// with raw data.
constexpr int kMaxPerCycle = 10000;

// What a build produced, for the summary the tool prints.
struct Result {
    QString databasePath;
    QString dataPath; // ends with '/', as the agent joins it directly with dataPathName
    QString workstationSettings;
    QString syncSettings;
    int files = 0;
    qint64 bytes = 0;
};

// Lays out a fresh workstation: the database from the workstation schema with users, patients,
// sessions and the last-synchronisation row; a raw-data folder per finished session; the two
// settings files. Refuses (returns false with *error set) when the database file already exists,
// so an existing workstation is never overwritten.
bool build(const Options& options, Result* result, QString* error);

// Checks the options for values the agent could not handle; returns an empty text when fine.
QString validate(const Options& options);

} // namespace Workstation
