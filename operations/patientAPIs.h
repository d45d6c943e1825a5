#pragma once

#include "client/SWGDefaultApi.h"
#include "client/SWGPatientFullPost.h"
#include "client/SWGPatientGet.h"
#include "client/SWGSessionGet.h"
#include "client/SWGSessionPost.h"
#include "client/SWGSuccessResponse.h"
#include "db/Records.h"
#include "operations/RawUploadOptions.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonValue>
#include <QList>
#include <QNetworkReply>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class LocalDatabase;

namespace Swagger {

class fileUpload;

// The operations object of a synchronisation cycle: each `mgr...Callback` slot starts one step
// (patient download, date update, patient upload, session upload) and each step ends with exactly
// one done signal, or with one of the error signals that end a cycle. It calls the cloud operations
// on itself, so the reply signals it inherits are emitted by this object too; whoever creates it
// connects them to the reply slots (createPatientSignal to updateSyncStatusPat,
// startUploadFileOfsessions to sendFileToUpload, acquiredSessionSignal to updateSyncStatusSess, and
// the two replies that pass a pause point to addUpdatePatientCallback and
// prepareFileToUploadCallback).
//
// Ownership: the database is borrowed and must outlive this object. Every reply model handed to a
// reply slot is released by that slot. Every error signal carries the address of a text that lives
// only during the emission. The `Swagger::fileUpload` made for a session is released (deferred)
// once its report has been handled.
//
// Patients go both ways without loss: a download never overwrites a local row with unsynchronised
// changes (that row is uploaded in the same cycle), refuses a patient it cannot store faithfully,
// and leaves every column that already holds what the cloud sends as it is; an upload refuses a
// row the cloud could not hold unaltered, and marks a patient only when the reply to its own post
// names it.
//
// Everything runs on the thread that owns the object; replies are handled one at a time by its
// event loop.
class patientAPIs : public SWGDefaultApi {
    Q_OBJECT

public:
    // Requests of one kind kept outstanding at the same time. A workstation can hold thousands of
    // unsynchronised patients; all requests share the thread's one network manager, which opens at
    // most six connections to the cloud and queues the rest, so the step keeps a bounded window
    // open and issues the next request as each reply arrives instead of queueing thousands.
    static constexpr int maxRequestsInFlight = 16;
    // How long the marks of the replies that arrive meanwhile are gathered into the open group
    // before it is committed (see commitMarks). A commit costs several disk syncs on the thread
    // that handles the replies; committing each reply's mark on its own made a thousand patient
    // posts four times slower than the requests themselves, more on a busy disk. The open group
    // holds the database's write lock, so the workstation application's own writes wait this long
    // at most (plus the commit), as they wait for any write of the agent. A process killed
    // meanwhile loses the marks of this window, and the next cycle sends those patients and
    // sessions again.
    int marksCommitDelayMs = 20;

    patientAPIs(LocalDatabase* db, QString host, QString basePath);
    ~patientAPIs() override;

    // Set by the manager: the root of the sessions' raw-data folders, the start of the running
    // cycle (seconds since the epoch, UTC; every mark written in the cycle carries it) and the
    // lower bound of the patient download.
    QString dataPath;
    // How raw files are sent, handed to every `Swagger::fileUpload` (set by the manager).
    RawUploadOptions rawUploadOptions;
    qint64 cycleStartTime = 0;
    QDateTime lastSyncDate;

    // Counters of the steps. The manager resets patientsToUpload, patientRepliesReceived,
    // sessionsToUpload and sessionsFinished at each cycle start; the steps reset the rest.
    int patientsDownloaded = 0;
    int patientsToUpload = 0;
    int patientRepliesReceived = 0;
    int patientsUploaded = 0;
    int sessionsToUpload = 0;
    int sessionsFinished = 0;
    int sessionsUploaded = 0;
    int sessionRepliesReceived = 0;
    bool sessionPhaseFailed = false;

    // Local ids of the created sessions, in the order their creation replies arrived, and the
    // position of the session whose files are being uploaded.
    std::vector<int32_t> fileUploadQueue;
    int32_t fileUploadIndex = 0;

    LocalDatabase* localDb = nullptr;

    static PatientRecord toPatientRecord(const SWGPatientGet& patient);
    // The caller owns the returned model.
    static SWGPatientFullPost* toPatientFullPost(const PatientRecord& record);
    // Why a downloaded patient cannot be stored (a member of the wrong JSON kind, no fiscal code,
    // name or surname, no readable birthdate), in words for the activity log that name no
    // patient data; empty when it can.
    static QString downloadedPatientProblem(const QJsonValue& patient);
    // Why a local patient cannot be sent without altering one of its values; empty when it can.
    static QString unsendableReason(const PatientRecord& record);

