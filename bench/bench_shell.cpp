// Figures for the application shell, printed by QtTest's benchmark runner; not a CTest test.
//   build/bench/bench_shell            (QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software)
// - appending one log entry to the full log of the hidden window, trimming included;
// - claiming and relinquishing the single-instance guard.
#include "app/InstanceGuard.h"
#include "support/StandInManager.h"
#include "ui/QmlSetup.h"

#include <QCoreApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QtTest>

class BenchShell : public QObject {
    Q_OBJECT
private slots:
    void appendToFullLog_data();
    void appendToFullLog();
    void guardClaimAndRelinquish();
};

void BenchShell::appendToFullLog_data() {
    QTest::addColumn<int>("linesPerEntry");
    QTest::newRow("one-line entries") << 1;
    QTest::newRow("five-line entries") << 5;
}

void BenchShell::appendToFullLog() {
    QFETCH(int, linesPerEntry);
    StandInManager source;
    QQmlApplicationEngine engine;
    Ui::registerQmlTypes();
    Ui::setRootContext(engine.rootContext(), &source);
    engine.load(QUrl(QStringLiteral("qrc:/ui/main.qml")));
    QVERIFY(!engine.rootObjects().isEmpty());
    QObject* log = engine.rootObjects().first()->findChild<QObject*>(QStringLiteral("data"));
    QVERIFY(log);

    QStringList lines;
    for (int l = 0; l < linesPerEntry; ++l)
        lines
            << QStringLiteral("[2024-05-06 07:08:09]Sincronizzazione Attiva [STATO: ACTIVE] riga %1").arg(l);
    const QString entry = lines.join(QLatin1Char('\n'));
    for (int i = 0; i < 250; ++i)
        emit source.logUpdate(entry);
    QVERIFY(log->property("lineCount").toInt() <= 201);

    QBENCHMARK {
        emit source.logUpdate(entry);
    }
    QVERIFY(log->property("lineCount").toInt() <= 201);
}

void BenchShell::guardClaimAndRelinquish() {
    InstanceGuard guard(QStringLiteral("tavo_bench_guard_%1").arg(QCoreApplication::applicationPid()));
    QBENCHMARK {
        QVERIFY(guard.claim());
        guard.relinquish();
    }
}

QTEST_MAIN(BenchShell)
#include "bench_shell.moc"
