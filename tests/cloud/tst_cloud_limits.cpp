#include "support/CloudClient.h"
#include "support/CloudProcess.h"

#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// A client on a raw socket, for requests Qt's network stack never sends (ones that stall halfway)
// and for watching the connection itself; everything the service sends is collected.
class RawClient {
public:
    explicit RawClient(quint16 port) {
        QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] { m_received += m_socket.readAll(); });
        m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    }
    bool waitConnected() { return m_socket.waitForConnected(10000); }
    void send(const QByteArray& bytes) {
        m_socket.write(bytes);
        m_socket.flush();
    }
    const QByteArray& received() const { return m_received; }
    bool closedByService() const { return m_socket.state() == QAbstractSocket::UnconnectedState; }
    // The status of the first answer, 0 while there is none.
    int status() const {
        if (!m_received.startsWith("HTTP/1.1 ") || m_received.indexOf("\r\n\r\n") < 0)
            return 0;
        return m_received.mid(9, 3).toInt();
    }
    QJsonObject errorBody() const {
        return QJsonDocument::fromJson(m_received.mid(m_received.indexOf("\r\n\r\n") + 4)).object();
    }

private:
    QTcpSocket m_socket;
    QByteArray m_received;
};

QByteArray randomBytes(int size) {
    QByteArray out(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(out.data()), size / 4);
    return out;
}

} // namespace

