#include "client/HttpRequestWorker.h"
#include "client/LowDelaySockets.h"

#include "client/MultipartDevice.h"
#include "client/RateLimitedDevice.h"

#include <QLoggingCategory>
#include <atomic>

#include <QAuthenticator>
#include <QBuffer>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <limits>
#include <memory>
#include <vector>

// Diagnostics of this layer: off below info level unless QT_LOGGING_RULES turns them on
// (for example "tavo.client.debug=true"). They never carry patient data or a request or reply body.
namespace {
Q_LOGGING_CATEGORY(lcClient, "tavo.client", QtInfoMsg)
} // namespace

namespace {

// Texts reach the wire as their UTF-8 bytes, cut at the first NUL.
QByteArray utf8UpToNul(const QString& text) {
    QByteArray bytes = text.toUtf8();
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    return bytes;
}

// Lowercase hexadecimal digest of a whole file, streamed; empty when the file cannot be read.
QString fileDigest(const QString& path, QCryptographicHash::Algorithm algorithm) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(algorithm);
    if (!hash.addData(&file))
        return QString();
    file.close();
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace

HttpRequestSpec::HttpRequestSpec(const QString& url, const QString& method) : url(url), method(method) {}

void HttpRequestSpec::setVar(const QString& name, const QString& value) {
    vars.insert(name, value);
}

void HttpRequestSpec::addFile(const QString& fieldName, const QString& localPath, const QString& fileName,
                              const QString& mimeType) {
    files.append(HttpFileSpec{fieldName, localPath, fileName, mimeType});
}

HttpRequestWorker::HttpRequestWorker(QObject* parent)
    : QObject(parent), manager(sharedManager()), m_inactivityTimer(new QTimer(this)),
      m_deadlineTimer(new QTimer(this)) {
    m_inactivityTimer->setSingleShot(true);
    m_deadlineTimer->setSingleShot(true);
    connect(m_inactivityTimer, &QTimer::timeout, this, [this] { abandon(Abandoned::Inactive); });
    connect(m_deadlineTimer, &QTimer::timeout, this, [this] { abandon(Abandoned::Deadline); });
    // The manager announces every challenge of every worker of the thread; the slot picks out
    // those of this worker's own reply.
    connect(manager, SIGNAL(authenticationRequired(QNetworkReply*, QAuthenticator*)), this,
            SLOT(authenticationRequired(QNetworkReply*, QAuthenticator*)));
}

namespace {
// Requests sent and not yet finished, over every worker of the process.
std::atomic<int> pendingRequestCount{0};
} // namespace

QString HttpRequestWorker::cloudUserName(const QString& executable) {
    return fileDigest(executable, QCryptographicHash::Md5);
}

int HttpRequestWorker::pendingRequests() {
    return pendingRequestCount.load();
}

HttpRequestWorker::~HttpRequestWorker() {
    if (m_reply) {
        --pendingRequestCount;
        // Nobody is left to hear about this request: stop it quietly and free it.
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
}

void HttpRequestWorker::setTransferTimeout(int ms) {
    m_transferTimeoutMs = ms;
}

void HttpRequestWorker::setDeadline(int ms) {
    m_deadlineMs = ms;
}

void HttpRequestWorker::setMaxReplyBytes(qint64 bytes) {
    m_maxReplyBytes = bytes;
}

void HttpRequestWorker::setUploadRateLimit(qint64 bytesPerSecond) {
    m_uploadRateLimit = qMax<qint64>(0, bytesPerSecond);
}

QString HttpRequestWorker::oneLine(const QString& text, int maxChars) {
    QString line;
    line.reserve(qMin(text.size(), maxChars + 1));
    bool gap = false;
    for (const QChar c : text) {
        const ushort u = c.unicode();
        // C0 and C1 controls and the Unicode line and paragraph separators all break a log line.
        if (u < 0x20 || (u >= 0x7F && u < 0xA0) || u == 0x2028 || u == 0x2029) {
            gap = true;
            continue;
        }
        if (gap && !line.isEmpty())
            line += QLatin1Char(' ');
        gap = false;
        line += c;
        if (line.size() > maxChars)
            break;
    }
    if (line.size() > maxChars) {
        const QString mark = QStringLiteral("...");
        line.truncate(qMax(0, maxChars - mark.size()));
        if (!line.isEmpty() && line.at(line.size() - 1).isHighSurrogate())
            line.chop(1);
        line += mark;
        line.truncate(maxChars);
    }
    return line.trimmed();
}

QString HttpRequestWorker::failureReason() const {
    if (errorCode == QNetworkReply::NoError)
        return QString();
    QByteArray body = responseBody;
    const int nul = body.indexOf('\0');
    if (nul >= 0)
        body.truncate(nul);
    // Only the start can reach the line: a huge body is never decoded whole.
    const QString bodyLine = oneLine(QString::fromUtf8(body.left(4 * MaxReasonChars + 4)));
    // The server's own words, unless the worker knows better why the request failed.
    const bool refused = m_credentialsRefused && errorCode == QNetworkReply::AuthenticationRequiredError;
    if (!bodyLine.isEmpty() && !refused)
        return bodyLine;
    QString text = errorText;
    if (!m_sslErrors.isEmpty())
        text += QStringLiteral(": ") + m_sslErrors.join(QStringLiteral("; "));
    QStringList where;
    if (!m_host.isEmpty())
        where << QStringLiteral("host ") + m_host;
    if (statusCode > 0)
        where << QStringLiteral("HTTP ") + QString::number(statusCode);
    if (!where.isEmpty())
        text += QStringLiteral(" (") + where.join(QStringLiteral(", ")) + QLatin1Char(')');
    if (!bodyLine.isEmpty())
        text += QStringLiteral(": ") + bodyLine;
    return oneLine(text);
}

void HttpRequestWorker::abandon(Abandoned why) {
    QNetworkReply* reply = m_reply;
    if (!reply)
        return;
    m_abandoned = why;
    const QPointer<HttpRequestWorker> self(this);
    reply->abort();
    // abort() normally reports the end at once; make sure the request ends here in any case.
    if (self)
        on_manager_finished(reply);
}

void HttpRequestWorker::noteActivity() {
    if (m_reply && m_transferTimeoutMs > 0)
        m_inactivityTimer->start(m_transferTimeoutMs);
}

void HttpRequestWorker::checkAnnouncedLength(QNetworkReply* reply) {
    if (reply != m_reply)
        return;
    noteActivity();
    bool known = false;
    const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    if (known && overLimit(announced))
        abandon(Abandoned::TooLarge);
}

void HttpRequestWorker::readAvailable(QNetworkReply* reply) {
    if (reply != m_reply)
        return;
    noteActivity();
    // Read as it arrives, so that a reply never piles up beyond the limit inside the reply object.
    const QByteArray chunk = reply->readAll();
    m_receivedBytes += chunk.size();
    if (overLimit(m_receivedBytes)) {
        abandon(Abandoned::TooLarge);
        return;
    }
    m_received += chunk;
}

QNetworkAccessManager* HttpRequestWorker::sharedManager() {
    thread_local QPointer<QNetworkAccessManager> shared;
    if (!shared) {
        // Every request with a body would otherwise wait out the server's delayed acknowledgement
        // (see LowDelaySockets.h).
        Swagger::LowDelaySockets::enableByDefault();
        QCoreApplication* app = QCoreApplication::instance();
        if (app && app->thread() == QThread::currentThread()) {
            shared = new QNetworkAccessManager(app);
        } else {
            shared = new QNetworkAccessManager;
            if (QThread* thread = QThread::currentThread())
                QObject::connect(thread, &QThread::finished, shared.data(), &QObject::deleteLater);
        }
    }
    return shared.data();
}

QString HttpRequestWorker::dispositionParam(const QString& name, const QString& value) {
    const QByteArray bytes = value.toUtf8();
    QByteArray quoted;
    bool needsExtended = false;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b > 0x7E || b == '/' || b == '\\') {
            needsExtended = true;
        } else if (b == '"') {
            quoted += "\\\"";
        } else {
            quoted += c;
        }
    }
    if (quoted.isEmpty() || needsExtended) {
        QByteArray extended;
        for (const char c : bytes) {
            const auto b = static_cast<unsigned char>(c);
            if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) {
                extended += c;
            } else {
                extended += '%';
                extended += QByteArray::number(b, 16).rightJustified(2, '0').toUpper();
            }
        }
        return QStringLiteral("%1=\"%2\"; %1*=utf-8''%3")
            .arg(name, QString::fromLatin1(quoted), QString::fromLatin1(extended));
    }
    return QStringLiteral("%1=\"%2\"").arg(name, QString::fromLatin1(quoted));
}

