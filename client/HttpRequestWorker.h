#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QSslError>
#include <QString>
#include <QStringList>

class QAuthenticator;
class QNetworkAccessManager;
class QTimer;

// Where the variables of a request go.
enum class VarsLayout { Unset, Query, FormUrlEncoded, Multipart };

// One file of a multipart upload.
struct HttpFileSpec {
    QString fieldName;
    QString localPath;
    // Announced in the part header; when empty, send() announces the last component of localPath.
    QString fileName;
    // Content type of the part; empty means the part carries no Content-Type header.
    QString mimeType;
};

// The description of one request, owned by the caller. send() records its choices here (the
// layout, the URL extended by a query string, defaulted file names) and keeps no reference to it
// afterwards.
struct HttpRequestSpec {
    HttpRequestSpec(const QString& url, const QString& method);

    // Inserts the variable or replaces the value of an existing one.
    void setVar(const QString& name, const QString& value);
    void addFile(const QString& fieldName, const QString& localPath, const QString& fileName,
                 const QString& mimeType);

    QString url;
    QString method; // compared case-sensitively: "post" is sent as a custom verb
    VarsLayout varsLayout = VarsLayout::Unset;
    QMap<QString, QString> vars;
    // Extra request headers; a Content-Type among them replaces the one send() would choose.
    QMap<QString, QString> headers;
    QList<HttpFileSpec> files;
    QByteArray body;
};

// One HTTP request to the cloud service. Single use: create it without a parent (or with a parent
// that outlives the request), connect on_execution_finished, call send(). The signal fires exactly
// once, when the reply has finished (successfully or not); its receiver reads responseBody,
// errorCode and errorText and then calls deleteLater() on the worker. Deleting a worker whose
// request is still running aborts that request without emitting the signal.
//
// All workers of a thread share one QNetworkAccessManager (sharedManager()), so hundreds of
// outstanding requests queue on a few reused connections instead of opening one client each.
// A worker still answers only the authentication challenges of its own reply and counts them per
// request.
class HttpRequestWorker : public QObject {
    Q_OBJECT

public:
    // No byte sent or received for this long ends a request as a failure.
    static constexpr int DefaultTransferTimeoutMs = 60000;
    // However lively the transfer, a request not finished after this long is ended as a failure: a
    // reply that trickles in a byte at a time never trips the inactivity limit. Generous, so that
    // a large raw signal file still uploads over a slow line.
    static constexpr int DefaultDeadlineMs = 30 * 60 * 1000;
    // Largest reply body accepted (the largest reply the agent expects is a patient download). A
    // longer reply, announced or received, ends the request as a failure and is not kept.
    static constexpr qint64 DefaultMaxReplyBytes = 64 * 1024 * 1024;
    // Longest text failureReason() hands on.
    static constexpr int MaxReasonChars = 400;

    explicit HttpRequestWorker(QObject* parent = nullptr);
    ~HttpRequestWorker() override;

    // Limits for the next send(); 0 or less disables each of them. Ending a request for any of
    // them gives errorCode OperationCanceledError, an errorText that names the limit and an empty
    // responseBody.
    void setTransferTimeout(int ms); // inactivity limit
    int transferTimeout() const { return m_transferTimeoutMs; }
    void setDeadline(int ms); // overall limit, from send() to the end of the reply
    int deadline() const { return m_deadlineMs; }
    void setMaxReplyBytes(qint64 bytes);
    qint64 maxReplyBytes() const { return m_maxReplyBytes; }

    // Most bytes per second that the next send() puts on the wire for its request body; 0 (the
    // default, and anything below) leaves the body unpaced. It applies to every body: a multipart
    // upload, a form or JSON body, a raw body of "PUT" or of a custom method (a "PATCH" of a
    // resumable upload). Requests without a body are not touched.
    //
    // The request on the wire is the same as without the limit, head and bytes (a multipart body
    // is then built by MultipartDevice, exactly as QHttpMultiPart builds it), only its timing
    // differs: the body leaves in slices of about RateLimitedDevice::SliceMs, never more than the
    // limit plus RateLimitedDevice::BurstMs worth in any one second. Files are read as fast as
    // they may be sent and no faster, so memory stays as flat as without the limit; a raw body is
    // held once, shared with the request description. The request head and the reply are not
    // paced. The paced body device (with the multipart body and its files inside it) is a child of
    // the reply and goes with it.
    //
    // The deadline (setDeadline) is extended by the time the body needs at the limit, so a large
    // file on a tight limit is not failed for being slow by design; the inactivity limit still
    // applies, and a limit so low that a slice takes longer than it is the caller's mistake.
    void setUploadRateLimit(qint64 bytesPerSecond);
    qint64 uploadRateLimit() const { return m_uploadRateLimit; }

