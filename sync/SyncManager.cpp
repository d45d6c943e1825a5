#include "sync/SyncManager.h"

#include "common/ProductInfo.h"
#include "client/HttpRequestWorker.h"
#include "client/SWGPatientGet.h"
#include "client/SWGSessionGet.h"
#include "db/LocalDatabase.h"
#include "operations/patientAPIs.h"

#include <QDebug>
#include <string>

namespace Sync {

SyncManager::SyncManager() : QObject(nullptr) {
    syncSettings =
        std::make_unique<QSettings>(QSettings::SystemScope, QString::fromUtf8(Product::organisation),
                                    QString::fromUtf8(Product::syncApplication));
    workstationSettings =
        std::make_unique<QSettings>(QSettings::SystemScope, QString::fromUtf8(Product::organisation),
                                    QString::fromUtf8(Product::workstationApplication));

    dbPath = workstationSettings->value(QStringLiteral("DBPath"), QString()).toString();
    settingKey = workstationSettings->value(QStringLiteral("SettingKey"), QString()).toString();
    dataPath = workstationSettings->value(QStringLiteral("DataPath"), QString()).toString();
    host = syncSettings->value(QStringLiteral("Host"), QString()).toString();
    basePath = syncSettings->value(QStringLiteral("BasePath"), QString()).toString();

    pollTimer = new QTimer(this);
    connect(pollTimer, SIGNAL(timeout()), this, SLOT(pollingSync()));

    // A value that is not a number reads as 0, like a missing key.
    pollTimer->setInterval(syncSettings->value(QStringLiteral("Interval"), 0).toInt());

    stateNames << QStringLiteral("IDLE") << QStringLiteral("ACTIVE") << QStringLiteral("PAUSED")
               << QStringLiteral("PAUSING") << QStringLiteral("EXITING");
    runState = IDLE;
    stepNames << QStringLiteral("DRAFT") << QStringLiteral("PATIENT READ") << QStringLiteral("PATIENT WRITE")
              << QStringLiteral("SESSION WRITE") << QStringLiteral("DONE");
    workflowStep = DRAFT;

    database = std::make_unique<LocalDatabase>(dbPath.toUtf8().constData());
    operations = std::make_unique<Swagger::patientAPIs>(database.get(), host, basePath);
    operations->dataPath = dataPath;

    // Without this setting every request keeps the client's default inactivity limit.
    bool timeoutIsNumber = false;
    const int requestTimeout = syncSettings->value(QStringLiteral("RequestTimeout")).toInt(&timeoutIsNumber);
    if (timeoutIsNumber && requestTimeout > 0)
        operations->setRequestTimeout(requestTimeout);

    connectCycle();

    pollTimer->start();
}

SyncManager::~SyncManager() {
    delete pollTimer;
    pollTimer = nullptr;
    operations.reset();
    if (database)
        database->close();
    database.reset();
    syncSettings.reset();
    workstationSettings.reset();
}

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
    connect(ops, SIGNAL(getPatientsSignal(QNetworkReply::NetworkError, QList<Swagger::SWGPatientGet*>*)),
            this,
            SLOT(checkPatientGetPauseCallback(QNetworkReply::NetworkError, QList<Swagger::SWGPatientGet*>*)));
    connect(
        this, SIGNAL(continuePatientGetSignal(QNetworkReply::NetworkError, QList<Swagger::SWGPatientGet*>*)),
        ops, SLOT(addUpdatePatientCallback(QNetworkReply::NetworkError, QList<Swagger::SWGPatientGet*>*)));
    connect(ops, SIGNAL(createPatientSignal(QNetworkReply::NetworkError, Swagger::SWGPatientGet*)), ops,
            SLOT(updateSyncStatusPat(QNetworkReply::NetworkError, Swagger::SWGPatientGet*)));
    connect(ops, SIGNAL(createSessionSignal(QNetworkReply::NetworkError, Swagger::SWGSessionGet*)), this,
            SLOT(checkSessionCreatePauseCallback(QNetworkReply::NetworkError, Swagger::SWGSessionGet*)));
    connect(this, SIGNAL(continueSessionCreateSignal(QNetworkReply::NetworkError, Swagger::SWGSessionGet*)),
            ops, SLOT(prepareFileToUploadCallback(QNetworkReply::NetworkError, Swagger::SWGSessionGet*)));
    connect(ops, SIGNAL(startUploadFileOfsessions()), ops, SLOT(sendFileToUpload()));
    connect(ops, SIGNAL(acquiredSessionSignal(QNetworkReply::NetworkError, Swagger::SWGSuccessResponse*)),
            ops, SLOT(updateSyncStatusSess(QNetworkReply::NetworkError, Swagger::SWGSuccessResponse*)));
    connect(this, SIGNAL(allDoneSignal()), this, SLOT(setWkfDraft()));
}

