#include "operations/fileUpload.h"

#include "client/HttpRequestWorker.h"
#include "db/LocalDatabase.h"
#include "operations/Digest.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QTemporaryFile>
#include <filesystem>
#include <memory>
#include <system_error>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Diagnostics of this layer: off below info level unless QT_LOGGING_RULES turns them on
// (for example "tavo.ops.debug=true"). They never carry patient data or a request or reply body.
namespace {
Q_LOGGING_CATEGORY(lcOps, "tavo.ops", QtInfoMsg)
} // namespace

namespace Swagger {

namespace {

// A marker holds a cloud identifier; anything longer is not one of ours.
constexpr qint64 MaxMarkerBytes = 1024;

// Prefix of a marker being written; one left behind by a killed run is removed at the next look.
const char* const MarkerTempPrefix = ".tavo-marker-";

// Opens a regular file for reading without following a link (nor blocking on a pipe); -1 for
// anything else.
int openRegular(const QString& path, struct stat& info) {
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads fd to its end into the digest, and into out when given; the number of bytes, or -1.
qint64 readAll(int fd, Digest& digest, QIODevice* out) {
    char buffer[64 * 1024];
    qint64 total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            return total;
        digest.addData(buffer, static_cast<int>(n));
        if (out && out->write(buffer, n) != n)
            return -1;
        total += n;
    }
}

bool sameVersion(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ino == b.st_ino;
}

} // namespace

fileUpload::fileUpload(LocalDatabase* db, QString host, QString basePath, int32_t sessionId,
                       QString sessionUUID, QString dataPath, QString patientFiscalCode)
    : SWGDefaultApi(host, basePath), sessionId(sessionId), sessionUUID(sessionUUID),
      patientFiscalCode(patientFiscalCode), sessionDir(QString()),
      localDb(db), requiredFiles{QStringLiteral("ecg.txt"), QStringLiteral("breath.txt"),
                                 QStringLiteral("imu.txt"), QStringLiteral("logfile.txt")},
      optionalFiles{QStringLiteral("spo2.txt"), QStringLiteral("Puls.txt")},
      markerFiles{QStringLiteral("ecg.app"),     QStringLiteral("breath.app"), QStringLiteral("imu.app"),
                  QStringLiteral("logfile.app"), QStringLiteral("spo2.app"),   QStringLiteral("Puls.app")},
      dataPath(dataPath) {
    qRegisterMetaType<QNetworkReply::NetworkError>("QNetworkReply::NetworkError");
    qRegisterMetaType<Swagger::SWGFileGet*>("Swagger::SWGFileGet*");
    connect(this, SIGNAL(uploadRawSignal(QNetworkReply::NetworkError, Swagger::SWGFileGet*)), this,
            SLOT(controlUploadedFileCallBack(QNetworkReply::NetworkError, Swagger::SWGFileGet*)));
    connect(this, SIGNAL(uploadNextFile()), this, SLOT(startUploadNextFile()));
}

fileUpload::~fileUpload() = default;

const QStringList& fileUpload::knownTypes() {
    static const QStringList types{QStringLiteral("ecg"),  QStringLiteral("breath"),
                                   QStringLiteral("imu"),  QStringLiteral("logfile"),
                                   QStringLiteral("spo2"), QStringLiteral("Puls")};
    return types;
}

void fileUpload::findFilesToUpload() {
    SessionRecord record;
    const bool found = localDb && localDb->selectSession(sessionId, record);
    const QString folder = dataPath + QString::fromStdString(record.dataPathName);
    sessionDir = QDir(folder);
    qCDebug(lcOps) << "[fileUpload::findFilesToUpload] Collecting files associated to session" << sessionId
                   << "located in folder" << sessionDir.absolutePath();

    // Without its own folder the session has nothing of its own to send; searching the data root
    // instead could send another session's recordings under this one.
    if (!found || record.dataPathName.empty() || !QFileInfo(folder).isDir()) {
        const QString message =
            found ? QStringLiteral("Session folder %1 is missing. Uploading process is stopped.")
                        .arg(QDir::toNativeSeparators(sessionDir.absolutePath()))
                  : QStringLiteral("Session %1 not found in local DB. Uploading process is stopped.")
                        .arg(sessionId);
        qCDebug(lcOps) << "[fileUpload::findFilesToUpload] Error" << message;
        reportCompletion(false, message);
        return;
    }
    // The folder name comes from the database: a name such as ../elsewhere, or a link, must not
    // lead the agent to read, and write markers into, a folder outside the data folder.
    const QString root = QFileInfo(dataPath).canonicalFilePath();
    const QString resolved = QFileInfo(folder).canonicalFilePath();
    const QString rootPrefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    if (root.isEmpty() || resolved.isEmpty() || !resolved.startsWith(rootPrefix)) {
        const QString message =
            QStringLiteral("Session folder of session %1 lies outside the data folder. Uploading process is "
                           "stopped.")
                .arg(sessionId);
        qCDebug(lcOps) << "[fileUpload::findFilesToUpload] Error" << message;
        reportCompletion(false, message);
        return;
    }
    sessionDir = QDir(resolved);

    // A marker whose writing was cut short by a kill is only a leftover.
    const QStringList leftovers =
        sessionDir.entryList(QStringList{QString::fromLatin1(MarkerTempPrefix) + QLatin1Char('*'),
                                         QString::fromLatin1(ResumableUpload::TempPrefix) + QLatin1Char('*')},
                             QDir::Files | QDir::Hidden);
    for (const QString& leftover : leftovers)
        QFile::remove(sessionDir.filePath(leftover));

    filesToUpload = sessionDir.entryList(QStringList{QStringLiteral("*.txt")});
    QStringList markersFound;
    for (const QString& marker : sessionDir.entryList(QStringList{QStringLiteral("*.app")})) {
        if (markerFiles.contains(marker) && markerCounts(marker)) {
            markersFound << marker;
            // The resume state of a file the cloud holds whole (a run killed between the marker
            // and the removal) is of no further use.
            ResumableUpload::forget(sessionDir, marker.left(marker.size() - 4));
        }
    }

    const bool ok = filterFilesToUpload(filesToUpload, markersFound);
    if (!ok) {
        qCDebug(lcOps)
            << "[fileUpload::findFilesToUpload] Error Needed files are missing. Uploading process is "
               "stopped.";
        reportCompletion(false, QStringLiteral("Needed files are missing. Uploading process is stopped."));
        return;
    }
    if (nothingToUpload) {
        qCDebug(lcOps) << "[fileUpload::findFilesToUpload] No file to update.";
        reportCompletion(true, QString(""));
        return;
    }

    filesToSend = filesToUpload.size();
    fileRepliesReceived = 0;
    nextFileIndex = 0;
    emit uploadNextFile();
}

bool fileUpload::markerCounts(const QString& marker) const {
    struct stat info {};
    const int fd = openRegular(sessionDir.filePath(marker), info);
    if (fd < 0)
        return false;
    QByteArray content;
    if (info.st_size <= MaxMarkerBytes) {
        content.resize(static_cast<int>(info.st_size));
        const ssize_t n = ::read(fd, content.data(), static_cast<size_t>(content.size()));
        content.resize(n < 0 ? 0 : static_cast<int>(n));
    }
    ::close(fd);
    if (info.st_size > MaxMarkerBytes)
        return false;
    const QString label = QString::fromUtf8(content).trimmed();
    if (label.isEmpty())
        return trustUnlabelledMarkers;
    return label == sessionUUID;
}

bool fileUpload::filterFilesToUpload(QStringList& filesFound, const QStringList& markersFound) {
    if (!markersFound.isEmpty()) {
        for (const QString& marker : markersFound) {
            if (!markerFiles.contains(marker))
                continue;
            const QString name = marker.left(marker.size() - 4) + QStringLiteral(".txt");
            requiredFiles.removeOne(name);
            optionalFiles.removeOne(name);
        }
        if (requiredFiles.isEmpty() && optionalFiles.isEmpty()) {
            nothingToUpload = true;
            return true;
        }
    }

    int requiredFound = 0;
    QList<int> toRemove;
    for (int i = 0; i < filesFound.size(); ++i) {
        const QString& entry = filesFound.at(i);
        if (requiredFiles.contains(entry))
            ++requiredFound;
        else if (!optionalFiles.contains(entry))
            toRemove.append(i);
    }
    if (requiredFound != requiredFiles.size())
        return false;

    for (int i = toRemove.size() - 1; i >= 0; --i)
        filesFound.removeAt(toRemove.at(i));
    if (filesFound.isEmpty())
        nothingToUpload = true;
    return true;
}

void fileUpload::startUploadNextFile() {
    if (nextFileIndex < 0 || nextFileIndex >= filesToUpload.size())
        return;
    const QString name = filesToUpload.at(nextFileIndex);
    QString type = name.left(name.size() - 4);
    const QString path = QDir::toNativeSeparators(sessionDir.filePath(name));

    qCDebug(lcOps) << "[fileUpload::findFilesToUpload] Ready to post file" << type;

    // Only a regular file of the folder is sent: a link would send whatever it points to.
    if (QFileInfo(path).isSymLink()) {
        failFile(QStringLiteral("File %1 of session %2 is a link; only regular files are sent. Uploading "
                                "process of the file is stopped.")
                     .arg(name)
                     .arg(sessionId));
        return;
    }
    // The request layer leaves out, without a word, a file it cannot open, and the cloud would
    // then get a request without data; a file that vanished since the listing, or cannot be read,
    // fails here instead.
    struct stat before {};
    const int fd = openRegular(path, before);
    if (fd < 0) {
        failFile(
            QStringLiteral("File %1 cannot be read. Uploading process of the file is stopped.").arg(path));
        return;
    }

    // The request streams from a private copy: the workstation may rewrite or truncate its file at
    // any moment, and a file that shrinks under the request would leave the request layer reading
    // past the end of its own part.
    auto copy =
        std::make_unique<QTemporaryFile>(QDir::tempPath() + QStringLiteral("/tavo-sync-upload-XXXXXX"));
    if (!copy->open()) {
        ::close(fd);
        failFile(
            QStringLiteral("No copy of file %1 of session %2 can be made in %3. Uploading process of the "
                           "file is stopped.")
                .arg(name)
                .arg(sessionId)
                .arg(QDir::toNativeSeparators(QDir::tempPath())));
        return;
    }
    Digest digest(Digest::Algorithm::Sha256);
    const qint64 copied = readAll(fd, digest, copy.get());
    const QByteArray copiedDigest = digest.result();
    struct stat after {};
    const bool stable = ::fstat(fd, &after) == 0 && sameVersion(before, after) && copied == before.st_size;
    ::close(fd);
    if (copied < 0 || !copy->flush() || copiedDigest.isEmpty()) {
        failFile(
            QStringLiteral("File %1 cannot be read. Uploading process of the file is stopped.").arg(path));
        return;
    }
    if (!stable) {
        failFile(QStringLiteral("File %1 of session %2 changed while it was read. It will be sent again in a "
                                "later cycle.")
                     .arg(name)
                     .arg(sessionId));
        return;
    }
    copy->close();
    snapshot = std::move(copy);
    snapshotSize = copied;
    snapshotDigest = copiedDigest;
    sendingType = type;

    if (snapshotSize > rawUploadOptions.resumableAboveBytes)
        sendResumable(name, type);
    else
        sendMultipart(name, type);
}

void fileUpload::sendMultipart(const QString& name, QString type) {
    HttpFileSpec data;
    data.localPath = snapshot->fileName();
    data.fileName = name;
    setUploadRateLimit(rawUploadOptions.maxUploadBytesPerSecond);
    uploadRaw(&sessionUUID, &data, &type, &patientFiscalCode);
    followProgress(name);
}

void fileUpload::sendResumable(const QString& name, const QString& type) {
    ResumableUpload::File file;
    file.rawUrl = host + basePath + QStringLiteral("/session/") + sessionUUID + QStringLiteral("/raw");
    file.sessionUUID = sessionUUID;
    file.type = type;
    file.fileName = name;
    file.patientFiscalCode = patientFiscalCode;
    file.sessionDir = sessionDir;
    file.snapshotPath = snapshot->fileName();
    file.size = snapshotSize;
    file.sha256 = snapshotDigest;
    resumable = new ResumableUpload(file, this);
    resumable->api().setRequestTimeout(requestTimeout());
    resumable->api().setRequestDeadline(requestDeadline());
    resumable->api().setMaxReplyBytes(maxReplyBytes());
    resumable->api().setUploadRateLimit(rawUploadOptions.maxUploadBytesPerSecond);
    connect(resumable.data(), &ResumableUpload::done, this, &fileUpload::resumableDone);
    connect(resumable.data(), &ResumableUpload::progress, this,
            [this, name](qint64 stored, qint64 total) { emit fileProgress(name, stored, total); });
    resumable->start();
}

void fileUpload::resumableDone(ResumableUpload::Outcome outcome, const QString& message, bool fromCloud) {
    // The emitter is still on the stack: released once control is back in the event loop.
    if (resumable)
        resumable->deleteLater();
    resumable = nullptr;
    if (outcome == ResumableUpload::Outcome::NotResumable) {
        const QString name = filesToUpload.value(nextFileIndex);
        sendMultipart(name, sendingType);
        return;
    }
    const std::unique_ptr<QTemporaryFile> sent = std::move(snapshot);
    const QString type = sendingType;
    sendingType.clear();
    const QString name = filesToUpload.value(nextFileIndex);
    ++fileRepliesReceived;
    ++nextFileIndex;
    QString problem;
    if (outcome == ResumableUpload::Outcome::Stored) {
        problem = confirmSent(name, type);
        // The cloud holds the file: the upload is of no further use, marker or not.
        ResumableUpload::forget(sessionDir, type);
        if (problem.isEmpty()) {
            finishFile();
            return;
        }
    } else {
        problem = message;
    }
    qCDebug(lcOps) << "[fileUpload::resumableDone] Error";
    allFilesSent = false;
    // As for a multipart upload, the cloud's refusal is reported when it concerns the last file.
    if (!fromCloud || fileRepliesReceived == filesToSend)
        lastError = problem;
    finishFile();
}

void fileUpload::followProgress(const QString& fileName) {
    // The request layer hands out no reply, but every reply is created by the thread's shared
    // access manager as its child, synchronously inside uploadRaw(): the newest POST to this
    // session's raw route among its children is the one just issued.
    const QString route = QStringLiteral("/session/") + sessionUUID + QStringLiteral("/raw");
    const auto replies = HttpRequestWorker::sharedManager()->findChildren<QNetworkReply*>(
        QString(), Qt::FindDirectChildrenOnly);
    for (auto it = replies.crbegin(); it != replies.crend(); ++it) {
        QNetworkReply* reply = *it;
        if (reply->operation() != QNetworkAccessManager::PostOperation || reply->isFinished() ||
            !reply->url().path().endsWith(route))
            continue;
        connect(reply, &QNetworkReply::uploadProgress, this,
                [this, fileName](qint64 sent, qint64 total) { emit fileProgress(fileName, sent, total); });
        return;
    }
}

void fileUpload::failFile(const QString& message) {
    qCDebug(lcOps) << "[fileUpload::startUploadNextFile] Error" << message;
    ++fileRepliesReceived;
    ++nextFileIndex;
    allFilesSent = false;
    lastError = message;
    finishFile();
}

void fileUpload::controlUploadedFileCallBack(QNetworkReply::NetworkError error, Swagger::SWGFileGet* res) {
    std::unique_ptr<SWGFileGet> reply(res);
    // The copy has served its purpose; it is removed when this function returns.
    const std::unique_ptr<QTemporaryFile> sent = std::move(snapshot);
    const QString sentType = sendingType;
    sendingType.clear();
    ++fileRepliesReceived;
    ++nextFileIndex;

    if (error != QNetworkReply::NoError) {
        const QString text = reply && reply->getSessionId() ? *reply->getSessionId() : QString();
        // The text is the cloud's error reply: the activity log gets it, the diagnostics do not.
        qCDebug(lcOps) << "[fileUpload::controlUploadedFileCallBack] Error" << error;
        allFilesSent = false;
        if (fileRepliesReceived == filesToSend)
            lastError = text;
        reply.reset();
        finishFile();
        return;
    }

    // The marker says the cloud holds this file, so it is written only when the cloud confirms the
    // very type that was sent, and the file is still the one that was sent. Only the six recordings
    // have markers: any other name (a path, an unknown type) would create or overwrite an
    // arbitrary file.
    const QString type = reply && reply->getCurrentType() ? *reply->getCurrentType() : QString();
    reply.reset();
    const QString name = filesToUpload.value(nextFileIndex - 1);
    QString problem;
    if (!knownTypes().contains(type)) {
        problem =
            QStringLiteral("The cloud confirmed an unknown file type \"%1\" for file %2.").arg(type, name);
    } else if (type != sentType) {
        problem = QStringLiteral("The cloud confirmed the type \"%1\" for file %2, which was sent as \"%3\".")
                      .arg(type, name, sentType);
    } else {
        problem = confirmSent(name, type);
    }
    if (!problem.isEmpty()) {
        allFilesSent = false;
        lastError = problem;
        qCDebug(lcOps) << "[fileUpload::controlUploadedFileCallBack] Error" << lastError;
    }
    finishFile();
}

QString fileUpload::confirmSent(const QString& name, const QString& type) {
    struct stat info {};
    const int fd = openRegular(sessionDir.filePath(name), info);
    Digest digest(Digest::Algorithm::Sha256);
    const qint64 size = fd < 0 ? -1 : readAll(fd, digest, nullptr);
    if (fd >= 0)
        ::close(fd);
    if (size != snapshotSize || digest.result() != snapshotDigest)
        return QStringLiteral(
                   "File %1 of session %2 changed while it was sent. It will be sent again in a later "
                   "cycle.")
            .arg(name)
            .arg(sessionId);
    QString reason;
    if (!writeMarker(type, reason))
        return QStringLiteral("The marker of file %1 of session %2 cannot be written: %3")
            .arg(name)
            .arg(sessionId)
            .arg(reason);
    return QString();
}

bool fileUpload::writeMarker(const QString& type, QString& problem) {
    // Written beside the target and renamed over it: a link in its place is replaced, never
    // followed, and a folder in its place makes the rename fail.
    QTemporaryFile temp(
        sessionDir.filePath(QString::fromLatin1(MarkerTempPrefix) + QStringLiteral("XXXXXX")));
    if (!temp.open()) {
        problem = temp.errorString();
        return false;
    }
    const QByteArray content = sessionUUID.toUtf8();
    if (temp.write(content) != content.size() || !temp.flush()) {
        problem = temp.errorString();
        return false;
    }
    temp.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                        QFileDevice::ReadOther);
    temp.close();
    std::error_code ec;
    std::filesystem::rename(
        QFile::encodeName(temp.fileName()).toStdString(),
        QFile::encodeName(sessionDir.filePath(type + QStringLiteral(".app"))).toStdString(), ec);
    if (ec) {
        problem = QString::fromStdString(ec.message());
        return false;
    }
    temp.setAutoRemove(false);
    return true;
}

void fileUpload::finishFile() {
    if (fileRepliesReceived == filesToSend) {
        reportCompletion(allFilesSent, lastError);
        return;
    }
    emit uploadNextFile();
}

void fileUpload::reportCompletion(bool success, const QString& error) {
    const QString uuid = sessionUUID;
    const QString text = error;
    emit sessionCompleted(success, uuid, text);
}

} // namespace Swagger
