// The window description ui/main.qml, loaded headless from the compiled-in resources as the agent
// loads it, with a stand-in for the SyncManager that has the manager's signals and slots and
// records every call the window makes.
#include "support/StandInManager.h"
#include "ui/QmlSetup.h"

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QtTest>
#include <memory>

namespace {

// Warnings the window description produces while a test runs; any of them fails the test.
QStringList qmlWarnings;
// The message handler that was installed before collectQmlWarnings. It is kept so that every
// message still reaches it after being inspected.
QtMessageHandler previousHandler = nullptr;

// Warnings, criticals and fatals whose text names main.qml are added to qmlWarnings, and cleanup
// fails the test if any were collected. Debug and info messages never count. Every message is then
// passed on to the earlier handler, so the usual test output is not lost.
void collectQmlWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg && message.contains(QLatin1String("main.qml")))
        qmlWarnings << message;
    if (previousHandler)
        previousHandler(type, context, message);
}

} // namespace

// init loads a fresh window for every test function and every data row, and cleanup destroys it.
// No look, log content or visibility carries over from one case to the next.
class TestTrayWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void loadsHiddenInIdleLook();
    void looks_data();
    void looks();
    void menuEntriesFollowStatus_data();
    void menuEntriesFollowStatus();
    void pauseAndResumeEntries();
    void showEntry();
    void quitEntry_data();
    void quitEntry();
    void activation_data();
    void activation();
    void contextActivationOpensMenu();
    void activationWhileMinimisedHides();
    void closeIsRefused();
    void logTrimming_data();
    void logTrimming();
    void logShowsMarkupAsText();
    void idleLookFollowsLastCycle_data();
    void idleLookFollowsLastCycle();
    void addedMenuEntries();
    void statusArea();

private:
    // Maps a status name to the manager signal that produces that look. Any other name records a
    // failure through QFAIL, which returns only from this helper.
    void emitLook(const QString& status);
    // The log the window holds; its log area shows exactly this whenever the window is visible.
    QString logText() const {
        // A QML function returns its value as a QVariant. If the call fails, the variant stays
        // invalid and an empty string comes back.
        QVariant text;
        QMetaObject::invokeMethod(window, "logText", Q_RETURN_ARG(QVariant, text));
        return text.toString();
    }
    // This is the window's own count of lines in its log string. areaLines reads the text area's
    // lineCount instead, and logTrimming requires the two to agree.
    int logLines() const { return window->property("logLineCount").toInt(); }
    QString areaText() const { return log->property("text").toString(); }
    int areaLines() const { return log->property("lineCount").toInt(); }
    // Searches every descendant of the window by objectName and returns null when none matches.
    // Callers verify the result before using it.
    QObject* item(const char* name) const { return window->findChild<QObject*>(QLatin1String(name)); }
    QStringList visibleEntries() const;
    void trigger(const char* itemName);

    // The engine's quit signal is connected to a lambda that writes into manager->calls. For that
    // reason cleanup destroys the engine before the manager.
    std::unique_ptr<StandInManager> manager;
    std::unique_ptr<QQmlApplicationEngine> engine;
    // These four point into objects owned by the engine. They are valid only between init and
    // cleanup, which sets them back to null.
    QQuickWindow* window = nullptr;
    QSystemTrayIcon* tray = nullptr;
    QObject* menu = nullptr;
    QObject* log = nullptr;
    // Quit and exit requests from the engine, in arrival order, recorded as "quit" or "exit N"
    // where N is the code.
    QStringList quitRequests;
};

namespace {
// Renders the icon at 40x40, the size initTestCase requires of every state image. It then converts
// to ARGB32 so that two images compare pixel by pixel whatever format the pixmap produced.
QImage iconImage(const QIcon& icon) {
    return icon.pixmap(40, 40).toImage().convertToFormat(QImage::Format_ARGB32);
}
// The picture an icon made of the resource shows. It goes through a pixmap like the tray's icon:
// a pixmap holds premultiplied colours, and going there and back rounds the colours of
// translucent pixels by one step or not depending on the processor's instructions that Qt uses
// (seen: 59 read back as 60 on a processor with AVX-512), so the file read directly is no fixed
// reference.
QImage resourceImage(const QString& path) {
    return iconImage(QIcon(path));
}
// Used as the window title, as the window's name property, and as the start of every tray tooltip
// the tests expect.
const QString productName = QStringLiteral("TAVO Sync - Versione 1.0.0");
} // namespace

