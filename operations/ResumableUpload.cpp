#include "operations/ResumableUpload.h"

#include "operations/Digest.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTemporaryFile>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Diagnostics of this layer: off below info level unless QT_LOGGING_RULES turns them on
// (for example "tavo.ops.debug=true"). They never carry patient data, a URL or a body.
namespace {
Q_LOGGING_CATEGORY(lcOps, "tavo.ops", QtInfoMsg)
} // namespace

namespace Swagger {

const char* const ResumableUpload::TempPrefix = ".tavo-tus-";

namespace {

QString resumePath(const QDir& folder, const QString& type) {
    return folder.filePath(type + QStringLiteral(".tus"));
}

// The content of a regular file (never through a link) of at most maxBytes; empty otherwise.
QByteArray readSmallRegular(const QString& path, qint64 maxBytes) {
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return QByteArray();
    struct stat info {};
    QByteArray content;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= maxBytes) {
        content.resize(static_cast<int>(info.st_size));
        const ssize_t n = ::read(fd, content.data(), static_cast<size_t>(content.size()));
        content.resize(n < 0 ? 0 : static_cast<int>(n));
    }
    ::close(fd);
    return content;
}

bool gone(const TusReply& reply) {
    return reply.status == 404 || reply.status == 410;
}

// No answer at all (refused, dropped, timed out) or a server-side failure: worth another try.
bool transient(const TusReply& reply) {
    return reply.status == 0 || reply.status >= 500;
}

} // namespace

ResumableUpload::ResumableUpload(const File& file, QObject* parent) : QObject(parent), m_file(file) {
    connect(&m_api, &TusApi::replied, this, &ResumableUpload::replied);
}

ResumableUpload::~ResumableUpload() = default;

void ResumableUpload::start() {
    m_api.discover(m_file.rawUrl);
}

void ResumableUpload::forget(const QDir& folder, const QString& type) {
    QFile::remove(resumePath(folder, type));
}

void ResumableUpload::replied(const TusReply& reply) {
    if (m_finished)
        return;
    switch (reply.kind) {
    case TusReply::Kind::Discovery:
        onDiscovery(reply);
        break;
    case TusReply::Kind::Creation:
        onCreation(reply);
        break;
    case TusReply::Kind::Offset:
        onOffset(reply);
        break;
    case TusReply::Kind::Chunk:
        onChunk(reply);
        break;
    }
}

void ResumableUpload::onDiscovery(const TusReply& reply) {
    // A cloud that cannot take the whole file this way may still take it in one request.
    if (reply.error != QNetworkReply::NoError || !reply.resumable ||
        (reply.maxSize >= 0 && m_file.size > reply.maxSize)) {
        finish(Outcome::NotResumable);
        return;
    }
    if (loadResumeState()) {
        qCDebug(lcOps) << "[ResumableUpload] Resuming the upload of" << m_file.type;
        m_api.queryOffset(m_uploadUrl);
        return;
    }
    create();
}

void ResumableUpload::create() {
    forget(m_file.sessionDir, m_file.type);
    m_uploadUrl.clear();
    m_offset = 0;
    m_api.create(m_file.rawUrl, m_file.size,
                 {{"type", m_file.type.toUtf8()},
                  {"patient_fiscalcode", m_file.patientFiscalCode.toUtf8()},
                  {"filename", m_file.fileName.toUtf8()},
                  {"sha256", m_file.sha256.toHex()}});
}

void ResumableUpload::onCreation(const TusReply& reply) {
    if (reply.error != QNetworkReply::NoError) {
        finish(Outcome::Failed, reply.reason, reply.status > 0);
        return;
    }
    m_uploadUrl = reply.location;
    m_offset = 0;
    // Without the resume file the upload still goes on; only a restart would begin it anew.
    QString problem;
    if (!writeResumeState(problem))
        qCDebug(lcOps) << "[ResumableUpload] The resume file of" << m_file.type
                       << "cannot be written:" << problem;
    sendChunk();
}

void ResumableUpload::onOffset(const TusReply& reply) {
    if (reply.error != QNetworkReply::NoError) {
        if (gone(reply)) {
            startOver(reply);
        } else if (transient(reply) && ++m_attemptsWithoutProgress < MaxAttemptsWithoutProgress) {
            m_api.queryOffset(m_uploadUrl);
        } else {
            finish(Outcome::Failed, reply.reason, reply.status > 0);
        }
        return;
    }
    // An upload of another length, or an offset beyond it, is not the one this file needs.
    if (reply.length != m_file.size || reply.offset < 0 || reply.offset > m_file.size) {
        startOver(reply);
        return;
    }
    if (reply.offset > m_offset)
        m_attemptsWithoutProgress = 0;
    m_offset = reply.offset;
    emit progress(m_offset, m_file.size);
    if (m_offset == m_file.size) {
        finish(Outcome::Stored);
        return;
    }
    sendChunk();
}

void ResumableUpload::sendChunk() {
    QFile snapshot(m_file.snapshotPath);
    const qint64 size = qMin(ChunkBytes, m_file.size - m_offset);
    QByteArray chunk;
    if (snapshot.open(QIODevice::ReadOnly) && snapshot.seek(m_offset))
        chunk = snapshot.read(size);
    if (chunk.size() != size) {
        finish(Outcome::Failed,
               QStringLiteral("The copy of file %1 cannot be read. Uploading process of the file is stopped.")
                   .arg(m_file.fileName));
        return;
    }
    m_chunkSize = size;
    m_api.sendChunk(m_uploadUrl, m_offset, chunk, Digest::hash(chunk, Digest::Algorithm::Sha1));
}

