// Synchronises a busy workstation completely through the cycle steps against the reference cloud
// service on loopback, and prints the time of each step and the agent's peak resident memory.
//
//   bench_ops [--patients N] [--sessions N] [--file-kb N] [--download N] [--big-mb N]
//             [--cloud URL] [--base-path PATH]
//             [--workload patients|sessions|bigfile|download] [--tag TEXT] [--big-file PATH]
//             [--from ISO8601] [--nagle 1] [--resumable-above-mib N]
//
// Defaults: 1000 unsynchronised patients, 300 finished sessions with their four required and two
// optional raw files of 64 KB each, 500 patients changed on the cloud, and a final session whose
// ECG recording is 500 MB, to show that raw files are streamed rather than loaded.
//
// Everything is checked at the end: every patient marked, every session created and marked, every
// raw file stored on the cloud with the local file's SHA-256. The exit code is 0 only then.
//
// --cloud runs against a tavo-cloud that is already running (otherwise the benchmark starts its
// own). --workload runs one step alone on a fresh workstation and prints one line
//   figures: seconds=<wall> cpu=<user+system of the whole process> rss_mb=<before the step>
//            peak_growth_mb=<peak during the step minus rss_mb>
// which scripts/bench sets beside curl doing the same work on the same cloud:
//   patients  --patients N unsynchronised patients posted (fiscal codes <tag>0, <tag>1, ...);
//   sessions  --sessions N finished sessions, six raw files of --file-kb KiB each, created,
//             uploaded and confirmed;
//   bigfile   one session whose ECG recording is --big-file (or --big-mb MiB written here), beside
//             the three other required recordings of 1 KiB each;
//   download  the patients changed on the cloud since --from downloaded and stored.
// Only the local database is checked in this mode (every patient or session marked, the download
// stored); the caller can read the cloud's state.
//
// --nagle 1 is a measurement aid, not something the agent does: it turns the agent's low-delay
// connections off (client/LowDelaySockets.h), which brings back the 40 ms Nagle stall that
// Qt 5.15 leaves on every request with a body, to show what the stall costs.
//
// --resumable-above-mib is the agent's ResumableAboveMiB setting (default 8): a raw file larger
// than this goes as a resumable upload when the cloud offers one, others as one multipart request.
// A size above the big file's sends it as multipart, for the two paths side by side.

#include "client/LowDelaySockets.h"
#include "db/LocalDatabase.h"
#include "operations/patientAPIs.h"
#include "support/CloudProcess.h"
#include "support/ProcessMemory.h"
#include "support/TestDatabase.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextStream>
#include <cstdio>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr qint64 CycleStart = 1700000000;
const char* const FiscalPrefix = "BNC";

struct Options {
    int patients = 1000;
    int sessions = 300;
    int fileKb = 64;
    int download = 500;
    int bigMb = 500;
    QString cloud;
    QString basePath = QStringLiteral("/api");
    QString workload;
    QString tag = QStringLiteral("BNC");
    QString bigFile;
    QString from;
    int marksDelayMs = -1;
    double resumableAboveMiB = -1;
};

// User and system time of the whole process (every thread), in seconds.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

qint64 statusKb(const char* field) {
    return processStatusKiB(field);
}

void resetPeak() {
    resetPeakResident();
}

QString sha256Of(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

bool writeFile(const QString& path, qint64 bytes, int seed) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Text lines like a recording's samples; a block of them is repeated to reach the size.
    QByteArray block;
    for (int i = 0; block.size() < 64 * 1024; ++i)
        block += QByteArray::number(seed) + ';' + QByteArray::number(i * 31 % 4096) + ';' +
                 QByteArray::number((i * 17 + seed) % 1024) + '\n';
    qint64 left = bytes;
    while (left > 0) {
        const qint64 chunk = qMin<qint64>(left, block.size());
        if (file.write(block.constData(), chunk) != chunk)
            return false;
        left -= chunk;
    }
    return true;
}

class Bench {
public:
    explicit Bench(const Options& options) : o(options) {}

