#include "operations/patientAPIs.h"

#include "db/LocalDatabase.h"
#include "operations/fileUpload.h"

#include <QDebug>
#include <QMetaEnum>
#include <QScopeGuard>
#include <QUuid>
#include <memory>

namespace Swagger {

namespace {

QString textOf(const QString* text) {
    return text ? *text : QString();
}

std::string utf8Of(const QString* text) {
    return text ? text->toStdString() : std::string();
}

QString* newText(const std::string& utf8) {
    return new QString(QString::fromStdString(utf8));
}

// Dates go to the cloud, and into the Settings row, as UTC ISO 8601 to the second with Z.
QString isoUtc(qint64 secondsSinceEpoch) {
    return QDateTime::fromSecsSinceEpoch(secondsSinceEpoch, Qt::UTC).toString(Qt::ISODate);
}

const char* errorName(QNetworkReply::NetworkError error) {
    const char* name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error);
    return name ? name : "UnknownNetworkError";
}

// The download sends birth dates as dates or date-times; the calendar date and clock time written
// in the text are what the workstation shows, so any offset is disregarded and they are read as
// UTC. A missing or unreadable birth date is stored as 0, the workstation's "unknown".
int64_t birthDateSeconds(const QString* text) {
    if (!text || text->isEmpty())
        return 0;
    QDateTime parsed = QDateTime::fromString(*text, Qt::ISODate);
    if (!parsed.isValid()) {
        const QDate date = QDate::fromString(*text, Qt::ISODate);
        if (!date.isValid())
            return 0;
        parsed = QDateTime(date, QTime(0, 0));
    }
    const QDateTime asUtc(parsed.date(), parsed.time(), Qt::UTC);
    return asUtc.toMSecsSinceEpoch() / 1000;
}

} // namespace

patientAPIs::patientAPIs(LocalDatabase* db, QString host, QString basePath)
    : SWGDefaultApi(host, basePath), localDb(db) {
    qRegisterMetaType<QNetworkReply::NetworkError>("QNetworkReply::NetworkError");
    qRegisterMetaType<QList<Swagger::SWGPatientGet*>*>("QList<Swagger::SWGPatientGet*>*");
    qRegisterMetaType<Swagger::SWGPatientGet*>("Swagger::SWGPatientGet*");
    qRegisterMetaType<Swagger::SWGSessionGet*>("Swagger::SWGSessionGet*");
    qRegisterMetaType<Swagger::SWGSuccessResponse*>("Swagger::SWGSuccessResponse*");
    qRegisterMetaType<Swagger::SWGFileGet*>("Swagger::SWGFileGet*");
    qRegisterMetaType<QString*>("QString*");
}

patientAPIs::~patientAPIs() = default;

PatientRecord patientAPIs::toPatientRecord(const SWGPatientGet& patient) {
    PatientRecord record;
    record.fiscalCode = utf8Of(patient.getFiscalcode());
    record.name = utf8Of(patient.getName());
    record.surname = utf8Of(patient.getSurname());
    record.phone = utf8Of(patient.getPhone());
    record.email = utf8Of(patient.getEmail());
    record.birthPlace = utf8Of(patient.getBirthplace());
    record.birthDate = birthDateSeconds(patient.getBirthdate());
    record.male = textOf(patient.getGender()) == QLatin1String("M");
    // The workstation keeps weight and height in one byte.
    record.weight = static_cast<uint8_t>(patient.getWeight() & 0xff);
    record.height = static_cast<uint8_t>(patient.getHeight() & 0xff);
    record.consPers = patient.getConsPers() ? 1 : 0;
    record.consSens = patient.getConsSens() ? 1 : 0;
    record.pacemaker = utf8Of(patient.getPacemaker());
    record.note = utf8Of(patient.getNotes());
    return record;
}