void TestTrayWindow::initTestCase() {
    // The handler is installed once for the whole run, before any engine loads the window, so
    // warnings from every load and teardown reach qmlWarnings.
    previousHandler = qInstallMessageHandler(collectQmlWarnings);
    // Registration must happen before the first engine->load in init, because loading main.qml
    // uses these types.
    Ui::registerQmlTypes();
    // The five state icons must be real images of the agent's resources.
    for (const char* name : {":/active_state.png", ":/idle_state.png", ":/pause_state.png",
                             ":/pausing_state.png", ":/exiting_state.png", ":/attention_state.png"}) {
        // Each file is read directly rather than through iconImage. This checks the resource
        // itself (present, 40x40, with an alpha channel) rather than how it renders.
        const QImage image{QString::fromLatin1(name)};
        QVERIFY2(!image.isNull(), name);
        QCOMPARE(image.size(), QSize(40, 40));
        QVERIFY(image.hasAlphaChannel());
    }
    const QImage appIcon(QStringLiteral(":/ecg.ico"));
    QCOMPARE(appIcon.size(), QSize(512, 512));
}

// init runs before every test function and every data row, so each case starts from a freshly
// loaded, hidden window in the idle look.
void TestTrayWindow::init() {
    // Both lists hold results for one case only. Clearing them keeps entries from an earlier row
    // out of this one.
    qmlWarnings.clear();
    quitRequests.clear();
    // Each call the window makes is recorded with the window's status and the tray icon's
    // visibility at that moment, and answered the way the real manager answers it.
    manager = std::make_unique<StandInManager>();
    // With answers on, a call such as PauseSync is followed by the manager's own signal.
    // pauseAndResumeEntries turns this off to see the look the menu applied by itself.
    manager->answers = true;
    // Each recorded call is followed by this text, so a call reads, for example, "PauseSync
    // status=pausing tray=shown". It reads window and tray at the moment of the call, so no call
    // may happen before both are set further down.
    manager->context = [this] {
        return QStringLiteral("status=%1 tray=%2")
            .arg(window->property("status").toString(),
                 tray->isVisible() ? QStringLiteral("shown") : QStringLiteral("hidden"));
    };
    engine = std::make_unique<QQmlApplicationEngine>();
    // The engine would end the whole test run on Qt.quit(); record the request instead.
    QObject::disconnect(engine.get(), &QQmlEngine::quit, nullptr, nullptr);
    QObject::disconnect(engine.get(), &QQmlEngine::exit, nullptr, nullptr);
    connect(engine.get(), &QQmlEngine::quit, this, [this] { quitRequests << QStringLiteral("quit"); });
    // Quit is also appended to manager->calls, so quitEntry can check in a single list that it
    // comes after ExitSync.
    connect(engine.get(), &QQmlEngine::quit, manager.get(),
            [this] { manager->calls << QStringLiteral("quit"); });
    connect(engine.get(), &QQmlEngine::exit, this,
            [this](int code) { quitRequests << QStringLiteral("exit %1").arg(code); });

    // The context must be set before load so that main.qml already sees the manager when its
    // bindings are first evaluated.
    Ui::setRootContext(engine->rootContext(), manager.get());
    engine->load(QUrl(QStringLiteral("qrc:/ui/main.qml")));
    // A failed load leaves no root object, so the test stops here instead of dereferencing a null
    // window.
    QCOMPARE(engine->rootObjects().size(), 1);
    window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
    QVERIFY(window);
    // With no name given, findChild returns the first tray icon among all descendants of the
    // window.
    tray = window->findChild<QSystemTrayIcon*>();
    QVERIFY(tray);
    menu = item("trayMenu");
    QVERIFY(menu);
    // "data" is the objectName of the log text area.
    log = item("data");
    QVERIFY(log);
}

void TestTrayWindow::cleanup() {
    // A test may leave the tray menu open, as contextActivationOpensMenu does. The menu is closed
    // before the engine that owns it is destroyed.
    if (menu)
        QMetaObject::invokeMethod(menu, "__dismissMenu");
    // The engine goes first because it owns window, tray and menu, and its objects stay connected
    // to the manager until then.
    engine.reset();
    manager.reset();
    window = nullptr;
    tray = nullptr;
    menu = nullptr;
    log = nullptr;
    // This check runs last, after teardown, so warnings raised while destroying the window also
    // fail the current case.
    QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
}

