#pragma once

#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>

class LocalDatabase;

namespace Swagger {
class patientAPIs;
class SWGPatientGet;
class SWGSessionGet;
class SWGFileGet;
} // namespace Swagger

namespace Sync {

// Run state of the agent, as the tray shows it. The names appear in activity-log entries.
enum RunState { IDLE = 0, ACTIVE = 1, PAUSED = 2, PAUSING = 3, EXITING = 4 };

// Step of the running synchronisation cycle. The names appear in activity-log entries.
enum WorkflowStep { DRAFT = 0, PATIENT_READ = 1, PATIENT_WRITE = 2, SESSION_WRITE = 3, DONE = 4 };

// The one object that drives synchronisation.
//
// It reads its configuration once, at construction, from the system-wide settings of the
// organisation "R.A.R.U.Dodaridevaz" (applications "TavoWKS" and "TavoSync"), owns the polling
// timer, the local database and the operations object, and wires them together by signature text.
// Each timer tick in the IDLE state runs one cycle: patient download, date update, patient upload,
// session and raw-file upload. Every activity-log entry is emitted with logUpdate(), stamped
// "[yyyy-MM-dd hh:mm:ss]"; the run state is announced with the five *Update() signals.
//
// Everything runs on the thread that created the manager: every emission runs its connected slots
// before it returns, so a cycle is a chain of nested calls that pauses only while a network request
// is outstanding.
//
// Besides the activity log it keeps the agent's status for the window and the tray (Italian
// texts, ready to show): whether the last cycle completed and if not why, when a cycle last
// completed, what is still waiting to reach the cloud and the progress of a running raw-file upload.
// A cycle "completes" only when every step succeeded with the settings it needs; a cycle stopped at
// a pause point has no outcome. The status properties change together (statusChanged), always
// before the run-state signal that ends a cycle, so a look handler reads the new status. While
// cycles keep failing for longer than the setting "AlertAfterMinutes" (minutes, fractions allowed,
// default 60) it asks once for a desktop notification (notificationRequested), and once more when
// a cycle completes again.
//
// The manager is created without parent and lives until the process ends.
class SyncManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool attention READ attention NOTIFY statusChanged)
    Q_PROPERTY(QString failureReason READ failureReason NOTIFY statusChanged)
    Q_PROPERTY(QString stateText READ stateText NOTIFY statusChanged)
    Q_PROPERTY(QString lastSuccessText READ lastSuccessText NOTIFY statusChanged)
    Q_PROPERTY(int pendingPatients READ pendingPatients NOTIFY statusChanged)
    Q_PROPERTY(int pendingSessions READ pendingSessions NOTIFY statusChanged)
    Q_PROPERTY(qint64 pendingBytes READ pendingBytes NOTIFY statusChanged)
    Q_PROPERTY(QString pendingText READ pendingText NOTIFY statusChanged)
    Q_PROPERTY(QString statusDetails READ statusDetails NOTIFY statusChanged)
    Q_PROPERTY(bool uploading READ uploading NOTIFY uploadProgressChanged)
    Q_PROPERTY(QString uploadFile READ uploadFile NOTIFY uploadProgressChanged)
    Q_PROPERTY(double uploadSent READ uploadSent NOTIFY uploadProgressChanged)
    Q_PROPERTY(double uploadTotal READ uploadTotal NOTIFY uploadProgressChanged)
    Q_PROPERTY(QString uploadText READ uploadText NOTIFY uploadProgressChanged)

public:
    // Minutes of failing cycles after which a notification is asked for, without the setting.
    static constexpr double DefaultAlertAfterMinutes = 60.0;

    // Polling interval used when the setting "Interval" is missing, not a number, zero or
    // negative; the manager says so in one activity-log entry once the event loop runs.
    static constexpr int defaultPollIntervalMs = 60000;

    SyncManager();
    ~SyncManager() override;
    SyncManager(const SyncManager&) = delete;
    SyncManager& operator=(const SyncManager&) = delete;

    QString stateName() const;
    QString stepName() const;
    int runStateValue() const { return runState; }
    int workflowStepValue() const { return workflowStep; }
    int pollInterval() const { return pollTimer->interval(); }
    bool pollTimerActive() const { return pollTimer->isActive(); }
    Swagger::patientAPIs* operationsObject() const { return operations.get(); }
    // The clock that stamps each cycle's start: milliseconds since the epoch, UTC. The system
    // clock unless replaced (a workstation whose clock is wrong is run this way).
    void setClock(std::function<qint64()> currentMSecsSinceEpoch);

    // Status (see the class comment). lastSuccessText is "dd/MM/yyyy hh:mm" in local time, or "mai".
    bool attention() const { return lastCycleIncomplete; }
    QString failureReason() const { return lastFailureReason; }
    QString stateText() const;
    QDateTime lastSuccess() const { return lastSuccessAt; }
    QString lastSuccessText() const;
    int pendingPatients() const { return waitingPatients; }
    int pendingSessions() const { return waitingSessions; }
    qint64 pendingBytes() const { return waitingBytes; }
    QString pendingText() const;
    // What the idle tooltip shows below its first line: after a completed cycle the last success
    // and the sessions waiting; otherwise the reason and the last success.
    QString statusDetails() const;
    bool uploading() const { return !uploadName.isEmpty(); }
    QString uploadFile() const { return uploadName; }
    double uploadSent() const { return double(uploadBytesSent); }
    double uploadTotal() const { return double(uploadBytesTotal); }
    // "<sent> di <total> - <speed> - <time left>", empty when no upload runs.
    QString uploadText() const;
    double alertAfterMinutes() const { return alertAfterMin; }

    // Keeps the time of the last completed cycle in this file (INI format) across restarts and
    // reads it back now. Without it the time is kept in memory only. The file is rewritten (a
    // locked, synced replacement) when a cycle completes in a minute other than the one it holds,
    // which is all the window and the tooltip show, and with the exact time when the manager ends.
    void setStatusFile(const QString& path);