SWGPatientFullPost* patientAPIs::toPatientFullPost(const PatientRecord& record) {
    auto* post = new SWGPatientFullPost();
    post->setName(newText(record.name));
    post->setSurname(newText(record.surname));
    // Everything sent comes back with the next download and overwrites the workstation's row, so
    // the real phone, e-mail, birthplace and consents are sent. The cloud requires a birthplace:
    // one blank stands in when the workstation has none.
    if (!record.phone.empty())
        post->setPhone(newText(record.phone));
    if (!record.email.empty())
        post->setEmail(newText(record.email));
    post->setBirthplace(record.birthPlace.empty() ? new QString(QStringLiteral(" "))
                                                  : newText(record.birthPlace));
    post->setBirthdate(new QString(isoUtc(record.birthDate)));
    post->setFiscalcode(newText(record.fiscalCode));
    post->setGender(new QString(record.male ? QStringLiteral("M") : QStringLiteral("F")));
    post->setWeight(record.weight);
    post->setHeight(record.height);
    post->setConsPers(record.consPers != 0);
    post->setConsSens(record.consSens != 0);
    if (!record.pacemaker.empty())
        post->setPacemaker(newText(record.pacemaker));
    if (!record.note.empty())
        post->setNotes(newText(record.note));
    return post;
}

SWGSessionPost* patientAPIs::toSessionPost(const SessionRecord& record) {
    auto* post = new SWGSessionPost();
    post->setLocalId(record.id);
    post->setId(new QString(QUuid::createUuid().toString(QUuid::WithoutBraces)));
    post->setType(new QString(QStringLiteral(" ")));
    post->setPatientFiscalcode(newText(record.patientFC));
    post->setMedicId(newText(record.operatorUsername));
    post->setDate(new QString(isoUtc(record.startSetupDate)));
    post->setStart(new QString(isoUtc(record.startRecDate)));
    post->setName(new QString(QString::fromStdString(record.patientFC) + QStringLiteral("_DATA")));
    if (record.endRecDate != 0)
        post->setEnd(new QString(isoUtc(record.endRecDate)));
    if (!record.status.empty())
        post->setStatus(newText(record.status));
    if (!record.dataPathName.empty())
        post->setDataPath(newText(record.dataPathName));
    return post;
}

// ---- Patient download ----

void patientAPIs::mgrPatientReadCallback() {
    qDebug() << "RICEVUTO START READ";
    getPatients(&lastSyncDate);
}

void patientAPIs::addUpdatePatientCallback(QNetworkReply::NetworkError error,
                                           QList<Swagger::SWGPatientGet*>* list) {
    // The list and its models are ours from here on, whatever happens below.
    const auto release = qScopeGuard([list] {
        if (list) {
            qDeleteAll(*list);
            delete list;
        }
    });

    if (error != QNetworkReply::NoError) {
        qDebug() << "[patientAPIs::addUpdatePatientCallback] Error: " << errorName(error);
        QString message;
        if (list && !list->isEmpty() && list->first())
            message = textOf(list->first()->getNotes());
        emit getPatientErrorSignal(&message);
        return;
    }

    QList<PatientRecord> records;
    if (list) {
        records.reserve(list->size());
        for (SWGPatientGet* patient : *list) {
            if (patient)
                records.append(toPatientRecord(*patient));
        }
    }
    patientsDownloaded = records.size();
    qDebug() << "[patientAPIs::addUpdatePatientCallback] Number of patients to update on local DB:"
             << patientsDownloaded;

    const bool ok = localDb && localDb->upsertPatientFromCloud(records, static_cast<int>(cycleStartTime));
    if (!ok) {
        QString message = QStringLiteral("Error during upsert on local DB. Patients are not synced.");
        qDebug() << "[patientAPIs::addUpdatePatientCallback] Error: " << message;
        emit errorSignal(&message);
    }
    emit patientReadDoneSignal(ok);
}

// ---- Date update ----

void patientAPIs::mgrUpdatedCallback(QString setting_id) {
    qDebug() << "RICEVUTO UPDATE DATE";
    updateSettingValue(setting_id.toStdString());
}

void patientAPIs::updateSettingValue(std::string settingID) {
    const std::string value = isoUtc(cycleStartTime).toStdString();
    const bool ok = localDb && localDb->setSettingValue(settingID, value);
    if (!ok)
        qDebug() << "[patientAPIs::updateSettingValue] Error on update";
    emit updatedDateSignal(ok, patientsDownloaded);
}

