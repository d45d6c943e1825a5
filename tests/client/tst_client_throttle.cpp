// The bandwidth cap on request bodies, seen from the receiving end: a raw-socket receiver on its
// own thread notes when each piece of a body arrived.
#include "client/HttpRequestWorker.h"
#include "client/SWGDefaultApi.h"
#include "client/TusApi.h"
#include "support/TestFiles.h"
#include "support/TimedReceiver.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

constexpr int WaitMs = 30000;

// Most body bytes that arrived within any window of the given length.
qint64 busiestWindow(const std::vector<TimedReceiver::Piece>& pieces, double seconds) {
    qint64 best = 0;
    qint64 sum = 0;
    size_t first = 0;
    for (size_t last = 0; last < pieces.size(); ++last) {
        sum += pieces[last].bytes;
        while (pieces[last].atSeconds - pieces[first].atSeconds >= seconds)
            sum -= pieces[first++].bytes;
        best = qMax(best, sum);
    }
    return best;
}

// The request with its multipart boundary (random per request) replaced by a fixed text.
QByteArray withoutBoundary(const TimedReceiver::Request& request) {
    QByteArray all = request.head + request.body;
    const int at = request.head.indexOf("boundary=\"");
    if (at < 0)
        return all;
    const int start = at + 10;
    const QByteArray boundary = request.head.mid(start, request.head.indexOf('"', start) - start);
    return boundary.isEmpty() ? all : all.replace(boundary, "BOUNDARY");
}

} // namespace

class TestClientThrottle : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir;

    // Sends spec through a fresh worker with the given cap and waits for the reply.
    std::unique_ptr<HttpRequestWorker> run(HttpRequestSpec spec, qint64 cap,
                                           const std::function<void(HttpRequestWorker&)>& setUp = {}) {
        auto worker = std::make_unique<HttpRequestWorker>();
        worker->setUploadRateLimit(cap);
        if (setUp)
            setUp(*worker);
        QSignalSpy finished(worker.get(), &HttpRequestWorker::on_execution_finished);
        worker->send(spec);
        if (!finished.wait(WaitMs))
            return nullptr;
        return worker;
    }

    // A file of size bytes that is not one repeated byte.
    QString makeFile(const QString& name, int size) {
        QByteArray content;
        content.reserve(size);
        for (int i = 0; content.size() < size; ++i)
            content += QByteArray::number(i % 997) + ";0." + QByteArray::number(i % 89) + "\n";
        content.truncate(size);
        const QString path = dir.filePath(name);
        return writeTestFile(path, content) ? path : QString();
    }

