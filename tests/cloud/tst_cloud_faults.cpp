#include "support/CloudClient.h"
#include "support/CloudProcess.h"

#include <QtTest>

#include <memory>

// Fault injection of the reference cloud service: chosen requests answer a given status and body,
// answer late, or lose their connection, as many times as asked; the control requests are never
// affected.
class TestCloudFaults : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<CloudProcess> m_cloud;
    std::unique_ptr<CloudClient> m_client;

    Answer postPatient(const QString& fiscalcode) {
        return m_client->post("/patients", CloudClient::patient(fiscalcode));
    }

    int patientCount() const { return m_cloud->state().value("patients").toArray().size(); }

private slots:
    void init() { QVERIFY(startCloudWithClient(m_cloud, m_client)); }
    void cleanup() { stopCloudWithClient(m_cloud, m_client); }

    // A status fault answers instead of doing the work, then the request works again.
    void statusFaultOnce() {
        QVERIFY(m_cloud->addFault(QJsonObject{{"method", "POST"},
                                              {"path", "^/patients$"},
                                              {"times", 1},
                                              {"status", 500},
                                              {"body", "{\"error\":\"database offline\"}"}}));
        Answer a = postPatient("A");
        QCOMPARE(a.status, 500);
        QCOMPARE(a.error, QNetworkReply::InternalServerError);
        QCOMPARE(a.body, QByteArray("{\"error\":\"database offline\"}"));
        QCOMPARE(patientCount(), 0);

        a = postPatient("A");
        QCOMPARE(a.status, 201);
        QCOMPARE(patientCount(), 1);
    }

    void matching_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<bool>("hitsPost");   // POST /patients
        QTest::addColumn<bool>("hitsGet");    // GET /patients?from=
        QTest::addColumn<bool>("hitsUpload"); // POST /session/<id>/raw

        QTest::newRow("any method, every path") << ""
                                                << "" << true << true << true;
        QTest::newRow("method only") << "GET"
                                     << "" << false << true << false;
        QTest::newRow("method in lower case") << "post"
                                              << "^/patients$" << true << false << false;
        QTest::newRow("path without the base path") << ""
                                                    << "^/patients$" << true << true << false;
        QTest::newRow("base path is not part of the path") << ""
                                                           << "^/api/patients" << false << false << false;
        QTest::newRow("query is not part of the path") << ""
                                                       << "from" << false << false << false;
        QTest::newRow("searched, not matched whole") << "POST"
                                                     << "raw" << false << false << true;
        QTest::newRow("regular expression") << ""
                                            << "^/session/[0-9a-f-]{36}/raw$" << false << false << true;
    }

    // Method and path pattern choose the requests a fault hits.
    void matching() {
        QFETCH(QString, method);
        QFETCH(QString, pattern);
        QFETCH(bool, hitsPost);
        QFETCH(bool, hitsGet);
        QFETCH(bool, hitsUpload);

        QCOMPARE(postPatient("P").status, 201);
        const QString id = m_client->createSession(1, "P");
        QVERIFY(!id.isEmpty());
        QVERIFY(m_cloud->addFault(QJsonObject{
            {"method", method}, {"path", pattern}, {"times", -1}, {"status", 418}, {"body", "teapot"}}));

        QCOMPARE(postPatient("P").status, hitsPost ? 418 : 200);
        QCOMPARE(m_client->get("/patients?from=").status, hitsGet ? 418 : 200);
        const Answer a = m_client->upload(id, "ecg", "P", QCoreApplication::applicationFilePath());
        QCOMPARE(a.status, hitsUpload ? 418 : 201);
        if (hitsUpload)
            QCOMPARE(a.body, QByteArray("teapot"));
    }

    // "at" picks one request by its position among all API requests received; "after_work" lets it
    // do its work before its answer is lost.
    void atRequestAndAfterWork() {
        const auto requestsSeen = [this] {
            QByteArray body;
            m_cloud->request("GET", "/_requests", {}, {}, &body);
            return QJsonDocument::fromJson(body).object().value("api_requests").toInt(-1);
        };
        const int seen = requestsSeen();
        QVERIFY(seen >= 0);
        QVERIFY(m_cloud->addFault(QJsonObject{{"at", seen + 2}, {"status", 500}, {"body", "second"}}));
        QVERIFY(m_cloud->addFault(
            QJsonObject{{"at", seen + 3}, {"after_work", true}, {"drop", true}, {"times", 1}}));
        QCOMPARE(postPatient("A").status, 201);
        QCOMPARE(postPatient("B").status, 500);
        // Dropped after the work (a Qt client may resend it once on a fresh connection, and the
        // resend is a request of its own).
        const Answer dropped = postPatient("C");
        QVERIFY(dropped.status == 0 || dropped.status == 200);
        const QJsonObject state = m_cloud->state();
        QVERIFY(requestsSeen() >= seen + 3);
        QStringList stored;
        for (const QJsonValue& p : state.value("patients").toArray())
            stored << p.toObject().value("fiscalcode").toString();
        QCOMPARE(stored.contains("B"), false);
        QCOMPARE(stored.contains("C"), true);
    }

    // Faults apply in the order added, each for its number of times; -1 never runs out, and
    // clearing removes them all.
    void orderTimesAndClear() {
        QVERIFY(m_cloud->addFault(QJsonObject{{"path", "^/patients$"}, {"times", 2}, {"status", 502}}));
        QVERIFY(m_cloud->addFault(QJsonObject{{"path", "^/patients$"}, {"times", -1}, {"status", 503}}));
        QCOMPARE(postPatient("A").status, 502);
        QCOMPARE(postPatient("A").status, 502);
        QCOMPARE(postPatient("A").status, 503);
        QCOMPARE(postPatient("A").status, 503);
        QVERIFY(m_cloud->clearFaults());
        QCOMPARE(postPatient("A").status, 201);
    }

    // A delayed reply does not hold up the others: replies come back in another order than the
    // requests went out, and both requests still do their work.
    void delayReordersReplies() {
        QCOMPARE(postPatient("P").status, 201);
        const QString first = m_client->createSession(1, "P");
        const QString second = m_client->createSession(2, "P");
        QVERIFY(m_cloud->addFault(
            QJsonObject{{"path", "^/session/" + first + "/acquired$"}, {"delay_ms", 1500}}));

        QNetworkAccessManager otherConnection;
        QStringList order;
        QNetworkReply* slow = m_client->manager().get(m_client->request("/session/" + first + "/acquired"));
        QNetworkReply* fast = otherConnection.get(m_client->request("/session/" + second + "/acquired"));
        connect(slow, &QNetworkReply::finished, this, [&] { order << "first"; });
        connect(fast, &QNetworkReply::finished, this, [&] { order << "second"; });
        QTRY_COMPARE_WITH_TIMEOUT(order.size(), 2, 30000);
        QCOMPARE(order, (QStringList{"second", "first"}));
        QCOMPARE(CloudClient::finish(slow).status, 200);
        QCOMPARE(CloudClient::finish(fast).status, 200);
        const QJsonArray sessions = m_cloud->state().value("sessions").toArray();
        QCOMPARE(sessions.at(0).toObject().value("acquired").toBool(), true);
        QCOMPARE(sessions.at(1).toObject().value("acquired").toBool(), true);
    }

    void holdUntilReleased_data() {
        QTest::addColumn<bool>("afterWork");
        QTest::newRow("held before its work") << false;
        QTest::newRow("answer held after its work") << true;
    }

    // A held request waits for the test's release, not for a time: a later request is answered
    // meanwhile, and the held one only once released.
    void holdUntilReleased() {
        QFETCH(bool, afterWork);
        QVERIFY(m_cloud->addFault(QJsonObject{
            {"method", "POST"}, {"path", "^/patients$"}, {"hold", "first"}, {"after_work", afterWork}}));
        QNetworkReply* held =
            m_client->startPost("/patients", QJsonDocument(CloudClient::patient("A")).toJson());
        QTRY_COMPARE_WITH_TIMEOUT(m_cloud->held("first"), 1, 30000);
        QCOMPARE(patientCount(), afterWork ? 1 : 0);

        QNetworkAccessManager otherConnection;
        QNetworkRequest later = m_client->request("/patients");
        later.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        QCOMPARE(CloudClient::finish(
                     otherConnection.post(later, QJsonDocument(CloudClient::patient("B")).toJson()))
                     .status,
                 201);
        QVERIFY(!held->isFinished());
        QCOMPARE(m_cloud->held("first"), 1);

        QVERIFY(m_cloud->release("first"));
        QCOMPARE(CloudClient::finish(held).status, 201);
        QCOMPARE(m_cloud->held("first"), 0);
        QCOMPARE(patientCount(), 2);
    }

    // A release that comes first lets the request through as it arrives; without a release, a
    // held request goes on once its "delay_ms" has passed.
    void releaseBeforeHoldAndLongestWait() {
        QVERIFY(m_cloud->release("early"));
        QVERIFY(m_cloud->addFault(QJsonObject{{"path", "^/patients$"}, {"hold", "early"}}));
        QCOMPARE(postPatient("A").status, 201);
        QVERIFY(
            m_cloud->addFault(QJsonObject{{"path", "^/patients$"}, {"hold", "never"}, {"delay_ms", 200}}));
        QCOMPARE(postPatient("B").status, 201);
        QCOMPARE(patientCount(), 2);
        QCOMPARE(m_cloud->held("never"), 0);
    }

    // A delay combined with a status answers that status late.
    void delayThenStatus() {
        QVERIFY(m_cloud->addFault(QJsonObject{{"path", "^/patients$"}, {"delay_ms", 300}, {"status", 504}}));
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(postPatient("A").status, 504);
        QVERIFY(timer.elapsed() >= 300);
        QCOMPARE(patientCount(), 0);
    }

    // A dropped connection gets no answer at all and changes nothing. (A Qt client resends a
    // request whose connection closed before any answer, so the fault is set for every attempt.)
    void dropConnection() {
        QVERIFY(m_cloud->addFault(
            QJsonObject{{"method", "POST"}, {"path", "^/patients$"}, {"times", -1}, {"drop", true}}));
        const Answer a = postPatient("A");
        QCOMPARE(a.status, 0);
        QCOMPARE(a.error, QNetworkReply::RemoteHostClosedError);
        QCOMPARE(patientCount(), 0);

        QVERIFY(m_cloud->clearFaults());
        QVERIFY(m_cloud->addFault(QJsonObject{{"path", "^/patients$"}, {"times", 1}, {"drop", true}}));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("CloudProcess: no complete answer"));
        QCOMPARE(m_cloud->request("GET", "/api/patients"), 0);
        QCOMPARE(m_cloud->request("GET", "/api/patients"), 200);
    }

    void badFaults_data() {
        QTest::addColumn<QJsonObject>("fault");
        QTest::newRow("invalid regular expression") << QJsonObject{{"path", "(unclosed"}};
        QTest::newRow("status out of range") << QJsonObject{{"path", ""}, {"status", 42}};
        QTest::newRow("times not a number") << QJsonObject{{"times", "twice"}};
        QTest::newRow("negative delay") << QJsonObject{{"delay_ms", -5}};
        QTest::newRow("drop not a flag") << QJsonObject{{"drop", "yes"}};
        QTest::newRow("negative drop_after_bytes") << QJsonObject{{"drop_after_bytes", -1}};
        QTest::newRow("corrupt_chunk not a flag") << QJsonObject{{"corrupt_chunk", 1}};
        QTest::newRow("hold without a name") << QJsonObject{{"hold", ""}};
        QTest::newRow("hold not a text") << QJsonObject{{"hold", true}};
    }

    // An unusable fault description is refused and adds nothing.
    void badFaults() {
        QFETCH(QJsonObject, fault);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("CloudProcess: fault refused: 400"));
        QVERIFY(!m_cloud->addFault(fault));
        QCOMPARE(postPatient("A").status, 201);
    }

    // Control requests are outside the base path and never faulted, whatever the pattern.
    void controlRequestsUnaffected() {
        QVERIFY(m_cloud->addFault(QJsonObject{{"times", -1}, {"status", 500}}));
        QVERIFY(m_cloud->seedPatients(QJsonArray{QJsonObject{{"fiscalcode", "S"}}}));
        QCOMPARE(patientCount(), 1);
        QCOMPARE(m_client->get("/patients?from=").status, 500);
        QVERIFY(m_cloud->clearFaults());
        QCOMPARE(m_client->get("/patients?from=").json().array().size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestCloudFaults)
#include "tst_cloud_faults.moc"