// ---- Patient upload ----

void patientAPIs::mgrPatientWriteCallback() {
    qDebug() << "RICEVUTO START Write";
    getPatientsToSync();
}

void patientAPIs::getPatientsToSync() {
    std::vector<PatientRecord> records;
    const bool ok = localDb && localDb->selectPatientsToSync(records);
    if (!ok) {
        QString message =
            QStringLiteral("Error during reading on local DB. Patients can not be sent to Cloud");
        qDebug() << "[patientAPIs::getPatientsToSync] Error: " << message;
        emit retrievePatientErrorSignal(&message);
        return;
    }

    patientsPending = std::move(records);
    nextPatientToPost = 0;
    patientPostsInFlight = 0;
    patientsToUpload = static_cast<int>(patientsPending.size());
    patientRepliesReceived = 0;
    patientsUploaded = 0;
    qDebug() << "[patientAPIs::getPatientsToSync] Number of patients to send to Cloud:" << patientsToUpload;

    if (patientsToUpload == 0) {
        emit patientWriteDoneSignal(true, patientsUploaded, 0);
        return;
    }
    postPendingPatients();
}

void patientAPIs::postPendingPatients() {
    while (nextPatientToPost < patientsPending.size() && patientPostsInFlight < maxRequestsInFlight) {
        const std::size_t i = nextPatientToPost++;
        std::unique_ptr<SWGPatientFullPost> body(toPatientFullPost(patientsPending[i]));
        qDebug() << "[patientAPIs::getPatientsToSync] Ready to post patient" << (i + 1) << "of"
                 << patientsToUpload;
        ++patientPostsInFlight;
        createPatient(*body);
    }
    if (nextPatientToPost >= patientsPending.size()) {
        // Everything is posted; the records are not needed for the replies.
        patientsPending.clear();
        patientsPending.shrink_to_fit();
        nextPatientToPost = 0;
    }
}

void patientAPIs::updateSyncStatusPat(QNetworkReply::NetworkError error, Swagger::SWGPatientGet* newPat) {
    std::unique_ptr<SWGPatientGet> reply(newPat);
    if (patientPostsInFlight > 0)
        --patientPostsInFlight;

    if (error != QNetworkReply::NoError) {
        ++patientRepliesReceived;
        QString message = reply ? textOf(reply->getNotes()) : QString();
        qDebug() << "[patientAPIs::updateSyncStatusPat] Error " << message;
        emit createPatientErrorSignal(&message);
        if (patientRepliesReceived == patientsToUpload) {
            emit patientWriteDoneSignal(false, patientsUploaded, patientsToUpload);
            return;
        }
        postPendingPatients();
        return;
    }

    // The local row is found through the fiscal code the cloud returns; a reply without one
    // marks nothing, so the patient is offered again next cycle.
    const std::string fiscalCode = reply ? utf8Of(reply->getFiscalcode()) : std::string();
    if (!fiscalCode.empty() && localDb)
        localDb->setPatientSyncDate(fiscalCode, static_cast<int>(cycleStartTime));
    reply.reset();
    ++patientRepliesReceived;
    ++patientsUploaded;
    if (patientRepliesReceived == patientsToUpload) {
        qDebug() << "[patientAPIs::updateSyncStatusPat] DONE ";
        emit patientWriteDoneSignal(true, patientsUploaded, patientsToUpload);
        return;
    }
    postPendingPatients();
}

// ---- Session upload ----

void patientAPIs::mgrSessionWriteCallback() {
    qDebug() << "RICEVUTO START SESSION";
    retrieveListOfSessions();
}