void TestTrayWindow::emitLook(const QString& status) {
    if (status == QLatin1String("idle"))
        emit manager->idleUpdate();
    else if (status == QLatin1String("active"))
        emit manager->activeUpdate();
    else if (status == QLatin1String("pausing"))
        emit manager->pausingUpdate();
    else if (status == QLatin1String("pause"))
        emit manager->pauseUpdate();
    else if (status == QLatin1String("exit"))
        emit manager->exitUpdate();
    else
        QFAIL("unknown status");
}

// Collects the texts of four fixed entries in the order of this list, skipping any that are
// missing or hidden. The expected lists in menuEntriesFollowStatus_data follow this same order.
// syncNowItem and openLogItem are checked separately in addedMenuEntries.
QStringList TestTrayWindow::visibleEntries() const {
    QStringList entries;
    for (const char* name : {"resumeItem", "pauseItem", "showItem", "quitItem"}) {
        QObject* entry = item(name);
        if (entry && entry->property("visible").toBool())
            entries << entry->property("text").toString();
    }
    return entries;
}

// An entry that is missing or hidden fails the test instead of being triggered, because a user
// could not click it. invokeMethod returns false if the entry has no trigger method.
void TestTrayWindow::trigger(const char* itemName) {
    QObject* entry = item(itemName);
    QVERIFY2(entry, itemName);
    QVERIFY(entry->property("visible").toBool());
    QVERIFY(QMetaObject::invokeMethod(entry, "trigger"));
}

void TestTrayWindow::loadsHiddenInIdleLook() {
    QVERIFY(!window->isVisible());
    QCOMPARE(window->visibility(), QWindow::Hidden);
    QCOMPARE(window->title(), productName);
    QCOMPARE(window->size(), QSize(640, 480));
    QCOMPARE(window->property("name").toString(), productName);
    QCOMPARE(window->property("lines_max").toInt(), 200);

    QCOMPARE(window->property("status").toString(), QStringLiteral("idle"));
    QVERIFY(tray->isVisible());
    QCOMPARE(tray->toolTip(), productName + QStringLiteral(" (Sincronizzato)"));
    QCOMPARE(iconImage(tray->icon()), resourceImage(QStringLiteral(":/idle_state.png")));

    // The initial log is a heading followed by two newlines, which makes three lines. logTrimming
    // builds its expected list from the same start.
    QCOMPARE(logText(), QString::fromUtf8("Registro delle attivit\xc3\xa0...\n\n"));
    QVERIFY(log->property("readOnly").toBool());
    // Loading alone never calls the manager.
    QVERIFY(manager->calls.isEmpty());
}

// Each row gives a status name, the icon resource that look must show, and the text that appears
// in parentheses after productName in the tooltip.
void TestTrayWindow::looks_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("icon");
    QTest::addColumn<QString>("suffix");
    QTest::newRow("idleUpdate") << "idle"
                                << ":/idle_state.png"
                                << "Sincronizzato";
    QTest::newRow("activeUpdate") << "active"
                                  << ":/active_state.png"
                                  << "Sincronizzazione in corso";
    QTest::newRow("pausingUpdate") << "pausing"
                                   << ":/pausing_state.png"
                                   << "In Pausing";
    QTest::newRow("pauseUpdate") << "pause"
                                 << ":/pause_state.png"
                                 << "In Pausa";
    QTest::newRow("exitUpdate") << "exit"
                                << ":/exiting_state.png"
                                << "In Uscita";
}

void TestTrayWindow::looks() {
    QFETCH(QString, status);
    QFETCH(QString, icon);
    QFETCH(QString, suffix);
    // From every other look, so that each of the three parts really changes.
    for (const char* fromName : {"idle", "active", "pausing", "pause", "exit"}) {
        const QString from = QString::fromLatin1(fromName);
        if (from == status)
            continue;
        // Checking the status after the first emit ensures the look really starts from another
        // state before the target look is applied.
        emitLook(from);
        QCOMPARE(window->property("status").toString(), from);
        emitLook(status);
        QCOMPARE(window->property("status").toString(), status);
        // For the pause row, for example, the expected tooltip is productName followed by " (In
        // Pausa)".
        QCOMPARE(tray->toolTip(), productName + QStringLiteral(" (") + suffix + QLatin1Char(')'));
        QCOMPARE(iconImage(tray->icon()), resourceImage(icon));
    }
    // A look never calls the manager back nor touches the window.
    QVERIFY(manager->calls.isEmpty());
    QVERIFY(!window->isVisible());
}

