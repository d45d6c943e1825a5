// tavo-workstation: lays out what the workstation application would leave on a PC, so that the
// agent, its end-to-end tests and the demo have something real to synchronise.

#include "workstation/WorkstationBuilder.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QTextStream>
#include <cstdio>

namespace {

// An absent option leaves *out at its default and counts as success. A present one must parse as
// an int, which rejects non-numeric text and values outside int's range.
bool readInt(const QCommandLineParser& parser, const QString& name, int* out, QString* error) {
    if (!parser.isSet(name))
        return true;
    bool ok = false;
    const int value = parser.value(name).toInt(&ok);
    if (!ok) {
        *error = QStringLiteral("--%1 expects a whole number, not \"%2\"").arg(name, parser.value(name));
        return false;
    }
    *out = value;
    return true;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    // The name and version set here are what --version prints.
    QCoreApplication::setApplicationName(QStringLiteral("tavo-workstation"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Creates a stand-in clinical workstation for TAVO Sync: the workstation database (users, patients,\n"
        "finished and open recording sessions, the last-synchronisation setting), a raw-data folder per\n"
        "finished session with synthetic ECG, breathing, inertial, log and optionally SpO2 and pulse files,\n"
        "and the settings files of TavoWKS and TavoSync under <config>/R.A.R.U.Dodaridevaz/.\n"
        "Point the agent at them with XDG_CONFIG_DIRS=<config>. An existing database is never overwritten."));
    parser.addHelpOption();
    parser.addVersionOption();
    // A default-constructed Options is used only so the help text shows the real defaults.
    const Workstation::Options defaults;
    parser.addOptions({
        {QStringLiteral("dir"),
         QStringLiteral("Workstation folder: TavoWKS.db and data/ go here (required)."),
         QStringLiteral("folder")},
        {QStringLiteral("config-dir"),
         QStringLiteral("Configuration folder for the two settings files (default: <dir>/xdg)."),
         QStringLiteral("folder")},
        {QStringLiteral("users"), QStringLiteral("Number of users (default %1).").arg(defaults.users),
         QStringLiteral("n")},
        {QStringLiteral("patients"),
         QStringLiteral("Number of patients, none synchronised yet (default %1, at most %2).")
             .arg(defaults.patients)
             .arg(Workstation::kMaxPerCycle),
         QStringLiteral("n")},
        {QStringLiteral("sessions"),
         QStringLiteral("Number of finished sessions with raw data (default %1, at most %2).")
             .arg(defaults.sessions)
             .arg(Workstation::kMaxPerCycle),
         QStringLiteral("n")},
        {QStringLiteral("open-sessions"),
         QStringLiteral("Number of sessions still recording (default %1).").arg(defaults.openSessions),
         QStringLiteral("n")},
        {QStringLiteral("oximetry-sessions"),
         QStringLiteral("Finished sessions that also carry spo2.txt and Puls.txt (default: half)."),
         QStringLiteral("n")},
        {QStringLiteral("seconds"),
         QStringLiteral("Recording length in seconds; file sizes follow it (default %1).")
             .arg(defaults.recordingSeconds),
         QStringLiteral("s")},
        {QStringLiteral("host"), QStringLiteral("Cloud host for TavoSync (default %1).").arg(defaults.host),
         QStringLiteral("url")},
        {QStringLiteral("base-path"),
         QStringLiteral("Cloud base path for TavoSync (default %1).").arg(defaults.basePath),
         QStringLiteral("path")},
        {QStringLiteral("interval"),
         QStringLiteral("Polling interval of TavoSync in ms (default %1).").arg(defaults.interval),
         QStringLiteral("ms")},
        {QStringLiteral("request-timeout"),
         QStringLiteral("RequestTimeout of TavoSync in ms (default: key left out)."), QStringLiteral("ms")},
        {QStringLiteral("setting-key"),
         QStringLiteral("Id of the last-synchronisation row (default %1).").arg(defaults.settingKey),
         QStringLiteral("key")},
        {QStringLiteral("last-sync"),
         QStringLiteral("Value of the last-synchronisation row, ISO 8601 UTC (default: empty, never)."),
         QStringLiteral("iso")},
        {QStringLiteral("seed"), QStringLiteral("Seed of the generated names and signals (default 1)."),
         QStringLiteral("n")},
    });
    // Handles --help and --version, and reports unknown options, exiting before any of the code
    // below runs.
    parser.process(app);

    QTextStream err(stderr);
    QTextStream out(stdout);
    Workstation::Options options;
    QString error;
    // Usage errors exit with 2, a failed build with 1, and success with 0.
    if (!parser.isSet(QStringLiteral("dir"))) {
        err << "tavo-workstation: --dir is required (see --help)\n";
        return 2;
    }
    // Made absolute against the current directory, so the paths build() writes into the settings
    // files work from anywhere.
    options.folder = QDir(parser.value(QStringLiteral("dir"))).absolutePath();
    // Without --config-dir the settings files go under an xdg folder inside the workstation
    // folder.
    options.configFolder = parser.isSet(QStringLiteral("config-dir"))
                               ? QDir(parser.value(QStringLiteral("config-dir"))).absolutePath()
                               : options.folder + QStringLiteral("/xdg");
    // The chain stops at the first malformed number and reports only that one. Range checks are
    // left to validate() inside build().
    if (!readInt(parser, QStringLiteral("users"), &options.users, &error) ||
        !readInt(parser, QStringLiteral("patients"), &options.patients, &error) ||
        !readInt(parser, QStringLiteral("sessions"), &options.sessions, &error) ||
        !readInt(parser, QStringLiteral("open-sessions"), &options.openSessions, &error) ||
        !readInt(parser, QStringLiteral("oximetry-sessions"), &options.oximetrySessions, &error) ||
        !readInt(parser, QStringLiteral("seconds"), &options.recordingSeconds, &error) ||
        !readInt(parser, QStringLiteral("interval"), &options.interval, &error) ||
        !readInt(parser, QStringLiteral("request-timeout"), &options.requestTimeout, &error)) {
        err << "tavo-workstation: " << error << '\n';
        return 2;
    }
    // String options are copied as given, with no checks beyond the empty setting key rejected by
    // validate().
    if (parser.isSet(QStringLiteral("host")))
        options.host = parser.value(QStringLiteral("host"));
    if (parser.isSet(QStringLiteral("base-path")))
        options.basePath = parser.value(QStringLiteral("base-path"));
    if (parser.isSet(QStringLiteral("setting-key")))
        options.settingKey = parser.value(QStringLiteral("setting-key"));
    if (parser.isSet(QStringLiteral("last-sync")))
        options.lastSync = parser.value(QStringLiteral("last-sync"));
    if (parser.isSet(QStringLiteral("seed"))) {
        bool ok = false;
        // The seed is parsed as an unsigned 64-bit value to match Options::seed.
        options.seed = parser.value(QStringLiteral("seed")).toULongLong(&ok);
        if (!ok) {
            err << "tavo-workstation: --seed expects a whole number\n";
            return 2;
        }
    }

    Workstation::Result result;
    // build() also runs validate(), so an out-of-range count surfaces here with exit code 1.
    if (!Workstation::build(options, &result, &error)) {
        err << "tavo-workstation: " << error << '\n';
        return 1;
    }
    // The summary reports the counts that were requested, while files and bytes come from what was
    // actually written.
    out << "database: " << result.databasePath << '\n'
        << "data: " << result.dataPath << '\n'
        << "settings: " << result.workstationSettings << '\n'
        << "settings: " << result.syncSettings << '\n'
        << "config-dir: " << options.configFolder << '\n'
        << "users: " << options.users << '\n'
        << "patients: " << options.patients << '\n'
        << "sessions: " << options.sessions << " finished, " << options.openSessions << " open\n"
        << "files: " << result.files << " (" << result.bytes << " bytes)\n";
    return 0;
}
