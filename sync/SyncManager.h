#pragma once

#include <QDateTime>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTimer>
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
// The manager is created without parent and lives until the process ends.
class SyncManager : public QObject {
    Q_OBJECT

public:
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

private:
    static QString logStamp();
    // "Workflow [STATO: <step>]", the entry that names the current step.
    QString workflowText() const;
    void log(const QString& text);
    void connectCycle();
    // True when the pause point must hold back a reply: a pause was requested and is now reached.
    bool stopAtPausePoint();
    void endCycle();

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
};

} // namespace Sync