// The pause entry shows in idle and active, the resume entry in pausing and pause, and neither
// shows in exit. Show and quit are always present.
void TestTrayWindow::menuEntriesFollowStatus_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<QStringList>("entries");
    const QString resume = QStringLiteral("Riprendi sincronizzazione");
    const QString pause = QStringLiteral("Pausa sincronizzazione");
    const QString show = QStringLiteral("Massimizza");
    const QString quit = QStringLiteral("Esci");
    QTest::newRow("idle") << "idle" << QStringList{pause, show, quit};
    QTest::newRow("active") << "active" << QStringList{pause, show, quit};
    QTest::newRow("pausing") << "pausing" << QStringList{resume, show, quit};
    QTest::newRow("pause") << "pause" << QStringList{resume, show, quit};
    QTest::newRow("exit") << "exit" << QStringList{show, quit};
}

void TestTrayWindow::menuEntriesFollowStatus() {
    QFETCH(QString, status);
    QFETCH(QStringList, entries);
    emitLook(status);
    QCOMPARE(visibleEntries(), entries);
}

void TestTrayWindow::pauseAndResumeEntries() {
    // Pause: the pausing look is applied before the manager hears of it; its answers then win.
    trigger("pauseItem");
    // The recorded status "pausing" proves the menu applied its look before calling PauseSync. The
    // window's status afterwards is "pause" because the manager's answer arrives after the call.
    QCOMPARE(manager->calls, QStringList{QStringLiteral("PauseSync status=pausing tray=shown")});
    QCOMPARE(window->property("status").toString(), QStringLiteral("pause"));
    QCOMPARE(iconImage(tray->icon()), resourceImage(QStringLiteral(":/pause_state.png")));

    // Resume: the active look first, then the manager's idle answer.
    manager->calls.clear();
    // This mirrors the pause case: ActiveSync is recorded while the status is "active", and the
    // answer then brings the idle look back.
    trigger("resumeItem");
    QCOMPARE(manager->calls, QStringList{QStringLiteral("ActiveSync status=active tray=shown")});
    QCOMPARE(window->property("status").toString(), QStringLiteral("idle"));
    QCOMPARE(tray->toolTip(), productName + QStringLiteral(" (Sincronizzato)"));

    // Without an answer the look the menu applied stays.
    manager->answers = false;
    manager->calls.clear();
    emitLook(QStringLiteral("active"));
    trigger("pauseItem");
    QCOMPARE(manager->calls, QStringList{QStringLiteral("PauseSync status=pausing tray=shown")});
    QCOMPARE(tray->toolTip(), productName + QStringLiteral(" (In Pausing)"));
    trigger("resumeItem");
    QCOMPARE(window->property("status").toString(), QStringLiteral("active"));
    QCOMPARE(tray->toolTip(), productName + QStringLiteral(" (Sincronizzazione in corso)"));
    // None of these entries show the window or ask the application to quit.
    QVERIFY(window->isVisible() == false);
    QVERIFY(quitRequests.isEmpty());
}

void TestTrayWindow::showEntry() {
    // The show entry is visible in every status. These three are sampled to check that showing
    // leaves the status untouched.
    for (const char* statusName : {"idle", "pause", "exit"}) {
        const QString status = QString::fromLatin1(statusName);
        emitLook(status);
        trigger("showItem");
        QTRY_VERIFY(window->isVisible());
        // Shown at its normal size, not maximised.
        QCOMPARE(window->visibility(), QWindow::Windowed);
        QCOMPARE(window->size(), QSize(640, 480));
        // The window is hidden directly so the next round starts hidden, as it does after init.
        window->hide();
        QCOMPARE(window->property("status").toString(), status);
    }
    QVERIFY(manager->calls.isEmpty());
    QVERIFY(quitRequests.isEmpty());
}

void TestTrayWindow::quitEntry_data() {
    QTest::addColumn<QString>("status");
    QTest::newRow("idle") << "idle";
    QTest::newRow("active") << "active";
    QTest::newRow("pause") << "pause";
}