    // The last-synchronisation date the date update stores: the cycle's start, or the cloud's
    // own clock when the download's reply shows it to be behind the workstation's. Seconds since
    // the epoch.
    qint64 syncWatermark() const;
    static SWGSessionPost* toSessionPost(const SessionRecord& record);
    // The identifier sent with a session's creation: a name-based (version 5) UUID of the local
    // session's number, patient, start times and folder, the same for every post of that session.
    static QString creationId(const SessionRecord& record);

signals:
    // Models are not copyable: the two model-carrying signals pass them by reference, which keeps
    // the normalised signatures of by-value parameters.
    void getPatientToSyncSignal(const SWGPatientFullPost& pat);
    void patientReadDoneSignal(bool success);
    void updatedDateSignal(bool success, int numPatToDown);
    void retrievedListOfPatientSignal();
    void patientWriteDoneSignal(bool success, int numberSessionUp, int numberPatientToUp);
    void retrievedSessionSignal(const SWGSessionPost& session);
    void sessionWriteDoneSignal(bool success, int numberSessionUp, int numberSessionToUp);
    // Starts the upload of the next queued session's files.
    void startUploadFileOfsessions();
    // Progress of the raw-file upload request that is running for the local session sessionId:
    // bytes written so far of the request's whole size.
    void fileUploadProgress(int sessionId, QString fileName, qint64 bytesSent, qint64 bytesTotal);
    void errorSignal(QString* message);
    void getPatientErrorSignal(QString* message);
    void retrievePatientErrorSignal(QString* message);
    void createPatientErrorSignal(QString* message);
    void retrieveSessionErrorSignal(QString* message);
    void createSessionErrorSignal(QString* message);
    void retrieveFileErrorSignal(QString* message);

public slots:
    // Download reply: stores the patients (releases the list and its models).
    void addUpdatePatientCallback(QNetworkReply::NetworkError error, QList<Swagger::SWGPatientGet*>* list);
    void updateSettingValue(std::string settingID);
    // One createPatient reply: marks the accepted patient (releases newPat).
    void updateSyncStatusPat(QNetworkReply::NetworkError error, Swagger::SWGPatientGet* newPat);
    // One createSession reply, real or stood in for a session created earlier (releases newSess).
    void prepareFileToUploadCallback(QNetworkReply::NetworkError error, Swagger::SWGSessionGet* newSess);
    void sendFileToUpload();
    // Report of the `Swagger::fileUpload` this object made for the current session.
    void fileUploadCompleteCallback(bool success, QString session_uuid, QString error);
    // Acquisition reply of the current session (releases res).
    void updateSyncStatusSess(QNetworkReply::NetworkError error, Swagger::SWGSuccessResponse* res);
    void mgrPatientReadCallback();
    void mgrUpdatedCallback(QString setting_id);
    void mgrPatientWriteCallback();
    void mgrSessionWriteCallback();
    // Commits the marks written since the last commit. The marks of the replies that arrive
    // together (patients accepted, cloud ids stored, sessions acquired) share one transaction,
    // committed marksCommitDelayMs after the first of them, and always before a step ends, before
    // the raw-file uploads start and (by the manager) before a pause or an exit.
    void commitMarks();

protected:
    // The patient download's reply, checked before it is passed on: only a JSON array of patient
    // objects is a download, and the reply's Date header bounds the last-synchronisation date.
    void getPatientsCallback(HttpRequestWorker* worker) override;
    // A patient post's reply, handed on together with the record that post sent.
    void createPatientCallback(HttpRequestWorker* worker) override;
    HttpRequestWorker* newWorker() override;

private:
    // Opens the group of marks, unless open, and schedules its commit (see commitMarks).
    void groupMarks();
    QTimer* marksCommitTimer = nullptr;
    void getPatientsToSync();
    // Counts one reply (or refusal) of the patient upload and ends the step after the last one.
    void finishPatientReply(bool accepted);
    void retrieveListOfSessions();
    void postPendingPatients();
    void postPendingSessions();
    // Ends the current session of the upload walk as failed and moves on.
    void failCurrentSession(QString message);
    // Ends the step when every session is finished, otherwise starts the next session's upload.
    void continueWalk();
    // Starts the upload walk at the first queued session.
    void startWalk();
    // A creation reply whose session cannot be uploaded: finishes that session as failed.
    void failCreation(QString message);
    void finishCreationReply();

    // Patients and sessions of the running step that are still to be posted, and the position of
    // the next one.
    std::vector<PatientRecord> patientsPending;
    std::size_t nextPatientToPost = 0;
    int patientPostsInFlight = 0;
    bool postingPatients = false;
    // The record each outstanding patient post sent, by its worker; while a reply is handed on,
    // the record it answers (null when the reply answers no post of this object).
    std::unordered_map<HttpRequestWorker*, PatientRecord> patientPosts;
    std::optional<PatientRecord> answeredPost;
    HttpRequestWorker* lastWorker = nullptr;

    // The running download: when it was requested, the cloud's clock at that moment as far as
    // the reply shows it, the patients refused (activity-log texts) and the members each accepted
    // model lacked (PatientField bits).
    QElapsedTimer downloadClock;
    std::optional<qint64> cloudClockAtRequest;
    QStringList downloadRefusals;
    std::unordered_map<const SWGPatientGet*, unsigned> downloadAbsentFields;
    std::vector<SessionRecord> sessionsPending;
    std::size_t nextSessionToPost = 0;
    int sessionPostsInFlight = 0;
    bool postingSessions = false;
    bool replayingStoredSession = false;
    // The walk emits from one loop: set while it runs, and when a session ended within it.
    bool walking = false;
    bool walkAgain = false;
    // Sessions of the running step whose creation reply has not been handled yet; a reply naming
    // any other local id is refused.
    std::set<int32_t> sessionsAwaitingReply;
    // Sessions of the running step whose cloud identifier was stored before the step.
    std::set<int32_t> sessionsCreatedEarlier;
    // Cloud identifier of the session whose acquisition is being checked.
    QString acquisitionAsked;
};

} // namespace Swagger