// Limits that keep single clients from holding or filling the service: clients that send slowly,
// idle connections, multipart uploads with too many parts, bodies over the size limit. Each
// request over a limit gets a clear 4xx answer with a JSON error and changes nothing.
class TestCloudLimits : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_files;

    QString writeFile(const QString& name, const QByteArray& content) {
        const QString path = m_files.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    static bool nothingStored(const CloudProcess& cloud, const QString& sessionId) {
        const QJsonObject session = cloud.state().value("sessions").toArray().at(0).toObject();
        return session.value("files").toArray().isEmpty() &&
               QDir(cloud.dataDir() + "/tmp").entryList(QDir::Files).isEmpty() &&
               !QFileInfo::exists(cloud.dataDir() + "/files/" + sessionId + "/ecg");
    }

private slots:
    void initTestCase() { QVERIFY(m_files.isValid()); }

    void slowClients_data() {
        QTest::addColumn<QByteArray>("partial");
        QTest::newRow("stalls in the headers")
            << QByteArray("POST /api/patients HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        QTest::newRow("stalls in the body") << QByteArray("POST /api/patients HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                          "Content-Type: application/json\r\n"
                                                          "Content-Length: 100\r\n\r\n{\"fiscalcode\": ");
    }

    // Two hundred clients that start a request and stall hold the service's threads only for
    // about the read timeout: a control request made meanwhile is answered, and each stalled
    // request gets a 400 with a JSON error and changes nothing.
    void slowClients() {
        QFETCH(QByteArray, partial);
        CloudProcess cloud(QStringLiteral("/api"),
                           {QStringLiteral("--read-timeout-ms"), QStringLiteral("300")});
        QVERIFY(cloud.start());
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < 200; ++i) {
            clients.push_back(std::make_unique<RawClient>(cloud.port()));
            QVERIFY(clients.back()->waitConnected());
            clients.back()->send(partial);
        }

        const QJsonObject state = cloud.state(); // gives up after 10 s
        QVERIFY(state.contains("patients"));

        const auto allAnswered = [&clients] {
            for (const auto& client : clients) {
                if (client->status() == 0 || !client->closedByService())
                    return false;
            }
            return true;
        };
        QTRY_VERIFY_WITH_TIMEOUT(allAnswered(), 60000);
        for (const auto& client : clients) {
            QCOMPARE(client->status(), 400);
            QVERIFY2(!client->errorBody().value("error").toString().isEmpty(),
                     client->received().constData());
        }
        QCOMPARE(cloud.state().value("patients").toArray().size(), 0);
    }

    void halfReadBody_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::newRow("malformed multipart upload") << "multipart" << 400 << "malformed multipart body";
        QTest::newRow("malformed upload to an unknown session")
            << "unknown session" << 404 << "unknown session";
        QTest::newRow("JSON body in chunks over its limit") << "chunked json" << 413 << "larger than 8388608";
    }

    // A request whose body the service stops reading halfway still gets its answer, and the
    // connection ends after it (what follows on it is no request).
    void halfReadBody() {
        QFETCH(QString, kind);
        QFETCH(int, status);
        QFETCH(QString, error);
        CloudProcess cloud;
        QVERIFY(cloud.start());
        CloudClient api(cloud);
        const QString id =
            kind == "unknown session" ? QStringLiteral("unknown") : api.createSession(1, "RSSMRA80E01H501U");
        QVERIFY(!id.isEmpty());
        const QJsonObject before = cloud.state();

        RawClient client(cloud.port());
        QVERIFY(client.waitConnected());
        if (kind == "chunked json") {
            client.send("POST /api/patients HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n");
            const QByteArray chunk(1 << 16, 'a');
            for (int i = 0; i < 140; ++i)
                client.send(QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n");
            client.send("0\r\n\r\n");
        } else {
            const QByteArray body = QByteArray("this is not a multipart body\r\n").repeated(10);
            client.send("POST /api/session/" + id.toLatin1() +
                        "/raw HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Content-Type: multipart/form-data; boundary=XYZ\r\nContent-Length: " +
                        QByteArray::number(body.size()) + "\r\n\r\n" + body);
        }
        QTRY_VERIFY_WITH_TIMEOUT(client.closedByService(), 30000);
        QCOMPARE(client.status(), status);
        QVERIFY2(client.errorBody().value("error").toString().contains(error), client.received().constData());
        QCOMPARE(cloud.state(), before);
    }

    void idleConnection_data() {
        QTest::addColumn<bool>("afterRequest");
        QTest::newRow("before any request") << false;
        QTest::newRow("after an answered request") << true;
    }

    // A connection without a request under way is closed by the service after its keep-alive
    // time; there is nothing to answer on it.
    void idleConnection() {
        QFETCH(bool, afterRequest);
        CloudProcess cloud;
        QVERIFY(cloud.start());
        RawClient client(cloud.port());
        QVERIFY(client.waitConnected());
        if (afterRequest) {
            client.send("GET /api/patients HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            QTRY_COMPARE_WITH_TIMEOUT(client.status(), 200, 10000);
        }
        QTRY_VERIFY_WITH_TIMEOUT(client.closedByService(), 30000);
        QCOMPARE(client.received().isEmpty(), !afterRequest);
        // The service still takes new connections.
        QVERIFY(cloud.state().contains("patients"));
    }

    // An upload with more parts than the service takes is answered 413 and stores nothing; the
    // next upload on the same client works.
    void tooManyParts() {
        CloudProcess cloud;
        QVERIFY(cloud.start());
        CloudClient client(cloud);
        const QString id = client.createSession(1, "RSSMRA80E01H501U");
        QVERIFY(!id.isEmpty());

        auto* multi = new QHttpMultiPart(QHttpMultiPart::FormDataType);
        const auto addText = [multi](const QByteArray& name, const QByteArray& value) {
            QHttpPart part;
            part.setHeader(QNetworkRequest::ContentDispositionHeader, "form-data; name=\"" + name + "\"");
            part.setBody(value);
            multi->append(part);
        };
        addText("patient_fiscalcode", "RSSMRA80E01H501U");
        addText("type", "ecg");
        for (int i = 0; i < 20; ++i)
            addText("note" + QByteArray::number(i), "x");
        QHttpPart data;
        data.setHeader(QNetworkRequest::ContentDispositionHeader,
                       "form-data; name=\"data\"; filename=\"ecg.txt\"");
        data.setBody("1 2 3\n");
        multi->append(data);
        QNetworkReply* reply = client.manager().post(client.request("/session/" + id + "/raw"), multi);
        multi->setParent(reply);
        const Answer a = CloudClient::finish(reply);
        QCOMPARE(a.status, 413);
        QVERIFY2(a.object().value("error").toString().contains("parts"), a.body.constData());
        QVERIFY(nothingStored(cloud, id));

        QCOMPARE(client.upload(id, "ecg", "RSSMRA80E01H501U", writeFile("ecg.txt", "1 2 3\n")).status, 201);
    }

    void tooLarge_data() {
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("error");
        QTest::newRow("raw upload") << "upload"
                                    << "larger than 100000 bytes";
        QTest::newRow("JSON body") << "json"
                                   << "larger than 100000 bytes";
        QTest::newRow("text part of an upload") << "text part"
                                                << "\"patient_fiscalcode\" is larger than";
    }

    // A body over the size limit (here 100000 bytes) or an upload's text part over its own limit
    // is answered 413 and stores nothing; the client goes on working afterwards.
    void tooLarge() {
        QFETCH(QString, what);
        QFETCH(QString, error);
        CloudProcess cloud(QStringLiteral("/api"),
                           {QStringLiteral("--max-upload-bytes"), QStringLiteral("100000")});
        QVERIFY(cloud.start());
        CloudClient client(cloud);
        const QString id = client.createSession(1, "RSSMRA80E01H501U");
        QVERIFY(!id.isEmpty());

        Answer a;
        if (what == "upload") {
            a = client.upload(id, "ecg", "RSSMRA80E01H501U", writeFile("big.txt", randomBytes(200000)));
        } else if (what == "json") {
            QJsonObject patient = CloudClient::patient("RSSMRA80E01H501U");
            patient["notes"] = QString(150000, QLatin1Char('n'));
            a = client.post("/patients", patient);
        } else {
            a = client.upload(id, "ecg", QString(70000, QLatin1Char('F')), writeFile("ecg.txt", "1 2 3\n"));
        }
        QCOMPARE(a.status, 413);
        QVERIFY2(a.object().value("error").toString().contains(error), a.body.constData());
        QVERIFY(nothingStored(cloud, id));
        QCOMPARE(cloud.state().value("patients").toArray().size(), 0);

        QCOMPARE(client.upload(id, "ecg", "RSSMRA80E01H501U", writeFile("ecg.txt", "1 2 3\n")).status, 201);
        QCOMPARE(client.post("/patients", CloudClient::patient("RSSMRA80E01H501U")).status, 201);
    }
};

QTEST_GUILESS_MAIN(TestCloudLimits)
#include "tst_cloud_limits.moc"