// Quit is checked from three starting looks. Each must end in the same exit look and the same
// single quit request.
void TestTrayWindow::quitEntry() {
    QFETCH(QString, status);
    emitLook(status);
    trigger("quitItem");
    // The exit look and the hidden tray icon come before the manager is told; the quit last.
    QCOMPARE(manager->calls,
             (QStringList{QStringLiteral("ExitSync status=exit tray=hidden"), QStringLiteral("quit")}));
    // Quit arrives through the engine's quit signal, not through exit with a code.
    QCOMPARE(quitRequests, QStringList{QStringLiteral("quit")});
    QVERIFY(!tray->isVisible());
    QCOMPARE(tray->toolTip(), productName + QStringLiteral(" (In Uscita)"));
    QCOMPARE(iconImage(tray->icon()), resourceImage(QStringLiteral(":/exiting_state.png")));
}

// Unknown is included alongside the three click reasons. Every reason in this table toggles the
// window, and none of them opens the menu.
void TestTrayWindow::activation_data() {
    QTest::addColumn<int>("reason");
    QTest::newRow("Trigger (single click)") << int(QSystemTrayIcon::Trigger);
    QTest::newRow("DoubleClick") << int(QSystemTrayIcon::DoubleClick);
    QTest::newRow("MiddleClick") << int(QSystemTrayIcon::MiddleClick);
    QTest::newRow("Unknown") << int(QSystemTrayIcon::Unknown);
}

// Emitting the reason three times goes shown, hidden, shown, which proves that activation toggles
// the window each time rather than only showing it once.
void TestTrayWindow::activation() {
    QFETCH(int, reason);
    const auto activationReason = static_cast<QSystemTrayIcon::ActivationReason>(reason);
    emit tray->activated(activationReason);
    QTRY_VERIFY(window->isVisible());
    QVERIFY(!menu->property("__popupVisible").toBool());
    emit tray->activated(activationReason);
    QTRY_VERIFY(!window->isVisible());
    QCOMPARE(window->visibility(), QWindow::Hidden);
    emit tray->activated(activationReason);
    QTRY_VERIFY(window->isVisible());
    QVERIFY(manager->calls.isEmpty());
    QCOMPARE(window->property("status").toString(), QStringLiteral("idle"));
}

void TestTrayWindow::contextActivationOpensMenu() {
    // Pins the numeric value of Context to 1 before it is emitted.
    QCOMPARE(int(QSystemTrayIcon::Context), 1);
    emit tray->activated(QSystemTrayIcon::Context);
    QTRY_VERIFY(menu->property("__popupVisible").toBool());
    // The menu does not touch the window.
    QVERIFY(!window->isVisible());
    QVERIFY(manager->calls.isEmpty());
    QMetaObject::invokeMethod(menu, "__dismissMenu");
    QTRY_VERIFY(!menu->property("__popupVisible").toBool());

    // Also while the window is shown: it stays shown.
    window->show();
    QTRY_VERIFY(window->isVisible());
    emit tray->activated(QSystemTrayIcon::Context);
    QTRY_VERIFY(menu->property("__popupVisible").toBool());
    QVERIFY(window->isVisible());
}

// A minimised window still counts as visible, so a click hides it completely instead of restoring
// it.
void TestTrayWindow::activationWhileMinimisedHides() {
    window->showMinimized();
    QTRY_COMPARE(window->visibility(), QWindow::Minimized);
    emit tray->activated(QSystemTrayIcon::Trigger);
    QTRY_VERIFY(!window->isVisible());
    QCOMPARE(window->visibility(), QWindow::Hidden);
}

// close() returns false because the window refuses to close. It ends hidden, is not destroyed, no
// quit is requested and the tray icon stays.
void TestTrayWindow::closeIsRefused() {
    window->show();
    QTRY_VERIFY(window->isVisible());
    QSignalSpy destroyedSpy(window, &QObject::destroyed);
    QVERIFY(!window->close());
    QTRY_VERIFY(!window->isVisible());
    QCOMPARE(window->visibility(), QWindow::Hidden);
    QCOMPARE(destroyedSpy.count(), 0);
    QVERIFY(quitRequests.isEmpty());
    QVERIFY(manager->calls.isEmpty());
    // Still usable afterwards, the tray too.
    QVERIFY(tray->isVisible());
    emit tray->activated(QSystemTrayIcon::Trigger);
    QTRY_VERIFY(window->isVisible());
    // The refusal holds again after the window has been reopened from the tray.
    QVERIFY(!window->close());
    QTRY_VERIFY(!window->isVisible());
}