void HttpRequestWorker::send(HttpRequestSpec& spec) {
    QByteArray content;
    bool isForm = false;
    responseBody.clear();
    errorCode = QNetworkReply::NoError;
    errorText.clear();
    statusCode = 0;
    responseHeaders.clear();
    m_received.clear();
    m_receivedBytes = 0;
    m_abandoned = Abandoned::No;
    m_credentialsRefused = false;
    m_sslErrors.clear();

    if (!spec.files.isEmpty())
        spec.varsLayout = VarsLayout::Multipart;
    if (spec.varsLayout == VarsLayout::Unset) {
        spec.varsLayout = (spec.method == QLatin1String("GET") || spec.method == QLatin1String("HEAD"))
                              ? VarsLayout::Query
                              : VarsLayout::FormUrlEncoded;
    }

    // The parts of a multipart body, in order: a text part has bytes, a file part an open file.
    struct BodyPart {
        MultipartDevice::Headers headers;
        QByteArray bytes;
        std::unique_ptr<QFile> file;
    };
    std::vector<BodyPart> parts;
    if (spec.varsLayout == VarsLayout::Query || spec.varsLayout == VarsLayout::FormUrlEncoded) {
        if (!spec.vars.isEmpty()) {
            isForm = true;
            QList<QByteArray> pairs;
            for (auto it = spec.vars.cbegin(); it != spec.vars.cend(); ++it)
                pairs << QUrl::toPercentEncoding(it.key()) + '=' + QUrl::toPercentEncoding(it.value());
            content = pairs.join('&');
            if (spec.varsLayout == VarsLayout::Query) {
                spec.url += QLatin1Char('?') + QString::fromLatin1(content);
                content.clear();
            }
        }
    } else {
        for (auto it = spec.vars.cbegin(); it != spec.vars.cend(); ++it) {
            BodyPart part;
            part.headers.append(
                qMakePair(QByteArray("Content-Disposition"),
                          "form-data; " + dispositionParam(QStringLiteral("name"), it.key()).toLatin1()));
            part.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("text/plain")));
            part.bytes = utf8UpToNul(it.value());
            parts.push_back(std::move(part));
        }
        for (HttpFileSpec& file : spec.files) {
            if (file.localPath.isEmpty() || file.fieldName.isEmpty())
                continue;
            const QFileInfo info(file.localPath);
            if (!info.exists() || !info.isFile() || !info.isReadable())
                continue;
            auto device = std::make_unique<QFile>(file.localPath);
            if (!device->open(QIODevice::ReadOnly))
                continue;
            if (file.fileName.isEmpty()) {
                file.fileName = info.fileName();
                if (file.fileName.isEmpty())
                    file.fileName = QStringLiteral("file");
            }
            BodyPart part;
            part.headers.append(qMakePair(
                QByteArray("Content-Disposition"),
                "form-data; " + dispositionParam(QStringLiteral("name"), file.fieldName).toLatin1() + "; " +
                    dispositionParam(QStringLiteral("filename"), file.fileName).toLatin1()));
            if (!file.mimeType.isEmpty())
                part.headers.append(qMakePair(QByteArray("Content-Type"), utf8UpToNul(file.mimeType)));
            part.file = std::move(device);
            parts.push_back(std::move(part));
        }
    }

    if (!spec.body.isEmpty()) {
        qCDebug(lcClient) << "got a request body";
        content = spec.body;
    }

    const QUrl url(spec.url, QUrl::TolerantMode);
    m_host = url.host();
    QNetworkRequest request(url);
    request.setRawHeader("User-Agent", "Swagger-Client");
    for (auto it = spec.headers.cbegin(); it != spec.headers.cend(); ++it)
        request.setRawHeader(utf8UpToNul(it.key()), utf8UpToNul(it.value()));
    // Qt 5.15 leaks the decompression state of every compressed reply it discards to answer an
    // authentication challenge (several kilobytes per new connection to an authenticating
    // service, for as long as the agent runs). Uncompressed replies avoid it; the bodies are small.
    if (!request.hasRawHeader("Accept-Encoding"))
        request.setRawHeader("Accept-Encoding", "identity");

    // A multipart body is labelled by the multipart facility with its own boundary; a raw body
    // set beside files is not sent, so it must not relabel the request as JSON. A Content-Type the
    // caller set among the headers (a body that is not JSON) is kept.
    if (spec.varsLayout != VarsLayout::Multipart && !request.hasRawHeader("Content-Type")) {
        if (!content.isEmpty() && !isForm) {
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        } else if (spec.varsLayout == VarsLayout::FormUrlEncoded) {
            request.setHeader(QNetworkRequest::ContentTypeHeader,
                              QByteArray("application/x-www-form-urlencoded"));
        }
    }
    // A multipart body for "POST" (built for any other method, it is not sent). Without a rate
    // limit it is Qt's own; with one, an equivalent device that the limit can wrap, labelled the way
    // QNetworkAccessManager labels a QHttpMultiPart, so the request goes out byte for byte the same.
    const bool multipartPost =
        spec.varsLayout == VarsLayout::Multipart && spec.method == QLatin1String("POST");
    const bool limited = m_uploadRateLimit > 0;
    std::unique_ptr<QHttpMultiPart> multipart;
    std::unique_ptr<QIODevice> body; // the rate-limited body, when there is one
    if (multipartPost && !limited) {
        multipart = std::make_unique<QHttpMultiPart>(QHttpMultiPart::FormDataType);
        for (BodyPart& part : parts) {
            QHttpPart httpPart;
            for (const auto& header : part.headers)
                httpPart.setRawHeader(header.first, header.second);
            if (part.file) {
                // The part reads the file while the request goes out; the file is never held whole.
                httpPart.setBodyDevice(part.file.get());
                part.file.release()->setParent(multipart.get());
            } else {
                httpPart.setBody(part.bytes);
            }
            multipart->append(httpPart);
        }
    } else if (multipartPost) {
        auto device = std::make_unique<MultipartDevice>(MultipartDevice::newBoundary());
        for (BodyPart& part : parts) {
            if (part.file)
                device->addPart(part.headers, part.file.release());
            else
                device->addPart(part.headers, part.bytes);
        }
        device->open(QIODevice::ReadOnly);
        if (!request.header(QNetworkRequest::ContentTypeHeader).isValid()) {
            request.setHeader(QNetworkRequest::ContentTypeHeader,
                              QByteArray("multipart/form-data; boundary=\"" + device->boundary() + '"'));
        }
        if (!request.hasRawHeader("MIME-Version"))
            request.setRawHeader("MIME-Version", "1.0");
        body = std::make_unique<RateLimitedDevice>(device.release(), m_uploadRateLimit);
    } else if (limited && !content.isEmpty() && spec.method != QLatin1String("GET") &&
               spec.method != QLatin1String("HEAD") && spec.method != QLatin1String("DELETE")) {
        auto buffer = std::make_unique<QBuffer>();
        buffer->setData(content); // shared with content, not copied
        buffer->open(QIODevice::ReadOnly);
        body = std::make_unique<RateLimitedDevice>(buffer.release(), m_uploadRateLimit);
    }
    const qint64 bodyBytes = body ? body->size() : 0;

    authAttempts = 0;

    QNetworkReply* reply = nullptr;
    const QString& method = spec.method;
    if (method == QLatin1String("GET")) {
        qCDebug(lcClient) << "GET";
        reply = manager->get(request);
    } else if (method == QLatin1String("POST") && spec.varsLayout != VarsLayout::Multipart) {
        // The body is patient data: only its size goes to the debug stream.
        qCDebug(lcClient).noquote() << "POST" << QStringLiteral("(%1 bytes)").arg(content.size());
        reply = body ? manager->post(request, body.get()) : manager->post(request, content);
    } else if (method == QLatin1String("POST")) {
        qCDebug(lcClient) << "POST MULTIPART";
        if (body) {
            reply = manager->post(request, body.get());
        } else {
            reply = manager->post(request, multipart.get());
            multipart.release()->setParent(reply);
        }
    } else if (method == QLatin1String("PUT")) {
        qCDebug(lcClient) << "PUT";
        reply = body ? manager->put(request, body.get()) : manager->put(request, content);
    } else if (method == QLatin1String("HEAD")) {
        reply = manager->head(request);
    } else if (method == QLatin1String("DELETE")) {
        reply = manager->deleteResource(request);
    } else if (body) {
        reply = manager->sendCustomRequest(request, method.toLatin1(), body.get());
    } else {
        // The byte-array overload keeps its own copy of the body until the reply has finished.
        reply = manager->sendCustomRequest(request, method.toLatin1(), content);
    }
    // The reply reads its body device until it has finished: the device goes with the reply. A
    // multipart body built for any other method is not sent; the unique_ptrs release it.
    if (reply && body)
        body.release()->setParent(reply);

    if (reply) {
        m_reply = reply;
        ++pendingRequestCount;
        connect(reply, SIGNAL(sslErrors(QList<QSslError>)), this, SLOT(sslErrors(QList<QSslError>)));
        connect(reply, &QNetworkReply::finished, this, [this, reply] { on_manager_finished(reply); });
        connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] { checkAnnouncedLength(reply); });
        connect(reply, &QNetworkReply::readyRead, this, [this, reply] { readAvailable(reply); });
        connect(reply, &QNetworkReply::uploadProgress, this, &HttpRequestWorker::noteActivity);
        connect(reply, &QNetworkReply::downloadProgress, this, &HttpRequestWorker::noteActivity);
        noteActivity();
        if (m_deadlineMs > 0) {
            // A rate-limited body takes its time by design: the deadline counts from the moment
            // the body can have gone out at the limit, or a large file on a tight limit would
            // fail every time.
            const qint64 pacedMs = m_uploadRateLimit > 0 ? bodyBytes * 1000 / m_uploadRateLimit : 0;
            m_deadlineTimer->start(
                int(qMin<qint64>(std::numeric_limits<int>::max(), m_deadlineMs + pacedMs)));
        }
    }
}