    int run() {
        if (!o.workload.isEmpty())
            return runWorkload();
        QTextStream out(stdout);
        if (!workstation.isValid() || !dataRoot.isValid() || !startCloud()) {
            out << "cannot set up the workstation or start tavo-cloud\n";
            return 2;
        }
        QElapsedTimer setup;
        setup.start();
        if (!prepare()) {
            out << "cannot prepare the workload\n";
            return 2;
        }
        out << "workload: " << o.patients << " patients to upload, " << o.download
            << " changed on the cloud, " << o.sessions << " sessions x 6 files of " << o.fileKb
            << " KB, one extra session with a " << o.bigMb << " MB ECG file (prepared in " << setup.elapsed()
            << " ms)\n";
        out.flush();

        db = std::make_unique<LocalDatabase>(workstation.pathUtf8().c_str());
        ops = std::make_unique<Swagger::patientAPIs>(db.get(), host(), basePath());
        ops->dataPath = dataRoot.path() + QLatin1Char('/');
        ops->cycleStartTime = CycleStart;
        wire();
        countErrors();

        const qint64 rssStart = statusKb("VmRSS");
        bool ok = true;
        ok &= step("patient download", SIGNAL(patientReadDoneSignal(bool)),
                   [&] { ops->mgrPatientReadCallback(); });
        ok &= step("date update", SIGNAL(updatedDateSignal(bool, int)),
                   [&] { ops->mgrUpdatedCallback(QStringLiteral("LAST_SYNC")); });
        ok &= step("patient upload", SIGNAL(patientWriteDoneSignal(bool, int, int)),
                   [&] { ops->mgrPatientWriteCallback(); });
        // The big session is left open until the regular sessions are done, so that its memory
        // figure stands on its own.
        ok &= step("session upload", SIGNAL(sessionWriteDoneSignal(bool, int, int)),
                   [&] { ops->mgrSessionWriteCallback(); });
        const qint64 peakBeforeBig = statusKb("VmHWM");

        workstation.exec(
            QStringLiteral("UPDATE Sessions SET status='CLOSED' WHERE id=%1;").arg(bigSessionId()));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const qint64 rssBeforeBig = statusKb("VmRSS");
        resetPeak();
        ok &= step("big-file session upload", SIGNAL(sessionWriteDoneSignal(bool, int, int)),
                   [&] { ops->mgrSessionWriteCallback(); });
        const qint64 peakBig = statusKb("VmHWM");

        out << "memory: resident at start " << rssStart / 1024 << " MB, peak through the regular steps "
            << peakBeforeBig / 1024 << " MB; big file: resident before " << rssBeforeBig / 1024
            << " MB, peak " << peakBig / 1024 << " MB (+" << (peakBig - rssBeforeBig) / 1024 << " MB)\n";
        out << "errors reported by the steps: " << errors << "\n";
        out.flush();

        QElapsedTimer verifyTimer;
        verifyTimer.start();
        ok &= verify();
        out << "verification " << (ok && errors == 0 ? "passed" : "FAILED") << " (" << verifyTimer.elapsed()
            << " ms)\n";
        ops.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        db.reset();
        return ok && errors == 0 ? 0 : 1;
    }

private:
    int bigSessionId() const { return o.sessions + 1; }

    bool startCloud() { return !o.cloud.isEmpty() || cloud.start(); }
    QString host() const { return o.cloud.isEmpty() ? cloud.host() : o.cloud; }
    QString basePath() const { return o.cloud.isEmpty() ? cloud.basePath() : o.basePath; }

