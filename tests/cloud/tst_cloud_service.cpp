#include "support/CloudProcess.h"

#include <QCryptographicHash>
#include <QHttpMultiPart>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

struct Answer {
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
    QJsonDocument json() const { return QJsonDocument::fromJson(body); }
};

} // namespace

// The reference cloud service driven over loopback HTTP the way the agent drives it: a Qt network
// manager, JSON bodies with the Swagger-Client user agent, multipart uploads of files on disk.
class TestCloudService : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<CloudProcess> m_cloud;
    QNetworkAccessManager m_nam;
    QTemporaryDir m_files;

    QNetworkRequest request(const QString& path) const {
        QNetworkRequest req(QUrl(m_cloud->host() + m_cloud->basePath() + path));
        req.setRawHeader("User-Agent", "Swagger-Client");
        return req;
    }

    static Answer finish(QNetworkReply* reply) {
        QSignalSpy finished(reply, &QNetworkReply::finished);
        if (!reply->isFinished())
            finished.wait(30000);
        Answer answer;
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.error = reply->error();
        answer.body = reply->readAll();
        reply->deleteLater();
        return answer;
    }

    Answer get(const QString& path) { return finish(m_nam.get(request(path))); }

    Answer postJson(const QString& path, const QByteArray& body) {
        QNetworkRequest req = request(path);
        req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        return finish(m_nam.post(req, body));
    }

    Answer postJson(const QString& path, const QJsonObject& body) {
        return postJson(path, QJsonDocument(body).toJson(QJsonDocument::Indented));
    }

    // A multipart upload built as the agent builds it: text parts in name order, then the file.
    Answer upload(const QString& sessionId, const QString& type, const QString& fiscalcode,
                  const QString& filePath, const QString& announcedName = QString()) {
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
            const QString name = announcedName.isEmpty() ? QFileInfo(filePath).fileName() : announcedName;
            part.setHeader(QNetworkRequest::ContentDispositionHeader,
                           "form-data; name=\"data\"; filename=\"" + name.toUtf8() + "\"");
            part.setBodyDevice(file);
            multi->append(part);
        }
        QNetworkReply* reply = m_nam.post(request("/session/" + sessionId + "/raw"), multi);
        multi->setParent(reply);
        return finish(reply);
    }

    QString writeFile(const QString& name, const QByteArray& content) {
        const QString path = m_files.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            qFatal("cannot write %s", qPrintable(path));
        return path;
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

    QString createSession(int localId, const QString& fiscalcode) {
        const Answer a = postJson("/sessions", QJsonObject{{"id", ""},
                                                           {"type", "PSG"},
                                                           {"date", "2024-01-02T00:00:00Z"},
                                                           {"start", "2024-01-02T22:00:00Z"},
                                                           {"patient_fiscalcode", fiscalcode},
                                                           {"medic_id", "7"},
                                                           {"local_id", localId}});
        if (a.status != 201)
            return QString();
        return a.json().object().value("id").toString();
    }

private slots:
    void init() {
        m_cloud = std::make_unique<CloudProcess>();
        QVERIFY(m_cloud->start());
        QVERIFY(m_files.isValid());
    }

    void cleanup() { m_cloud.reset(); }

    // The agent's whole road through the service: patient up and down, session, file, acquired.
    void mainPath() {
        Answer a = postJson("/patients", patient("RSSMRA80E01H501U"));
        QCOMPARE(a.status, 201);
        QJsonObject created = a.json().object();
        QCOMPARE(created.value("fiscalcode").toString(), QStringLiteral("RSSMRA80E01H501U"));
        QVERIFY(!created.value("id").toString().isEmpty());

        a = get("/patients?from=");
        QCOMPARE(a.status, 200);
        QCOMPARE(a.json().array().size(), 1);

        const QString id = createSession(12, "RSSMRA80E01H501U");
        QVERIFY(!id.isEmpty());

        const QByteArray content = "1 2 3\n4 5 6\n";
        a = upload(id, "ecg", "RSSMRA80E01H501U", writeFile("ecg.txt", content));
        QCOMPARE(a.status, 201);
        QCOMPARE(a.json().object().value("current_type").toString(), QStringLiteral("ecg"));

        a = get("/session/" + id + "/acquired");
        QCOMPARE(a.status, 200);
        QCOMPARE(a.json().object().value("message").toString(), id);

        const QJsonObject state = m_cloud->state();
        const QJsonObject session = state.value("sessions").toArray().at(0).toObject();
        QCOMPARE(session.value("id").toString(), id);
        QCOMPARE(session.value("acquired").toBool(), true);
        const QJsonObject file = session.value("files").toArray().at(0).toObject();
        QCOMPARE(file.value("size").toInt(), content.size());
        QCOMPARE(file.value("sha256").toString(),
                 QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex()));
    }
};

QTEST_GUILESS_MAIN(TestCloudService)
#include "tst_cloud_service.moc"
