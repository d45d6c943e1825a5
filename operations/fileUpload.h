#pragma once

#include "client/SWGDefaultApi.h"
#include "client/SWGFileGet.h"
#include "operations/RawUploadOptions.h"
#include "operations/ResumableUpload.h"

#include <QDir>
#include <QNetworkReply>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>

#include <QPointer>

class QTemporaryFile;

class LocalDatabase;

namespace Swagger {

// Uploads the raw signal files of one recording session, one file at a time, and reports the
// outcome once with sessionCompleted. After each file the cloud confirms, a marker file named after
// the type ("ecg.app" beside "ecg.txt") is left in the session's folder, holding the cloud
// identifier of the session that received the file, so a later attempt, in this or any later run,
// does not send that file to that session again.
//
// The session's folder must lie inside the data folder once every link is resolved. Markers count
// only when they are regular files (not links, not folders) naming this session's cloud identifier;
// an empty marker, as older versions left, counts only when trustUnlabelledMarkers is set (the
// session received its cloud identifier in an earlier cycle). Raw files must be regular files: a
// link is never followed. Each file is copied to a private snapshot before it is sent, so the
// request never reads a file that the workstation changes meanwhile; a file that changed while it
// was being copied or sent fails and is sent whole by a later cycle.
//
// A file larger than rawUploadOptions.resumableAboveBytes goes as a resumable upload when the cloud
// offers one (see ResumableUpload: a lost connection costs at most the chunk under way, and a
// restarted agent goes on where the cloud stands); every other file, and every file for a cloud
// without resumable uploads, goes as one multipart request. Both send the snapshot, and both leave
// the marker only once the cloud holds the whole file.
//
// The four required recordings must each be present or marked; the two optional ones are sent when
// present and not marked; every other file of the folder is ignored. A failed file does not stop
// the session: the remaining files are still sent and the session is reported as failed.
//
// sessionCompleted is emitted exactly once, either from within findFilesToUpload (nothing to send,
// folder or files missing) or from the reply of the last upload; the receiver owns the object and
// may release it during that emission, so nothing of the object is touched after emitting it.
// The database is borrowed; the object has no parent.
class fileUpload : public SWGDefaultApi {
    Q_OBJECT

public:
    fileUpload(LocalDatabase* db, QString host, QString basePath, int32_t sessionId, QString sessionUUID,
               QString dataPath, QString patientFiscalCode);
    ~fileUpload() override;

    // Starts the work; returns once the first upload has been issued or the report is out.
    void findFilesToUpload();
    // Keeps in filesFound only the files to send. False when a required file is neither present
    // nor marked. Narrows requiredFiles and optionalFiles by the markers found.
    bool filterFilesToUpload(QStringList& filesFound, const QStringList& markersFound);

    int filesToSend = 0;
    int fileRepliesReceived = 0;
    int32_t sessionId = 0;
    QString sessionUUID;
    QString patientFiscalCode;
    QDir sessionDir;
    QStringList filesToUpload;
    int32_t nextFileIndex = 0;
    LocalDatabase* localDb = nullptr;
    bool allFilesSent = true;
    bool nothingToUpload = false;
    QString lastError;
    QStringList requiredFiles;
    QStringList optionalFiles;
    QStringList markerFiles;
    QString dataPath;
    // Empty markers (left by older versions) count for this session: set for a session whose cloud
    // identifier was stored before this cycle, never for one created now.
    bool trustUnlabelledMarkers = false;
    // How files are sent; set before findFilesToUpload.
    RawUploadOptions rawUploadOptions;

    // The types the cloud may confirm, which are also the names the marker files are made from.
    static const QStringList& knownTypes();

signals:
    void sessionCompleted(bool success, QString sessionUUID, QString error = QString());
    void uploadNextFile();
    // Bytes of the running upload request written to the network so far, of its whole size (the
    // multipart body, slightly more than the file); from the request's own upload progress.
    void fileProgress(QString fileName, qint64 bytesSent, qint64 bytesTotal);

public slots:
    // Reply to one upload (releases res).
    void controlUploadedFileCallBack(QNetworkReply::NetworkError error, Swagger::SWGFileGet* res);
    void startUploadNextFile();

private:
    // Counts one file as done (sent or failed) and either reports the session or moves on.
    void finishFile();
    // Emits the one sessionCompleted of this object. The receiver may release the object during
    // the emission, so the signal carries copies and nothing of the object is touched afterwards.
    void reportCompletion(bool success, const QString& error);
    // Relays the upload progress of the request just issued for fileName as fileProgress.
    void followProgress(const QString& fileName);
    // Ends the current file as failed without a request.
    void failFile(const QString& message);
    // Sends the snapshot of the current file as one multipart request.
    void sendMultipart(const QString& name, QString type);
    // Sends the snapshot of the current file as a resumable upload.
    void sendResumable(const QString& name, const QString& type);
    void resumableDone(ResumableUpload::Outcome outcome, const QString& message, bool fromCloud);
    // The cloud holds the file sent as type: checks the file is still the one that was sent and
    // writes its marker. Why not, or empty.
    QString confirmSent(const QString& name, const QString& type);
    // Whether the marker file of that name in the session folder is one of this session.
    bool markerCounts(const QString& marker) const;
    // Writes the marker of the type in one step (a new file renamed into place); false when it
    // could not be written.
    bool writeMarker(const QString& type, QString& problem);

    // The copy of the file being sent, its size and SHA-256 digest.
    std::unique_ptr<QTemporaryFile> snapshot;
    qint64 snapshotSize = 0;
    QByteArray snapshotDigest;
    QString sendingType;
    QPointer<ResumableUpload> resumable; // child, while a resumable upload runs
};

} // namespace Swagger
