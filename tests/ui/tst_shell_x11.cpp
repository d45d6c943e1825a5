// The application shell on a real X display (its own Xvfb) with a real system tray (trayer):
// first the window description in this process, to see each tray look as a tray draws it, then
// the real tavo-sync program driven with xdotool like a user would.
//
// Screenshots go to <build>/test-artifacts/ui/.
#include "support/CloudProcess.h"
#include "support/StandInManager.h"
#include "support/TestDatabase.h"
#include "support/VirtualDisplay.h"
#include "ui/QmlSetup.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QMessageBox>
#include <QPixmap>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QToolTip>
#include <QtTest>
#include <memory>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {

const QString productName = QStringLiteral("TAVO Sync - Versione 1.0.0");
const int trayHeight = 40;

QString run(const QString& program, const QStringList& args, int* exitCode = nullptr) {
    QProcess process;
    process.start(program, args);
    process.waitForFinished(30000);
    if (exitCode)
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

// Asks a window to close as a window manager does when its user clicks the close button: a
// WM_DELETE_WINDOW message (this display runs no window manager). True when it was sent.
bool askToClose(WId window) {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const auto atom = [connection](const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    };
    bool sent = false;
    if (!xcb_connection_has_error(connection)) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = xcb_window_t(window);
        event.type = atom("WM_PROTOCOLS");
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        if (event.type != XCB_ATOM_NONE && event.data.data32[0] != XCB_ATOM_NONE) {
            xcb_send_event(connection, 0, xcb_window_t(window), XCB_EVENT_MASK_NO_EVENT,
                           reinterpret_cast<const char*>(&event));
            // A round trip before the disconnect: the X server drops a client whose socket it
            // finds closed (POLLHUP) without reading what is still in it, so on a busy machine a
            // request written just before the close was lost and the window never got it.
            xcb_get_input_focus_reply_t* reply =
                xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
            sent = reply != nullptr;
            std::free(reply);
        }
    }
    xcb_disconnect(connection);
    return sent;
}

struct XWindow {
    WId id = 0;
    QRect geometry; // absolute
    bool isValid() const { return id != 0; }
};

// Windows of the whole tree whose name and class are `name`, with absolute geometry.
QList<XWindow> windowsNamed(const QString& name) {
    static const QRegularExpression line(
        QString::fromLatin1("^\\s+(0x[0-9a-f]+) \"([^\"]*)\": \\(\"([^\"]*)\" "
                            "\"[^\"]*\"\\)\\s+(\\d+)x(\\d+)[+-]-?\\d+[+-]-?\\d+\\s+\\+(-?\\d+)\\+(-?\\d+)"));
    QList<XWindow> found;
    const QStringList lines =
        run(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")})
            .split(QLatin1Char('\n'));
    for (const QString& text : lines) {
        const auto match = line.match(text);
        if (!match.hasMatch() || match.captured(2) != name)
            continue;
        XWindow window;
        window.id = match.captured(1).toULongLong(nullptr, 16);
        window.geometry = QRect(match.captured(6).toInt(), match.captured(7).toInt(),
                                match.captured(4).toInt(), match.captured(5).toInt());
        found << window;
    }
    return found;
}

bool isViewable(WId id) {
    return run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(id)})
        .contains(QLatin1String("Map State: IsViewable"));
}

// Visible top-level windows that the process with this pid has mapped.
QList<WId> visibleWindowsOf(qint64 pid) {
    QList<WId> ids;
    const QStringList lines =
        run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                        QStringLiteral("--pid"), QString::number(pid)})
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& id : lines)
        ids << id.trimmed().toULongLong();
    return ids;
}

QRect geometryOf(WId id) {
    const QString info = run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(id)});
    const auto value = [&info](const char* key) {
        const QRegularExpression re(QLatin1String(key) + QString::fromLatin1(":\\s+(-?\\d+)"));
        return re.match(info).captured(1).toInt();
    };
    return QRect(value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"),
                 value("Height"));
}

QString windowName(WId id) {
    return run(QStringLiteral("xdotool"), {QStringLiteral("getwindowname"), QString::number(id)}).trimmed();
}

// The tray panel of trayer, docked at the top right of the screen.
QRect panelGeometry() {
    const QList<XWindow> panels = windowsNamed(QStringLiteral("panel"));
    return panels.isEmpty() ? QRect() : panels.first().geometry;
}

// The icon a process docked into the panel: its window inside the panel's rectangle.
XWindow trayIconOf(const QString& applicationName) {
    const QRect panel = panelGeometry();
    for (const XWindow& window : windowsNamed(applicationName)) {
        if (panel.contains(window.geometry) && window.geometry.width() > 4 && isViewable(window.id))
            return window;
    }
    return {};
}

void click(WId window, const QPoint& at, int button) {
    run(QStringLiteral("xdotool"),
        {QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(window),
         QString::number(at.x()), QString::number(at.y()), QStringLiteral("click"), QString::number(button)});
}

// Clicks the middle of the tray icon of applicationName, found afresh: the tray may re-dock it.
void clickTrayIcon(const QString& applicationName, int button) {
    const XWindow icon = trayIconOf(applicationName);
    click(icon.id, QPoint(icon.geometry.width() / 2, icon.geometry.height() / 2), button);
}

void clickAt(const QPoint& global, int button) {
    run(QStringLiteral("xdotool"),
        {QStringLiteral("mousemove"), QString::number(global.x()), QString::number(global.y()),
         QStringLiteral("click"), QString::number(button)});
}

QImage grab(WId id) {
    return QGuiApplication::primaryScreen()->grabWindow(id).toImage();
}

QString artifactPath(const QString& name) {
    const QString dir = QStringLiteral(TAVO_BINARY_DIR "/test-artifacts/ui");
    QDir().mkpath(dir);
    return dir + QLatin1Char('/') + name;
}

// How many pixels of the image are close to each colour the state icons are drawn with.
struct Palette {
    int blue = 0, green = 0, orange = 0, red = 0, black = 0, yellow = 0;
};