void ResumableUpload::onChunk(const TusReply& reply) {
    if (reply.error == QNetworkReply::NoError) {
        if (reply.offset != m_offset + m_chunkSize) {
            // Not the answer the chunk calls for: ask where the cloud stands.
            resync(reply);
            return;
        }
        m_offset = reply.offset;
        m_refusals = 0;
        m_attemptsWithoutProgress = 0;
        emit progress(m_offset, m_file.size);
        if (m_offset == m_file.size) {
            finish(Outcome::Stored);
            return;
        }
        // The next chunk is read once the event loop has released the request that carried this
        // one, so that two chunks are never held at the same time.
        QMetaObject::invokeMethod(
            this, [this] { sendChunk(); }, Qt::QueuedConnection);
        return;
    }
    switch (reply.status) {
    case 409: // the cloud holds another offset
        resync(reply);
        return;
    case 460: // the chunk arrived altered and was discarded
        if (++m_refusals < MaxChunkRefusals) {
            sendChunk();
            return;
        }
        finish(
            Outcome::Failed,
            QStringLiteral("The cloud refused a part of file %1 %2 times for its checksum. It will be sent "
                           "again in a later cycle.")
                .arg(m_file.fileName)
                .arg(MaxChunkRefusals));
        return;
    case 422: // the stored bytes are not the file: the cloud deleted the upload
        forget(m_file.sessionDir, m_file.type);
        finish(Outcome::Failed, reply.reason, true);
        return;
    default:
        break;
    }
    if (gone(reply))
        startOver(reply);
    else if (transient(reply))
        resync(reply);
    else
        finish(Outcome::Failed, reply.reason, reply.status > 0);
}

void ResumableUpload::resync(const TusReply& failure) {
    if (++m_attemptsWithoutProgress >= MaxAttemptsWithoutProgress) {
        finish(Outcome::Failed,
               failure.reason.isEmpty()
                   ? QStringLiteral("The upload of file %1 makes no progress. It will go on "
                                    "in a later cycle.")
                         .arg(m_file.fileName)
                   : failure.reason,
               failure.status > 0);
        return;
    }
    m_api.queryOffset(m_uploadUrl);
}

void ResumableUpload::startOver(const TusReply& reply) {
    forget(m_file.sessionDir, m_file.type);
    if (m_startedOver) {
        finish(Outcome::Failed,
               reply.reason.isEmpty()
                   ? QStringLiteral("The cloud lost the upload of file %1 twice.").arg(m_file.fileName)
                   : reply.reason,
               reply.status > 0);
        return;
    }
    m_startedOver = true;
    qCDebug(lcOps) << "[ResumableUpload] Starting the upload of" << m_file.type << "anew";
    create();
}

bool ResumableUpload::loadResumeState() {
    const QString path = resumePath(m_file.sessionDir, m_file.type);
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
        return false;
    const QJsonObject state = QJsonDocument::fromJson(readSmallRegular(path, MaxResumeFileBytes)).object();
    const QString url = state.value(QStringLiteral("url")).toString();
    const bool matches =
        state.value(QStringLiteral("size")).toDouble(-1) == static_cast<double>(m_file.size) &&
        state.value(QStringLiteral("sha256")).toString() == QString::fromLatin1(m_file.sha256.toHex()) &&
        state.value(QStringLiteral("session")).toString() == m_file.sessionUUID &&
        state.value(QStringLiteral("type")).toString() == m_file.type &&
        TusApi::sameOrigin(url, m_file.rawUrl);
    if (!matches) {
        // Another version of the file, another session, or not a resume file of ours.
        forget(m_file.sessionDir, m_file.type);
        return false;
    }
    m_uploadUrl = url;
    m_offset = 0;
    return true;
}

bool ResumableUpload::writeResumeState(QString& problem) {
    // Written beside the target and renamed over it: a link in its place is replaced, never
    // followed.
    QTemporaryFile temp(
        m_file.sessionDir.filePath(QString::fromLatin1(TempPrefix) + QStringLiteral("XXXXXX")));
    if (!temp.open()) {
        problem = temp.errorString();
        return false;
    }
    const QByteArray content =
        QJsonDocument(QJsonObject{{QStringLiteral("url"), m_uploadUrl},
                                  {QStringLiteral("size"), static_cast<double>(m_file.size)},
                                  {QStringLiteral("sha256"), QString::fromLatin1(m_file.sha256.toHex())},
                                  {QStringLiteral("session"), m_file.sessionUUID},
                                  {QStringLiteral("type"), m_file.type}})
            .toJson(QJsonDocument::Compact);
    if (temp.write(content) != content.size() || !temp.flush()) {
        problem = temp.errorString();
        return false;
    }
    temp.close();
    std::error_code ec;
    std::filesystem::rename(QFile::encodeName(temp.fileName()).toStdString(),
                            QFile::encodeName(resumePath(m_file.sessionDir, m_file.type)).toStdString(), ec);
    if (ec) {
        problem = QString::fromStdString(ec.message());
        return false;
    }
    temp.setAutoRemove(false);
    return true;
}

void ResumableUpload::finish(Outcome outcome, const QString& message, bool fromCloud) {
    m_finished = true;
    emit done(outcome, message, fromCloud);
}

} // namespace Swagger