void patientAPIs::retrieveListOfSessions() {
    std::vector<SessionRecord> records;
    const bool ok = localDb && localDb->selectSessionsToSync(records);
    if (!ok) {
        QString message =
            QStringLiteral("Error during reading on local DB. Sessions can not be sent to Cloud");
        qDebug() << "[patientAPIs::retrieveListOfSessions] Error " << message;
        emit retrieveSessionErrorSignal(&message);
        return;
    }

    sessionsPending = std::move(records);
    nextSessionToPost = 0;
    sessionPostsInFlight = 0;
    sessionsAwaitingReply.clear();
    for (const SessionRecord& record : sessionsPending)
        sessionsAwaitingReply.insert(record.id);
    sessionsToUpload = static_cast<int>(sessionsPending.size());
    sessionsFinished = 0;
    sessionsUploaded = 0;
    sessionRepliesReceived = 0;
    sessionPhaseFailed = false;
    fileUploadQueue.clear();
    fileUploadIndex = 0;
    qDebug() << "[patientAPIs::retrieveListOfSessions] Number of sessions to send to Cloud:"
             << sessionsToUpload;

    if (sessionsToUpload == 0) {
        emit sessionWriteDoneSignal(true, sessionsUploaded, 0);
        return;
    }
    postPendingSessions();
}

void patientAPIs::postPendingSessions() {
    // A stood-in reply runs the rest of the chain before returning, and that chain posts the next
    // sessions itself; the outer loop must not post them a second time.
    if (postingSessions)
        return;
    postingSessions = true;
    while (nextSessionToPost < sessionsPending.size() && sessionPostsInFlight < maxRequestsInFlight) {
        const std::size_t i = nextSessionToPost++;
        const SessionRecord& record = sessionsPending[i];
        if (!record.cloudId.empty()) {
            // Created in an earlier cycle whose upload or acquisition did not complete: carry on
            // as if the cloud had just created it.
            qDebug() << "[patientAPIs::retrieveListOfSessions] Session" << record.id
                     << "aready sent, upload of files only";
            auto* created = new SWGSessionGet();
            created->setLocalId(record.id);
            created->setId(newText(record.cloudId));
            replayingStoredSession = true;
            emit createSessionSignal(QNetworkReply::NoError, created);
            replayingStoredSession = false;
            continue;
        }
        std::unique_ptr<SWGSessionPost> body(toSessionPost(record));
        qDebug() << "[patientAPIs::retrieveListOfSessions] Ready to post session" << (i + 1) << "of"
                 << sessionsToUpload;
        ++sessionPostsInFlight;
        createSession(*body);
    }
    postingSessions = false;
}

void patientAPIs::prepareFileToUploadCallback(QNetworkReply::NetworkError error,
                                              Swagger::SWGSessionGet* newSess) {
    std::unique_ptr<SWGSessionGet> reply(newSess);
    if (!replayingStoredSession && sessionPostsInFlight > 0)
        --sessionPostsInFlight;
    ++sessionRepliesReceived;

    if (error != QNetworkReply::NoError) {
        // The reply's report holds the server's error body.
        failCreation(reply ? textOf(reply->getReport()) : QString());
        return;
    }

    const int32_t localId = reply ? reply->getLocalId() : 0;
    const std::string cloudId = reply ? utf8Of(reply->getId()) : std::string();
    reply.reset();

    // Only a session posted in this step, answered once, may be queued: any other local id
    // would attach a cloud identifier to, and upload the files of, a session not sent here.
    if (sessionsAwaitingReply.erase(localId) == 0 || cloudId.empty()) {
        failCreation(
            cloudId.empty()
                ? QStringLiteral("Cloud reply without session identifier for session %1").arg(localId)
                : QStringLiteral("Cloud reply names session %1, which was not sent in this cycle")
                      .arg(localId));
        return;
    }

    SessionRecord record;
    if (localDb)
        localDb->selectSessionWithCloudId(localId, record);
    if (record.cloudId.empty()) {
        const bool stored = localDb && localDb->setSessionCloudId(localId, cloudId);
        if (!stored) {
            failCreation(QStringLiteral("Error during session update on local DB. File upload of session ") +
                         QString::number(localId) + QStringLiteral(" is stopped"));
            return;
        }
    }
    fileUploadQueue.push_back(localId);
    finishCreationReply();
}

void patientAPIs::failCreation(QString message) {
    ++sessionsFinished;
    sessionPhaseFailed = true;
    emit createSessionErrorSignal(&message);
    qDebug() << "[patientAPIs::prepareFileToUploadCallback] Error" << message;
    finishCreationReply();
}