Palette paletteOf(const QImage& image) {
    const auto near = [](QRgb pixel, int r, int g, int b) {
        const int dr = qRed(pixel) - r, dg = qGreen(pixel) - g, db = qBlue(pixel) - b;
        return dr * dr + dg * dg + db * db < 45 * 45;
    };
    Palette p;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb px = image.pixel(x, y);
            p.blue += near(px, 0x1e, 0x88, 0xe5);
            p.green += near(px, 0x2e, 0x9d, 0x3a);
            p.orange += near(px, 0xf5, 0x7c, 0x00);
            p.red += near(px, 0xd3, 0x2f, 0x2f);
            p.black += near(px, 0x1a, 0x1a, 0x1a);
            p.yellow += near(px, 0xfd, 0xd8, 0x35);
        }
    }
    return p;
}

QString describe(const Palette& p) {
    return QStringLiteral("blue %1 green %2 orange %3 red %4 black %5 yellow %6")
        .arg(p.blue)
        .arg(p.green)
        .arg(p.orange)
        .arg(p.red)
        .arg(p.black)
        .arg(p.yellow);
}

// Reports whether the tray image shows the look of `status`.
bool showsLook(const QImage& image, const QString& status) {
    const Palette p = paletteOf(image);
    const int some = 3;
    if (status == QLatin1String("idle"))
        return p.blue > some && !p.green && !p.orange && !p.red && !p.yellow;
    if (status == QLatin1String("attention"))
        return p.blue > some && p.yellow > some && !p.green && !p.orange && !p.red;
    if (status == QLatin1String("active"))
        return p.blue > some && p.green > some && !p.orange && !p.red;
    if (status == QLatin1String("pausing"))
        return p.blue > some && p.orange > some && !p.green && !p.red;
    if (status == QLatin1String("pause"))
        return p.blue > some && p.red > some && !p.green && !p.orange;
    if (status == QLatin1String("exit"))
        return p.black > some && !p.blue && !p.green && !p.orange && !p.red;
    return false;
}

// Lines of text in an area of a shot: bands of pixel rows holding dark (text) pixels, separated by
// rows without any. The log's text is drawn dark on a light background.
int textLinesIn(const QImage& shot, const QRect& area) {
    int lines = 0;
    bool inLine = false;
    const QRect rect = area.intersected(shot.rect());
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        bool ink = false;
        for (int x = rect.left(); x <= rect.right() && !ink; ++x)
            ink = qGray(shot.pixel(x, y)) < 96;
        lines += ink && !inLine;
        inLine = ink;
    }
    return lines;
}

// Reports file opens in a folder (Linux inotify); used to prove that nobody reads the settings.
class OpenWatch {
public:
    explicit OpenWatch(const QString& folder) {
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd >= 0)
            m_watch = ::inotify_add_watch(m_fd, QFile::encodeName(folder).constData(), IN_OPEN | IN_ACCESS);
    }
    ~OpenWatch() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isValid() const { return m_fd >= 0 && m_watch >= 0; }
    // Names of the files opened or read since the last call.
    QStringList drain() {
        QStringList names;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                names << (event->len ? QString::fromLocal8Bit(event->name) : QStringLiteral("<folder>"));
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return names;
    }

private:
    int m_fd = -1;
    int m_watch = -1;
};

} // namespace

class TestShellX11 : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void trayLooksInThisProcess();
    void failingCloudAttentionNotificationAndSyncNow();
    void realProgramTrayAndWindow();
    void realProgramMenu();
    void secondStartIsRefused();
    void terminationSignalsEndCleanly_data();
    void terminationSignalsEndCleanly();
    void uploadProgressInTheWindow();
    void startWithoutTrayShowsTheWindow();
    void informationOptionsNeedNoDisplay_data();
    void informationOptionsNeedNoDisplay();

