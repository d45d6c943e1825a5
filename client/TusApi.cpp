/*
 * Speaks the client side of the resumable-upload protocol. Discover sends OPTIONS, create sends
 * POST, queryOffset sends HEAD and sendChunk sends PATCH. Each goes through a fresh
 * HttpRequestWorker that newWorker configures with the object's current limits. When a worker
 * finishes, finished turns its status and response headers into one TusReply and emits replied.
 * Starting a request deletes the one still running, so only the latest request ends in a signal.
 */
#include "client/TusApi.h"

#include "client/HttpRequestWorker.h"

#include <QCryptographicHash>
#include <QUrl>

namespace Swagger {

namespace {

// Linear, case-insensitive search of the response headers; the first match wins, trimmed of
// blanks. An absent header and an empty one both come back empty, which count() and listHas() then
// treat as "not announced".
QByteArray header(const HttpRequestWorker* worker, const QByteArray& name) {
    for (const auto& pair : worker->responseHeaders) {
        if (pair.first.compare(name, Qt::CaseInsensitive) == 0)
            return pair.second.trimmed();
    }
    return QByteArray();
}

// A non-negative decimal number and nothing else; -1 otherwise.
qint64 count(const QByteArray& text) {
    // At most 18 digits keeps the value below 10^18, under the qint64 maximum, so toLongLong
    // cannot overflow. For example "4096" gives 4096, while "", "+5", "-1" and "5a" all give -1.
    if (text.isEmpty() || text.size() > 18)
        return -1;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return -1;
    }
    return text.toLongLong();
}

} // namespace

TusApi::TusApi(QObject* parent)
    : QObject(parent), m_transferTimeoutMs(HttpRequestWorker::DefaultTransferTimeoutMs),
      m_deadlineMs(HttpRequestWorker::DefaultDeadlineMs),
      m_maxReplyBytes(HttpRequestWorker::DefaultMaxReplyBytes) {
    // Registering the type lets a TusReply travel through queued signal connections and QVariant
    // under this name.
    qRegisterMetaType<Swagger::TusReply>("Swagger::TusReply");
}

TusApi::~TusApi() = default;