private slots:
    // A raw file upload capped at 256 KiB/s for about ten seconds: the average rate at the
    // receiver is within 10 % of the cap and no one-second window carries more than 10 % above
    // it. The same upload without a cap sends the same head and bytes (apart from the multipart
    // boundary, random per request) and is not paced.
    void capHoldsAtTheReceiver() {
        constexpr qint64 cap = 256 * 1024;
        const QString path = makeFile(QStringLiteral("ecg.txt"), int(cap * 10));
        QVERIFY(!path.isEmpty());
        TimedReceiver receiver;
        QVERIFY(receiver.listen());

        const auto upload = [&](qint64 limit) {
            Swagger::SWGDefaultApi api(receiver.base(), QStringLiteral("/api"));
            api.setUploadRateLimit(limit);
            QCOMPARE(api.uploadRateLimit(), limit);
            QSignalSpy done(&api, &Swagger::SWGDefaultApi::uploadRawSignal);
            QString session = QStringLiteral("s-1");
            QString type = QStringLiteral("ecg");
            QString code = QStringLiteral("RSSMRA80A01H501U");
            HttpFileSpec data{QString(), path, QStringLiteral("ecg.txt"), QString()};
            api.uploadRaw(&session, &data, &type, &code);
            QVERIFY(done.wait(60000));
            delete done.first().at(1).value<Swagger::SWGFileGet*>();
            QCOMPARE(done.first().at(0).value<QNetworkReply::NetworkError>(), QNetworkReply::NoError);
        };
        upload(cap);
        QVERIFY(!QTest::currentTestFailed());
        upload(0);
        QVERIFY(!QTest::currentTestFailed());

        const std::vector<TimedReceiver::Request> requests = receiver.requests();
        QCOMPARE(requests.size(), size_t(2));
        const TimedReceiver::Request& capped = requests[0];
        const TimedReceiver::Request& free = requests[1];
        QVERIFY(capped.body.size() > cap * 10);
        QCOMPARE(withoutBoundary(capped), withoutBoundary(free));

        const auto& pieces = capped.pieces;
        const double span = pieces.back().atSeconds - pieces.front().atSeconds;
        const double rate = double(capped.body.size() - pieces.front().bytes) / span;
        const qint64 busiest = busiestWindow(pieces, 1.0);
        qInfo("capped: %d bytes in %.2f s, %.0f B/s (cap %lld), busiest second %lld bytes, %zu pieces",
              capped.body.size(), span, rate, cap, busiest, pieces.size());
        QVERIFY2(rate >= cap * 0.9 && rate <= cap * 1.1, qPrintable(QString::number(rate)));
        QVERIFY2(busiest <= cap * 1.1, qPrintable(QString::number(busiest)));

        // Unpaced: its busiest second carries far more than the cap would let through.
        const qint64 freeBusiest = busiestWindow(free.pieces, 1.0);
        qInfo("uncapped: busiest second %lld bytes, %zu pieces", freeBusiest, free.pieces.size());
        QVERIFY2(freeBusiest > cap * 2, qPrintable(QString::number(freeBusiest)));
    }

    // Every kind of request body is capped, and goes out exactly as it would without the cap.
    void everyBodyCappedAndUnchanged_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<bool>("multipart");
        QTest::newRow("JSON POST") << "POST" << false;
        QTest::newRow("PUT") << "PUT" << false;
        QTest::newRow("PATCH of a resumable upload") << "PATCH" << false;
        QTest::newRow("multipart POST") << "POST" << true;
    }
    void everyBodyCappedAndUnchanged() {
        QFETCH(QString, method);
        QFETCH(bool, multipart);
        constexpr int size = 96 * 1024;
        constexpr qint64 cap = 192 * 1024; // about 25 slices of 20 ms
        const QString path = makeFile(QStringLiteral("body.bin"), size);
        QVERIFY(!path.isEmpty());
        TimedReceiver receiver;
        QVERIFY(receiver.listen());

        for (const qint64 limit : {cap, qint64(0)}) {
            HttpRequestSpec spec(receiver.base() + "/files/abc", method);
            spec.headers.insert("Upload-Offset", "0");
            if (multipart) {
                spec.setVar("type", "ecg");
                spec.addFile("data", path, QString(), "text/plain");
            } else {
                QFile file(path);
                QVERIFY(file.open(QIODevice::ReadOnly));
                spec.body = file.readAll();
            }
            auto worker = run(spec, limit);
            QVERIFY(worker);
            QCOMPARE(worker->errorCode, QNetworkReply::NoError);
        }
        const std::vector<TimedReceiver::Request> requests = receiver.requests();
        QCOMPARE(requests.size(), size_t(2));
        QVERIFY(requests[0].head.startsWith(method.toLatin1() + " /files/abc "));
        QVERIFY(requests[0].body.size() >= size);
        QCOMPARE(withoutBoundary(requests[0]), withoutBoundary(requests[1]));
        // Paced: no quarter of a second carried much more than a quarter of the cap (the whole
        // body is two quarters' worth), where the unpaced send carried the whole body in one.
        const qint64 cappedQuarter = busiestWindow(requests[0].pieces, 0.25);
        const qint64 freeQuarter = busiestWindow(requests[1].pieces, 0.25);
        QVERIFY2(cappedQuarter <= cap * 0.3, qPrintable(QString::number(cappedQuarter)));
        QVERIFY2(freeQuarter >= size, qPrintable(QString::number(freeQuarter)));
    }

    // The chunks of a resumable upload are capped by the limit set on TusApi, and go out as
    // they would without it.
    void tusChunkCapped() {
        constexpr int size = 96 * 1024;
        constexpr qint64 cap = 192 * 1024;
        TimedReceiver receiver;
        QVERIFY(receiver.listen());
        QByteArray chunk;
        for (int i = 0; chunk.size() < size; ++i)
            chunk += QByteArray::number(i) + ';';
        chunk.truncate(size);
        for (const qint64 limit : {cap, qint64(0)}) {
            Swagger::TusApi api;
            api.setUploadRateLimit(limit);
            QCOMPARE(api.uploadRateLimit(), limit);
            QSignalSpy replied(&api, &Swagger::TusApi::replied);
            api.sendChunk(receiver.base() + "/files/abc", 4096, chunk);
            QVERIFY(replied.wait(WaitMs));
        }
        const std::vector<TimedReceiver::Request> requests = receiver.requests();
        QCOMPARE(requests.size(), size_t(2));
        QVERIFY(requests[0].head.startsWith("PATCH /files/abc "));
        QCOMPARE(requests[0].body, chunk);
        QCOMPARE(requests[0].head, requests[1].head);
        QCOMPARE(requests[1].body, chunk);
        const qint64 cappedQuarter = busiestWindow(requests[0].pieces, 0.25);
        QVERIFY2(cappedQuarter <= cap * 0.3, qPrintable(QString::number(cappedQuarter)));
        QCOMPARE(busiestWindow(requests[1].pieces, 0.25), qint64(size));
    }

    // Challenged for credentials, the HTTP layer rewinds the capped body and sends it again whole.
    void challengedBodySentAgainWhole_data() {
        QTest::addColumn<bool>("multipart");
        QTest::newRow("PATCH") << false;
        QTest::newRow("multipart POST") << true;
    }
    void challengedBodySentAgainWhole() {
        QFETCH(bool, multipart);
        const QString path = makeFile(QStringLiteral("body.bin"), 40 * 1024);
        QVERIFY(!path.isEmpty());
        TimedReceiver receiver;
        receiver.challenges = 1;
        QVERIFY(receiver.listen());
        HttpRequestSpec spec(receiver.base() + "/files/abc", multipart ? "POST" : "PATCH");
        if (multipart) {
            spec.addFile("data", path, QString(), QString());
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            spec.body = file.readAll();
        }
        auto worker = run(spec, 512 * 1024);
        QVERIFY(worker);
        QVERIFY2(worker->errorCode == QNetworkReply::NoError, qPrintable(worker->errorText));
        QCOMPARE(worker->authAttempts, quint16(1));
        const std::vector<TimedReceiver::Request> requests = receiver.requests();
        QCOMPARE(requests.size(), size_t(2));
        QVERIFY(requests[1].head.contains("\r\nAuthorization: Basic "));
        QVERIFY(requests[0].body.size() >= 40 * 1024);
        QCOMPARE(requests[1].body, requests[0].body);
    }

    // A capped body that needs longer than the request deadline at the cap still completes: the
    // deadline guards against a stalled exchange, not against the pace the caller asked for.
    void deadlineMakesRoomForThePace() {
        TimedReceiver receiver;
        QVERIFY(receiver.listen());
        HttpRequestSpec spec(receiver.base() + "/files/abc", "PATCH");
        spec.body = QByteArray(48 * 1024, 'x'); // 1.5 s at the cap
        auto worker = run(spec, 32 * 1024, [](HttpRequestWorker& w) { w.setDeadline(500); });
        QVERIFY(worker);
        QVERIFY2(worker->errorCode == QNetworkReply::NoError, qPrintable(worker->errorText));
        QCOMPARE(receiver.requestCount(), 1);
    }

    // A capped upload that is aborted, that stalls until the inactivity limit ends it, or whose
    // file shrinks while it is sent, ends at once and cleanly: the signal once with a failure (or
    // never, when the worker is deleted), nothing recorded as received, nothing left behind
    // (LeakSanitizer checks the sanitizer build).
    void endsCleanlyMidUpload_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("worker deleted") << "delete";
        QTest::newRow("receiver stops reading") << "stall";
        QTest::newRow("file truncated") << "truncate";
    }
    void endsCleanlyMidUpload() {
        QFETCH(QString, how);
        const QString path = makeFile(QStringLiteral("big.txt"), 4 * 1024 * 1024);
        QVERIFY(!path.isEmpty());
        TimedReceiver receiver;
        QVERIFY(receiver.listen(4096));
        auto* worker = new HttpRequestWorker;
        worker->setUploadRateLimit(512 * 1024); // 8 s for the whole file
        worker->setTransferTimeout(500);
        QSignalSpy finished(worker, &HttpRequestWorker::on_execution_finished);
        HttpRequestSpec spec(receiver.base() + "/session/s-1/raw", "POST");
        spec.addFile("data", path, QString(), QString());
        worker->send(spec);
        QTRY_VERIFY_WITH_TIMEOUT(receiver.bodyBytesSeen() > 0, WaitMs);

        if (how == "delete") {
            delete worker;
            QCOMPARE(HttpRequestWorker::pendingRequests(), 0);
            QTRY_COMPARE_WITH_TIMEOUT(receiver.closedConnections(), 1, WaitMs);
            QCOMPARE(finished.count(), 0);
        } else {
            if (how == "stall")
                receiver.reading = false;
            else
                QVERIFY(QFile::resize(path, 1000));
            QVERIFY(finished.wait(WaitMs));
            QCOMPARE(finished.count(), 1);
            QVERIFY(worker->errorCode != QNetworkReply::NoError);
            if (how == "stall")
                QCOMPARE(worker->errorText, QString("No data sent or received for 500 ms"));
            QCOMPARE(HttpRequestWorker::pendingRequests(), 0);
            worker->deleteLater();
        }
        QCOMPARE(receiver.requestCount(), 0);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

QTEST_GUILESS_MAIN(TestClientThrottle)
#include "tst_client_throttle.moc"