private:
    // Starts tavo-sync with the given settings folder; waits for its tray icon unless told not to.
    std::unique_ptr<QProcess> startAgent(const QString& configDirs, bool waitForTray = true);
    // Settings against `listener` (host empty) or the given cloud host, with a database of its own
    // when one is given.
    bool writeSettings(const QString& folder, int interval, const QString& host = QString(),
                       const QString& extra = QString(), const TestDatabase* db = nullptr);
    bool startTrayer();
    void stopTrayer();
    // The agent's activity-log file (its XDG_DATA_HOME is private to this test run).
    QString activityLogPath() const {
        return dataHome.filePath(QStringLiteral("R.A.R.U.Dodaridevaz/TavoSync/activity.log"));
    }
    QString activityLog() const {
        QFile file(activityLogPath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    // Opens the agent's tray menu and chooses the entry at index of count.
    bool chooseMenuEntry(qint64 pid, int index, int count, const QString& picture = QString());
    // The tooltip the agent shows when the pointer rests on its tray icon; saved as picture.
    QImage trayToolTip(qint64 pid, const QString& picture);
    bool finishesWithZero(QProcess& process, int timeoutMs = 30000);
    XWindow waitForTrayIcon(const QString& applicationName);
    WId waitForPopup(qint64 pid, WId except, int timeoutMs = 20000);
    WId mainWindowOf(qint64 pid);
    bool noRequestSeen() { return !listener.hasPendingConnections() && !listener.waitForNewConnection(0); }

    QProcess trayer;
    QTemporaryDir settingsRoot;
    QTemporaryDir guardScope;
    QString firstConfig;  // settings of the running agent: nothing to do for an hour
    QString secondConfig; // settings that would start a cycle at once against `listener`
    std::unique_ptr<TestDatabase> database;
    QTcpServer listener; // stands in for the cloud; no agent here may ever connect to it
    // The cloud of the agents that run: a start now runs a first cycle at once.
    std::unique_ptr<CloudProcess> cloud;
    QTemporaryDir dataHome;
    QString pathPrefix; // searched first for programs the agent starts
    std::vector<std::unique_ptr<QProcess>> agents;
};

bool TestShellX11::startTrayer() {
    trayer.setProcessChannelMode(QProcess::ForwardedChannels);
    trayer.start(QStringLiteral("trayer"),
                 QStringList{QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                             QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("pixel"),
                             QStringLiteral("--width"), QStringLiteral("240"), QStringLiteral("--heighttype"),
                             QStringLiteral("pixel"), QStringLiteral("--height"), QString::number(trayHeight),
                             QStringLiteral("--transparent"), QStringLiteral("false")});
    if (!trayer.waitForStarted(10000))
        return false;
    QDeadlineTimer deadline(20000);
    while (!(panelGeometry().isValid() && QSystemTrayIcon::isSystemTrayAvailable()) && !deadline.hasExpired())
        QTest::qWait(100);
    return panelGeometry().isValid() && QSystemTrayIcon::isSystemTrayAvailable();
}

void TestShellX11::stopTrayer() {
    trayer.terminate();
    if (!trayer.waitForFinished(10000))
        trayer.kill();
    trayer.waitForFinished(10000);
}

bool TestShellX11::writeSettings(const QString& folder, int interval, const QString& host,
                                 const QString& extra, const TestDatabase* db) {
    if (!db)
        db = database.get();
    const QString dir = folder + QStringLiteral("/R.A.R.U.Dodaridevaz");
    if (!QDir().mkpath(dir))
        return false;
    QFile sync(dir + QStringLiteral("/TavoSync.conf"));
    QFile wks(dir + QStringLiteral("/TavoWKS.conf"));
    if (!sync.open(QIODevice::WriteOnly) || !wks.open(QIODevice::WriteOnly))
        return false;
    const QString cloudHost =
        host.isEmpty() ? QStringLiteral("http://127.0.0.1:%1").arg(listener.serverPort()) : host;
    sync.write(QStringLiteral("[General]\nHost=%1\nBasePath=/api\nInterval=%2\n%3")
                   .arg(cloudHost)
                   .arg(interval)
                   .arg(extra)
                   .toUtf8());
    wks.write(QStringLiteral("[General]\nDBPath=%1\nSettingKey=last_sync\nDataPath=%2/\n")
                  .arg(db->path(), db->folder())
                  .toUtf8());
    return true;
}

void TestShellX11::initTestCase() {
    QVERIFY(settingsRoot.isValid());
    QVERIFY(guardScope.isValid());
    QVERIFY(dataHome.isValid());
    cloud = std::make_unique<CloudProcess>();
    QVERIFY(cloud->start());
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    database = std::make_unique<TestDatabase>();
    QVERIFY(database->isValid());
    QVERIFY(database->exec(QStringLiteral("INSERT INTO Settings (id, value) VALUES ('last_sync', '');")));
    firstConfig = settingsRoot.filePath(QStringLiteral("first"));
    secondConfig = settingsRoot.filePath(QStringLiteral("second"));
    // The running agents' first cycle, right after the start, completes against the cloud.
    QVERIFY(writeSettings(firstConfig, 3600 * 1000, cloud->host()));
    QVERIFY(writeSettings(secondConfig, 100));
    QVERIFY(startTrayer());
}

void TestShellX11::cleanupTestCase() {
    stopTrayer();
    cloud.reset();
}

// An agent still running at the end of a test is ended as a logout ends it, and must end with 0
// (in the sanitizer build, a leak or error report at exit would change that).
void TestShellX11::cleanup() {
    bool allEndedWithZero = true;
    for (auto& agent : agents) {
        if (agent->state() == QProcess::NotRunning)
            continue;
        agent->terminate();
        if (!finishesWithZero(*agent)) {
            allEndedWithZero = false;
            agent->kill();
            agent->waitForFinished(10000);
        }
    }
    agents.clear();
    // A failed test must not leave its faults to the next one.
    if (cloud)
        cloud->clearFaults();
    QVERIFY2(allEndedWithZero, "an agent did not end with code 0 on SIGTERM");
}

std::unique_ptr<QProcess> TestShellX11::startAgent(const QString& configDirs, bool waitForTray) {
    auto agent = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("XDG_CONFIG_DIRS"), configDirs);
    // The guard's segment and semaphore are named through files in the temporary folder: a private
    // one keeps agents that other test runs on this machine start from refusing ours.
    env.insert(QStringLiteral("TMPDIR"), guardScope.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome.path());
    if (!pathPrefix.isEmpty())
        env.insert(QStringLiteral("PATH"), pathPrefix + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
    // No session bus: the tray icon must use the X11 system tray that trayer provides.
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    agent->setProcessEnvironment(env);
    agent->setProcessChannelMode(QProcess::ForwardedChannels);
    agent->start(QStringLiteral(TAVO_SYNC_EXE), QStringList());
    if (!agent->waitForStarted(10000))
        qWarning("tavo-sync did not start");
    if (waitForTray) {
        QDeadlineTimer deadline(30000);
        while (!trayIconOf(QStringLiteral("tavo-sync")).isValid() && !deadline.hasExpired() &&
               agent->state() == QProcess::Running)
            QTest::qWait(200);
    }
    return agent;
}

bool TestShellX11::finishesWithZero(QProcess& process, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (process.state() != QProcess::NotRunning && !deadline.hasExpired())
        QTest::qWait(100);
    if (process.state() != QProcess::NotRunning) {
        qWarning("tavo-sync did not end");
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning("tavo-sync ended with status %d code %d", int(process.exitStatus()), process.exitCode());
        return false;
    }
    return true;
}

XWindow TestShellX11::waitForTrayIcon(const QString& applicationName) {
    XWindow icon;
    // A bound for a start under the sanitizer on a loaded machine, not an expected duration.
    QDeadlineTimer deadline(60000);
    while (!(icon = trayIconOf(applicationName)).isValid() && !deadline.hasExpired())
        QTest::qWait(200);
    return icon;
}

WId TestShellX11::waitForPopup(qint64 pid, WId except, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        for (WId id : visibleWindowsOf(pid)) {
            const QRect geometry = geometryOf(id);
            if (id != except && windowName(id) != productName && geometry.height() > trayHeight / 2 &&
                !panelGeometry().contains(geometry))
                return id;
        }
        QTest::qWait(200);
    }
    return 0;
}

WId TestShellX11::mainWindowOf(qint64 pid) {
    for (WId id : visibleWindowsOf(pid)) {
        if (windowName(id) == productName)
            return id;
    }
    return 0;
}

