#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QNetworkReply>
#include <QObject>
#include <QPair>
#include <QString>

class HttpRequestWorker;

namespace Swagger {

// The outcome of one request of the resumable-upload protocol (tus 1.0.0: core, creation and
// checksum), as far as the caller needs it.
struct TusReply {
    enum class Kind { Discovery, Creation, Offset, Chunk };
    Kind kind = Kind::Discovery;
    // 0 for a 2xx answer; otherwise the worker's code (an HTTP error, a refused or dropped
    // connection, a limit of the worker reached).
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0; // HTTP status, 0 when no answer arrived
    QString reason; // why it failed, one line fit for the activity log; empty on success
    // Discovery: the resource speaks tus 1.0.0 with creation and SHA-1 checksums.
    bool resumable = false;
    qint64 maxSize = -1; // Tus-Max-Size, -1 when not announced
    // Creation: the upload's absolute URL (empty when the answer named none the agent accepts).
    QString location;
    // Offset and Chunk: Upload-Offset; Offset also Upload-Length. -1 when absent or malformed.
    qint64 offset = -1;
    qint64 length = -1;
};

// The HTTP side of resumable uploads: the four requests of the protocol and the reading of their
// answers. It knows nothing of sessions, files on disk or what the agent keeps between runs.
//
// Every request goes through its own HttpRequestWorker with the limits set here (inactivity,
// overall deadline, largest reply), so none of them can hang; each call ends with exactly one
// `replied` signal, emitted from the event loop once the answer (or the failure) is in. Only one
// request is expected at a time; deleting the object aborts the running one without a signal.
// Nothing of a request or reply body is written to any diagnostic.
class TusApi : public QObject {
    Q_OBJECT

public:
    static constexpr const char* ProtocolVersion = "1.0.0";

    explicit TusApi(QObject* parent = nullptr);
    ~TusApi() override;

    void setRequestTimeout(int ms) { m_transferTimeoutMs = ms; }
    void setRequestDeadline(int ms) { m_deadlineMs = ms; }
    void setMaxReplyBytes(qint64 bytes) { m_maxReplyBytes = bytes; }
    // Bandwidth cap, in bytes per second, on the chunks sent from now on (the other requests have
    // no body); 0, the default, is unlimited. See HttpRequestWorker::setUploadRateLimit: the
    // chunk leaves paced, byte for byte as without the cap, and the deadline makes room for it.
    void setUploadRateLimit(qint64 bytesPerSecond) { m_uploadRateLimit = qMax<qint64>(0, bytesPerSecond); }
    qint64 uploadRateLimit() const { return m_uploadRateLimit; }

    // OPTIONS url: whether the resource offers what the agent needs. Anything but a 2xx answer
    // listing version 1.0.0, the extensions creation and checksum and the algorithm sha1 is "no".
    void discover(const QString& url);
    // POST url with Upload-Length and Upload-Metadata (pairs of key and value; each value is sent
    // Base64-encoded). The Location of a 201 answer is resolved against url and accepted only on
    // the same scheme, host and port.
    void create(const QString& url, qint64 length, const QList<QPair<QByteArray, QByteArray>>& metadata);
    // HEAD uploadUrl: the upload's offset and length.
    void queryOffset(const QString& uploadUrl);
    // PATCH uploadUrl with the bytes of chunk placed at offset, checked by their SHA-1: sha1, the
    // raw digest when the caller has it (a faster digest than Qt's), else computed here.
    void sendChunk(const QString& uploadUrl, qint64 offset, const QByteArray& chunk,
                   const QByteArray& sha1 = QByteArray());

    // Whether url has the scheme, host and port of base (the only uploads the agent talks to).
    static bool sameOrigin(const QString& url, const QString& base);
    // A header value that is a list ("a, b,c"): whether it holds item.
    static bool listHas(const QByteArray& value, const QByteArray& item);

signals:
    void replied(const Swagger::TusReply& reply);

private:
    HttpRequestWorker* newWorker(TusReply::Kind kind, const QString& url);
    void finished(HttpRequestWorker* worker, TusReply::Kind kind, const QString& url);

    int m_transferTimeoutMs;
    int m_deadlineMs;
    qint64 m_maxReplyBytes;
    qint64 m_uploadRateLimit = 0;
    HttpRequestWorker* m_running = nullptr; // child, while a request runs
};

} // namespace Swagger

Q_DECLARE_METATYPE(Swagger::TusReply)
