// The requests of resumable uploads as they appear on the wire, and how their answers are read:
// when a cloud counts as offering resumable uploads, where a created upload lives, the headers of
// a chunk.

#include "RawHttpServer.h"
#include "client/TusApi.h"

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QtTest>

using Swagger::TusApi;
using Swagger::TusReply;

// Each test installs a responder on a fresh RawHttpServer and runs one TusApi call through run().
// It then checks both the parsed TusReply and the raw request the server recorded, so the tests
// cover the wire format as well as the reading of answers.
class ClientTusTest : public QObject {
    Q_OBJECT

    std::unique_ptr<RawHttpServer> server;
    // Every test compares this to 1, so a call that answers twice or never answers is caught
    // alongside a wrong reply.
    int replies = 0; // of the last run()

    // Runs one call of the API and returns its first reply (replies counts them).
    template <typename Call>
    TusReply run(Call call) {
        // A new TusApi for every call, so no state from an earlier call can shape the reply.
        TusApi api;
        // The spy is attached before the call, so a reply emitted synchronously inside call() is
        // still counted.
        QSignalSpy replied(&api, &TusApi::replied);
        call(api);
        // The return value is ignored: a call that never answers within 10 s shows up as replies
        // == 0 together with a default-constructed TusReply.
        replied.wait(10000);
        QTest::qWait(50); // a second reply would be a fault
        replies = replied.count();
        // The first recorded signal argument is the TusReply. With no reply a default TusReply is
        // returned, so the field comparisons after QCOMPARE(replies, 1) never read a missing
        // entry.
        return replies > 0 ? qvariant_cast<TusReply>(replied.first().at(0)) : TusReply{};
    }

private slots:
    // A new server per test function, so requests starts empty and no responder is left over from
    // an earlier test.
    void init() {
        server = std::make_unique<RawHttpServer>();
        QVERIFY(server->listen());
    }
    // Destroying the server stops it listening before the next init() builds another.
    void cleanup() { server.reset(); }

