#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// The reference cloud service tavo-cloud run as a child process for one test, on a free loopback
// port with its own data folder.
//
// Control requests (state, faults, seeding) go over a blocking socket: they never run the
// caller's event loop, so they cannot interleave with replies a test is waiting for. With the
// TLS arguments the service speaks HTTPS only, and the control requests use TLS as well (the
// test's own certificate is not verified). With --auth-exe FILE the service wants the credentials
// derived from FILE on its control requests too; the fixture sends them (controlHeaders()).
//
// The service's diagnostics (one line per request) go to a file in the fixture's folder and are
// printed through qWarning when the service ends abnormally; set TAVO_CLOUD_VERBOSE=1 in the
// environment to see them live instead.
//
// Note for fault tests: the Qt network stack may resend a request by itself when its connection
// closes before any answer (observed: a POST on a fresh connection is resent once), so a fault
// with "drop": true and "times": 1 can be invisible to a Qt client; use "times": -1 (or 2 and more)
// when the client must see the failure.
class CloudProcess {
public:
    // Runs tavo-cloud (TAVO_CLOUD_EXE) with --port 0 --data <own temp dir> --base-path <basePath>
    // followed by extraArgs.
    explicit CloudProcess(const QString& basePath = QStringLiteral("/api"),
                          const QStringList& extraArgs = {});
    ~CloudProcess(); // stops the service (see stop()) and removes its data folder
    CloudProcess(const CloudProcess&) = delete;
    CloudProcess& operator=(const CloudProcess&) = delete;

    bool start(); // starts it and waits (at most 10 s) for the "listening on" line
    // Ends a started service: SIGTERM, then SIGKILL after a grace period of 5 s; idempotent. The
    // service must have ended by itself with the expected exit code (0 unless expectExitCode()
    // said otherwise), whether on this SIGTERM or earlier on its own: a sanitizer report at exit
    // (exit code 23 for leaks), a crash or a kill fails the test function running at the time,
    // through QTest::qFail, and stop() returns false. A service that never started is not
    // judged: start() has said so already.
    bool stop();
    void expectExitCode(int code) { m_expectedExitCode = code; }
    QString host() const; // "http://127.0.0.1:<port>" ("https://..." with TLS arguments)
    QString basePath() const;
    quint16 port() const;
    QString dataDir() const;
    qint64 processId() const; // 0 when not running
    // The service's diagnostics file (empty with TAVO_CLOUD_VERBOSE, which shows them live).
    QString logPath() const;
    // After stop(): whether the service ended by itself with the expected exit code (it was not
    // killed).
    bool exitedCleanly() const { return m_exitedCleanly; }

    // Control requests on a blocking socket (no nested event loop, so they never interleave with
    // the replies a test is waiting for); each gives up after 10 s.
    QJsonObject state() const;
    bool addFault(const QJsonObject& fault);
    bool clearFaults();
    bool seedPatients(const QJsonArray& patients);
    // Lets one request held by a fault with "hold": name go on (also one that reaches its hold
    // later); false when the service refused.
    bool release(const QString& hold);
    // Requests waiting at the hold named hold right now; -1 when the service did not answer.
    int held(const QString& hold) const;

    // The headers the control requests carry: Basic credentials with --auth-exe, else none.
    QList<QPair<QByteArray, QByteArray>> controlHeaders() const;

    // One blocking request to the service ("Connection: close"); returns the HTTP status (0 when
    // the exchange failed) and stores the reply body. Extra headers are sent as given; a body goes
    // as application/json unless they name its Content-Type.
    int request(const QByteArray& method, const QString& path, const QByteArray& body = {},
                const QList<QPair<QByteArray, QByteArray>>& headers = {},
                QByteArray* replyBody = nullptr) const;

private:
    QString m_basePath;
    QStringList m_extraArgs;
    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_host;
    quint16 m_port = 0;
    bool m_tls = false;
    bool m_verbose = false;
    bool m_exitedCleanly = false;
    QByteArray m_authorization; // "Basic ..." with --auth-exe
    bool m_judge = false;       // set once start() succeeded, cleared when stop() has judged the end
    int m_expectedExitCode = 0;
};
