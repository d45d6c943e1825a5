// Requests per second of the cloud API client against the reference cloud service on loopback,
// per kind of request, and what the Nagle stall of requests with a body costs.
//
//   bench_client_http [--requests N] [--window W]
//
// Each kind of request (GET /patients, POST /patients, POST /sessions) is sent N times (default
// 600), at most W outstanding at once (default 6: Qt opens at most six connections per host),
// and once more one at a time, as the session walk sends them. Every run is printed twice:
//
//   Nagle        the agent's sockets as Qt 5.15 alone sets them up (low-delay connections
//                turned off for the run, client/LowDelaySockets.h);
//   as built     the agent's sockets with TCP_NODELAY, as the client library sets them.
//
// Qt 5.15 writes a request's head and its body with two separate writes; with Nagle's algorithm
// on, the body waits for the server to acknowledge the head, which a server with delayed
// acknowledgements does after about 40 ms. Requests without a body are not affected.

#include "client/LowDelaySockets.h"
#include "client/SWGDefaultApi.h"
#include "support/CloudProcess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QStringList>
#include <QTimer>

#include <cstdio>
#include <functional>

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
    std::printf("%-16s %8s %16s %16s %8s\n", "request", "window", "Nagle (req/s)", "as built", "ratio");
    bool ok = true;
    for (const Kind& kind : kinds) {
        for (const int w : {window, 1}) {
            double rate[2];
            for (int mode = 0; mode < 2; ++mode) {
                Swagger::LowDelaySockets::setEnabled(mode == 1);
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
    HttpRequestWorker::sharedManager()->clearConnectionCache();
    return ok ? 0 : 1;
}