void TestShellX11::trayLooksInThisProcess() {
    StandInManager manager;
    QQmlApplicationEngine engine;
    QObject::disconnect(&engine, &QQmlEngine::quit, nullptr, nullptr);
    Ui::registerQmlTypes();
    Ui::setRootContext(engine.rootContext(), &manager);
    engine.load(QUrl(QStringLiteral("qrc:/ui/main.qml")));
    QCOMPARE(engine.rootObjects().size(), 1);
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    QVERIFY(window);

    const QString self = QCoreApplication::applicationName();
    const XWindow icon = waitForTrayIcon(self);
    QVERIFY2(icon.isValid(), "the tray icon never docked into the tray");

    const struct {
        const char* status;
        void (StandInManager::*signal)();
    } looks[] = {{"idle", &StandInManager::idleUpdate},       {"active", &StandInManager::activeUpdate},
                 {"pausing", &StandInManager::pausingUpdate}, {"pause", &StandInManager::pauseUpdate},
                 {"exit", &StandInManager::exitUpdate},       {"idle", &StandInManager::idleUpdate}};
    for (const auto& look : looks) {
        emit(manager.*look.signal)();
        const QString status = QLatin1String(look.status);
        QCOMPARE(window->property("status").toString(), status);
        QImage shot;
        QTRY_VERIFY2_WITH_TIMEOUT(showsLook(shot = grab(trayIconOf(self).id), status),
                                  qPrintable(status + QStringLiteral(": ") + describe(paletteOf(shot))),
                                  10000);
        shot.save(artifactPath(QStringLiteral("tray-%1.png").arg(status)));
    }

    // The window with a log, as a user sees it after "Massimizza".
    for (int i = 1; i <= 12; ++i)
        emit manager.logUpdate(QStringLiteral("[2024-05-06 07:08:%1]Sincronizzazione Attiva [STATO: ACTIVE]")
                                   .arg(i, 2, 10, QLatin1Char('0')));
    emit manager.logUpdate(QStringLiteral(
        "[2024-05-06 07:09:00]Pazienti scaricati: 3\n[2024-05-06 07:09:00]Sessioni caricate: 2/2"));
    clickTrayIcon(self, 1);
    QTRY_VERIFY_WITH_TIMEOUT(window->isExposed(), 10000);
    // The log area shows the heading and the 14 lines of the entries (an empty log shows only
    // the heading).
    auto* logArea = window->findChild<QQuickItem*>(QStringLiteral("data"));
    QVERIFY(logArea);
    const QRect area =
        logArea->mapRectToScene(QRectF(0, 0, logArea->width(), logArea->height())).toAlignedRect();
    QImage shot;
    QTRY_VERIFY2_WITH_TIMEOUT(
        textLinesIn(shot = window->grabWindow(), area) == 15,
        qPrintable(QStringLiteral("%1 lines of text in the log area").arg(textLinesIn(shot, area))), 10000);
    shot.save(artifactPath(QStringLiteral("window-log.png")));
    window->hide();
    QVERIFY(manager.calls.isEmpty());
}

void TestShellX11::realProgramTrayAndWindow() {
    agents.push_back(startAgent(firstConfig));
    QProcess& agent = *agents.back();
    const XWindow icon = waitForTrayIcon(QStringLiteral("tavo-sync"));
    QVERIFY2(icon.isValid(), "tavo-sync never showed a tray icon");
    QImage shot;
    QTRY_VERIFY2_WITH_TIMEOUT(
        showsLook(shot = grab(trayIconOf(QStringLiteral("tavo-sync")).id), QStringLiteral("idle")),
        qPrintable(describe(paletteOf(shot))), 10000);
    shot.save(artifactPath(QStringLiteral("agent-tray-idle.png")));
    // The window starts hidden.
    QCOMPARE(mainWindowOf(agent.processId()), WId(0));

    for (int round = 0; round < 2; ++round) {
        clickTrayIcon(QStringLiteral("tavo-sync"), 1);
        QTRY_VERIFY_WITH_TIMEOUT(mainWindowOf(agent.processId()) != 0, 15000);
        const WId window = mainWindowOf(agent.processId());
        QCOMPARE(geometryOf(window).size(), QSize(640, 480));
        // Far enough apart not to count as a double click: a window longer than the toolkit's
        // double-click interval (400 ms), not a wait for something to happen.
        QTest::qWait(800);
        clickTrayIcon(QStringLiteral("tavo-sync"), 1);
        QTRY_VERIFY_WITH_TIMEOUT(mainWindowOf(agent.processId()) == 0, 15000);
        QTest::qWait(800);
    }
    QCOMPARE(agent.state(), QProcess::Running);
    QVERIFY(noRequestSeen());
}