// The columns are the number of log updates, the lines in each update, the width each line is
// padded to, and the log's line count after all updates. lines_max is 200.
void TestTrayWindow::logTrimming_data() {
    QTest::addColumn<bool>("windowShown");
    QTest::addColumn<int>("entries");
    QTest::addColumn<int>("linesPerEntry");
    QTest::addColumn<int>("lineLength");
    QTest::addColumn<int>("expectedLines");
    // Entries arriving while the window is hidden, and while it is shown.
    for (const bool shown : {false, true}) {
        const char* const suffix = shown ? ", window shown" : "";
        // 150 one-line entries plus the three lines of the initial log give 153, which is under
        // 200, so nothing is cut.
        QTest::addRow("below the limit%s", suffix) << shown << 150 << 1 << 30 << 153;
        QTest::addRow("250 one-line entries%s", suffix) << shown << 250 << 1 << 30 << 200;
        // 120 entries of three lines add 360 lines to the initial three. The log is cut back to
        // 200 just as it is for one-line entries.
        QTest::addRow("entries with newlines%s", suffix) << shown << 120 << 3 << 30 << 200;
        // The first cut empties the heading line but keeps its newline, so it removes one line less.
        QTest::addRow("one entry longer than the limit%s", suffix) << shown << 1 << 260 << 10 << 201;
        // Lines far wider than the window still count as one line each.
        QTest::addRow("wide lines%s", suffix) << shown << 230 << 1 << 900 << 200;
    }
}

void TestTrayWindow::logTrimming() {
    QFETCH(bool, windowShown);
    QFETCH(int, entries);
    QFETCH(int, linesPerEntry);
    QFETCH(int, lineLength);
    QFETCH(int, expectedLines);
    if (windowShown) {
        window->show();
        QTRY_VERIFY(window->isVisible());
    }

    // The expected content starts as the initial log split at its newlines: the heading and two
    // empty strings.
    QStringList all{QString::fromUtf8("Registro delle attivit\xc3\xa0..."), QString(), QString()};
    for (int e = 1; e <= entries; ++e) {
        QStringList lines;
        for (int l = 1; l <= linesPerEntry; ++l) {
            const QString head = QStringLiteral("[2024-01-02 03:04:05]entry %1 line %2 ")
                                     .arg(e, 4, 10, QLatin1Char('0'))
                                     .arg(l, 3, 10, QLatin1Char('0'));
            lines << head.leftJustified(lineLength, QLatin1Char('x'));
        }
        all << lines;
        // Each entry is a single logUpdate whose lines are joined by newlines, so one update can
        // add several lines.
        emit manager->logUpdate(lines.join(QLatin1Char('\n')));
    }

    QCOMPARE(logLines(), expectedLines);
    const QStringList shown = logText().split(QLatin1Char('\n'));
    QCOMPARE(shown.size(), expectedLines);
    // Take 250 one-line entries as an example. all holds 253 lines and 200 are expected, so the
    // first shown line is empty and the remaining 199 equal all.mid(54).
    if (expectedLines < all.size()) {
        // Whole lines go from the head; what remains is an empty line followed by the newest
        // lines in their order.
        QCOMPARE(shown.first(), QString());
        QCOMPARE(shown.mid(1), all.mid(all.size() - (expectedLines - 1)));
        // Once anything has been cut, the heading line is gone from the log.
        QVERIFY(!logText().contains(QLatin1String("Registro")));
    } else {
        QCOMPARE(shown, all);
    }

    // Another round keeps the size and the shape.
    if (expectedLines >= 200) {
        emit manager->logUpdate(QStringLiteral("last"));
        QCOMPARE(logLines(), 200);
        QVERIFY(logText().startsWith(QLatin1Char('\n')));
        QVERIFY(logText().endsWith(QLatin1String("\nlast")));
    }

    // The log area shows the same lines: at once while the window is visible, once it is shown
    // otherwise; and it follows new entries while visible.
    if (!windowShown) {
        window->show();
        QTRY_VERIFY(window->isVisible());
    }
    QCOMPARE(areaText(), logText());
    QCOMPARE(areaLines(), logLines());
    // While visible, the area follows each new entry immediately.
    emit manager->logUpdate(QStringLiteral("after"));
    QCOMPARE(areaText(), logText());
    QCOMPARE(areaLines(), logLines());
    QVERIFY(areaText().endsWith(QLatin1String("\nafter")));
}

