/*
 * Runs the agent's periodic synchronisation between the local SQLite database and the cloud, and
 * keeps the status the window shows. A timer calls pollingSync(); from IDLE it resets the cycle's
 * flags and drives the steps DRAFT, PATIENT READ, PATIENT WRITE, SESSION WRITE and DONE. Each step
 * is a signal to the patientAPIs object, whose done signal calls the next setWkf slot. Error slots
 * set per-step failure flags that setWkfDone() reads. Pause requests take effect at the reply
 * callbacks. Each cycle ends in recordCycleEnd(), which updates the last success, the failure
 * reason, the pending counts and any alert notification.
 */
#include "sync/SyncManager.h"

#include "client/HttpRequestWorker.h"
#include "client/SWGPatientGet.h"
#include "client/SWGSessionGet.h"
#include "common/ProductInfo.h"
#include "db/LocalDatabase.h"
#include "operations/fileUpload.h"
#include "operations/patientAPIs.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QLoggingCategory>
#include <sqlite3.h>
#include <string>

// Diagnostics of this layer: off below info level unless QT_LOGGING_RULES turns them on
// (for example "tavo.sync.debug=true"). They never carry patient data or a request or reply body.
namespace {
// Each file defines its own lcSync in an unnamed namespace, but both use the name "tavo.sync", so
// one logging rule switches both on or off.
Q_LOGGING_CATEGORY(lcSync, "tavo.sync", QtInfoMsg)
} // namespace