void TestShellX11::realProgramMenu() {
    agents.push_back(startAgent(firstConfig));
    QProcess& agent = *agents.back();
    const qint64 pid = agent.processId();
    const XWindow icon = waitForTrayIcon(QStringLiteral("tavo-sync"));
    QVERIFY(icon.isValid());

    // Opens the menu with a right click and returns its window, after saving a picture of it.
    const auto openMenu = [&](const QString& picture) -> QRect {
        clickTrayIcon(QStringLiteral("tavo-sync"), 3);
        const WId popup = waitForPopup(pid, 0);
        if (!popup)
            return {};
        QTest::qWait(300);
        const QRect geometry = geometryOf(popup);
        QGuiApplication::primaryScreen()->grabWindow(0).copy(geometry).save(artifactPath(picture));
        return geometry;
    };
    // Entries are of equal height, stacked from the top of the menu.
    const auto chooseEntry = [](const QRect& menu, int index, int count) {
        const int entryHeight = menu.height() / count;
        clickAt(QPoint(menu.center().x(), menu.top() + entryHeight * index + entryHeight / 2), 1);
    };

    // Idle after the first cycle: "Pausa sincronizzazione", "Sincronizza ora", "Massimizza",
    // "Apri registro", "Esci".
    QImage idleShot;
    QTRY_VERIFY2_WITH_TIMEOUT(
        showsLook(idleShot = grab(trayIconOf(QStringLiteral("tavo-sync")).id), QStringLiteral("idle")),
        qPrintable(describe(paletteOf(idleShot))), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(activityLog().contains(QLatin1String("Sincronizzato [STATO: IDLE]")), 15000);
    const QRect idleMenu = openMenu(QStringLiteral("menu-idle.png"));
    QVERIFY2(idleMenu.isValid(), "no menu after a right click");
    chooseEntry(idleMenu, 0, 5);
    QImage shot;
    QTRY_VERIFY2_WITH_TIMEOUT(
        showsLook(shot = grab(trayIconOf(QStringLiteral("tavo-sync")).id), QStringLiteral("pause")),
        qPrintable(describe(paletteOf(shot))), 15000);
    shot.save(artifactPath(QStringLiteral("agent-tray-pause.png")));

    // Paused: the first entry is now "Riprendi sincronizzazione", a longer label than
    // "Pausa sincronizzazione", on a menu of the same five entries.
    const QRect pausedMenu = openMenu(QStringLiteral("menu-paused.png"));
    QVERIFY(pausedMenu.isValid());
    QCOMPARE(pausedMenu.height(), idleMenu.height());
    QVERIFY2(pausedMenu.width() > idleMenu.width(), "the paused menu should hold the longer resume label");
    chooseEntry(pausedMenu, 0, 5);
    QTRY_VERIFY2_WITH_TIMEOUT(
        showsLook(shot = grab(trayIconOf(QStringLiteral("tavo-sync")).id), QStringLiteral("idle")),
        qPrintable(describe(paletteOf(shot))), 15000);

    // "Massimizza" shows the window, which now holds the log of the two commands.
    const QRect menu = openMenu(QStringLiteral("menu-idle-again.png"));
    QCOMPARE(menu.size(), idleMenu.size());
    chooseEntry(menu, 2, 5);
    QTRY_VERIFY_WITH_TIMEOUT(mainWindowOf(pid) != 0, 15000);
    const WId window = mainWindowOf(pid);
    QTest::qWait(500);
    QGuiApplication::primaryScreen()->grabWindow(window).save(
        artifactPath(QStringLiteral("agent-window-log.png")));

    // Closing the window (as its close button does) hides it; the agent keeps running: the X
    // server delivers the close before the right click that follows, so the menu that opens below
    // was opened by an agent that had handled the close.
    QVERIFY(askToClose(window));
    QTRY_VERIFY_WITH_TIMEOUT(mainWindowOf(pid) == 0, 15000);

    // "Esci" ends it with code 0, and a new start right away succeeds.
    const QRect last = openMenu(QStringLiteral("menu-before-quit.png"));
    QVERIFY2(last.isValid(), "no menu after the window was closed");
    QCOMPARE(agent.state(), QProcess::Running);
    QVERIFY(trayIconOf(QStringLiteral("tavo-sync")).isValid());
    chooseEntry(last, 4, 5);
    QVERIFY(finishesWithZero(agent));
    QTRY_VERIFY_WITH_TIMEOUT(!trayIconOf(QStringLiteral("tavo-sync")).isValid(), 10000);

    agents.push_back(startAgent(firstConfig));
    QVERIFY2(waitForTrayIcon(QStringLiteral("tavo-sync")).isValid(), "a restart after \"Esci\" failed");
    QCOMPARE(agents.back()->state(), QProcess::Running);
    QVERIFY(noRequestSeen());
}

void TestShellX11::secondStartIsRefused() {
    OpenWatch watch(secondConfig + QStringLiteral("/R.A.R.U.Dodaridevaz"));
    QVERIFY(watch.isValid());
    // With these settings a start that runs does read them and does call the cloud at once, so
    // the watch and the listener below can see a start that should not have run.
    {
        agents.push_back(startAgent(secondConfig, false));
        QStringList seen;
        QTRY_VERIFY2_WITH_TIMEOUT((seen << watch.drain()).contains(QStringLiteral("TavoSync.conf")),
                                  qPrintable(seen.join(QLatin1Char(' '))), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(listener.hasPendingConnections() || listener.waitForNewConnection(0), 20000);
        // Ended as a logout ends it, in the middle of its first request.
        agents.back()->terminate();
        QVERIFY(finishesWithZero(*agents.back()));
        agents.pop_back();
        while (listener.hasPendingConnections())
            delete listener.nextPendingConnection();
    }

    agents.push_back(startAgent(firstConfig));
    QProcess& first = *agents.back();
    QVERIFY(waitForTrayIcon(QStringLiteral("tavo-sync")).isValid());
    watch.drain();

    // The second start has settings that would begin a cycle at once against the listener.
    agents.push_back(startAgent(secondConfig, false));
    QProcess& second = *agents.back();
    WId box = 0;
    QTRY_VERIFY_WITH_TIMEOUT((box = mainWindowOf(second.processId())) != 0, 30000);

    QCOMPARE(windowName(box), productName);

    // The texts are not readable from outside the process; a box built here with the expected
    // icon, texts and button must look exactly like the agent's, pixel for pixel.
    QMessageBox reference;
    reference.setIcon(QMessageBox::Critical);
    reference.setWindowTitle(productName);
    reference.setText(QString::fromUtf8("TAVO Sync gi\xc3\xa0 attivo."));
    reference.setInformativeText(
        QString::fromUtf8("Una seconda istanza di TAVO Sync \xc3\xa8 gi\xc3\xa0 attiva. Non \xc3\xa8 "
                          "possibile avere due istanze "
                          "attive contemporaneamente. L'attuale istanza verr\xc3\xa0 ora chiusa."));
    reference.setStandardButtons(QMessageBox::Ok);
    reference.setDefaultButton(QMessageBox::Ok);
    reference.setModal(false);
    reference.show();
    QVERIFY(QTest::qWaitForWindowExposed(&reference));
    const auto focusedShot = [](WId id) {
        run(QStringLiteral("xdotool"),
            {QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(id)});
        QTest::qWait(500);
        return QGuiApplication::primaryScreen()->grabWindow(id).toImage();
    };
    const QImage expected = focusedShot(reference.winId());
    const QImage actual = focusedShot(box);
    reference.hide();
    actual.save(artifactPath(QStringLiteral("second-start-box.png")));
    if (actual != expected)
        expected.save(artifactPath(QStringLiteral("second-start-box-expected.png")));
    QCOMPARE(actual.size(), expected.size());
    QVERIFY2(actual == expected, "the message box differs from one with the expected icon, texts and button");
    QCOMPARE(second.state(), QProcess::Running);

    // OK is the default button.
    run(QStringLiteral("xdotool"),
        {QStringLiteral("key"), QStringLiteral("--window"), QString::number(box), QStringLiteral("Return")});
    QVERIFY(finishesWithZero(second));

    QVERIFY2(watch.drain().isEmpty(), "the refused start read its settings");
    QVERIFY2(noRequestSeen(), "the refused start sent a request");
    QCOMPARE(first.state(), QProcess::Running);
    QVERIFY(trayIconOf(QStringLiteral("tavo-sync")).isValid());
}

void TestShellX11::terminationSignalsEndCleanly_data() {
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestShellX11::terminationSignalsEndCleanly() {
    QFETCH(int, signalNumber);
    agents.push_back(startAgent(firstConfig));
    QProcess& agent = *agents.back();
    QVERIFY(waitForTrayIcon(QStringLiteral("tavo-sync")).isValid());
    QVERIFY(::kill(static_cast<pid_t>(agent.processId()), signalNumber) == 0);
    QVERIFY(finishesWithZero(agent));

    // The guard was released: an immediate restart runs as the instance, with no message box.
    agents.push_back(startAgent(firstConfig));
    QProcess& restarted = *agents.back();
    QVERIFY2(waitForTrayIcon(QStringLiteral("tavo-sync")).isValid(),
             "the restart did not become the instance");
    QCOMPARE(mainWindowOf(restarted.processId()), WId(0));
    QVERIFY(::kill(static_cast<pid_t>(restarted.processId()), SIGTERM) == 0);
    QVERIFY(finishesWithZero(restarted));
}

bool TestShellX11::chooseMenuEntry(qint64 pid, int index, int count, const QString& picture) {
    clickTrayIcon(QStringLiteral("tavo-sync"), 3);
    const WId popup = waitForPopup(pid, 0);
    if (!popup)
        return false;
    QTest::qWait(300);
    const QRect menu = geometryOf(popup);
    if (!picture.isEmpty())
        QGuiApplication::primaryScreen()->grabWindow(0).copy(menu).save(artifactPath(picture));
    const int entryHeight = menu.height() / count;
    clickAt(QPoint(menu.center().x(), menu.top() + entryHeight * index + entryHeight / 2), 1);
    return true;
}

QImage TestShellX11::trayToolTip(qint64 pid, const QString& picture) {
    // The pointer comes to rest on the icon from outside it; a tooltip that does not come (the
    // toolkit skips one right after a click there) gets another approach.
    WId tip = 0;
    for (int attempt = 0; attempt < 4 && !tip; ++attempt) {
        run(QStringLiteral("xdotool"),
            {QStringLiteral("mousemove"), QStringLiteral("20"), QStringLiteral("700")});
        QTest::qWait(400);
        const XWindow icon = trayIconOf(QStringLiteral("tavo-sync"));
        run(QStringLiteral("xdotool"),
            {QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(icon.id),
             QString::number(icon.geometry.width() / 2 - 1),
             QString::number(icon.geometry.height() / 2 - 1)});
        QTest::qWait(100);
        run(QStringLiteral("xdotool"),
            {QStringLiteral("mousemove_relative"), QStringLiteral("1"), QStringLiteral("1")});
        tip = waitForPopup(pid, 0, 5000);
    }
    QImage image;
    if (tip) {
        QTest::qWait(300);
        image = grab(tip).convertToFormat(QImage::Format_RGB32);
        image.save(artifactPath(picture));
    }
    // Away from the icon, so the tooltip goes.
    run(QStringLiteral("xdotool"),
        {QStringLiteral("mousemove"), QStringLiteral("20"), QStringLiteral("700")});
    QDeadlineTimer gone(10000);
    while (tip && isViewable(tip) && !gone.hasExpired())
        QTest::qWait(100);
    return image;
}

namespace {
// A tooltip with this text as this process draws it, the way the agent's tray icon shows its own.
QImage referenceToolTip(const QString& text) {
    QToolTip::showText(QPoint(200, 400), text);
    QWidget* label = nullptr;
    QDeadlineTimer deadline(5000);
    while (!label && !deadline.hasExpired()) {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->inherits("QTipLabel") && w->isVisible())
                label = w;
        }
        if (!label)
            QTest::qWait(50);
    }
    QImage image;
    if (label) {
        QTest::qWait(500);
        image = label->grab().toImage().convertToFormat(QImage::Format_RGB32);
    }
    QToolTip::hideText();
    return image;
}

int countNear(const QImage& image, int r, int g, int b) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb px = image.pixel(x, y);
            const int dr = qRed(px) - r, dg = qGreen(px) - g, db = qBlue(px) - b;
            n += dr * dr + dg * dg + db * db < 30 * 30;
        }
    return n;
}
} // namespace

