/*
 * Builds one HTTP request per API call, each with a fresh HttpRequestWorker, and turns the
 * worker's finished signal into a typed signal that carries a model parsed from the reply. Every
 * call follows the same path: build the URL from host, basePath and the path, create the worker
 * with the current limits, fill the request, connect the matching callback, and send. The callback
 * deletes the worker later and emits the error code with a newly allocated result. On failure,
 * that result is a placeholder that holds the failure reason in one of its text fields.
 */
#include "client/SWGDefaultApi.h"

#include "client/SWGHelpers.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QUrl>

// Diagnostics of this layer: off below info level unless QT_LOGGING_RULES turns them on
// (for example "tavo.client.debug=true"). They never carry patient data or a request or reply body.
namespace {
// Messages below info level are dropped unless the logging rules raise this category.
Q_LOGGING_CATEGORY(lcClient, "tavo.client", QtInfoMsg)
} // namespace

namespace Swagger {

namespace {

// The reply body as text, cut at the first NUL.
QString bodyText(const HttpRequestWorker* worker) {
    // A NUL byte ends the text, so anything after the first NUL in the reply never reaches the
    // JSON parser.
    QByteArray bytes = worker->responseBody;
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    return QString::fromUtf8(bytes);
}

// A null session id becomes an empty path segment: the pattern "/session/{session_id}/raw" then
// yields "/session//raw".
QString sessionPath(const QString& pattern, const QString* sessionId) {
    QString path = pattern;
    path.replace(QStringLiteral("{session_id}"), sessionId ? *sessionId : QString());
    return path;
}

} // namespace

SWGDefaultApi::SWGDefaultApi(const QString& host, const QString& basePath) : host(host), basePath(basePath) {}

void SWGDefaultApi::setRequestTimeout(int ms) {
    m_requestTimeoutMs = ms;
}

void SWGDefaultApi::setRequestDeadline(int ms) {
    m_requestDeadlineMs = ms;
}

void SWGDefaultApi::setMaxReplyBytes(qint64 bytes) {
    m_maxReplyBytes = bytes;
}

// A negative rate is stored as 0, the same value as the default.
void SWGDefaultApi::setUploadRateLimit(qint64 bytesPerSecond) {
    m_uploadRateLimit = qMax<qint64>(0, bytesPerSecond);
}

// The limits are copied when each worker is created, so a setter called later affects only
// requests started after it.
HttpRequestWorker* SWGDefaultApi::newWorker() {
    // Parented here so that requests still running when this object goes away are aborted and
    // freed with it rather than left behind.
    auto* worker = new HttpRequestWorker(this);
    worker->setTransferTimeout(m_requestTimeoutMs);
    worker->setDeadline(m_requestDeadlineMs);
    worker->setMaxReplyBytes(m_maxReplyBytes);
    worker->setUploadRateLimit(m_uploadRateLimit);
    return worker;
}

void SWGDefaultApi::acquiredSession(QString* session_id) {
    const QString url =
        host + basePath + sessionPath(QStringLiteral("/session/{session_id}/acquired"), session_id);
    HttpRequestWorker* worker = newWorker();
    HttpRequestSpec spec(url, QStringLiteral("GET"));
    connect(worker, &HttpRequestWorker::on_execution_finished, this, &SWGDefaultApi::acquiredSessionCallback);
    worker->send(spec);
}

void SWGDefaultApi::createPatient(SWGPatientFullPost& body) {
    const QString url = host + basePath + QStringLiteral("/patients");
    HttpRequestWorker* worker = newWorker();
    HttpRequestSpec spec(url, QStringLiteral("POST"));
    // The JSON text is sent as its UTF-8 bytes, the whole model in one body.
    spec.body.append(body.toJsonText().toUtf8());
    connect(worker, &HttpRequestWorker::on_execution_finished, this, &SWGDefaultApi::createPatientCallback);
    worker->send(spec);
}

void SWGDefaultApi::createSession(SWGSessionPost& body) {
    const QString url = host + basePath + QStringLiteral("/sessions");
    HttpRequestWorker* worker = newWorker();
    HttpRequestSpec spec(url, QStringLiteral("POST"));
    spec.body.append(body.toJsonText().toUtf8());
    connect(worker, &HttpRequestWorker::on_execution_finished, this, &SWGDefaultApi::createSessionCallback);
    worker->send(spec);
}

void SWGDefaultApi::getPatients(QDateTime* from) {
    QString url = host + basePath + QStringLiteral("/patients");
    // There is never a '?' in this URL, so the query always starts with '?'. The check matters
    // only if basePath or host carries a query.
    url += url.indexOf(QLatin1Char('?')) > 0 ? QLatin1Char('&') : QLatin1Char('?');
    // Formatted in the date-time's own time spec: the caller hands over UTC.
    const QString fromText = from ? from->toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ")) : QString();
    // Both name and value are percent-encoded, so the ':' characters of the time are sent as %3A.
    // A null from yields "from=" with an empty value.
    url += QString::fromLatin1(QUrl::toPercentEncoding(QStringLiteral("from")) + '=' +
                               QUrl::toPercentEncoding(fromText));
    qCDebug(lcClient) << url;

    HttpRequestWorker* worker = newWorker();
    HttpRequestSpec spec(url, QStringLiteral("GET"));
    connect(worker, &HttpRequestWorker::on_execution_finished, this, &SWGDefaultApi::getPatientsCallback);
    worker->send(spec);
}

void SWGDefaultApi::uploadRaw(QString* session_id, HttpFileSpec* data, QString* type,
                              QString* patient_fiscalcode) {
    const QString url =
        host + basePath + sessionPath(QStringLiteral("/session/{session_id}/raw"), session_id);
    HttpRequestWorker* worker = newWorker();
    HttpRequestSpec spec(url, QStringLiteral("POST"));
    // Each argument is added only when it is non-null, so a null data sends no file part, and null
    // type or fiscal code omit those fields.
    if (data)
        spec.addFile(QStringLiteral("data"), data->localPath, data->fileName, data->mimeType);
    if (type)
        spec.setVar(QStringLiteral("type"), *type);
    if (patient_fiscalcode)
        spec.setVar(QStringLiteral("patient_fiscalcode"), *patient_fiscalcode);
    connect(worker, &HttpRequestWorker::on_execution_finished, this, &SWGDefaultApi::uploadRawCallback);
    worker->send(spec);
}

void SWGDefaultApi::acquiredSessionCallback(HttpRequestWorker* worker) {
    const QNetworkReply::NetworkError error = worker->errorCode;
    SWGSuccessResponse* result = nullptr;
    // On failure, the callback makes an empty model and stores the failure reason in its message.
    // Receivers must check the error before reading the result as a reply.
    if (error != QNetworkReply::NoError) {
        result = new SWGSuccessResponse();
        result->setMessage(new QString(worker->failureReason()));
    } else {
        result = static_cast<SWGSuccessResponse*>(
            parseModelByType(bodyText(worker), QStringLiteral("SWGSuccessResponse")));
    }
    // Deleted later rather than now, because this slot runs inside the worker's own signal.
    worker->deleteLater();
    emit acquiredSessionSignal(error, result);
}

void SWGDefaultApi::createPatientCallback(HttpRequestWorker* worker) {
    const QNetworkReply::NetworkError error = worker->errorCode;
    SWGPatientGet* result = nullptr;
    if (error != QNetworkReply::NoError) {
        result = new SWGPatientGet();
        result->setNotes(new QString(worker->failureReason()));
    } else {
        result =
            static_cast<SWGPatientGet*>(parseModelByType(bodyText(worker), QStringLiteral("SWGPatientGet")));
    }
    worker->deleteLater();
    emit createPatientSignal(error, result);
}

void SWGDefaultApi::createSessionCallback(HttpRequestWorker* worker) {
    const QNetworkReply::NetworkError error = worker->errorCode;
    SWGSessionGet* result = nullptr;
    if (error != QNetworkReply::NoError) {
        result = new SWGSessionGet();
        result->setReport(new QString(worker->failureReason()));
    } else {
        result =
            static_cast<SWGSessionGet*>(parseModelByType(bodyText(worker), QStringLiteral("SWGSessionGet")));
    }
    worker->deleteLater();
    emit createSessionSignal(error, result);
}

void SWGDefaultApi::getPatientsCallback(HttpRequestWorker* worker) {
    const QNetworkReply::NetworkError error = worker->errorCode;
    // The list is always allocated. On failure it holds a single placeholder patient with the
    // reason in notes, so an empty list means a successful reply with no patients.
    auto* result = new QList<SWGPatientGet*>();
    if (error != QNetworkReply::NoError) {
        auto* patient = new SWGPatientGet();
        patient->setNotes(new QString(worker->failureReason()));
        result->append(patient);
    } else {
        // A body that is not a JSON array parses to an empty array, and so gives an empty list
        // with NoError.
        const QJsonArray array = QJsonDocument::fromJson(bodyText(worker).toUtf8()).array();
        for (const QJsonValue& value : array) {
            QJsonObject object = value.toObject();
            auto* patient = new SWGPatientGet();
            patient->readJsonObject(object);
            result->append(patient);
        }
    }
    worker->deleteLater();
    emit getPatientsSignal(error, result);
}

void SWGDefaultApi::uploadRawCallback(HttpRequestWorker* worker) {
    const QNetworkReply::NetworkError error = worker->errorCode;
    // Allocated before the error check because both branches fill the same object; on failure,
    // sessionId carries the reason text.
    auto* result = new SWGFileGet();
    if (error != QNetworkReply::NoError) {
        result->setSessionId(new QString(worker->failureReason()));
    } else {
        QString text = bodyText(worker);
        result->parseJsonText(text);
    }
    worker->deleteLater();
    emit uploadRawSignal(error, result);
}

} // namespace Swagger