void TestTrayWindow::logShowsMarkupAsText() {
    const QString entry = QStringLiteral("[2024-01-02 03:04:05]Errore: <html><body><b>502</b> "
                                         "<img src=\"http://127.0.0.1:9/x.png\"> &amp;</body></html>");
    emit manager->logUpdate(entry);
    QVERIFY(logText().endsWith(QLatin1Char('\n') + entry));
    // The initial three lines plus the entry give four lines. The tags contain no newline, so they
    // add none.
    QCOMPARE(logLines(), 4);
    window->show();
    QTRY_VERIFY(window->isVisible());
    // The area's text still contains the tags and the entity exactly as sent, so the entry is
    // shown as characters and not rendered.
    QVERIFY(areaText().endsWith(QLatin1Char('\n') + entry));
    QCOMPARE(areaLines(), 4);
}

// The expected tooltip is productName plus the suffix in parentheses, followed by a newline and
// the details when details are not empty. With attention set, the suffix becomes "Sincronizzazione
// non completata" and the attention icon is used.
void TestTrayWindow::idleLookFollowsLastCycle_data() {
    QTest::addColumn<bool>("attention");
    QTest::addColumn<QString>("details");
    QTest::addColumn<QString>("icon");
    QTest::addColumn<QString>("toolTip");
    QTest::newRow("completed, nothing known yet")
        << false << QString() << ":/idle_state.png" << productName + QStringLiteral(" (Sincronizzato)");
    QTest::newRow("completed, sessions waiting")
        << false << QStringLiteral("Ultima sincronizzazione riuscita: 05/06/2024 10:11\n2 sessioni in attesa")
        << ":/idle_state.png"
        << productName + QStringLiteral(" (Sincronizzato)\nUltima sincronizzazione riuscita: 05/06/2024 "
                                        "10:11\n2 sessioni in attesa");
    QTest::newRow("not completed")
        << true << QStringLiteral("Cloud non raggiungibile - Ultima sincronizzazione riuscita: mai")
        << ":/attention_state.png"
        << productName +
               QStringLiteral(" (Sincronizzazione non completata)\nCloud non raggiungibile - Ultima "
                              "sincronizzazione riuscita: mai");
}

// The idle look reads the manager's status when the idle signal arrives, and follows later
// changes of the status while idle; the other looks do not change.
void TestTrayWindow::idleLookFollowsLastCycle() {
    QFETCH(bool, attention);
    QFETCH(QString, details);
    QFETCH(QString, icon);
    QFETCH(QString, toolTip);
    emitLook(QStringLiteral("active"));
    manager->attention = attention;
    manager->statusDetails = details;
    // While active, a status change leaves the tooltip at the active look. The stored status is
    // read only when the idle signal arrives.
    emit manager->statusChanged();
    QCOMPARE(tray->toolTip(), productName + QStringLiteral(" (Sincronizzazione in corso)"));
    emitLook(QStringLiteral("idle"));
    QCOMPARE(window->property("status").toString(), QStringLiteral("idle"));
    QCOMPARE(tray->toolTip(), toolTip);
    QCOMPARE(iconImage(tray->icon()), resourceImage(icon));

    // A cycle that completes afterwards brings the plain idle look back.
    manager->attention = false;
    manager->statusDetails = QStringLiteral("Ultima sincronizzazione riuscita: 05/06/2024 10:12");
    // Already idle, a status change alone is enough to switch the look, with no new idle signal.
    emit manager->statusChanged();
    QCOMPARE(tray->toolTip(),
             productName +
                 QStringLiteral(" (Sincronizzato)\nUltima sincronizzazione riuscita: 05/06/2024 10:12"));
    QCOMPARE(iconImage(tray->icon()), resourceImage(QStringLiteral(":/idle_state.png")));
    QVERIFY(manager->calls.isEmpty());
}