    // One step alone, on a workstation prepared for it (see the file comment).
    int runWorkload() {
        QTextStream out(stdout);
        if (!workstation.isValid() || !dataRoot.isValid() || !startCloud()) {
            out << "cannot set up the workstation or start tavo-cloud\n";
            return 2;
        }
        if (!prepareWorkload()) {
            out << "cannot prepare the workload\n";
            return 2;
        }
        db = std::make_unique<LocalDatabase>(workstation.pathUtf8().c_str());
        ops = std::make_unique<Swagger::patientAPIs>(db.get(), host(), basePath());
        ops->dataPath = dataRoot.path() + QLatin1Char('/');
        ops->cycleStartTime = CycleStart;
        ops->lastSyncDate = QDateTime::fromString(o.from, Qt::ISODate);
        if (o.marksDelayMs >= 0)
            ops->marksCommitDelayMs = o.marksDelayMs;
        if (o.resumableAboveMiB >= 0)
            ops->rawUploadOptions.resumableAboveBytes =
                qint64(o.resumableAboveMiB * double(RawUploadOptions::MiB));
        wire();
        countErrors();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

        const qint64 rssBefore = statusKb("VmRSS");
        resetPeak();
        const double cpuBefore = cpuSeconds();
        QElapsedTimer timer;
        timer.start();
        bool ok = false;
        if (o.workload == QLatin1String("patients"))
            ok = step("patient upload", SIGNAL(patientWriteDoneSignal(bool, int, int)),
                      [&] { ops->mgrPatientWriteCallback(); });
        else if (o.workload == QLatin1String("sessions") || o.workload == QLatin1String("bigfile"))
            ok = step("session upload", SIGNAL(sessionWriteDoneSignal(bool, int, int)),
                      [&] { ops->mgrSessionWriteCallback(); });
        else if (o.workload == QLatin1String("download"))
            ok = step("patient download", SIGNAL(patientReadDoneSignal(bool)),
                      [&] { ops->mgrPatientReadCallback(); });
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        const double cpu = cpuSeconds() - cpuBefore;
        const qint64 peak = statusKb("VmHWM");
        out << QStringLiteral("figures: seconds=%1 cpu=%2 rss_mb=%3 peak_growth_mb=%4\n")
                   .arg(seconds, 0, 'f', 4)
                   .arg(cpu, 0, 'f', 3)
                   .arg(double(rssBefore) / 1024.0, 0, 'f', 1)
                   .arg(double(peak - rssBefore) / 1024.0, 0, 'f', 1);
        ok &= verifyWorkload();
        out << "verification " << (ok && errors == 0 ? "passed" : "FAILED") << "\n";
        out.flush();
        ops.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        db.reset();
        return ok && errors == 0 ? 0 : 1;
    }

    bool prepareWorkload() {
        QString sql = QStringLiteral("BEGIN; INSERT INTO USERS (id, username) VALUES (1, 'operatore');"
                                     "INSERT INTO Settings (id, value) VALUES ('LAST_SYNC', '');");
        const bool uploadPatients = o.workload == QLatin1String("patients");
        const int sessions = o.workload == QLatin1String("sessions")  ? o.sessions
                             : o.workload == QLatin1String("bigfile") ? 1
                                                                      : 0;
        const int patients = uploadPatients ? o.patients : sessions;
        for (int i = 0; i < patients; ++i) {
            const QString n = QString::number(i);
            // The sessions' patients are on the cloud already.
            sql += QStringLiteral(
                       "INSERT INTO Patients (name, surname, fiscalcode, sex, birthdate, height, weight, "
                       "note, synced_at) VALUES ('Nome%1', 'Cognome%1', '%2', '%3', %4, 170, 70, 'nota %1', "
                       "%5);")
                       .arg(n, o.tag + n, QLatin1String(i % 2 ? "M" : "F"),
                            QString::number(300000000 + i * 86400),
                            uploadPatients ? QStringLiteral("NULL") : QString::number(CycleStart));
        }
        for (int id = 1; id <= sessions; ++id) {
            sql += QStringLiteral("INSERT INTO Sessions (id, patientFC, status, whoOpenedID, startRecDate, "
                                  "startSetupDate, endRecDate, dataPathName) VALUES (%1, '%2', 'CLOSED', 1, "
                                  "%3, %4, %5, 'sessions/%1');")
                       .arg(QString::number(id), o.tag + QString::number(id - 1),
                            QString::number(CycleStart - 7200 - id), QString::number(CycleStart - 7300 - id),
                            QString::number(CycleStart - 3600 - id));
        }
        sql += QStringLiteral("COMMIT;");
        if (!workstation.exec(sql))
            return false;

        const QStringList names{"ecg.txt", "breath.txt", "imu.txt", "logfile.txt", "spo2.txt", "Puls.txt"};
        for (int id = 1; id <= sessions; ++id) {
            const QDir folder(dataRoot.filePath(QStringLiteral("sessions/%1").arg(id)));
            if (!QDir().mkpath(folder.path()))
                return false;
            if (o.workload == QLatin1String("bigfile")) {
                // The ECG recording is the big file (a hard link: the upload sends regular files
                // only); the three other required recordings are 1 KiB each.
                for (int f = 1; f < 4; ++f) {
                    if (!writeFile(folder.filePath(names[f]), 1024, id * 10 + f))
                        return false;
                }
                const QString ecg = folder.filePath(QStringLiteral("ecg.txt"));
                if (!o.bigFile.isEmpty() ? ::link(QFile::encodeName(o.bigFile).constData(),
                                                  QFile::encodeName(ecg).constData()) != 0
                                         : !writeFile(ecg, qint64(o.bigMb) * 1024 * 1024, id))
                    return false;
                continue;
            }
            for (int f = 0; f < names.size(); ++f) {
                if (!writeFile(folder.filePath(names[f]), qint64(o.fileKb) * 1024, id * 10 + f))
                    return false;
            }
        }
        return true;
    }

