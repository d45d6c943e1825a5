#pragma once

#include "support/CloudProcess.h"

#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>

#include <functional>
#include <memory>

// One finished exchange with the service.
struct Answer {
    int status = 0; // 0: no HTTP answer at all
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
    QJsonDocument json() const { return QJsonDocument::fromJson(body); }
    QJsonObject object() const { return json().object(); }
};

// Talks to a running CloudProcess the way the agent does: a Qt network manager, JSON bodies with
// the Swagger-Client user agent, multipart uploads of files on disk. Every call waits for its
// reply (at most 60 s) with a spy, so the event loop runs meanwhile.
class CloudClient {
public:
    explicit CloudClient(const CloudProcess& cloud) : m_cloud(cloud) {}

    QNetworkAccessManager& manager() { return m_nam; }

    QNetworkRequest request(const QString& path) const {
        QNetworkRequest req(QUrl(m_cloud.host() + m_cloud.basePath() + path));
        req.setRawHeader("User-Agent", "Swagger-Client");
        return req;
    }

    static Answer finish(QNetworkReply* reply) {
        QSignalSpy finished(reply, &QNetworkReply::finished);
        if (!reply->isFinished())
            finished.wait(60000);
        Answer answer;
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.error = reply->error();
        answer.body = reply->readAll();
        reply->deleteLater();
        return answer;
    }

    Answer get(const QString& path) { return finish(m_nam.get(request(path))); }

    QNetworkReply* startPost(const QString& path, const QByteArray& body) {
        QNetworkRequest req = request(path);
        req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        return m_nam.post(req, body);
    }

    Answer post(const QString& path, const QByteArray& body) { return finish(startPost(path, body)); }

    Answer post(const QString& path, const QJsonObject& body) {
        return post(path, QJsonDocument(body).toJson(QJsonDocument::Indented));
    }

    // The upload as the agent's worker builds it: text parts in name order (a null text is left
    // out), each with Content-Type text/plain, then the file part "data" streamed from disk.
    QNetworkReply* startUpload(const QString& sessionId, const QString& type, const QString& fiscalcode,
                               const QString& filePath) {
        auto* multi = new QHttpMultiPart(QHttpMultiPart::FormDataType);
        const auto addText = [multi](const QByteArray& name, const QString& value) {
            QHttpPart part;
            part.setHeader(QNetworkRequest::ContentDispositionHeader, "form-data; name=\"" + name + "\"");
            part.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("text/plain"));
            part.setBody(value.toUtf8());
            multi->append(part);
        };
        if (!fiscalcode.isNull())
            addText("patient_fiscalcode", fiscalcode);
        if (!type.isNull())
            addText("type", type);
        if (!filePath.isEmpty()) {
            auto* file = new QFile(filePath, multi);
            if (!file->open(QIODevice::ReadOnly))
                qFatal("cannot open %s", qPrintable(filePath));
            QHttpPart part;
            part.setHeader(QNetworkRequest::ContentDispositionHeader,
                           "form-data; name=\"data\"; filename=\"" + QFileInfo(filePath).fileName().toUtf8() +
                               "\"");
            part.setBodyDevice(file);
            multi->append(part);
        }
        QNetworkReply* reply = m_nam.post(request("/session/" + sessionId + "/raw"), multi);
        multi->setParent(reply);
        return reply;
    }

    Answer upload(const QString& sessionId, const QString& type, const QString& fiscalcode,
                  const QString& filePath) {
        return finish(startUpload(sessionId, type, fiscalcode, filePath));
    }

    static QJsonObject patient(const QString& fiscalcode) {
        return QJsonObject{{"name", "Mario"},
                           {"surname", "Rossi"},
                           {"birthplace", " "},
                           {"birthdate", "1980-05-01T00:00:00Z"},
                           {"fiscalcode", fiscalcode},
                           {"gender", "M"},
                           {"weight", 70},
                           {"height", 180},
                           {"cons_pers", true},
                           {"cons_sens", true}};
    }

    static QJsonObject session(int localId, const QString& fiscalcode) {
        return QJsonObject{{"id", ""},
                           {"type", "PSG"},
                           {"date", "2024-01-02T00:00:00Z"},
                           {"start", "2024-01-02T22:00:00Z"},
                           {"patient_fiscalcode", fiscalcode},
                           {"medic_id", "7"},
                           {"local_id", localId}};
    }

    // Creates a session and returns its cloud identifier (empty on failure).
    QString createSession(int localId, const QString& fiscalcode) {
        const Answer a = post("/sessions", session(localId, fiscalcode));
        return a.status == 201 ? a.object().value("id").toString() : QString();
    }

private:
    const CloudProcess& m_cloud;
    QNetworkAccessManager m_nam;
};

// A fresh service with a client talking to it for each test function: started from init(),
// stopped from cleanup().
inline bool startCloudWithClient(std::unique_ptr<CloudProcess>& cloud, std::unique_ptr<CloudClient>& client) {
    cloud = std::make_unique<CloudProcess>();
    if (!cloud->start())
        return false;
    client = std::make_unique<CloudClient>(*cloud);
    return true;
}
inline void stopCloudWithClient(std::unique_ptr<CloudProcess>& cloud, std::unique_ptr<CloudClient>& client) {
    client.reset();
    cloud.reset();
}
