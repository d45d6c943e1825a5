// The least a tray agent can do: a tray icon and one GET per timer tick, nothing else. scripts/bench
// measures its idle CPU time and wakeups beside tavo-sync's, on the same display and cloud.
//
//   bench_tray_minimal URL INTERVAL_MS
#include <QApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_tray_minimal URL INTERVAL_MS\n");
        return 2;
    }
    const QUrl url(QString::fromLocal8Bit(argv[1]));
    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::darkCyan);
    QSystemTrayIcon tray{QIcon(pixmap)};
    tray.show();
    QNetworkAccessManager manager;
    QTimer timer;
    timer.setInterval(QString::fromLocal8Bit(argv[2]).toInt());
    QObject::connect(&timer, &QTimer::timeout, &manager, [&] {
        QNetworkReply* reply = manager.get(QNetworkRequest(url));
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply] {
            reply->readAll();
            reply->deleteLater();
        });
    });
    timer.start();
    return QApplication::exec();
}