    bool verifyWorkload() {
        QTextStream out(stdout);
        if (o.workload == QLatin1String("download")) {
            const int stored = workstation.count(QStringLiteral("SELECT * FROM Patients"));
            if (stored != ops->patientsDownloaded || stored == 0) {
                out << "local database: " << stored << " patients stored of " << ops->patientsDownloaded
                    << " downloaded\n";
                return false;
            }
            return true;
        }
        const int unmarkedPatients =
            workstation.count(QStringLiteral("SELECT * FROM Patients WHERE synced_at IS NULL"));
        const int unmarkedSessions =
            workstation.count(QStringLiteral("SELECT * FROM Sessions WHERE synced_at IS NULL"));
        if (unmarkedPatients != 0 || unmarkedSessions != 0) {
            out << "local database: " << unmarkedPatients << " patients and " << unmarkedSessions
                << " sessions unmarked\n";
            return false;
        }
        return true;
    }

    bool prepare() {
        QString sql = QStringLiteral("BEGIN; INSERT INTO USERS (id, username) VALUES (1, 'operatore');"
                                     "INSERT INTO Settings (id, value) VALUES ('LAST_SYNC', '');");
        for (int i = 0; i < o.patients; ++i) {
            // One multi-argument arg(): chained ones would read a replaced digit as part of the
            // next placeholder.
            const QString n = QString::number(i);
            sql += QStringLiteral(
                       "INSERT INTO Patients (name, surname, fiscalcode, sex, birthdate, height, weight, "
                       "note) VALUES ('Nome%1', 'Cognome%1', '%2', '%3', %4, 170, 70, 'nota %1');")
                       .arg(n, QLatin1String(FiscalPrefix) + n, QLatin1String(i % 2 ? "M" : "F"),
                            QString::number(300000000 + i * 86400));
        }
        for (int id = 1; id <= bigSessionId(); ++id) {
            // The big session waits, still open, for the last step.
            sql +=
                QStringLiteral(
                    "INSERT INTO Sessions (id, patientFC, status, whoOpenedID, startRecDate, "
                    "startSetupDate, endRecDate, dataPathName) VALUES (%1, '%2', '%3', 1, %4, %5, %6, "
                    "'sessions/%1');")
                    .arg(QString::number(id), QLatin1String(FiscalPrefix) + QString::number(id % o.patients),
                         QLatin1String(id == bigSessionId() ? "OPEN" : "CLOSED"),
                         QString::number(CycleStart - 7200 - id), QString::number(CycleStart - 7300 - id),
                         QString::number(CycleStart - 3600 - id));
        }
        sql += QStringLiteral("COMMIT;");
        if (!workstation.exec(sql))
            return false;

        const QStringList names{"ecg.txt", "breath.txt", "imu.txt", "logfile.txt", "spo2.txt", "Puls.txt"};
        for (int id = 1; id <= bigSessionId(); ++id) {
            const QString folder = dataRoot.filePath(QStringLiteral("sessions/%1").arg(id));
            if (!QDir().mkpath(folder))
                return false;
            for (int f = 0; f < names.size(); ++f) {
                const qint64 size =
                    id == bigSessionId() && f == 0 ? qint64(o.bigMb) * 1024 * 1024 : qint64(o.fileKb) * 1024;
                if (!writeFile(QDir(folder).filePath(names[f]), size, id * 10 + f))
                    return false;
            }
        }

        QJsonArray changed;
        for (int i = 0; i < o.download; ++i) {
            changed.append(QJsonObject{{"fiscalcode", QStringLiteral("CLD%1").arg(i)},
                                       {"name", QStringLiteral("Remoto%1").arg(i)},
                                       {"surname", QStringLiteral("Cloud%1").arg(i)},
                                       {"birthdate", "1975-03-04"},
                                       {"gender", i % 2 ? "M" : "F"},
                                       {"weight", 80},
                                       {"height", 180},
                                       {"cons_pers", true},
                                       {"cons_sens", true}});
        }
        return o.download == 0 || cloud.seedPatients(changed);
    }

