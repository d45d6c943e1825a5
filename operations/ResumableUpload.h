#pragma once

#include "client/TusApi.h"

#include <QByteArray>
#include <QDir>
#include <QObject>
#include <QString>

namespace Swagger {

// Sends one raw signal file as a resumable upload, chunk by chunk, from the snapshot the caller
// made of it, and reports once with `done`.
//
// It first asks the cloud whether the raw-upload resource takes resumable uploads; when not (any
// failure included), it reports NotResumable and has sent nothing else. Otherwise it continues the
// upload named by the resume file "{type}.tus" in the session folder when that file describes
// these very bytes (size, SHA-256) for this cloud session and type and the cloud still holds the
// upload; else it creates a new upload and writes the resume file (a temporary file renamed into
// place, never through a link). Each chunk is at most ChunkBytes and carries its SHA-1, and is read
// from the snapshot just before it is sent, so at most one chunk is held in memory.
//
// A connection lost mid-chunk, a timeout or a 5xx answer is followed by a HEAD and the upload
// goes on from the cloud's offset, up to MaxAttemptsWithoutProgress failed attempts in a row; a
// chunk refused for its checksum is sent again, up to MaxChunkRefusals refusals. An upload the
// cloud no longer knows is started anew once. The cloud's refusal of the whole file (its SHA-256
// differs) forgets the upload. Reports Stored only when the cloud holds all of the file; the
// resume file is then left for the caller to remove once the marker is written (forget()).
class ResumableUpload : public QObject {
    Q_OBJECT

public:
    static constexpr qint64 ChunkBytes = 4 * 1024 * 1024;
    static constexpr int MaxChunkRefusals = 3;
    static constexpr int MaxAttemptsWithoutProgress = 3;
    // A resume file is a line of JSON; anything longer is not one of ours.
    static constexpr qint64 MaxResumeFileBytes = 8192;
    // Prefix of a resume file being written; leftovers of a killed run are removed.
    static const char* const TempPrefix;

    enum class Outcome { Stored, NotResumable, Failed };
    Q_ENUM(Outcome)

    struct File {
        QString rawUrl;      // the session's raw-upload resource
        QString sessionUUID; // cloud identifier of the session
        QString type;        // "ecg", ...
        QString fileName;    // "ecg.txt"
        QString patientFiscalCode;
        QDir sessionDir;
        QString snapshotPath; // the bytes to send
        qint64 size = 0;
        QByteArray sha256; // of the snapshot, raw digest
    };

    ResumableUpload(const File& file, QObject* parent);
    ~ResumableUpload() override;

    // The client for the requests; its limits are the caller's to set before start().
    TusApi& api() { return m_api; }
    void start();

    // Removes the resume file of type in folder (the link itself if one stands there).
    static void forget(const QDir& folder, const QString& type);

signals:
    // message: why it failed (one line, for the activity log), empty otherwise. fromCloud: the
    // message is the cloud's own answer.
    void done(Swagger::ResumableUpload::Outcome outcome, QString message, bool fromCloud);
    // Bytes the cloud holds of the file so far.
    void progress(qint64 stored, qint64 total);

private:
    void replied(const TusReply& reply);
    void onDiscovery(const TusReply& reply);
    void onCreation(const TusReply& reply);
    void onOffset(const TusReply& reply);
    void onChunk(const TusReply& reply);
    void create();
    void sendChunk();
    void resync(const TusReply& failure);
    // Starts a new upload once per run when the cloud no longer knows the current one.
    void startOver(const TusReply& reply);
    bool loadResumeState();
    bool writeResumeState(QString& problem);
    void finish(Outcome outcome, const QString& message = QString(), bool fromCloud = false);

    File m_file;
    TusApi m_api;
    QString m_uploadUrl;
    qint64 m_offset = 0;
    qint64 m_chunkSize = 0; // of the chunk under way
    int m_refusals = 0;
    int m_attemptsWithoutProgress = 0;
    bool m_startedOver = false;
    bool m_finished = false;
};

} // namespace Swagger
