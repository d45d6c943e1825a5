// Requests per second of the cloud API client against the reference cloud service on loopback,
// per kind of request, and what the Nagle stall of requests with a body costs.
//
//   bench_client_http [--requests N] [--window W]
//
// Each kind of request (GET /patients, POST /patients, POST /sessions) is sent N times (default
// 600), at most W outstanding at once (default 6: Qt opens at most six connections per host),
// and once more one at a time, as the session walk sends them. Every run is printed twice:
//
//   as built     the agent's sockets as Qt 5.15 sets them up;
//   TCP_NODELAY  the same, with Nagle's algorithm disabled on the agent's sockets by this program
//                alone (see nodelayConnect below). It is a measurement of what the stall costs,
//                not something the agent does.
//
// Qt 5.15 writes a request's head and its body with two separate writes on a socket that keeps
// Nagle's algorithm on; the body then waits for the server to acknowledge the head, which a
// server with delayed acknowledgements does after about 40 ms. Requests without a body are not
// affected. Qt 5.15 gives no way to change either from outside its network code: the socket of a
// connection, its options and the order of its writes are private to the HTTP layer.

#include "client/SWGDefaultApi.h"
#include "support/CloudProcess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QStringList>
#include <QTimer>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <dlfcn.h>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

std::atomic<bool> forceNoDelay{false};

} // namespace

// Measurement aid: while forceNoDelay is set, every TCP connection this process opens gets
// TCP_NODELAY. Defined in this program only, it stands in front of the C library's connect() for
// the Qt network code of this process.
extern "C" int connect(int fd, const struct sockaddr* address, socklen_t length) {
    using Connect = int (*)(int, const struct sockaddr*, socklen_t);
    static const auto next = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
    if (forceNoDelay.load() && address && (address->sa_family == AF_INET || address->sa_family == AF_INET6)) {
        int type = 0;
        socklen_t size = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM) {
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
    }
    return next(fd, address, length);
}

namespace {

using namespace Swagger;

struct Kind {
    const char* name;
    std::function<void(SWGDefaultApi&, int)> send;
};

// Sends total requests of one kind, at most window outstanding; returns requests per second, or
// -1 when a request failed or the run did not finish.
double run(SWGDefaultApi& api, const Kind& kind, int total, int window) {
    int sent = 0;
    int done = 0;
    bool failed = false;
    const auto next = [&] {
        while (sent < total && sent - done < window)
            kind.send(api, sent++);
    };
    // A plain event loop: QTest::qWaitFor sleeps between its rounds, which would be measured too.
    QEventLoop loop;
    const auto finished = [&](QNetworkReply::NetworkError error) {
        failed = failed || error != QNetworkReply::NoError;
        ++done;
        next();
        if (done == total)
            loop.quit();
    };
    QList<QMetaObject::Connection> connections;
    connections << QObject::connect(&api, &SWGDefaultApi::getPatientsSignal,
                                    [&](QNetworkReply::NetworkError error, QList<SWGPatientGet*>* list) {
                                        qDeleteAll(*list);
                                        delete list;
                                        finished(error);
                                    });
    connections << QObject::connect(&api, &SWGDefaultApi::createPatientSignal,
                                    [&](QNetworkReply::NetworkError error, SWGPatientGet* patient) {
                                        delete patient;
                                        finished(error);
                                    });
    connections << QObject::connect(&api, &SWGDefaultApi::createSessionSignal,
                                    [&](QNetworkReply::NetworkError error, SWGSessionGet* session) {
                                        delete session;
                                        finished(error);
                                    });
    QElapsedTimer clock;
    clock.start();
    next();
    QTimer::singleShot(600000, &loop, &QEventLoop::quit);
    if (done < total)
        loop.exec();
    const bool complete = done == total;
    const qint64 elapsed = clock.nsecsElapsed();
    for (const auto& connection : connections)
        QObject::disconnect(connection);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (!complete || failed)
        return -1;
    return total / (double(elapsed) / 1e9);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int total = 600;
    int window = 6;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args.at(i) == QLatin1String("--requests"))
            total = args.at(i + 1).toInt();
        else if (args.at(i) == QLatin1String("--window"))
            window = args.at(i + 1).toInt();
    }
    if (total <= 0 || window <= 0) {
        std::fprintf(stderr, "usage: bench_client_http [--requests N] [--window W]\n");
        return 2;
    }
    // The client's debug lines (one or two per request) would dominate the figures.
    qSetMessagePattern(QString());
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));

    CloudProcess cloud;
    if (!cloud.start()) {
        std::fprintf(stderr, "tavo-cloud did not start\n");
        return 1;
    }
    SWGDefaultApi api(cloud.host(), cloud.basePath());

    const QList<Kind> kinds{
        {"GET /patients",
         [](SWGDefaultApi& a, int) {
             QDateTime from = QDateTime::currentDateTimeUtc();
             a.getPatients(&from);
         }},
        {"POST /patients",
         [](SWGDefaultApi& a, int) {
             // Every patient of the whole run is a new one.
             static int serial = 0;
             SWGPatientFullPost patient;
             patient.setFiscalcode(
                 new QString(QStringLiteral("BNCHTT%1").arg(++serial, 10, 10, QLatin1Char('0'))));
             patient.setName(new QString(QStringLiteral("Mario")));
             patient.setSurname(new QString(QStringLiteral("Rossi")));
             patient.setBirthdate(new QString(QStringLiteral("1980-01-01")));
             patient.setGender(new QString(QStringLiteral("M")));
             patient.setWeight(80);
             patient.setHeight(180);
             patient.setConsPers(true);
             a.createPatient(patient);
         }},
        {"POST /sessions",
         [](SWGDefaultApi& a, int) {
             static int serial = 0;
             SWGSessionPost session;
             session.setLocalId(++serial);
             session.setPatientFiscalcode(
                 new QString(QStringLiteral("BNCHTT%1").arg(1, 10, 10, QLatin1Char('0'))));
             a.createSession(session);
         }},
    };

    std::printf("%d requests per run, loopback, tavo-cloud at %s\n", total, qPrintable(cloud.host()));
    std::printf("%-16s %8s %16s %16s %8s\n", "request", "window", "as built (req/s)", "TCP_NODELAY", "ratio");
    bool ok = true;
    for (const Kind& kind : kinds) {
        for (const int w : {window, 1}) {
            double rate[2];
            for (int mode = 0; mode < 2; ++mode) {
                forceNoDelay = mode == 1;
                // New connections for each run, so that the option applies to all of them.
                HttpRequestWorker::sharedManager()->clearConnectionCache();
                rate[mode] = run(api, kind, total, w);
                ok = ok && rate[mode] > 0;
            }
            std::printf("%-16s %8d %16.1f %16.1f %7.1fx\n", kind.name, w, rate[0], rate[1],
                        rate[0] > 0 ? rate[1] / rate[0] : 0.0);
            std::fflush(stdout);
        }
    }
    forceNoDelay = false;
    HttpRequestWorker::sharedManager()->clearConnectionCache();
    return ok ? 0 : 1;
}