signals:
    void logUpdate(QString text);
    void wkfPatientRead();
    void wkfUpdateDate(QString setting_id);
    void wkfPatientWrite();
    void wkfSessionWrite();
    // The downloaded patients and a created session passed the pause point; the receiver owns
    // `output` from then on.
    void continuePatientGetSignal(QNetworkReply::NetworkError error, QList<Swagger::SWGPatientGet*>* output);
    void continueSessionCreateSignal(QNetworkReply::NetworkError error, Swagger::SWGSessionGet* output);
    void allDoneSignal();
    void activeUpdate();
    void exitUpdate();
    void pauseUpdate();
    void pausingUpdate();
    void idleUpdate();
    void statusChanged();
    void uploadProgressChanged();
    // A desktop notification is due (Italian title and text).
    void notificationRequested(QString title, QString message);

public slots:
    void pollingSync();
    void PauseSync();
    void ActiveSync();
    void ExitSync();
    void setWkfDraft();
    void setWkfPatientRead();
    void setWkfUpdateDate(bool success);
    void setWkfPatientWrite(bool success, int numPatToDown);
    void setWkfSessionWrite(bool success, int numPatUp, int numPatToUp);
    void setWkfDone(bool success, int numSessUp, int numSessToUp);
    // Pause points. A result that is passed on belongs to the receiver of the continue signal; one
    // that is held back because a pause was requested is released here.
    void checkPatientGetPauseCallback(QNetworkReply::NetworkError error,
                                      QList<Swagger::SWGPatientGet*>* output);
    // Not connected to any signal; it never takes ownership of `output`.
    void checkUploadRawSignalPauseCallback(QNetworkReply::NetworkError error,
                                           QList<Swagger::SWGFileGet*>* output);
    void checkSessionCreatePauseCallback(QNetworkReply::NetworkError error, Swagger::SWGSessionGet* output);
    // Error reports: the text is read during the call, never kept or released.
    void patientReadErrorCallback(QString* error);
    void patientWriteErrorCallback(QString* error);
    void createPatientErrorCallback(QString* error);
    void sessionWriteErrorCallback(QString* error);
    void createSessionErrorCallback(QString* error);
    void retrieveFileErrorCallback(QString* error);
    void errorCallback(QString* error);
    // "Sincronizza ora": starts a cycle at once when IDLE; does nothing in any other state.
    void syncNow();
    // The shell reports whether a system tray is there to hold the icon; logged.
    void trayAvailabilityChanged(bool available);
    // Progress of the raw-file upload of the running cycle.
    void fileUploadProgressCallback(int sessionId, QString fileName, qint64 bytesSent, qint64 bytesTotal);

private:
    static QString logStamp();
    // "Workflow [STATO: <step>]", the entry that names the current step.
    QString workflowText() const;
    void log(const QString& text);
    // Reads "ResumableAboveMiB" and "MaxUploadKiBps" into the operations object's
    // rawUploadOptions.
    void readRawUploadOptions();
    void connectCycle();
    // True when the pause point must hold back a reply: a pause was requested and is now reached.
    bool stopAtPausePoint();
    // Ends a failed cycle: records the outcome, sets IDLE, emits idleUpdate, notifies if due.
    void endCycle();
    // Records the outcome of the cycle that is ending (completed or not, and why), the waiting
    // work and the notification that is due; emits statusChanged.
    void recordCycleEnd(bool completed, const QString& stepReason = QString());
    void notifyIfDue();
    void storeLastSuccess();
    void refreshPending();
    void clearUpload();
    // The reason to show for a failed cycle: missing settings and an unreachable cloud first.
    QString reasonFor(const QString& stepReason) const;
    void noteReplyError(QNetworkReply::NetworkError error);
    QStringList missingSettings() const;

    QTimer* pollTimer = nullptr;
    int runState = IDLE;
    int workflowStep = DRAFT;
    QStringList stateNames;
    QStringList stepNames;
    QString host;
    QString basePath;
    QString dataPath;
    QString dbPath;
    QString settingKey;
    std::unique_ptr<QSettings> syncSettings;
    std::unique_ptr<QSettings> workstationSettings;
    bool patientReadFailed = false;
    bool patientWriteFailed = false;
    bool sessionWriteFailed = false;
    bool fileUploadFailed = false;
    std::unique_ptr<LocalDatabase> database;
    std::unique_ptr<Swagger::patientAPIs> operations;

    // Status of the agent.
    bool lastCycleIncomplete = false;
    QString lastFailureReason;
    QString cycleStepReason; // first failed step of the running cycle
    QNetworkReply::NetworkError cycleNetworkError = QNetworkReply::NoError;
    QDateTime cycleStartedAt;
    QDateTime lastSuccessAt;
    QString statusFile;
    QDateTime storedSuccessAt; // what the status file holds
    int waitingPatients = 0;
    int waitingSessions = 0;
    qint64 waitingBytes = 0;
    double alertAfterMin = DefaultAlertAfterMinutes;
    QDateTime failingSince; // start of the first failed cycle since the last success
    bool alertSent = false;
    QString pendingNotificationTitle;
    QString pendingNotificationText;
    QString uploadName;
    int uploadSession = 0;
    qint64 uploadBytesSent = 0;
    qint64 uploadBytesTotal = 0;
    QElapsedTimer uploadClock; // since the running file's first progress
    qint64 lastProgressEmitMs = -1;
    std::function<qint64()> clock;
};

} // namespace Sync