    void wire() {
        Swagger::patientAPIs* p = ops.get();
        QObject::connect(
            p, SIGNAL(getPatientsSignal(QNetworkReply::NetworkError, QList<Swagger::SWGPatientGet*>*)), p,
            SLOT(addUpdatePatientCallback(QNetworkReply::NetworkError, QList<Swagger::SWGPatientGet*>*)));
        QObject::connect(p, SIGNAL(createPatientSignal(QNetworkReply::NetworkError, Swagger::SWGPatientGet*)),
                         p, SLOT(updateSyncStatusPat(QNetworkReply::NetworkError, Swagger::SWGPatientGet*)));
        QObject::connect(
            p, SIGNAL(createSessionSignal(QNetworkReply::NetworkError, Swagger::SWGSessionGet*)), p,
            SLOT(prepareFileToUploadCallback(QNetworkReply::NetworkError, Swagger::SWGSessionGet*)));
        QObject::connect(p, SIGNAL(startUploadFileOfsessions()), p, SLOT(sendFileToUpload()));
        QObject::connect(
            p, SIGNAL(acquiredSessionSignal(QNetworkReply::NetworkError, Swagger::SWGSuccessResponse*)), p,
            SLOT(updateSyncStatusSess(QNetworkReply::NetworkError, Swagger::SWGSuccessResponse*)));
    }

    void countErrors() {
        QTextStream* err = &errStream;
        const auto count = [this, err](QString* message) {
            ++errors;
            if (errors <= 10)
                *err << "error: " << (message ? *message : QString()) << "\n";
            err->flush();
        };
        Swagger::patientAPIs* p = ops.get();
        for (auto signal : {&Swagger::patientAPIs::errorSignal, &Swagger::patientAPIs::getPatientErrorSignal,
                            &Swagger::patientAPIs::retrievePatientErrorSignal,
                            &Swagger::patientAPIs::createPatientErrorSignal,
                            &Swagger::patientAPIs::retrieveSessionErrorSignal,
                            &Swagger::patientAPIs::createSessionErrorSignal,
                            &Swagger::patientAPIs::retrieveFileErrorSignal})
            QObject::connect(p, signal, p, count);
    }

    template <typename Start>
    bool step(const char* name, const char* doneSignal, Start start) {
        QSignalSpy done(ops.get(), doneSignal);
        QElapsedTimer timer;
        timer.start();
        start();
        if (done.isEmpty() && !done.wait(30 * 60 * 1000)) {
            QTextStream(stdout) << name << ": no done signal\n";
            return false;
        }
        const qint64 ms = timer.elapsed();
        QStringList values;
        for (const QVariant& value : done.first())
            values << value.toString();
        QTextStream(stdout) << QStringLiteral("%1: %2 ms (done: %3)\n")
                                   .arg(QLatin1String(name), -24)
                                   .arg(ms)
                                   .arg(values.join(QStringLiteral(", ")));
        return done.first().at(0).toBool();
    }