// Each comma-separated entry is trimmed and compared whole, ignoring case. "1.0.0, 0.2.2" holds
// "1.0.0", but "creation-with-upload" does not hold "creation".
bool TusApi::listHas(const QByteArray& value, const QByteArray& item) {
    for (const QByteArray& entry : value.split(',')) {
        if (entry.trimmed().compare(item, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool TusApi::sameOrigin(const QString& url, const QString& base) {
    const QUrl a(url);
    const QUrl b(base);
    return a.isValid() && !a.host().isEmpty() && a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
           a.port(a.scheme() == QLatin1String("https") ? 443 : 80) ==
               b.port(b.scheme() == QLatin1String("https") ? 443 : 80) &&
           a.userInfo().isEmpty();
}

// Deleting a null m_running does nothing. A worker destroyed here loses its connection, so its
// finished lambda never runs. The limits are copied now, so setters only affect requests started
// later.
HttpRequestWorker* TusApi::newWorker(TusReply::Kind kind, const QString& url) {
    // One request at a time: a request still running is abandoned without a signal.
    delete m_running;
    auto* worker = new HttpRequestWorker(this);
    worker->setTransferTimeout(m_transferTimeoutMs);
    worker->setDeadline(m_deadlineMs);
    worker->setMaxReplyBytes(m_maxReplyBytes);
    worker->setUploadRateLimit(m_uploadRateLimit);
    m_running = worker;
    connect(worker, &HttpRequestWorker::on_execution_finished, this,
            [this, kind, url](HttpRequestWorker* w) { finished(w, kind, url); });
    return worker;
}

void TusApi::discover(const QString& url) {
    HttpRequestWorker* worker = newWorker(TusReply::Kind::Discovery, url);
    HttpRequestSpec spec(url, QStringLiteral("OPTIONS"));
    spec.headers.insert(QStringLiteral("Tus-Resumable"), QString::fromLatin1(ProtocolVersion));
    worker->send(spec);
}

// Each metadata pair becomes "key base64(value)" and the pairs are joined by commas. For example,
// ("type", "ecg") gives "type ZWNn". Keys go out as raw Latin-1 text. Content-Length 0 matters
// because this document's tusCreate answers 400 to a creation that carries a body.
void TusApi::create(const QString& url, qint64 length, const QList<QPair<QByteArray, QByteArray>>& metadata) {
    HttpRequestWorker* worker = newWorker(TusReply::Kind::Creation, url);
    HttpRequestSpec spec(url, QStringLiteral("POST"));
    QStringList pairs;
    for (const auto& pair : metadata)
        pairs << QString::fromLatin1(pair.first + ' ' + pair.second.toBase64());
    spec.headers.insert(QStringLiteral("Tus-Resumable"), QString::fromLatin1(ProtocolVersion));
    spec.headers.insert(QStringLiteral("Upload-Length"), QString::number(length));
    spec.headers.insert(QStringLiteral("Upload-Metadata"), pairs.join(QLatin1Char(',')));
    spec.headers.insert(QStringLiteral("Content-Length"), QStringLiteral("0"));
    worker->send(spec);
}

void TusApi::queryOffset(const QString& uploadUrl) {
    HttpRequestWorker* worker = newWorker(TusReply::Kind::Offset, uploadUrl);
    HttpRequestSpec spec(uploadUrl, QStringLiteral("HEAD"));
    spec.headers.insert(QStringLiteral("Tus-Resumable"), QString::fromLatin1(ProtocolVersion));
    worker->send(spec);
}

void TusApi::sendChunk(const QString& uploadUrl, qint64 offset, const QByteArray& chunk,
                       const QByteArray& sha1) {
    HttpRequestWorker* worker = newWorker(TusReply::Kind::Chunk, uploadUrl);
    HttpRequestSpec spec(uploadUrl, QStringLiteral("PATCH"));
    spec.headers.insert(QStringLiteral("Tus-Resumable"), QString::fromLatin1(ProtocolVersion));
    spec.headers.insert(QStringLiteral("Content-Type"), QStringLiteral("application/offset+octet-stream"));
    spec.headers.insert(QStringLiteral("Upload-Offset"), QString::number(offset));
    // The caller's sha1 must be the raw 20-byte digest. A hex text would be Base64-encoded as 40
    // bytes, and tusPatch rejects anything but 20.
    spec.headers.insert(
        QStringLiteral("Upload-Checksum"),
        QStringLiteral("sha1 ") +
            QString::fromLatin1(
                (sha1.isEmpty() ? QCryptographicHash::hash(chunk, QCryptographicHash::Sha1) : sha1)
                    .toBase64()));
    // The request holds the only further reference to the chunk's bytes (shared, not copied).
    spec.body = chunk;
    worker->send(spec);
}

// The worker is released with deleteLater because this runs inside its own signal, and deleting
// the sender during its emission would be unsafe.
void TusApi::finished(HttpRequestWorker* worker, TusReply::Kind kind, const QString& url) {
    if (worker == m_running)
        m_running = nullptr;
    worker->deleteLater();

    TusReply reply;
    reply.kind = kind;
    reply.error = worker->errorCode;
    reply.status = worker->statusCode;
    if (reply.error != QNetworkReply::NoError)
        reply.reason = worker->failureReason();
    // Any status outside 200–299 without a worker error is turned into ProtocolFailure carrying
    // the status. For example, a 304 gives "Unexpected answer (HTTP 304)".
    const bool ok = reply.error == QNetworkReply::NoError && reply.status >= 200 && reply.status < 300;
    if (!ok && reply.error == QNetworkReply::NoError) {
        // A 1xx or 3xx the HTTP layer did not follow: not an answer the protocol knows.
        reply.error = QNetworkReply::ProtocolFailure;
        reply.reason = QStringLiteral("Unexpected answer (HTTP %1)").arg(reply.status);
    }
    // Headers are parsed only on success. Otherwise resumable stays false, maxSize, offset and
    // length stay -1, and location stays empty.
    if (ok) {
        switch (kind) {
        case TusReply::Kind::Discovery: {
            reply.resumable = listHas(header(worker, "Tus-Version"), ProtocolVersion) &&
                              listHas(header(worker, "Tus-Extension"), "creation") &&
                              listHas(header(worker, "Tus-Extension"), "checksum") &&
                              listHas(header(worker, "Tus-Checksum-Algorithm"), "sha1");
            reply.maxSize = count(header(worker, "Tus-Max-Size"));
            break;
        }
        case TusReply::Kind::Creation: {
            const QByteArray location = header(worker, "Location");
            const QString resolved = location.isEmpty()
                                         ? QString()
                                         : QUrl(url).resolved(QUrl(QString::fromUtf8(location))).toString();
            if (reply.status == 201 && sameOrigin(resolved, url)) {
                reply.location = resolved;
            } else {
                reply.error = QNetworkReply::ProtocolFailure;
                reply.reason = QStringLiteral("The cloud created the upload without a usable location");
            }
            break;
        }
        case TusReply::Kind::Offset:
            // Neither header is checked against the other here, so the caller must handle -1 in
            // either.
            reply.offset = count(header(worker, "Upload-Offset"));
            reply.length = count(header(worker, "Upload-Length"));
            break;
        case TusReply::Kind::Chunk:
            reply.offset = count(header(worker, "Upload-Offset"));
            break;
        }
    }
    // This is exactly one signal per finished worker. The worker itself stays alive until control
    // returns to the event loop.
    emit replied(reply);
}

} // namespace Swagger