void HttpRequestWorker::on_manager_finished(QNetworkReply* reply) {
    if (reply != m_reply)
        return;
    m_reply = nullptr;
    --pendingRequestCount;
    m_inactivityTimer->stop();
    m_deadlineTimer->stop();
    reply->disconnect(this);
    errorCode = reply->error();
    if (errorCode != QNetworkReply::NoError)
        errorText = reply->errorString();
    statusCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    responseHeaders = reply->rawHeaderPairs();
    // Read also on failure: an HTTP error reply carries the server's explanation.
    if (m_abandoned == Abandoned::No && reply->isReadable()) {
        const QByteArray rest = reply->readAll();
        m_receivedBytes += rest.size();
        if (overLimit(m_receivedBytes))
            m_abandoned = Abandoned::TooLarge;
        else
            m_received += rest;
    }
    responseBody.clear();
    responseBody.swap(m_received);
    if (m_abandoned != Abandoned::No) {
        // What arrived of an abandoned reply is incomplete (and may be patient data): not kept.
        responseBody.clear();
        errorCode = QNetworkReply::OperationCanceledError;
        switch (m_abandoned) {
        case Abandoned::Inactive:
            errorText = QStringLiteral("No data sent or received for %1 ms").arg(m_transferTimeoutMs);
            break;
        case Abandoned::Deadline:
            errorText = QStringLiteral("Request not finished within %1 ms").arg(m_deadlineMs);
            break;
        default:
            errorText = QStringLiteral("Reply larger than %1 bytes").arg(m_maxReplyBytes);
            break;
        }
    }
    if (errorCode == QNetworkReply::AuthenticationRequiredError && m_credentialsRefused)
        errorText = QStringLiteral("Credentials refused by the server");
    reply->deleteLater();
    emit on_execution_finished(this);
}