void patientAPIs::finishCreationReply() {
    if (sessionRepliesReceived == sessionsToUpload) {
        sessionsPending.clear();
        sessionsPending.shrink_to_fit();
        nextSessionToPost = 0;
        fileUploadIndex = 0;
        emit startUploadFileOfsessions();
        return;
    }
    postPendingSessions();
}

void patientAPIs::sendFileToUpload() {
    // An empty queue means every creation failed. An index past its end is only reachable if the
    // counts were changed from outside during the step.
    if (fileUploadIndex < 0 || static_cast<std::size_t>(fileUploadIndex) >= fileUploadQueue.size()) {
        emit sessionWriteDoneSignal(!sessionPhaseFailed, sessionsUploaded, sessionsToUpload);
        return;
    }

    const int32_t sessionId = fileUploadQueue[static_cast<std::size_t>(fileUploadIndex)];
    SessionRecord record;
    const bool found = localDb && localDb->selectSessionWithCloudId(sessionId, record);
    qDebug() << "[patientAPIs::prepareFileToUploadCallback] Ready to post files associaed to session"
             << sessionId;
    if (!found || record.cloudId.empty()) {
        failCurrentSession(
            QStringLiteral("Session %1 cannot be read from local DB. Uploading process is stopped.")
                .arg(sessionId));
        return;
    }

    auto* upload = new fileUpload(localDb, host, basePath, sessionId, QString::fromStdString(record.cloudId),
                                  dataPath, QString::fromStdString(record.patientFC));
    upload->setRequestTimeout(requestTimeout());
    connect(upload, SIGNAL(sessionCompleted(bool, QString, QString)), this,
            SLOT(fileUploadCompleteCallback(bool, QString, QString)));
    connect(upload, &fileUpload::fileProgress, this,
            [this, sessionId](const QString& fileName, qint64 sent, qint64 total) {
                emit fileUploadProgress(sessionId, fileName, sent, total);
            });
    upload->findFilesToUpload();
}

void patientAPIs::fileUploadCompleteCallback(bool success, QString session_uuid, QString error) {
    qDebug() << "inside fileUploadCompleteCallback";
    // The reporting object is still on the stack of this emission: release it once control is
    // back in the event loop.
    if (QObject* reporter = sender())
        reporter->deleteLater();

    if (success) {
        qDebug() << "[patientAPIs::fileUploadCompleteCallback] Session DONE";
        acquiredSession(&session_uuid);
        return;
    }
    qDebug() << "[patientAPIs::fileUploadCompleteCallback] Error" << error;
    failCurrentSession(error);
}

void patientAPIs::failCurrentSession(QString message) {
    ++sessionsFinished;
    ++fileUploadIndex;
    sessionPhaseFailed = true;
    emit retrieveFileErrorSignal(&message);
    continueWalk();
}

void patientAPIs::continueWalk() {
    if (sessionsFinished >= sessionsToUpload)
        emit sessionWriteDoneSignal(!sessionPhaseFailed, sessionsUploaded, sessionsToUpload);
    else
        emit startUploadFileOfsessions();
}

void patientAPIs::updateSyncStatusSess(QNetworkReply::NetworkError error, Swagger::SWGSuccessResponse* res) {
    std::unique_ptr<SWGSuccessResponse> reply(res);

    if (error != QNetworkReply::NoError) {
        // The reply's message holds the server's error body.
        const QString message = reply ? textOf(reply->getMessage()) : QString();
        qDebug() << "[patientAPIs::updateSyncStatusSess] Error" << message;
        reply.reset();
        failCurrentSession(message);
        return;
    }

    ++sessionsFinished;
    ++fileUploadIndex;

    // The session to mark is the one the cloud names as acquired.
    const std::string cloudId = reply ? utf8Of(reply->getMessage()) : std::string();
    reply.reset();
    if (!cloudId.empty() && localDb)
        localDb->setSessionSyncDate(cloudId, static_cast<int>(cycleStartTime));
    ++sessionsUploaded;
    continueWalk();
}

} // namespace Swagger