QString SyncManager::stateName() const {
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

QString SyncManager::logStamp() {
    return QDateTime::currentDateTime().toString(QStringLiteral("[yyyy-MM-dd hh:mm:ss]"));
}

void SyncManager::log(const QString& text) {
    emit logUpdate(logStamp() + text);
}

void SyncManager::pollingSync() {
    switch (runState) {
    case IDLE: {
        // Replies of a cycle interrupted by a pause and a resume may still be outstanding; a new
        // cycle would share the operations object's counters with them and could post the same
        // patients or sessions twice. The request time limit bounds this wait.
        if (HttpRequestWorker::pendingRequests() > 0) {
            log(QStringLiteral("Sincronizzazione Attiva [STATO: ") + stateName() + QStringLiteral("]."));
            return;
        }
        patientReadFailed = false;
        patientWriteFailed = false;
        sessionWriteFailed = false;
        fileUploadFailed = false;
        operations->patientsToUpload = 0;
        operations->patientRepliesReceived = 0;
        operations->sessionsToUpload = 0;
        operations->sessionsFinished = 0;
        runState = ACTIVE;
        emit activeUpdate();
        const QString entry = logStamp() + QStringLiteral("Sincronizzazione Attiva [STATO: ") + stateName() +
                              QStringLiteral("]");
        operations->cycleStartTime = QDateTime::currentMSecsSinceEpoch() / 1000;
        emit logUpdate(entry);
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

void SyncManager::ActiveSync() {
    runState = IDLE;
    emit idleUpdate();
    log(QStringLiteral("Sincronizzazione attiva [STATO: ") + stateName() + QStringLiteral("]"));
}

void SyncManager::ExitSync() {
    runState = EXITING;
    emit exitUpdate();
    log(QStringLiteral("In uscita [STATO: ") + stateName() + QStringLiteral("]"));
}

void SyncManager::endCycle() {
    runState = IDLE;
    emit idleUpdate();
}

bool SyncManager::stopAtPausePoint() {
    if (runState != PAUSING)
        return false;
    runState = PAUSED;
    emit pauseUpdate();
    return true;
}

void SyncManager::checkPatientGetPauseCallback(QNetworkReply::NetworkError error,
                                               QList<Swagger::SWGPatientGet*>* output) {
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

void SyncManager::checkSessionCreatePauseCallback(QNetworkReply::NetworkError error,
                                                  Swagger::SWGSessionGet* output) {
    if (stopAtPausePoint()) {
        delete output;
        return;
    }
    emit continueSessionCreateSignal(error, output);
}

void SyncManager::setWkfPatientRead() {
    std::string value;
    database->selectSettingValue(settingKey.toStdString(), value);
    operations->lastSyncDate = QDateTime::fromString(QString::fromStdString(value), Qt::ISODate);
    qDebug() << "SyncManager::setWkfPatientRead(): last sync at " << operations->lastSyncDate;
    workflowStep = PATIENT_READ;
    log(workflowText());
    emit wkfPatientRead();
}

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

void SyncManager::setWkfSessionWrite(bool success, int numPatUp, int numPatToUp) {
    if (!success || fileUploadFailed) {
        log(QStringLiteral("Pazienti caricati: ") + QString::number(numPatUp) + QStringLiteral(" di ") +
            QString::number(numPatToUp) + QStringLiteral("\n"));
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

void SyncManager::setWkfDone(bool success, int numSessUp, int numSessToUp) {
    if (!success) {
        qDebug() << "[SyncManager::setWkfDone] Error in file upload";
        log(QStringLiteral("ERRORE durante il processo di caricamento dei file.\n") +
            QStringLiteral("Sessioni caricate: ") + QString::number(numSessUp) + QStringLiteral(" di ") +
            QString::number(numSessToUp) + QStringLiteral("\n") +
            QStringLiteral("\nSync ora in STATE[IDLE]\n"));
        endCycle();
        return;
    }
    if (sessionWriteFailed || fileUploadFailed) {
        qDebug() << "[SyncManager::setWkfDone] Error in file upload";
        log(QStringLiteral("ERRORE durante il processo di caricamento dei file\n") + logStamp() +
            QStringLiteral("Sessioni caricate: ") + QString::number(numSessUp) + QStringLiteral(" di ") +
            QString::number(numSessToUp) + QStringLiteral("\n") + logStamp() +
            QStringLiteral("\nSync ora in STATE[IDLE]\n"));
        endCycle();
        return;
    }
    if (patientReadFailed) {
        qDebug() << "[SyncManager::setWkfDone] Error in patient read";
        log(QStringLiteral("ERRORE durante il processo di lettura dei pazienti\n") +
            QStringLiteral("\n********* Sync NON COMPLETATO! *********\n"));
        endCycle();
        return;
    }
    qDebug() << "[SyncManager::setWkfDone] DONE";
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

void SyncManager::setWkfDraft() {
    workflowStep = DRAFT;
    log(workflowText());
    endCycle();
    log(QStringLiteral("Sincronizzato [STATO: ") + stateName() + QStringLiteral("]"));
}

void SyncManager::patientReadErrorCallback(QString* error) {
    log(QStringLiteral("ERRORE durante il processo di lettura dei pazienti\n") + messageOf(error));
    setWkfPatientWrite(false, 0);
}

void SyncManager::patientWriteErrorCallback(QString* error) {
    log(QStringLiteral("ERRORE durante il processo di caricamento dei pazienti\n") + messageOf(error) +
        QStringLiteral("\nSync ora in STATE[IDLE]\n"));
    patientWriteFailed = true;
    endCycle();
}

void SyncManager::createPatientErrorCallback(QString* error) {
    log(QStringLiteral("ERRORE durante il processo di caricamento dei pazienti\n") + messageOf(error));
    patientWriteFailed = true;
}

void SyncManager::sessionWriteErrorCallback(QString* error) {
    log(QStringLiteral("ERRORE durante il processo di scrittura delle sessioni\n") + messageOf(error) +
        QStringLiteral("\nSync ora in STATE[IDLE]\n"));
    sessionWriteFailed = true;
    endCycle();
}

void SyncManager::createSessionErrorCallback(QString* error) {
    log(QStringLiteral("ERRORE durante il processo di scrittura delle sessioni\n") + messageOf(error));
    sessionWriteFailed = true;
}

void SyncManager::retrieveFileErrorCallback(QString* error) {
    log(QStringLiteral("ERRORE durante il processo di scrittura delle sessioni\n") + messageOf(error));
    fileUploadFailed = true;
}

void SyncManager::errorCallback(QString* error) {
    log(QStringLiteral("ERRORE: ") + messageOf(error));
}

} // namespace Sync
