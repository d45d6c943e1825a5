#pragma once

#include "client/HttpRequestWorker.h"
#include "client/SWGFileGet.h"
#include "client/SWGPatientFullPost.h"
#include "client/SWGPatientGet.h"
#include "client/SWGSessionGet.h"
#include "client/SWGSessionPost.h"
#include "client/SWGSuccessResponse.h"

#include <QDateTime>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QString>

namespace Swagger {

// The client's view of the cloud REST service: five operations, each sending one request through
// its own HttpRequestWorker and answering with exactly one signal when the reply has finished.
//
// Every signal carries the reply's error code (0 on success) and a newly allocated result that the
// receiver owns and must delete. On failure the result is a default model whose designated text
// property holds the reason of the failure (HttpRequestWorker::failureReason(): the server's error
// body on one line, cut to a bounded length): "message" of SWGSuccessResponse, "notes" of
// SWGPatientGet (alone in the list for getPatients), "report" of SWGSessionGet, "session_id" of
// SWGFileGet.
//
// The workers are children of this object, so destroying it aborts its outstanding requests
// (their signals are then never emitted).
class SWGDefaultApi : public QObject {
    Q_OBJECT

public:
    static constexpr int DefaultRequestTimeoutMs = HttpRequestWorker::DefaultTransferTimeoutMs;

    SWGDefaultApi(const QString& host, const QString& basePath);

    // Inactivity limit handed to every worker created from now on: a request that sends or
    // receives no byte for this long fails with a non-zero error code.
    void setRequestTimeout(int ms);
    int requestTimeout() const { return m_requestTimeoutMs; }
    // Overall limit handed to every worker created from now on: a request not finished this long
    // after it was sent fails, however lively the transfer. 0 or less disables it.
    void setRequestDeadline(int ms);
    int requestDeadline() const { return m_requestDeadlineMs; }
    // Largest reply body accepted by every worker created from now on; a longer reply fails and is
    // not kept. 0 or less disables the limit.
    void setMaxReplyBytes(qint64 bytes);
    qint64 maxReplyBytes() const { return m_maxReplyBytes; }
    // Bandwidth cap, in bytes per second, on the request bodies of every worker created from now
    // on (HttpRequestWorker::setUploadRateLimit): the raw file uploads above all, and any other
    // body a subclass sends through newWorker(). 0 (the default) is unlimited. Requests already
    // running keep the cap they started with. Each request is paced on its own: two bodies sent
    // at once may take twice the cap together (the agent sends one file at a time).
    void setUploadRateLimit(qint64 bytesPerSecond);
    qint64 uploadRateLimit() const { return m_uploadRateLimit; }

    // GET {host}{basePath}/session/{session_id}/acquired; session_id must not be null.
    void acquiredSession(QString* session_id);
    // POST {host}{basePath}/patients with the indented JSON text of body.
    void createPatient(SWGPatientFullPost& body);
    // POST {host}{basePath}/sessions with the indented JSON text of body.
    void createSession(SWGSessionPost& body);
    // GET {host}{basePath}/patients?from=<from as yyyy-MM-ddTHH:mm:ss.zzzZ>; an invalid or null
    // date sends an empty value.
    void getPatients(QDateTime* from);
    // POST {host}{basePath}/session/{session_id}/raw: the text parts "patient_fiscalcode" and
    // "type" and the file part "data", each left out when its argument is null. Without a file
    // the two texts go as a form-encoded body.
    void uploadRaw(QString* session_id, HttpFileSpec* data, QString* type, QString* patient_fiscalcode);

    QString host;
    QString basePath;

signals:
    void acquiredSessionSignal(QNetworkReply::NetworkError, Swagger::SWGSuccessResponse* summary);
    void createPatientSignal(QNetworkReply::NetworkError, Swagger::SWGPatientGet* summary);
    void createSessionSignal(QNetworkReply::NetworkError, Swagger::SWGSessionGet* summary);
    void getPatientsSignal(QNetworkReply::NetworkError, QList<Swagger::SWGPatientGet*>* summary);
    void uploadRawSignal(QNetworkReply::NetworkError, Swagger::SWGFileGet* summary);

protected:
    // The reply handlers and the worker factory may be refined by a subclass that needs more of
    // the reply (its status, its headers) or the request a reply answers.
    void acquiredSessionCallback(HttpRequestWorker* worker);
    virtual void createPatientCallback(HttpRequestWorker* worker);
    void createSessionCallback(HttpRequestWorker* worker);
    virtual void getPatientsCallback(HttpRequestWorker* worker);
    void uploadRawCallback(HttpRequestWorker* worker);
    virtual HttpRequestWorker* newWorker();

private:
    int m_requestTimeoutMs = DefaultRequestTimeoutMs;
    int m_requestDeadlineMs = HttpRequestWorker::DefaultDeadlineMs;
    qint64 m_maxReplyBytes = HttpRequestWorker::DefaultMaxReplyBytes;
    qint64 m_uploadRateLimit = 0;
};

} // namespace Swagger

// Lets QSignalSpy and queued connections carry the results of the five signals.
Q_DECLARE_METATYPE(Swagger::SWGSuccessResponse*)
Q_DECLARE_METATYPE(Swagger::SWGPatientGet*)
Q_DECLARE_METATYPE(Swagger::SWGSessionGet*)
Q_DECLARE_METATYPE(QList<Swagger::SWGPatientGet*>*)
Q_DECLARE_METATYPE(Swagger::SWGFileGet*)