    // Per the rows, a cloud counts as resumable only on a 2xx answer whose Tus-Version lists
    // 1.0.0, whose Tus-Extension lists both creation and checksum, and whose checksum algorithms
    // include sha1. The second row shows that Tus-Resumable, Tus-Max-Size and expiration are not
    // required, and that header names and list spacing do not matter.
    void discovery_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<bool>("resumable");
        // The complete set that makes a cloud resumable; each negative row changes exactly one
        // piece of it, so each row isolates a single requirement.
        const QByteArray full = "Tus-Resumable: 1.0.0\r\nTus-Version: 1.0.0\r\nTus-Extension: "
                                "creation,checksum,expiration\r\nTus-Checksum-Algorithm: sha1\r\n"
                                "Tus-Max-Size: 1000\r\n";
        QTest::newRow("everything offered") << 204 << full << true;
        QTest::newRow("lists with spaces, other versions, lower-case names")
            << 200
            << QByteArray("tus-version: 0.2.2, 1.0.0\r\ntus-extension: termination, creation , checksum\r\n"
                          "tus-checksum-algorithm: md5, sha1\r\n")
            << true;
        QTest::newRow("no checksum extension")
            << 204 << QByteArray(full).replace("creation,checksum,expiration", "creation,expiration")
            << false;
        // The only "sha1" in full is the algorithm list, so this row leaves md5 as the sole
        // algorithm.
        QTest::newRow("no sha1") << 204 << QByteArray(full).replace("sha1", "md5") << false;
        QTest::newRow("other version only")
            << 204 << QByteArray(full).replace("Version: 1.0.0", "Version: 0.2.2") << false;
        // Removing "creation," leaves "checksum,expiration", so checksum is still offered and only
        // creation is missing.
        QTest::newRow("no creation") << 204 << QByteArray(full).replace("creation,", "") << false;
        QTest::newRow("2xx without tus headers") << 204 << QByteArray() << false;
        // Even with every header present, a non-2xx status means not resumable.
        QTest::newRow("not found, with the headers") << 404 << full << false;
        QTest::newRow("method not allowed") << 405 << QByteArray() << false;
        QTest::newRow("server error") << 500 << full << false;
    }

    void discovery() {
        QFETCH(int, status);
        QFETCH(QByteArray, headers);
        QFETCH(bool, resumable);
        // Captures status and headers by reference; both stay alive for the whole test function,
        // which outlives the request.
        server->responder = [&](const RawRequest&) { return RawHttpServer::reply(status, "", headers); };
        const TusReply reply =
            run([&](TusApi& api) { api.discover(server->base() + "/api/session/s1/raw"); });
        QCOMPARE(replies, 1);
        QCOMPARE(reply.kind, TusReply::Kind::Discovery);
        QCOMPARE(reply.resumable, resumable);
        QCOMPARE(server->requests.size(), 1);
        QCOMPARE(server->requests.first().method, QByteArray("OPTIONS"));
        QCOMPARE(server->requests.first().target, QByteArray("/api/session/s1/raw"));
    }

    // With nothing listening, discovery still emits exactly one Discovery reply, carrying a
    // network error and resumable false, rather than staying silent.
    void discoveryWithoutAnyAnswer() {
        const QString base = server->base();
        // base is copied before the reset because server->base() is no longer reachable
        // afterwards.
        server.reset(); // nothing listens there any more
        const TusReply reply = run([&](TusApi& api) { api.discover(base + "/api/session/s1/raw"); });
        QCOMPARE(replies, 1);
        QCOMPARE(reply.kind, TusReply::Kind::Discovery);
        QVERIFY(!reply.resumable);
        QVERIFY(reply.error != QNetworkReply::NoError);
    }

    // A Location is accepted only when it resolves to the fixture's own server. Example: the
    // relative "raw/tus/u3" resolved against ".../s1/raw" replaces the last segment, giving
    // ".../s1/raw/tus/u3". A foreign host or port, a missing header, or a status other than 201
    // all give an empty location.
    void creation_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("location");
        QTest::addColumn<QString>("expected"); // {base} stands for the server's base URL
        QTest::newRow("absolute path")
            << 201 << QByteArray("/api/session/s1/raw/tus/u1") << "{base}/api/session/s1/raw/tus/u1";
        QTest::newRow("full URL of the same server")
            << 201 << QByteArray("{base}/api/session/s1/raw/tus/u2") << "{base}/api/session/s1/raw/tus/u2";
        QTest::newRow("relative path")
            << 201 << QByteArray("raw/tus/u3") << "{base}/api/session/s1/raw/tus/u3";
        QTest::newRow("another server") << 201 << QByteArray("http://198.51.100.7/tus/u4") << "";
        QTest::newRow("another port") << 201 << QByteArray("http://127.0.0.1:1/tus/u5") << "";
        QTest::newRow("no location") << 201 << QByteArray() << "";
        QTest::newRow("not created") << 200 << QByteArray("/api/session/s1/raw/tus/u6") << "";
    }

    void creation() {
        QFETCH(int, status);
        QFETCH(QByteArray, location);
        QFETCH(QString, expected);
        // The base contains the fixture's port, known only at run time, so it is substituted into
        // both the location and the expected value.
        const QByteArray base = server->base().toLatin1();
        location.replace("{base}", base);
        expected.replace(QStringLiteral("{base}"), QString::fromLatin1(base));
        server->responder = [&](const RawRequest&) {
            // An empty location row sends no Location header at all, rather than one with an empty
            // value.
            return RawHttpServer::reply(status, "",
                                        location.isEmpty() ? QByteArray() : "Location: " + location + "\r\n");
        };
        const TusReply reply = run([&](TusApi& api) {
            // The note value holds a comma, a space and a non-ASCII letter, none of which may
            // appear raw in the metadata list, so it checks that each value is base64-encoded.
            api.create(server->base() + "/api/session/s1/raw", 123456789,
                       {{"type", "ecg"}, {"filename", "ecg.txt"}, {"note", QByteArray("à,b c")}});
        });
        QCOMPARE(replies, 1);
        QCOMPARE(reply.kind, TusReply::Kind::Creation);
        QCOMPARE(reply.location, expected);
        // A 201 whose Location points elsewhere is reported as an error, not just as an empty
        // location.
        QCOMPARE(reply.error == QNetworkReply::NoError, !expected.isEmpty());

        QCOMPARE(server->requests.size(), 1);
        const RawRequest& request = server->requests.first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.header("Tus-Resumable"), QByteArray("1.0.0"));
        QCOMPARE(request.header("Upload-Length"), QByteArray("123456789"));
        QCOMPARE(request.header("Content-Length"), QByteArray("0"));
        // The head is lowercased and searched for the header preceded by CRLF, so only line starts
        // count. Exactly one Content-Length line must be sent.
        QCOMPARE(request.head.toLower().count("\r\ncontent-length:"), 1);
        // The metadata is each key, a space and its base64 value, with the pairs joined by commas
        // in the order given.
        QCOMPARE(request.header("Upload-Metadata"), "type " + QByteArray("ecg").toBase64() + ",filename " +
                                                        QByteArray("ecg.txt").toBase64() + ",note " +
                                                        QByteArray("à,b c").toBase64());
        QVERIFY(request.body.isEmpty());
    }

    // The responder answers with 1000 plus the bytes it received, so reply.offset proves the whole
    // body arrived: 1000 + 70000 = 71000.
    void chunk() {
        server->responder = [](const RawRequest& request) {
            return RawHttpServer::reply(
                204, "", "Upload-Offset: " + QByteArray::number(1000 + request.body.size()) + "\r\n");
        };
        QByteArray bytes;
        // char(i * 7) wraps around, so the 70000 bytes include zero and high bytes, which a
        // text-based body path would mangle.
        for (int i = 0; i < 70000; ++i)
            bytes += char(i * 7);
        const TusReply reply = run(
            [&](TusApi& api) { api.sendChunk(server->base() + "/api/session/s1/raw/tus/u1", 1000, bytes); });
        QCOMPARE(replies, 1);
        QCOMPARE(reply.kind, TusReply::Kind::Chunk);
        QCOMPARE(reply.error, QNetworkReply::NoError);
        QCOMPARE(reply.offset, qint64(1000 + bytes.size()));

        const RawRequest& request = server->requests.first();
        QCOMPARE(request.method, QByteArray("PATCH"));
        QCOMPARE(request.target, QByteArray("/api/session/s1/raw/tus/u1"));
        QCOMPARE(request.header("Tus-Resumable"), QByteArray("1.0.0"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/offset+octet-stream"));
        QCOMPARE(request.header("Upload-Offset"), QByteArray("1000"));
        // The checksum header is "sha1 " followed by the base64 of the raw SHA-1 digest of exactly
        // the chunk's bytes.
        QCOMPARE(request.header("Upload-Checksum"),
                 "sha1 " + QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toBase64());
        QCOMPARE(request.body, bytes);
    }

    // The offset and the length read -1 whenever the status is not 2xx or a header is not a plain
    // non-negative integer; "-5" and "12x" are both rejected.
    void offset_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<qint64>("length");
        QTest::newRow("known upload")
            << 200 << QByteArray("Upload-Offset: 4194304\r\nUpload-Length: 9000000\r\n") << qint64(4194304)
            << qint64(9000000);
        QTest::newRow("malformed offset")
            << 200 << QByteArray("Upload-Offset: -5\r\nUpload-Length: 12x\r\n") << qint64(-1) << qint64(-1);
        QTest::newRow("unknown upload") << 404 << QByteArray() << qint64(-1) << qint64(-1);
        QTest::newRow("expired upload") << 410 << QByteArray() << qint64(-1) << qint64(-1);
    }

    void offset() {
        QFETCH(int, status);
        QFETCH(QByteArray, headers);
        QFETCH(qint64, offset);
        QFETCH(qint64, length);
        server->responder = [&](const RawRequest&) { return RawHttpServer::reply(status, "", headers); };
        const TusReply reply =
            run([&](TusApi& api) { api.queryOffset(server->base() + "/api/session/s1/raw/tus/u1"); });
        QCOMPARE(replies, 1);
        QCOMPARE(reply.kind, TusReply::Kind::Offset);
        // The HTTP status is passed through even for 404 and 410, so callers can tell an unknown
        // upload from an expired one.
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.offset, offset);
        QCOMPARE(reply.length, length);
        QCOMPARE(server->requests.first().method, QByteArray("HEAD"));
        QCOMPARE(server->requests.first().header("Tus-Resumable"), QByteArray("1.0.0"));
    }
};

QTEST_GUILESS_MAIN(ClientTusTest)
#include "tst_client_tus.moc"