void TestTrayWindow::addedMenuEntries() {
    QObject* syncNow = item("syncNowItem");
    QObject* openLog = item("openLogItem");
    QVERIFY(syncNow && openLog);
    QCOMPARE(syncNow->property("text").toString(), QStringLiteral("Sincronizza ora"));
    QCOMPARE(openLog->property("text").toString(), QStringLiteral("Apri registro"));
    // Both added entries are visible in every status except exit. Sync now is enabled only in
    // idle.
    const struct {
        const char* status;
        bool shown, enabled;
    } cases[] = {{"idle", true, true},
                 {"active", true, false},
                 {"pausing", true, false},
                 {"pause", true, false},
                 {"exit", false, false}};
    for (const auto& c : cases) {
        emitLook(QString::fromLatin1(c.status));
        QCOMPARE(syncNow->property("visible").toBool(), c.shown);
        QCOMPARE(openLog->property("visible").toBool(), c.shown);
        // Enabled is checked only where the entry is shown, since the table leaves it false in the
        // exit row.
        if (c.shown)
            QCOMPARE(syncNow->property("enabled").toBool(), c.enabled);
    }
    emitLook(QStringLiteral("idle"));
    trigger("syncNowItem");
    // Sync now reaches the manager through its own counter, not through the calls list.
    QCOMPARE(manager->syncNowCalls, 1);
    QVERIFY(manager->calls.isEmpty());
}

void TestTrayWindow::statusArea() {
    QObject* area = item("statusArea");
    QVERIFY(area);
    const auto text = [this](const char* name) { return item(name)->property("text").toString(); };
    // These are the texts the status area shows before the manager has reported any status.
    QCOMPARE(text("stateLabel"), QStringLiteral("Stato: In attesa del prossimo ciclo"));
    QCOMPARE(text("lastSuccessLabel"), QStringLiteral("Ultima sincronizzazione riuscita: mai"));
    QCOMPARE(text("pendingLabel"), QStringLiteral("In attesa di invio: nulla"));
    QVERIFY(!item("reasonLabel")->property("visible").toBool());
    QVERIFY(!item("uploadArea")->property("visible").toBool());

    // Each group of fields is followed by the signal that announces it: statusChanged for the
    // cycle status, uploadProgressChanged for the upload.
    manager->attention = true;
    manager->failureReason = QStringLiteral("Cloud non raggiungibile");
    manager->stateText = QStringLiteral("Sincronizzazione in corso");
    manager->pendingText = QStringLiteral("1 paziente, 2 sessioni (3,0 MB di file)");
    emit manager->statusChanged();
    manager->uploading = true;
    manager->uploadFile = QStringLiteral("ecg.txt (sessione 7)");
    manager->uploadSent = 250;
    manager->uploadTotal = 1000;
    manager->uploadText = QStringLiteral("250 B di 1,0 kB - 100 B/s - ancora 8 s");
    emit manager->uploadProgressChanged();
    window->show();
    // The labels are read only after the window is exposed, once its layout has widths.
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QCOMPARE(text("stateLabel"), QStringLiteral("Stato: Sincronizzazione in corso"));
    QCOMPARE(text("reasonLabel"), QStringLiteral("Ultimo ciclo non completato: Cloud non raggiungibile"));
    QVERIFY(item("reasonLabel")->property("visible").toBool());
    QCOMPARE(text("pendingLabel"),
             QStringLiteral("In attesa di invio: 1 paziente, 2 sessioni (3,0 MB di file)"));
    QVERIFY(item("uploadArea")->property("visible").toBool());
    QCOMPARE(text("uploadFileLabel"), QStringLiteral("Caricamento di ecg.txt (sessione 7)"));
    QCOMPARE(text("uploadTextLabel"), manager->uploadText);
    // The bar's filling is a quarter of its inside.
    QObject* bar = item("uploadBar");
    const QObject* fill = bar->children().value(0);
    QVERIFY(fill);
    // 250 of 1000 bytes is a quarter. The inside is the bar's width minus 2, so a bar 402 wide
    // must give a fill 100 wide.
    QCOMPARE(fill->property("width").toDouble(), (bar->property("width").toDouble() - 2) / 4);
    // The log still fills the rest of the window.
    QVERIFY(log->property("height").toDouble() > 300);
}

// QTEST_MAIN creates a full application object, which the tray icon and the Quick window need,
// unlike the guiless main of the signal test.
QTEST_MAIN(TestTrayWindow)
#include "tst_tray_window.moc"