    // Builds and starts the request; returns at once. The outcome arrives through
    // on_execution_finished.
    void send(HttpRequestSpec& spec);

    // Why the finished request failed, as one line of at most MaxReasonChars characters, fit for
    // the activity log. The server's reply body when it sent one (up to its first NUL). Otherwise
    // (connection refused, host not found, a limit reached, TLS failure, aborted, or an HTTP error
    // without a body) errorText, then the TLS errors if any (separated by "; "), then the URL's
    // host and the HTTP status if one arrived, for example
    //   Connection refused (host cloud.example)
    //   SSL handshake failed: The certificate is self-signed, and untrusted (host cloud.example)
    // When the server refused the credentials, that reason comes first and the body follows.
    // Line breaks and other control characters become single spaces. Empty on success.
    QString failureReason() const;

    // text on one line (every run of control characters becomes one space, the ends trimmed) and
    // cut to at most maxChars characters, the cut marked by "...".
    static QString oneLine(const QString& text, int maxChars = MaxReasonChars);

    // One Content-Disposition parameter: name="value", plus the RFC 5987 form name*=utf-8''...
    // when the value has bytes that the quoted form cannot carry (or the quoted form is empty).
    static QString dispositionParam(const QString& name, const QString& value);

    // The access manager of the calling thread, created on first use. On the application's thread
    // it is a child of the application object; on any other thread it is deleted when that thread
    // finishes.
    static QNetworkAccessManager* sharedManager();

    // The user name sent to an authenticating cloud: the MD5 digest of the executable file, as 32
    // lowercase hexadecimal characters (the password is its SHA-1 digest, never shown). Empty when
    // the file cannot be read. Both change whenever the file changes, so every build, strip or
    // upgrade of the agent has credentials of its own.
    static QString cloudUserName(const QString& executable);

    // Requests of all workers that have been sent and have not finished yet. The synchronisation
    // manager waits for this to reach 0 before it starts a new cycle.
    static int pendingRequests();

    QByteArray responseBody;
    QNetworkReply::NetworkError errorCode = QNetworkReply::NoError;
    QString errorText; // set only when errorCode is not 0
    // The reply's HTTP status (0 when there was no HTTP answer) and its headers.
    int statusCode = 0;
    QList<QNetworkReply::RawHeaderPair> responseHeaders;
    quint16 authAttempts = 0;

signals:
    void on_execution_finished(HttpRequestWorker* worker);

private slots:
    void on_manager_finished(QNetworkReply* reply);
    void sslErrors(QList<QSslError> errors);
    void authenticationRequired(QNetworkReply* reply, QAuthenticator* authenticator);

private:
    // Why the worker itself ended the running request.
    enum class Abandoned { No, Inactive, Deadline, TooLarge };

    void abandon(Abandoned why);
    void readAvailable(QNetworkReply* reply);
    void checkAnnouncedLength(QNetworkReply* reply);
    void noteActivity();
    bool overLimit(qint64 bytes) const { return m_maxReplyBytes > 0 && bytes > m_maxReplyBytes; }

    QNetworkAccessManager* manager = nullptr; // shared, not owned
    QPointer<QNetworkReply> m_reply;
    int m_transferTimeoutMs = DefaultTransferTimeoutMs;
    int m_deadlineMs = DefaultDeadlineMs;
    qint64 m_maxReplyBytes = DefaultMaxReplyBytes;
    qint64 m_uploadRateLimit = 0;        // bytes per second, 0 = unpaced
    QTimer* m_inactivityTimer = nullptr; // child
    QTimer* m_deadlineTimer = nullptr;   // child
    QByteArray m_received;               // reply body read so far
    qint64 m_receivedBytes = 0;
    Abandoned m_abandoned = Abandoned::No;
    bool m_credentialsRefused = false; // a challenge came back for the credentials just sent
    QString m_host;                    // of the request's URL
    QStringList m_sslErrors;           // descriptions of the TLS errors of the request
};
