// SIGTERM and SIGINT reach the event loop as a Qt signal instead of ending the process.
#include "app/TerminationSignals.h"

#include <QSignalSpy>
#include <QtTest>
#include <csignal>

class TestTerminationSignals : public QObject {
    Q_OBJECT
private slots:
    void deliveredThroughEventLoop_data();
    void deliveredThroughEventLoop();
    void burstOfSignalsIsNotLost();
    void previousDispositionRestored();
};

void TestTerminationSignals::deliveredThroughEventLoop_data() {
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestTerminationSignals::deliveredThroughEventLoop() {
    QFETCH(int, signalNumber);
    TerminationSignals watcher;
    QVERIFY(watcher.isActive());
    QSignalSpy spy(&watcher, &TerminationSignals::terminationRequested);
    QVERIFY(::raise(signalNumber) == 0);
    // Nothing is emitted from inside the handler: only the event loop delivers it.
    QCOMPARE(spy.count(), 0);
    QVERIFY(spy.wait(10000));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toInt(), signalNumber);
}

void TestTerminationSignals::burstOfSignalsIsNotLost() {
    TerminationSignals watcher;
    QSignalSpy spy(&watcher, &TerminationSignals::terminationRequested);
    for (int i = 0; i < 3; ++i)
        QVERIFY(::raise(SIGTERM) == 0);
    QVERIFY(::raise(SIGINT) == 0);
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 4, 10000);
    QCOMPARE(spy.at(3).at(0).toInt(), int(SIGINT));
}

void TestTerminationSignals::previousDispositionRestored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction saved {};
    QVERIFY(::sigaction(SIGTERM, &ignore, &saved) == 0);
    {
        TerminationSignals watcher;
        QVERIFY(watcher.isActive());
        // Only one watcher may own the dispositions at a time.
        TerminationSignals second;
        QVERIFY(!second.isActive());
    }
    struct sigaction now {};
    QVERIFY(::sigaction(SIGTERM, nullptr, &now) == 0);
    QVERIFY(now.sa_handler == SIG_IGN);
    // With the handler gone an ignored SIGTERM stays ignored.
    QVERIFY(::raise(SIGTERM) == 0);
    QVERIFY(::sigaction(SIGTERM, &saved, nullptr) == 0);

    // And a new watcher can be installed afterwards.
    TerminationSignals again;
    QVERIFY(again.isActive());
}

QTEST_GUILESS_MAIN(TestTerminationSignals)
#include "tst_termination_signals.moc"