// The cloud drops every connection: the first cycle, right after the start, ends in the attention
// look with the reason in the tooltip; a notification comes once the failures have lasted longer
// than the threshold, not before, and only once; "Sincronizza ora" runs the cycles; when the cloud
// answers again the next cycle restores the idle look and says so once more.
void TestShellX11::failingCloudAttentionNotificationAndSyncNow() {
    // Long enough for the start, two failed cycles, a screenshot, a tooltip and a menu click to fit
    // before it under the sanitizer build on a loaded machine (9 s did not), so that "no
    // notification yet" is checked while it still means something.
    const int alertAfterMs = 18000;
    const QString config = settingsRoot.filePath(QStringLiteral("failing"));
    QVERIFY(writeSettings(config, 3600 * 1000, cloud->host(), QStringLiteral("AlertAfterMinutes=0.3\n")));
    QVERIFY(cloud->addFault(QJsonObject{{"path", ".*"}, {"times", -1}, {"drop", true}}));
    QFile::remove(activityLogPath());
    QFile::remove(dataHome.filePath(QStringLiteral("R.A.R.U.Dodaridevaz/TavoSync/status.ini")));
    // "Apri registro" reaches this stand-in for the desktop's opener.
    QTemporaryDir bin;
    const QString opened = bin.filePath(QStringLiteral("opened"));
    {
        QFile opener(bin.filePath(QStringLiteral("xdg-open")));
        QVERIFY(opener.open(QIODevice::WriteOnly));
        opener.write(QStringLiteral("#!/bin/sh\nprintf '%s' \"$1\" > '%1'\n").arg(opened).toUtf8());
        opener.close();
        opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    pathPrefix = bin.path();
    QElapsedTimer sinceStart;
    sinceStart.start();
    agents.push_back(startAgent(config));
    pathPrefix.clear();
    const qint64 pid = agents.back()->processId();
    QVERIFY(waitForTrayIcon(QStringLiteral("tavo-sync")).isValid());
    const auto failedCycles = [this] { return activityLog().count(QLatin1String("Sync NON COMPLETATO!")); };
    const auto notifications = [this] { return activityLog().count(QLatin1String("]Notifica: ")); };

    QTRY_COMPARE_WITH_TIMEOUT(failedCycles(), 1, 20000);
    QImage shot;
    QTRY_VERIFY2_WITH_TIMEOUT(
        showsLook(shot = grab(trayIconOf(QStringLiteral("tavo-sync")).id), QStringLiteral("attention")),
        qPrintable(describe(paletteOf(shot))), 10000);
    shot.save(artifactPath(QStringLiteral("agent-tray-attention.png")));
    QCOMPARE(notifications(), 0);

    const QString attentionTip =
        productName + QStringLiteral(" (Sincronizzazione non completata)\nCloud non raggiungibile - Ultima "
                                     "sincronizzazione riuscita: mai");
    const QImage tip = trayToolTip(pid, QStringLiteral("agent-tooltip-attention.png"));
    QVERIFY2(!tip.isNull(), "no tooltip on the tray icon");
    const QImage expectedTip = referenceToolTip(attentionTip);
    if (tip != expectedTip)
        expectedTip.save(artifactPath(QStringLiteral("agent-tooltip-attention-expected.png")));
    QVERIFY2(tip == expectedTip, "the tooltip differs from one with the expected reason");

    // A second failed cycle, well within the threshold: still no notification.
    QVERIFY(chooseMenuEntry(pid, 1, 5, QStringLiteral("menu-attention.png")));
    QTRY_COMPARE_WITH_TIMEOUT(failedCycles(), 2, 20000);
    QVERIFY2(sinceStart.elapsed() < alertAfterMs, "the threshold passed before the second cycle was checked");
    QCOMPARE(notifications(), 0);

    // Past the threshold the next failed cycle notifies, once.
    while (sinceStart.elapsed() < alertAfterMs + 3000)
        QTest::qWait(200);
    QVERIFY(chooseMenuEntry(pid, 1, 5));
    QTRY_COMPARE_WITH_TIMEOUT(failedCycles(), 3, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(notifications(), 1, 10000);
    QVERIFY(activityLog().contains(QLatin1String(
        "]Notifica: TAVO Sync: sincronizzazione non riuscita - Le registrazioni non raggiungono il cloud da "
        "oltre 18 secondi. Motivo: Cloud non raggiungibile. Ultima sincronizzazione riuscita: mai.")));
    // The desktop shows it: without a notification service, as a balloon by the tray icon.
    const WId balloon = waitForPopup(pid, 0);
    QVERIFY2(balloon, "no notification on the desktop");
    QGuiApplication::primaryScreen()->grabWindow(balloon).save(
        artifactPath(QStringLiteral("agent-notification.png")));
    QVERIFY(chooseMenuEntry(pid, 1, 5));
    QTRY_COMPARE_WITH_TIMEOUT(failedCycles(), 4, 20000);
    QCOMPARE(notifications(), 1);

    // "Apri registro" opens the folder of the log file.
    QVERIFY(chooseMenuEntry(pid, 3, 5));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(opened), 10000);
    {
        QFile file(opened);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(file.readAll()),
                 QUrl::fromLocalFile(QFileInfo(activityLogPath()).absolutePath()).toString());
    }

    // The cloud answers again: "Sincronizza ora" completes a cycle, the idle look is back.
    QVERIFY(cloud->clearFaults());
    QVERIFY(chooseMenuEntry(pid, 1, 5));
    QTRY_VERIFY_WITH_TIMEOUT(activityLog().contains(QLatin1String("Sincronizzato [STATO: IDLE]")), 20000);
    QTRY_VERIFY2_WITH_TIMEOUT(
        showsLook(shot = grab(trayIconOf(QStringLiteral("tavo-sync")).id), QStringLiteral("idle")),
        qPrintable(describe(paletteOf(shot))), 10000);
    QCOMPARE(notifications(), 2);
    QVERIFY(activityLog().contains(QLatin1String("]Notifica: TAVO Sync: sincronizzazione ripristinata - ")));
    // The balloon of that notification goes with a click; then the idle tooltip can show.
    if (const WId recovered = waitForPopup(pid, 0)) {
        QGuiApplication::primaryScreen()->grabWindow(recovered).save(
            artifactPath(QStringLiteral("agent-notification-recovered.png")));
        click(recovered, QPoint(20, 20), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!isViewable(recovered), 15000);
    }
    // The idle tooltip names the time of the cycle that completed, as the recovery notice gives it.
    const QRegularExpressionMatch recoveredAt =
        QRegularExpression(
            QStringLiteral("sincronizzazione ripristinata - .*Ultima sincronizzazione riuscita: "
                           "([^\\n]+)\\.\\n"))
            .match(activityLog());
    QVERIFY2(recoveredAt.hasMatch(), "no time of the last completed cycle in the recovery notice");
    const QImage idleTip = trayToolTip(pid, QStringLiteral("agent-tooltip-idle.png"));
    QVERIFY2(!idleTip.isNull(), "no tooltip on the tray icon");
    const QImage expectedIdleTip = referenceToolTip(
        productName + QStringLiteral(" (Sincronizzato)\nUltima sincronizzazione riuscita: ") +
        recoveredAt.captured(1));
    if (idleTip != expectedIdleTip)
        expectedIdleTip.save(artifactPath(QStringLiteral("agent-tooltip-idle-expected.png")));
    QVERIFY2(idleTip == expectedIdleTip, "the idle tooltip differs from one with the time of the last cycle");
    QCOMPARE(failedCycles(), 4);
}

