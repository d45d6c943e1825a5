#include "operations/fileUpload.h"

#include "client/HttpRequestWorker.h"
#include "db/LocalDatabase.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <memory>

// Diagnostics of this layer: off below info level unless QT_LOGGING_RULES turns them on
// (for example "tavo.ops.debug=true"). They never carry patient data or a request or reply body.
namespace {
Q_LOGGING_CATEGORY(lcOps, "tavo.ops", QtInfoMsg)
} // namespace

namespace Swagger {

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

    filesToUpload = sessionDir.entryList(QStringList{QStringLiteral("*.txt")});
    const QStringList markersFound = sessionDir.entryList(QStringList{QStringLiteral("*.app")});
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

    // The request layer leaves out, without a word, a file it cannot open, and the cloud would
    // then get a request without data; a file that vanished since the listing, or cannot be read,
    // fails here instead.
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) {
        const QString message =
            QStringLiteral("File %1 cannot be read. Uploading process of the file is stopped.").arg(path);
        qCDebug(lcOps) << "[fileUpload::startUploadNextFile] Error" << message;
        ++fileRepliesReceived;
        ++nextFileIndex;
        allFilesSent = false;
        lastError = message;
        finishFile();
        return;
    }
    file.close();

    HttpFileSpec data;
    data.localPath = path;
    data.fileName = name;
    uploadRaw(&sessionUUID, &data, &type, &patientFiscalCode);
    followProgress(name);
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

void fileUpload::controlUploadedFileCallBack(QNetworkReply::NetworkError error, Swagger::SWGFileGet* res) {
    std::unique_ptr<SWGFileGet> reply(res);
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

    // The marker is named after the type the cloud confirms. Only the six recordings have
    // markers: any other name (a path, an unknown type) would create or overwrite an arbitrary
    // file, so it counts as a failed upload and no file is touched.
    const QString type = reply && reply->getCurrentType() ? *reply->getCurrentType() : QString();
    reply.reset();
    if (knownTypes().contains(type)) {
        QFile marker(sessionDir.filePath(type + QStringLiteral(".app")));
        if (marker.open(QIODevice::ReadWrite))
            marker.close();
    } else {
        allFilesSent = false;
        lastError = QStringLiteral("The cloud confirmed an unknown file type \"%1\" for file %2.")
                        .arg(type, filesToUpload.value(nextFileIndex - 1));
        qCDebug(lcOps) << "[fileUpload::controlUploadedFileCallBack] Error" << lastError;
    }
    finishFile();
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
