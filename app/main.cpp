// Entry point of tavo-sync: claims the single-instance guard, creates the SyncManager, hands it
// and the state icons to the window description and runs until "Esci", SIGTERM or SIGINT.
#include "app/InfoOptions.h"
#include "app/InstanceGuard.h"
#include "app/TerminationSignals.h"
#include "app/TrayFallback.h"
#include "common/ProductInfo.h"
#include "sync/ActivityLogFile.h"
#include "sync/SyncManager.h"
#include "ui/QmlSetup.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QTimer>
#include <limits>
#include <memory>

namespace {

// Shown instead of the agent when another instance holds the guard; returns once dismissed.
void showAlreadyRunning() {
    QMessageBox box;
    box.setIcon(QMessageBox::Critical);
    box.setWindowTitle(QString::fromUtf8(Product::displayName));
    box.setText(QString::fromUtf8("TAVO Sync gi\xc3\xa0 attivo."));
    box.setInformativeText(QString::fromUtf8(
        "Una seconda istanza di TAVO Sync \xc3\xa8 gi\xc3\xa0 attiva. Non \xc3\xa8 possibile avere due "
        "istanze attive contemporaneamente. L'attuale istanza verr\xc3\xa0 ora chiusa."));
    box.setStandardButtons(QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
}

} // namespace

// The first cycle starts this long after the tray icon is shown, not one whole interval later.
constexpr int firstCycleDelayMs = 1500;

int main(int argc, char* argv[]) {
    if (const int code = App::answerInfoOptions(argc, argv); code >= 0)
        return code;
    // Qt's bearer management polls the network interfaces every 10 s while a request's network
    // session is in use, which wakes an idle agent between its ticks; the agent has no use for it.
    if (!qEnvironmentVariableIsSet("QT_BEARER_POLL_TIMEOUT"))
        qputenv("QT_BEARER_POLL_TIMEOUT", QByteArray::number(std::numeric_limits<int>::max()));
    QApplication app(argc, argv);
    auto engine = std::make_unique<QQmlApplicationEngine>();
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/ecg.ico")));
    auto guard = std::make_unique<InstanceGuard>(QString::fromLatin1(InstanceGuard::applicationKey));

    int exitCode = 0;
    // Outlives the engine that refers to it; destroyed only after the event loop has ended.
    std::unique_ptr<Sync::SyncManager> manager;
    std::unique_ptr<TerminationSignals> termination;
    if (guard->claim()) {
        // Until the event loop runs, a SIGTERM simply waits in the pipe.
        termination = std::make_unique<TerminationSignals>();
        manager = std::make_unique<Sync::SyncManager>();
        // Every entry of the log window also goes to a file that survives restarts.
        auto* logFile = new Sync::ActivityLogFile(manager.get());
        QObject::connect(manager.get(), SIGNAL(logUpdate(QString)), logFile, SLOT(append(QString)));
        const QString logFolder = QFileInfo(logFile->path()).absolutePath();
        manager->setStatusFile(QDir(logFolder).filePath(QStringLiteral("status.ini")));
        Ui::registerQmlTypes();
        Ui::setRootContext(engine->rootContext(), manager.get());
        Ui::setActivityLogFolder(engine->rootContext(), logFolder);
        engine->load(QUrl(QStringLiteral("qrc:/ui/main.qml")));
        new TrayFallback(engine.get(), manager.get());
        QTimer::singleShot(firstCycleDelayMs, manager.get(), &Sync::SyncManager::syncNow);

        // A logout or a service manager ends the agent the way "Esci" does.
        Sync::SyncManager* const syncManager = manager.get();
        QObject::connect(termination.get(), &TerminationSignals::terminationRequested, &app,
                         [syncManager](int) {
                             syncManager->ExitSync();
                             QCoreApplication::quit();
                         });
        exitCode = QApplication::exec();
    } else {
        showAlreadyRunning();
    }

    // The segment goes first, so a new start succeeds while this process is still tearing down.
    guard->relinquish();
    guard.reset();
    engine.reset();
    manager.reset();
    termination.reset();
    return exitCode;
}