void HttpRequestWorker::sslErrors(QList<QSslError> errors) {
    QStringList descriptions;
    for (const QSslError& error : errors)
        descriptions << error.errorString();
    m_sslErrors += descriptions;
    // Not ignored: the handshake fails and the reply ends with the TLS error as its code.
    qCWarning(lcClient).noquote() << "SSL ERRORS"
                                  << QStringLiteral("(%1)").arg(descriptions.join(QStringLiteral(", ")));
}

void HttpRequestWorker::authenticationRequired(QNetworkReply* reply, QAuthenticator* authenticator) {
    if (!reply || reply != m_reply)
        return;
    const quint16 seen = authAttempts;
    authAttempts = seen + 1;
    if (seen >= 5)
        return;

    const QString exe = QCoreApplication::applicationFilePath();
    const QString user = cloudUserName(exe);
    const QString password = fileDigest(exe, QCryptographicHash::Sha1);
    // The authenticator holds what the server has just been sent. The credentials never change
    // while the agent runs, so finding them there means the server refused them: sending them
    // again would only be refused again. Left untouched, the authenticator makes the HTTP layer
    // end the request with AuthenticationRequiredError.
    if (authenticator->user() == user && authenticator->password() == password) {
        m_credentialsRefused = true;
        return;
    }
    if (!user.isEmpty())
        authenticator->setUser(user);
    if (!password.isEmpty())
        authenticator->setPassword(password);
}