// A raw-file upload the cloud holds back shows its file and a progress bar in the window.
void TestShellX11::uploadProgressInTheWindow() {
    TestDatabase uploadDb;
    QVERIFY(uploadDb.isValid());
    QVERIFY(uploadDb.exec(QStringLiteral(
        "INSERT INTO Settings (id, value) VALUES ('last_sync', '');"
        "INSERT INTO Patients (name, surname, fiscalcode, birthdate, sex, height, weight, synced_at) VALUES "
        "('Anna', 'Bianchi', 'RSSNNA80A41H501X', 315532800, 'F', 165, 60, 1);"
        "INSERT INTO Sessions (id, patientFC, status, startRecDate, startSetupDate, endRecDate, "
        "dataPathName) "
        "VALUES (1, 'RSSNNA80A41H501X', 'CLOSED', 1700000000, 1699999000, 1700003600, 'S1');")));
    QVERIFY(QDir(uploadDb.folder()).mkpath(QStringLiteral("S1")));
    for (const char* name : {"ecg.txt", "breath.txt", "imu.txt", "logfile.txt"}) {
        QFile file(uploadDb.folder() + QStringLiteral("/S1/") + QLatin1String(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write(QByteArray(12 * 1024 * 1024, '7')) == 12 * 1024 * 1024);
    }
    const QString config = settingsRoot.filePath(QStringLiteral("upload"));
    QVERIFY(writeSettings(config, 3600 * 1000, cloud->host(), QString(), &uploadDb));
    QVERIFY(cloud->addFault(QJsonObject{
        {"method", "POST"}, {"path", "^/session/[^/]+/raw$"}, {"times", -1}, {"delay_ms", 2500}}));
    QFile::remove(activityLogPath());
    agents.push_back(startAgent(config));
    const qint64 pid = agents.back()->processId();
    clickTrayIcon(QStringLiteral("tavo-sync"), 1);
    QTRY_VERIFY_WITH_TIMEOUT(mainWindowOf(pid) != 0, 15000);
    const WId window = mainWindowOf(pid);

    // The bar's filling is the only green of the window.
    QImage shot;
    QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired() && countNear(shot = grab(window), 0x2e, 0x7d, 0x32) < 20)
        QTest::qWait(100);
    QVERIFY2(countNear(shot, 0x2e, 0x7d, 0x32) >= 20, "no upload progress in the window");
    shot.save(artifactPath(QStringLiteral("agent-window-upload.png")));

    QTRY_VERIFY_WITH_TIMEOUT(activityLog().contains(QLatin1String("Sincronizzato [STATO: IDLE]")), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(countNear(shot = grab(window), 0x2e, 0x7d, 0x32), 0, 10000);
    shot.save(artifactPath(QStringLiteral("agent-window-status.png")));
    QVERIFY(cloud->clearFaults());
}

// On a desktop without a tray the window is the agent's only face: it is shown, the log says why,
// and the icon moves into a tray as soon as one appears.
void TestShellX11::startWithoutTrayShowsTheWindow() {
    stopTrayer();
    QTRY_VERIFY_WITH_TIMEOUT(!QSystemTrayIcon::isSystemTrayAvailable(), 10000);
    QFile::remove(activityLogPath());
    agents.push_back(startAgent(firstConfig, false));
    const qint64 pid = agents.back()->processId();
    QTRY_VERIFY_WITH_TIMEOUT(mainWindowOf(pid) != 0, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(activityLog().contains(QLatin1String("]Nessuna area di notifica (system tray) "
                                                                  "disponibile")),
                             10000);
    QTRY_VERIFY_WITH_TIMEOUT(activityLog().contains(QLatin1String("Sincronizzato [STATO: IDLE]")), 20000);
    QTest::qWait(300);
    grab(mainWindowOf(pid)).save(artifactPath(QStringLiteral("agent-window-no-tray.png")));

    QVERIFY(startTrayer());
    QVERIFY2(waitForTrayIcon(QStringLiteral("tavo-sync")).isValid(),
             "the icon did not move into the new tray");
    QTRY_VERIFY_WITH_TIMEOUT(activityLog().contains(QLatin1String("]Area di notifica disponibile")), 10000);
    QCOMPARE(agents.back()->state(), QProcess::Running);
}

void TestShellX11::informationOptionsNeedNoDisplay_data() {
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("start");
    QTest::newRow("--version") << "--version"
                               << "TAVO Sync - Versione 1.0.0\n";
    QTest::newRow("--help") << "--help"
                            << "Uso: tavo-sync [opzioni]\n";
}

void TestShellX11::informationOptionsNeedNoDisplay() {
    QFETCH(QString, option);
    QFETCH(QString, start);
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(TAVO_SYNC_EXE), {option});
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    QVERIFY(QString::fromUtf8(process.readAllStandardOutput()).startsWith(start));
}

int main(int argc, char** argv) {
    // The display must outlive the QApplication connected to it. The tests start and stop the
    // tray themselves (one of them starts the agent without a tray).
    VirtualDisplay::Options options;
    options.screen = QSize(1280, 800);
    options.tray = false;
    VirtualDisplay display(options);
    if (!display.start()) {
        std::fprintf(stderr, "tst_shell_x11: %s\n", qPrintable(display.error()));
        return 1;
    }
    qputenv("DISPLAY", display.display().toLatin1());
    qputenv("QT_QPA_PLATFORM", "xcb");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    int status = 0;
    {
        QApplication app(argc, argv);
        TestShellX11 test;
        status = QTest::qExec(&test, argc, argv);
    }
    return status;
}

#include "tst_shell_x11.moc"