namespace Sync {

// The order matters: the database must exist before operations, which receives a raw pointer to
// it. The cycle must be wired before the timer starts. refreshPending() needs the open database.
SyncManager::SyncManager() : QObject(nullptr) {
    syncSettings =
        std::make_unique<QSettings>(QSettings::SystemScope, QString::fromUtf8(Product::organisation),
                                    QString::fromUtf8(Product::syncApplication));
    workstationSettings =
        std::make_unique<QSettings>(QSettings::SystemScope, QString::fromUtf8(Product::organisation),
                                    QString::fromUtf8(Product::workstationApplication));

    // A missing key reads as an empty string. missingSettings() reports an empty DBPath, DataPath
    // or Host. SettingKey names the database setting that holds the last synchronisation date.
    dbPath = workstationSettings->value(QStringLiteral("DBPath"), QString()).toString();
    settingKey = workstationSettings->value(QStringLiteral("SettingKey"), QString()).toString();
    dataPath = workstationSettings->value(QStringLiteral("DataPath"), QString()).toString();
    host = syncSettings->value(QStringLiteral("Host"), QString()).toString();
    basePath = syncSettings->value(QStringLiteral("BasePath"), QString()).toString();

    // Owned by this object; each timeout runs pollingSync(), which starts a cycle only from IDLE.
    pollTimer = new QTimer(this);
    connect(pollTimer, SIGNAL(timeout()), this, SLOT(pollingSync()));

    // An interval of 0 would make the timer fire on every pass of the event loop (a core kept
    // busy, a new cycle the moment the previous one ends) and a negative one would stop it for
    // good; both, a missing key and a text that is not a number fall back to one minute.
    const QVariant intervalSetting = syncSettings->value(QStringLiteral("Interval"));
    bool intervalIsNumber = false;
    // toInt() sets the flag only for a whole number. "60000" gives 60 s. "abc" fails the flag. "0"
    // and "-5" pass it but fail the positive test, so all three fall back to the default.
    const int interval = intervalSetting.toInt(&intervalIsNumber);
    if (intervalIsNumber && interval > 0) {
        pollTimer->setInterval(interval);
    } else {
        pollTimer->setInterval(defaultPollIntervalMs);
        // Tells a present but unusable value, quoted as read, apart from a missing key.
        const QString problem = intervalSetting.isValid()
                                    ? QStringLiteral("non valida (\"%1\")").arg(intervalSetting.toString())
                                    : QStringLiteral("mancante");
        // Announced once the event loop runs, when the window and the log file listen.
        QTimer::singleShot(0, this, [this, problem] {
            log(QStringLiteral("Impostazione Interval %1: intervallo di sincronizzazione di %2 ms")
                    .arg(problem)
                    .arg(defaultPollIntervalMs));
        });
    }

    // stateName() looks these up by runState's numeric value, so their order must follow the
    // enumerators; the same holds for stepNames and workflowStep.
    stateNames << QStringLiteral("IDLE") << QStringLiteral("ACTIVE") << QStringLiteral("PAUSED")
               << QStringLiteral("PAUSING") << QStringLiteral("EXITING");
    runState = IDLE;
    stepNames << QStringLiteral("DRAFT") << QStringLiteral("PATIENT READ") << QStringLiteral("PATIENT WRITE")
              << QStringLiteral("SESSION WRITE") << QStringLiteral("DONE");
    workflowStep = DRAFT;

    // Opened with the UTF-8 bytes of the configured path; an empty path still builds the object,
    // and reasonFor() then reports the missing setting.
    database = std::make_unique<LocalDatabase>(dbPath.toUtf8().constData());
    operations = std::make_unique<Swagger::patientAPIs>(database.get(), host, basePath);
    // The raw-file root the upload uses; refreshPending() joins it with each session's folder
    // name.
    operations->dataPath = dataPath;

    // Without this setting every request keeps the client's default inactivity limit.
    bool timeoutIsNumber = false;
    // Checked like Interval: only a positive whole number replaces the client's own limit, and the
    // value is passed on unchanged.
    const int requestTimeout = syncSettings->value(QStringLiteral("RequestTimeout")).toInt(&timeoutIsNumber);
    if (timeoutIsNumber && requestTimeout > 0)
        operations->setRequestTimeout(requestTimeout);

    // Must follow the creation of operations, because it writes operations->rawUploadOptions.
    readRawUploadOptions();

    connectCycle();
    // Fractions of a minute are allowed; a missing, negative or unreadable value keeps the default.
    bool alertIsNumber = false;
    // "0.5" alerts after 30 seconds of failure. "0" alerts at the end of the first failing cycle,
    // since any elapsed time reaches a zero threshold.
    const double alertAfter =
        syncSettings->value(QStringLiteral("AlertAfterMinutes")).toDouble(&alertIsNumber);
    if (alertIsNumber && alertAfter >= 0)
        alertAfterMin = alertAfter;
    // The run state is part of the status the window shows.
    for (auto signal : {&SyncManager::activeUpdate, &SyncManager::exitUpdate, &SyncManager::pauseUpdate,
                        &SyncManager::pausingUpdate, &SyncManager::idleUpdate})
        connect(this, signal, this, &SyncManager::statusChanged);
    // Progress of each raw file sent; the callback keeps the figures that uploadText() formats.
    connect(operations.get(), &Swagger::patientAPIs::fileUploadProgress, this,
            &SyncManager::fileUploadProgressCallback);
    // Fills the pending counts before the first cycle, so the status shows waiting work at once.
    refreshPending();

    // The first tick comes one interval after start; syncNow() can start a cycle earlier.
    pollTimer->start();
}

// Turns the two optional keys into one RawUploadOptions. Any key left unset or rejected keeps the
// default the struct is built with.
void SyncManager::readRawUploadOptions() {
    // Both optional. A present value that is not a non-negative number keeps the default and is
    // announced once the event loop runs, when the window and the log file listen.
    RawUploadOptions options;
    QStringList problems;
    const QVariant above = syncSettings->value(QStringLiteral("ResumableAboveMiB"));
    if (above.isValid()) {
        bool isNumber = false;
        const double mib = above.toDouble(&isNumber);
        // "8" gives 8 MiB in bytes. The upper bound, 1 TiB, keeps the product well inside qint64.
        // Fractions are allowed: "0.5" gives half a MiB.
        if (isNumber && mib >= 0 && mib <= 1024.0 * 1024.0)
            options.resumableAboveBytes = static_cast<qint64>(mib * RawUploadOptions::MiB);
        else
            problems << QStringLiteral("Impostazione ResumableAboveMiB non valida (\"%1\"): caricamento "
                                       "ripristinabile dei file oltre %2 MiB")
                            .arg(above.toString())
                            .arg(RawUploadOptions::DefaultResumableAboveBytes / RawUploadOptions::MiB);
    }
    const QVariant rate = syncSettings->value(QStringLiteral("MaxUploadKiBps"));
    if (rate.isValid()) {
        bool isNumber = false;
        const double kib = rate.toDouble(&isNumber);
        // "512" gives 524288 bytes per second. Up to 1024^3 KiB is accepted, which keeps the
        // product times 1024 inside qint64.
        if (isNumber && kib >= 0 && kib <= 1024.0 * 1024.0 * 1024.0)
            options.maxUploadBytesPerSecond = static_cast<qint64>(kib * 1024);
        else
            problems << QStringLiteral("Impostazione MaxUploadKiBps non valida (\"%1\"): caricamento senza "
                                       "limite di velocità")
                            .arg(rate.toString());
    }
    // Assigned once, after both keys, so a rejected key does not undo the other's valid value.
    operations->rawUploadOptions = options;
    for (const QString& problem : problems)
        QTimer::singleShot(0, this, [this, problem] { log(problem); });
}

// Stops the timer first so no new cycle begins. Operations is released before the database is
// closed, because operations holds a raw pointer to it.
SyncManager::~SyncManager() {
    // recordCycleEnd() writes the status file at most once per minute; a success later in that
    // minute is written here.
    if (lastSuccessAt != storedSuccessAt)
        storeLastSuccess();
    delete pollTimer;
    pollTimer = nullptr;
    operations.reset();
    if (database)
        database->close();
    database.reset();
    syncSettings.reset();
    workstationSettings.reset();
}

// String-based connections are resolved at run time: a signature that does not match is only
// warned about when connect() runs, and that link then does nothing. Keep each text identical to
// the declared signal or slot.
void SyncManager::connectCycle() {
    QObject* ops = operations.get();
    connect(this, SIGNAL(wkfPatientRead()), ops, SLOT(mgrPatientReadCallback()));
    connect(this, SIGNAL(wkfUpdateDate(QString)), ops, SLOT(mgrUpdatedCallback(QString)));
    connect(this, SIGNAL(wkfPatientWrite()), ops, SLOT(mgrPatientWriteCallback()));
    connect(this, SIGNAL(wkfSessionWrite()), ops, SLOT(mgrSessionWriteCallback()));
    connect(ops, SIGNAL(patientReadDoneSignal(bool)), this, SLOT(setWkfUpdateDate(bool)));
    connect(ops, SIGNAL(updatedDateSignal(bool, int)), this, SLOT(setWkfPatientWrite(bool, int)));
    connect(ops, SIGNAL(patientWriteDoneSignal(bool, int, int)), this,
            SLOT(setWkfSessionWrite(bool, int, int)));
    connect(ops, SIGNAL(sessionWriteDoneSignal(bool, int, int)), this, SLOT(setWkfDone(bool, int, int)));
    connect(ops, SIGNAL(errorSignal(QString*)), this, SLOT(errorCallback(QString*)));
    connect(ops, SIGNAL(getPatientErrorSignal(QString*)), this, SLOT(patientReadErrorCallback(QString*)));
    connect(ops, SIGNAL(retrievePatientErrorSignal(QString*)), this,
            SLOT(patientWriteErrorCallback(QString*)));
    connect(ops, SIGNAL(createPatientErrorSignal(QString*)), this,
            SLOT(createPatientErrorCallback(QString*)));
    connect(ops, SIGNAL(retrieveSessionErrorSignal(QString*)), this,
            SLOT(sessionWriteErrorCallback(QString*)));
    connect(ops, SIGNAL(createSessionErrorSignal(QString*)), this,
            SLOT(createSessionErrorCallback(QString*)));
    connect(ops, SIGNAL(retrieveFileErrorSignal(QString*)), this, SLOT(retrieveFileErrorCallback(QString*)));
    // Downloaded patient lists pass through the manager, which can stop at a pause point, before
    // addUpdatePatientCallback stores them.
    connect(ops, SIGNAL(getPatientsSignal(QNetworkReply::NetworkError, QList<Swagger::SWGPatientGet*>*)),
            this,
            SLOT(checkPatientGetPauseCallback(QNetworkReply::NetworkError, QList<Swagger::SWGPatientGet*>*)));
    connect(
        this, SIGNAL(continuePatientGetSignal(QNetworkReply::NetworkError, QList<Swagger::SWGPatientGet*>*)),
        ops, SLOT(addUpdatePatientCallback(QNetworkReply::NetworkError, QList<Swagger::SWGPatientGet*>*)));
    // These three links run from operations to operations, so the patient sync mark, the start of
    // the file upload and the session sync mark bypass the pause check.
    connect(ops, SIGNAL(createPatientSignal(QNetworkReply::NetworkError, Swagger::SWGPatientGet*)), ops,
            SLOT(updateSyncStatusPat(QNetworkReply::NetworkError, Swagger::SWGPatientGet*)));
    connect(ops, SIGNAL(createSessionSignal(QNetworkReply::NetworkError, Swagger::SWGSessionGet*)), this,
            SLOT(checkSessionCreatePauseCallback(QNetworkReply::NetworkError, Swagger::SWGSessionGet*)));
    // Created sessions go through the same pause check before their files are prepared for upload.
    connect(this, SIGNAL(continueSessionCreateSignal(QNetworkReply::NetworkError, Swagger::SWGSessionGet*)),
            ops, SLOT(prepareFileToUploadCallback(QNetworkReply::NetworkError, Swagger::SWGSessionGet*)));
    connect(ops, SIGNAL(startUploadFileOfsessions()), ops, SLOT(sendFileToUpload()));
    connect(ops, SIGNAL(acquiredSessionSignal(QNetworkReply::NetworkError, Swagger::SWGSuccessResponse*)),
            ops, SLOT(updateSyncStatusSess(QNetworkReply::NetworkError, Swagger::SWGSuccessResponse*)));
    // DONE leads straight back to DRAFT, where setWkfDraft() closes the cycle as a success or as
    // incomplete.
    connect(this, SIGNAL(allDoneSignal()), this, SLOT(setWkfDraft()));
}

QString SyncManager::stateName() const {
    // An index outside the list gives an empty string instead of an out-of-range access.
    return stateNames.value(runState);
}

QString SyncManager::stepName() const {
    return stepNames.value(workflowStep);
}

// The message an error slot receives; a null pointer reads as no message.
static QString messageOf(const QString* error) {
    return error ? *error : QString();
}

QString SyncManager::workflowText() const {
    return QStringLiteral("Workflow [STATO: ") + stepName() + QStringLiteral("]");
}

// Local time to the second, with no trailing space, so an entry reads as the bracketed stamp
// followed directly by the text.
QString SyncManager::logStamp() {
    return QDateTime::currentDateTime().toString(QStringLiteral("[yyyy-MM-dd hh:mm:ss]"));
}

// For single-line entries. Multi-line entries stamp each line themselves and emit logUpdate once,
// so their lines stay together.
void SyncManager::log(const QString& text) {
    emit logUpdate(logStamp() + text);
}

// Only the cycle's start time in operations uses this clock. An empty function falls back to the
// system time, and every other timestamp always comes from QDateTime.
void SyncManager::setClock(std::function<qint64()> currentMSecsSinceEpoch) {
    clock = std::move(currentMSecsSinceEpoch);
}

// Runs on each timer tick and on syncNow(). Only IDLE starts work; ACTIVE, PAUSED and PAUSING only
// log, and EXITING does nothing.
void SyncManager::pollingSync() {
    switch (runState) {
    case IDLE: {
        // Replies of a cycle interrupted by a pause and a resume may still be outstanding; a new
        // cycle would share the operations object's counters with them and could post the same
        // patients or sessions twice. The request time limit bounds this wait.
        if (HttpRequestWorker::pendingRequests() > 0) {
            log(QStringLiteral("Sincronizzazione Attiva [STATO: ") + stateName() + QStringLiteral("]."));
            // The state stays IDLE, so the next tick checks again.
            return;
        }
        // Whatever an earlier cycle's late replies marked is stored before this cycle begins.
        operations->commitMarks();
        // Every mark of a cycle goes to the database after its request reached the cloud: on a
        // database that cannot be written, each cycle would create the same cloud sessions and
        // post the same patients again. (A database that could not be opened at all fails its
        // first statement and reports that instead.)
        if (database->isOpen() && !database->isWritable()) {
            log(QStringLiteral("ERRORE: il database locale ") + QDir::toNativeSeparators(dbPath) +
                QStringLiteral(" non è scrivibile (sola lettura). Sincronizzazione non eseguita [STATO: ") +
                stateName() + QStringLiteral("]"));
            return;
        }
        // These flags gather the failures of this cycle's steps; setWkfDone(), setWkfDraft() and
        // reasonFor() read them.
        patientReadFailed = false;
        patientWriteFailed = false;
        sessionWriteFailed = false;
        fileUploadFailed = false;
        cycleStepReason.clear();
        cycleNetworkError = QNetworkReply::NoError;
        cycleStartedAt = QDateTime::currentDateTime();
        clearUpload();
        // The operations object's per-cycle counters start from zero, so the counts reported by
        // its done signals cover this cycle only.
        operations->patientsToUpload = 0;
        operations->patientRepliesReceived = 0;
        operations->sessionsToUpload = 0;
        operations->sessionsFinished = 0;
        runState = ACTIVE;
        emit activeUpdate();
        const QString entry = logStamp() + QStringLiteral("Sincronizzazione Attiva [STATO: ") + stateName() +
                              QStringLiteral("]");
        // Whole seconds since the epoch, from the installed clock when there is one.
        operations->cycleStartTime = (clock ? clock() : QDateTime::currentMSecsSinceEpoch()) / 1000;
        emit logUpdate(entry);
        // Missing settings are only announced; the cycle still runs, and setWkfDraft() then counts
        // it as incomplete.
        if (const QStringList missing = missingSettings(); !missing.isEmpty())
            log(QStringLiteral("Impostazioni mancanti: ") + missing.join(QStringLiteral(", ")));
        setWkfPatientRead();
        break;
    }
    case ACTIVE:
        log(QStringLiteral("Sincronizzazione Attiva [STATO: ") + stateName() + QStringLiteral("]."));
        break;
    case PAUSED:
        log(QStringLiteral("Sincronizzazione In Pausa [STATO: ") + stateName() + QStringLiteral("]"));
        break;
    case PAUSING:
        log(QStringLiteral("Sincronizzazione in attesa del completamento delle operazioni. [STATO: ") +
            stateName() + QStringLiteral("]"));
        break;
    default:
        break;
    }
}

// From IDLE the pause is immediate. From ACTIVE it becomes PAUSING until a reply reaches
// stopAtPausePoint(). PAUSED, PAUSING and EXITING keep their state, but pausingUpdate is still
// emitted and the request logged.
void SyncManager::PauseSync() {
    emit pausingUpdate();
    if (runState == IDLE) {
        emit pauseUpdate();
        runState = PAUSED;
    } else if (runState == ACTIVE) {
        runState = PAUSING;
    }
    log(QStringLiteral("Sincronizzazione in attesa di stop [STATO: ") + stateName() + QStringLiteral("]"));
}

// Goes to IDLE from any state, even mid-cycle in PAUSING. The next tick starts a cycle once the
// outstanding requests have finished.
void SyncManager::ActiveSync() {
    runState = IDLE;
    emit idleUpdate();
    log(QStringLiteral("Sincronizzazione attiva [STATO: ") + stateName() + QStringLiteral("]"));
}

// In EXITING pollingSync() starts nothing more; commitMarks() runs before the state changes.
void SyncManager::ExitSync() {
    // What the cloud has confirmed is stored before the agent goes.
    operations->commitMarks();
    runState = EXITING;
    emit exitUpdate();
    log(QStringLiteral("In uscita [STATO: ") + stateName() + QStringLiteral("]"));
}

// The failure ending of a cycle: the step reason goes to recordCycleEnd(), and the alert, if one
// became due, is sent after idleUpdate.
void SyncManager::endCycle() {
    recordCycleEnd(false, cycleStepReason);
    runState = IDLE;
    emit idleUpdate();
    notifyIfDue();
}

// Returns true only when a pause was requested. The caller must then drop the reply's data. The
// cycle ends as PAUSED without recordCycleEnd(), so it counts as neither a success nor a failure.
bool SyncManager::stopAtPausePoint() {
    if (runState != PAUSING)
        return false;
    operations->commitMarks();
    runState = PAUSED;
    emit pauseUpdate();
    return true;
}

// The error is noted before the pause check, so it still counts for the cycle. On a pause the list
// and its elements are deleted here; otherwise both pass to addUpdatePatientCallback.
void SyncManager::checkPatientGetPauseCallback(QNetworkReply::NetworkError error,
                                               QList<Swagger::SWGPatientGet*>* output) {
    noteReplyError(error);
    if (stopAtPausePoint()) {
        if (output)
            qDeleteAll(*output);
        delete output;
        return;
    }
    emit continuePatientGetSignal(error, output);
}

void SyncManager::checkUploadRawSignalPauseCallback(QNetworkReply::NetworkError,
                                                    QList<Swagger::SWGFileGet*>*) {
    stopAtPausePoint();
}

// Like the patient check: on a pause the session object is deleted here; otherwise it goes on to
// the file preparation.
void SyncManager::checkSessionCreatePauseCallback(QNetworkReply::NetworkError error,
                                                  Swagger::SWGSessionGet* output) {
    noteReplyError(error);
    if (stopAtPausePoint()) {
        delete output;
        return;
    }
    emit continueSessionCreateSignal(error, output);
    // A reply of a cycle that a pause or a quit has already stopped leaves nothing pending.
    if (runState != ACTIVE)
        operations->commitMarks();
}

// A missing setting row or an unreadable text leaves value empty, and fromString() then gives an
// invalid QDateTime as the last synchronisation date.
void SyncManager::setWkfPatientRead() {
    std::string value;
    database->selectSettingValue(settingKey.toStdString(), value);
    operations->lastSyncDate = QDateTime::fromString(QString::fromStdString(value), Qt::ISODate);
    qCDebug(lcSync) << "SyncManager::setWkfPatientRead(): last sync at " << operations->lastSyncDate;
    workflowStep = PATIENT_READ;
    log(workflowText());
    emit wkfPatientRead();
}

// On success the chain runs: wkfUpdateDate stores the new date, updatedDateSignal calls
// setWkfPatientWrite() with the download count.
void SyncManager::setWkfUpdateDate(bool success) {
    if (!success) {
        // The downloaded patients were not stored: moving the last-synchronisation date forward
        // would mean they are never downloaded again. Keep the old date and go on with the patient
        // upload, as after a failed download.
        patientReadFailed = true;
        setWkfPatientWrite(false, 0);
        return;
    }
    emit wkfUpdateDate(settingKey);
}

// A failed download still leads to the patient upload: only the step line is logged, and
// patientReadFailed makes setWkfDone() end the cycle as incomplete.
void SyncManager::setWkfPatientWrite(bool success, int numPatToDown) {
    workflowStep = PATIENT_WRITE;
    QString entry;
    if (success) {
        if (numPatToDown != 0)
            entry = logStamp() + QStringLiteral("Pazienti scaricati: ") + QString::number(numPatToDown) +
                    QStringLiteral("\n");
        else
            entry = logStamp() + QStringLiteral("Nessun paziente da scaricare\n");
    } else {
        patientReadFailed = true;
    }
    entry += logStamp() + workflowText();
    emit logUpdate(entry);
    emit wkfPatientWrite();
}

// On failure the upload count is logged, for example "Pazienti caricati: 3 di 5". The reason is
// set before patientWriteErrorCallback() is called, so that callback keeps it instead of its
// default.
void SyncManager::setWkfSessionWrite(bool success, int numPatUp, int numPatToUp) {
    if (!success || fileUploadFailed) {
        log(QStringLiteral("Pazienti caricati: ") + QString::number(numPatUp) + QStringLiteral(" di ") +
            QString::number(numPatToUp) + QStringLiteral("\n"));
        cycleStepReason = QStringLiteral("Caricamento dei pazienti non riuscito");
        QString empty;
        patientWriteErrorCallback(&empty);
        return;
    }
    workflowStep = SESSION_WRITE;
    QString entry;
    if (numPatUp != 0)
        entry = logStamp() + QStringLiteral("Pazienti caricati: ") + QString::number(numPatUp) +
                QStringLiteral("\n");
    else
        entry = logStamp() + QStringLiteral("Nessun paziente da caricare\n");
    entry += logStamp() + workflowText();
    emit logUpdate(entry);
    emit wkfSessionWrite();
}

// Failures are checked in a fixed order. A failed session step names the file upload first, then
// session creation, then the session upload. Then come flags raised during a reported success,
// then a failed patient download. Only a cycle clear of all of these reaches DONE.
void SyncManager::setWkfDone(bool success, int numSessUp, int numSessToUp) {
    if (!success) {
        qCDebug(lcSync) << "[SyncManager::setWkfDone] Error in file upload";
        log(QStringLiteral("ERRORE durante il processo di caricamento dei file.\n") +
            QStringLiteral("Sessioni caricate: ") + QString::number(numSessUp) + QStringLiteral(" di ") +
            QString::number(numSessToUp) + QStringLiteral("\n") +
            QStringLiteral("\nSync ora in STATE[IDLE]\n"));
        cycleStepReason = fileUploadFailed ? QStringLiteral("Caricamento dei file non riuscito")
                          : sessionWriteFailed
                              ? QStringLiteral("Creazione delle sessioni sul cloud non riuscita")
                              : QStringLiteral("Caricamento delle sessioni non riuscito");
        endCycle();
        return;
    }
    // The step reported success, yet a session or file error slot fired during it: for example, a
    // refused session creation alone gives "Creazione delle sessioni sul cloud non riuscita".
    if (sessionWriteFailed || fileUploadFailed) {
        qCDebug(lcSync) << "[SyncManager::setWkfDone] Error in file upload";
        log(QStringLiteral("ERRORE durante il processo di caricamento dei file\n") + logStamp() +
            QStringLiteral("Sessioni caricate: ") + QString::number(numSessUp) + QStringLiteral(" di ") +
            QString::number(numSessToUp) + QStringLiteral("\n") + logStamp() +
            QStringLiteral("\nSync ora in STATE[IDLE]\n"));
        cycleStepReason = fileUploadFailed
                              ? QStringLiteral("Caricamento dei file non riuscito")
                              : QStringLiteral("Creazione delle sessioni sul cloud non riuscita");
        endCycle();
        return;
    }
    if (patientReadFailed) {
        qCDebug(lcSync) << "[SyncManager::setWkfDone] Error in patient read";
        log(QStringLiteral("ERRORE durante il processo di lettura dei pazienti\n") +
            QStringLiteral("\n********* Sync NON COMPLETATO! *********\n"));
        cycleStepReason = QStringLiteral("Download dei pazienti non riuscito");
        endCycle();
        return;
    }
    qCDebug(lcSync) << "[SyncManager::setWkfDone] DONE";
    workflowStep = DONE;
    QString entry;
    if (numSessUp != 0)
        entry = logStamp() + QStringLiteral("Sessioni da caricare: ") + QString::number(numSessUp) +
                QStringLiteral("\n");
    else
        entry = logStamp() + QStringLiteral("Nessuna sessione da caricare\n");
    entry += logStamp() + workflowText();
    emit logUpdate(entry);
    emit allDoneSignal();
}

// Closes every cycle that reached DONE. The state returns to IDLE even when the cycle is
// incomplete, and the reason logged is whatever reasonFor() chose, which can name missing settings
// ahead of the refused patients.
void SyncManager::setWkfDraft() {
    workflowStep = DRAFT;
    log(workflowText());
    // Every step reported success, but a patient the cloud refused is not on the cloud, and a
    // missing setting is not a working configuration.
    const bool completed = !patientWriteFailed && missingSettings().isEmpty();
    recordCycleEnd(completed,
                   completed ? QString() : QStringLiteral("Caricamento di alcuni pazienti non riuscito"));
    runState = IDLE;
    emit idleUpdate();
    log(QStringLiteral("Sincronizzato [STATO: ") + stateName() + QStringLiteral("]"));
    if (!completed)
        log(QStringLiteral("Sincronizzazione non completata: ") + lastFailureReason);
    notifyIfDue();
}

// Does not end the cycle: setWkfPatientWrite(false, 0) marks the download failed and goes on to
// the upload.
void SyncManager::patientReadErrorCallback(QString* error) {
    log(QStringLiteral("ERRORE durante il processo di lettura dei pazienti\n") + messageOf(error));
    setWkfPatientWrite(false, 0);
}

// Ends the cycle. It keeps a reason already set, for example by setWkfSessionWrite(), and
// otherwise uses its default.
void SyncManager::patientWriteErrorCallback(QString* error) {
    if (cycleStepReason.isEmpty())
        cycleStepReason = QStringLiteral("Lettura dei pazienti locali non riuscita");
    log(QStringLiteral("ERRORE durante il processo di caricamento dei pazienti\n") + messageOf(error) +
        QStringLiteral("\nSync ora in STATE[IDLE]\n"));
    patientWriteFailed = true;
    endCycle();
}

// Only raises the flag: the cycle goes on, and setWkfDraft() reports it as incomplete.
void SyncManager::createPatientErrorCallback(QString* error) {
    log(QStringLiteral("ERRORE durante il processo di caricamento dei pazienti\n") + messageOf(error));
    patientWriteFailed = true;
}

// Ends the cycle, unlike createSessionErrorCallback(), which only raises the flag that
// setWkfDone() reads.
void SyncManager::sessionWriteErrorCallback(QString* error) {
    cycleStepReason = QStringLiteral("Lettura delle sessioni locali non riuscita");
    log(QStringLiteral("ERRORE durante il processo di scrittura delle sessioni\n") + messageOf(error) +
        QStringLiteral("\nSync ora in STATE[IDLE]\n"));
    sessionWriteFailed = true;
    endCycle();
}

void SyncManager::createSessionErrorCallback(QString* error) {
    log(QStringLiteral("ERRORE durante il processo di scrittura delle sessioni\n") + messageOf(error));
    sessionWriteFailed = true;
}

// Only raises the flag, which setWkfSessionWrite() and setWkfDone() turn into a failed cycle.
void SyncManager::retrieveFileErrorCallback(QString* error) {
    log(QStringLiteral("ERRORE durante il processo di scrittura delle sessioni\n") + messageOf(error));
    fileUploadFailed = true;
}

// Logs only; no flag is raised, so the cycle's outcome does not depend on this error.
void SyncManager::errorCallback(QString* error) {
    log(QStringLiteral("ERRORE: ") + messageOf(error));
}

// ---- Status of the agent ----

namespace {

// Gives the comma decimal separator of the size texts; built once and shared.
const QLocale& italian() {
    static const QLocale locale(QLocale::Italian, QLocale::Italy);
    return locale;
}

// "850 B", "12,4 kB", "3,2 MB", "1,1 GB" (powers of 1000, as file managers show sizes).
QString sizeText(qint64 bytes) {
    // 999 gives "999 B". 12400 is divided once to 12.4 and shown as "12,4 kB". The loop stops at
    // TB, so 1.5e15 bytes reads "1500,0 TB".
    if (bytes < 1000)
        return QString::number(bytes) + QStringLiteral(" B");
    static const char* const units[] = {"kB", "MB", "GB", "TB"};
    double value = double(bytes);
    int unit = -1;
    while (value >= 1000.0 && unit < 3) {
        value /= 1000.0;
        ++unit;
    }
    return italian().toString(value, 'f', 1) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString countText(int n, const char* one, const char* many) {
    // Only exactly 1 takes the singular; 0 takes the plural, as in "0 sessioni".
    return QString::number(n) + QLatin1Char(' ') + QLatin1String(n == 1 ? one : many);
}

QString durationText(qint64 seconds) {
    if (seconds < 60)
        return QString::number(seconds) + QStringLiteral(" s");
    // Rounded to the nearest minute: 89 s gives (89 + 30) / 60 = 1 min and 90 s gives 2 min. From
    // an hour on, the minutes are truncated: 14399 s gives "3 h 59 min".
    if (seconds < 3600)
        return QString::number((seconds + 30) / 60) + QStringLiteral(" min");
    return QString::number(seconds / 3600) + QStringLiteral(" h ") + QString::number(seconds % 3600 / 60) +
           QStringLiteral(" min");
}

QString thresholdText(double minutes) {
    if (minutes < 1.0) {
        // 0.5 gives "30 secondi"; 0 still shows "1 secondo" because of the lower bound of one.
        const int seconds = qMax(1, qRound(minutes * 60.0));
        return countText(seconds, "secondo", "secondi");
    }
    // Rounded: 1.5 gives "2 minuti", 2.4 gives "2 minuti".
    const int whole = qRound(minutes);
    return countText(whole, "minuto", "minuti");
}

} // namespace

QString SyncManager::stateText() const {
    switch (runState) {
    case IDLE:
        return QStringLiteral("In attesa del prossimo ciclo");
    case ACTIVE:
        return QStringLiteral("Sincronizzazione in corso");
    case PAUSED:
        return QStringLiteral("In pausa");
    case PAUSING:
        return QStringLiteral("Pausa richiesta: in attesa del completamento delle operazioni");
    case EXITING:
        return QStringLiteral("In uscita");
    default:
        return QString();
    }
}

QString SyncManager::lastSuccessText() const {
    // Kept as a UTC instant in the status file and shown in local time; "mai" when no cycle has
    // ever succeeded.
    return lastSuccessAt.isValid() ? lastSuccessAt.toLocalTime().toString(QStringLiteral("dd/MM/yyyy hh:mm"))
                                   : QStringLiteral("mai");
}

QString SyncManager::pendingText() const {
    // Sizes are added only after a count: 1 patient, 3 sessions and 12400 bytes read "1 paziente,
    // 3 sessioni (12,4 kB di file)".
    if (waitingPatients == 0 && waitingSessions == 0)
        return QStringLiteral("nulla");
    QStringList parts;
    if (waitingPatients > 0)
        parts << countText(waitingPatients, "paziente", "pazienti");
    if (waitingSessions > 0)
        parts << countText(waitingSessions, "sessione", "sessioni");
    QString text = parts.join(QStringLiteral(", "));
    if (waitingBytes > 0)
        text += QStringLiteral(" (") + sizeText(waitingBytes) + QStringLiteral(" di file)");
    return text;
}

QString SyncManager::statusDetails() const {
    const QString last = QStringLiteral("Ultima sincronizzazione riuscita: ") + lastSuccessText();
    // An incomplete last cycle puts its reason first; the waiting sessions are listed only after a
    // complete one.
    if (lastCycleIncomplete)
        return lastFailureReason + QStringLiteral(" - ") + last;
    if (waitingSessions > 0)
        return last + QLatin1Char('\n') +
               countText(waitingSessions, "sessione in attesa", "sessioni in attesa");
    return last;
}

QString SyncManager::uploadText() const {
    if (uploadName.isEmpty())
        return QString();
    QString text = sizeText(uploadBytesSent) + QStringLiteral(" di ") + sizeText(uploadBytesTotal);
    const qint64 elapsedMs = uploadClock.isValid() ? uploadClock.elapsed() : 0;
    // Within the first 250 ms, or before any byte is sent, the speed would be noise or a division
    // by zero.
    if (elapsedMs < 250 || uploadBytesSent <= 0)
        return text + QStringLiteral(" - calcolo della velocità...");
    // Average since this file began: 2000000 bytes in 4000 ms is 500000 B/s, shown as "500,0
    // kB/s". With 3000000 bytes left, that reads "ancora 6 s".
    const double perSecond = double(uploadBytesSent) * 1000.0 / double(elapsedMs);
    text += QStringLiteral(" - ") + sizeText(qint64(perSecond)) + QStringLiteral("/s");
    if (uploadBytesTotal > uploadBytesSent)
        text += QStringLiteral(" - ancora ") +
                durationText(qint64(double(uploadBytesTotal - uploadBytesSent) / perSecond + 0.5));
    return text;
}

// A missing or unreadable value keeps the current last success. storedSuccessAt is set too, so the
// destructor does not write back what was just read.
void SyncManager::setStatusFile(const QString& path) {
    statusFile = path;
    const QSettings store(path, QSettings::IniFormat);
    const QDateTime stored =
        QDateTime::fromString(store.value(QStringLiteral("LastSuccess")).toString(), Qt::ISODate);
    if (stored.isValid()) {
        lastSuccessAt = stored;
        storedSuccessAt = stored;
    }
}

// Nothing is written without a status file or a success to store; the time goes out as UTC ISO
// text.
void SyncManager::storeLastSuccess() {
    if (statusFile.isEmpty() || !lastSuccessAt.isValid())
        return;
    QSettings store(statusFile, QSettings::IniFormat);
    store.setValue(QStringLiteral("LastSuccess"), lastSuccessAt.toUTC().toString(Qt::ISODate));
    store.sync();
    storedSuccessAt = lastSuccessAt;
}

// Only these three are required; an empty BasePath or SettingKey is not reported.
QStringList SyncManager::missingSettings() const {
    QStringList missing;
    if (dbPath.isEmpty())
        missing << QStringLiteral("DBPath");
    if (dataPath.isEmpty())
        missing << QStringLiteral("DataPath");
    if (host.isEmpty())
        missing << QStringLiteral("Host");
    return missing;
}

// Keeps the first error of the cycle; pollingSync() resets it when a cycle starts.
void SyncManager::noteReplyError(QNetworkReply::NetworkError error) {
    if (error != QNetworkReply::NoError && cycleNetworkError == QNetworkReply::NoError)
        cycleNetworkError = error;
}

// Chooses one reason in a fixed order: settings, database, TLS, connection, authorisation, the
// step's own reason, then a generic text. TLS is tested before the range test because its code is
// also below 200.
QString SyncManager::reasonFor(const QString& stepReason) const {
    const QStringList missing = missingSettings();
    if (!missing.isEmpty())
        return QStringLiteral("Impostazioni mancanti: ") + missing.join(QStringLiteral(", "));
    if (!database || !database->isOpen())
        return QStringLiteral("Database locale non disponibile");
    const int code = int(cycleNetworkError);
    if (cycleNetworkError == QNetworkReply::SslHandshakeFailedError)
        return QStringLiteral("Connessione sicura al cloud non riuscita");
    // Codes below 200 are the connection's own failures (refused, host not found, time limit,
    // proxy): the cloud was not reached at all.
    if (code > 0 && code < 200)
        return QStringLiteral("Cloud non raggiungibile");
    if (cycleNetworkError == QNetworkReply::AuthenticationRequiredError ||
        cycleNetworkError == QNetworkReply::ContentAccessDenied)
        return QStringLiteral("Accesso al cloud non autorizzato");
    if (!stepReason.isEmpty())
        return stepReason;
    return QStringLiteral("Sincronizzazione interrotta");
}

// Shared by both cycle endings. It clears the upload display, updates the last success or the
// failure state, prepares at most one pending notification, and refreshes the counts before
// statusChanged.
void SyncManager::recordCycleEnd(bool completed, const QString& stepReason) {
    const QDateTime now = QDateTime::currentDateTime();
    clearUpload();
    lastCycleIncomplete = !completed;
    if (completed) {
        lastFailureReason.clear();
        lastSuccessAt = now;
        // Every second with a short interval; within the minute the file holds, only at the end.
        if (!storedSuccessAt.isValid() ||
            storedSuccessAt.toSecsSinceEpoch() / 60 != lastSuccessAt.toSecsSinceEpoch() / 60)
            storeLastSuccess();
        // The recovery notice is prepared only when a failure alert was sent before.
        if (alertSent) {
            pendingNotificationTitle = QStringLiteral("TAVO Sync: sincronizzazione ripristinata");
            pendingNotificationText =
                QStringLiteral("Le registrazioni raggiungono di nuovo il cloud. Ultima sincronizzazione "
                               "riuscita: ") +
                lastSuccessText() + QLatin1Char('.');
        }
        alertSent = false;
        failingSince = QDateTime();
    } else {
        lastFailureReason = reasonFor(stepReason);
        if (!failingSince.isValid())
            failingSince = cycleStartedAt.isValid() ? cycleStartedAt : now;
        const qint64 thresholdMs = qint64(alertAfterMin * 60000.0);
        // alertSent keeps the alert to once per failure period.
        if (!alertSent && failingSince.msecsTo(now) >= thresholdMs) {
            alertSent = true;
            pendingNotificationTitle = QStringLiteral("TAVO Sync: sincronizzazione non riuscita");
            pendingNotificationText =
                QStringLiteral("Le registrazioni non raggiungono il cloud da oltre ") +
                thresholdText(alertAfterMin) + QStringLiteral(". Motivo: ") + lastFailureReason +
                QStringLiteral(". Ultima sincronizzazione riuscita: ") + lastSuccessText() + QLatin1Char('.');
        }
    }
    refreshPending();
    emit statusChanged();
}

// The texts are cleared before the emit, so each notification is logged and sent once.
void SyncManager::notifyIfDue() {
    if (pendingNotificationTitle.isEmpty())
        return;
    const QString title = pendingNotificationTitle;
    const QString text = pendingNotificationText;
    pendingNotificationTitle.clear();
    pendingNotificationText.clear();
    log(QStringLiteral("Notifica: ") + title + QStringLiteral(" - ") + text);
    emit notificationRequested(title, text);
}

void SyncManager::refreshPending() {
    waitingPatients = 0;
    waitingSessions = 0;
    waitingBytes = 0;
    // With no open database, all three counts stay at zero.
    if (!database || !database->isOpen())
        return;
    SqlStatement patients;
    patients.sql = "SELECT COUNT(*) FROM Patients WHERE synced_at IS NULL";
    patients.onRow = [this](sqlite3_stmt* row) { waitingPatients = sqlite3_column_int(row, 0); };
    database->execute(patients);

    QStringList folders;
    SqlStatement sessions;
    sessions.sql = "SELECT dataPathName FROM Sessions WHERE synced_at IS NULL";
    sessions.onRow = [&folders](sqlite3_stmt* row) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, 0));
        // A null folder still counts as a waiting session but adds no bytes.
        folders << (text ? QString::fromUtf8(text) : QString());
    };
    database->execute(sessions);
    waitingSessions = folders.size();
    // Without a data folder only the counts are known.
    if (dataPath.isEmpty())
        return;
    // The raw files still to send: present and without their marker, as the upload decides.
    for (const QString& folder : qAsConst(folders)) {
        if (folder.isEmpty())
            continue;
        const QDir dir(dataPath + folder);
        for (const QString& type : Swagger::fileUpload::knownTypes()) {
            const QFileInfo file(dir.filePath(type + QStringLiteral(".txt")));
            // A file "<type>.txt" counts while its "<type>.app" marker is absent; a sent file with
            // its marker adds nothing.
            if (file.isFile() && !QFileInfo::exists(dir.filePath(type + QStringLiteral(".app"))))
                waitingBytes += file.size();
        }
    }
}