    bool verify() {
        QTextStream out(stdout);
        bool ok = true;
        const int unmarkedPatients =
            workstation.count(QStringLiteral("SELECT * FROM Patients WHERE synced_at IS NULL"));
        const int downloaded =
            workstation.count(QStringLiteral("SELECT * FROM Patients WHERE fiscalcode LIKE 'CLD%'"));
        const int unmarkedSessions =
            workstation.count(QStringLiteral("SELECT * FROM Sessions WHERE synced_at IS NULL"));
        if (unmarkedPatients != 0 || downloaded != o.download || unmarkedSessions != 0) {
            out << "local database: " << unmarkedPatients << " patients unmarked, " << downloaded << " of "
                << o.download << " downloaded, " << unmarkedSessions << " sessions unmarked\n";
            ok = false;
        }
        const QJsonObject state = cloud.state();
        if (state.value(QStringLiteral("patients")).toArray().size() != o.patients + o.download) {
            out << "cloud: " << state.value(QStringLiteral("patients")).toArray().size() << " patients\n";
            ok = false;
        }
        const QJsonArray sessions = state.value(QStringLiteral("sessions")).toArray();
        if (sessions.size() != bigSessionId()) {
            out << "cloud: " << sessions.size() << " sessions of " << bigSessionId() << "\n";
            ok = false;
        }
        int badFiles = 0;
        for (const QJsonValue& value : sessions) {
            const QJsonObject session = value.toObject();
            const int localId = session.value(QStringLiteral("local_id")).toInt();
            const QString cloudId =
                workstation.scalar(QStringLiteral("SELECT cloudId FROM Sessions WHERE id=%1").arg(localId))
                    .toString();
            const QJsonArray files = session.value(QStringLiteral("files")).toArray();
            if (cloudId != session.value(QStringLiteral("id")).toString() ||
                !session.value(QStringLiteral("acquired")).toBool() || files.size() != 6) {
                ++badFiles;
                continue;
            }
            for (const QJsonValue& file : files) {
                const QString local = dataRoot.filePath(
                    QStringLiteral("sessions/%1/%2")
                        .arg(localId)
                        .arg(file.toObject().value(QStringLiteral("file_name")).toString()));
                if (file.toObject().value(QStringLiteral("sha256")).toString() != sha256Of(local))
                    ++badFiles;
            }
        }
        if (badFiles) {
            out << "cloud: " << badFiles << " sessions or files missing or different\n";
            ok = false;
        }
        return ok;
    }

    Options o;
    TestDatabase workstation;
    QTemporaryDir dataRoot;
    CloudProcess cloud;
    std::unique_ptr<LocalDatabase> db;
    std::unique_ptr<Swagger::patientAPIs> ops;
    int errors = 0;
    QTextStream errStream{stderr};
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The per-request diagnostics would dominate the run.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    Options options;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        const int value = args[i + 1].toInt();
        const QString text = args[i + 1];
        if (args[i] == QLatin1String("--cloud"))
            options.cloud = text;
        else if (args[i] == QLatin1String("--base-path"))
            options.basePath = text;
        else if (args[i] == QLatin1String("--workload"))
            options.workload = text;
        else if (args[i] == QLatin1String("--tag"))
            options.tag = text;
        else if (args[i] == QLatin1String("--big-file"))
            options.bigFile = text;
        else if (args[i] == QLatin1String("--from"))
            options.from = text;
        else if (args[i] == QLatin1String("--nagle"))
            Swagger::LowDelaySockets::setEnabled(value == 0);
        else if (args[i] == QLatin1String("--marks-delay-ms"))
            options.marksDelayMs = value;
        else if (args[i] == QLatin1String("--resumable-above-mib"))
            options.resumableAboveMiB = text.toDouble();
        else if (args[i] == QLatin1String("--patients"))
            options.patients = value;
        else if (args[i] == QLatin1String("--sessions"))
            options.sessions = value;
        else if (args[i] == QLatin1String("--file-kb"))
            options.fileKb = value;
        else if (args[i] == QLatin1String("--download"))
            options.download = value;
        else if (args[i] == QLatin1String("--big-mb"))
            options.bigMb = value;
        else {
            std::fprintf(stderr, "unknown option %s\n", qPrintable(args[i]));
            return 2;
        }
    }
    static const QStringList workloads{"", "patients", "sessions", "bigfile", "download"};
    if (!workloads.contains(options.workload)) {
        std::fprintf(stderr, "unknown workload %s\n", qPrintable(options.workload));
        return 2;
    }
    return Bench(options).run();
}