void SyncManager::clearUpload() {
    // Emits only when there was something shown, so cycles without uploads do not refresh the
    // window.
    if (uploadName.isEmpty())
        return;
    uploadName.clear();
    uploadSession = 0;
    uploadBytesSent = 0;
    uploadBytesTotal = 0;
    uploadClock.invalidate();
    emit uploadProgressChanged();
}

void SyncManager::fileUploadProgressCallback(int sessionId, QString fileName, qint64 bytesSent,
                                             qint64 bytesTotal) {
    // Replies with no known total are ignored; this also keeps uploadText() away from a zero
    // total.
    if (bytesTotal <= 0)
        return;
    const QString name =
        fileName + QStringLiteral(" (sessione ") + QString::number(sessionId) + QLatin1Char(')');
    // A new name, or fewer bytes than before for the same one, as when the same file starts again,
    // restarts the speed clock.
    const bool newFile = name != uploadName || bytesSent < uploadBytesSent;
    if (newFile) {
        uploadName = name;
        uploadSession = sessionId;
        uploadClock.start();
        lastProgressEmitMs = -1;
    }
    uploadBytesSent = bytesSent;
    uploadBytesTotal = bytesTotal;
    // Progress arrives for every few kilobytes written; a few updates a second are enough to see.
    const qint64 now = uploadClock.elapsed();
    // Throttled to one update every 200 ms. Updates at 0, 120 and 210 ms emit at 0 and 210. A new
    // file and the last chunk are always emitted.
    if (newFile || bytesSent >= bytesTotal || lastProgressEmitMs < 0 || now - lastProgressEmitMs >= 200) {
        lastProgressEmitMs = now;
        emit uploadProgressChanged();
    }
}

void SyncManager::syncNow() {
    // A request while active, pausing, paused or exiting does nothing.
    if (runState == IDLE)
        pollingSync();
}

void SyncManager::trayAvailabilityChanged(bool available) {
    // Only logs; the window's reaction to the tray's availability is not handled here.
    if (available)
        log(QStringLiteral("Area di notifica disponibile: l'icona di TAVO Sync vi è ora visibile"));
    else
        log(QStringLiteral("Nessuna area di notifica (system tray) disponibile: la finestra di TAVO Sync "
                           "resta aperta e l'icona comparirà appena l'area sarà disponibile"));
}

} // namespace Sync
