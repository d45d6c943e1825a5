// Installation and the Debian package, run from this very build tree: what an IT person deploys.

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Result of one child process: exitCode stays -1 when the process timed out or did not exit
// normally, so a crash or a hang never reads as success, and output holds stdout and stderr
// merged.
struct Run {
    int exitCode = -1;
    QString output;
};

// Runs a program to completion and waits at most 240 s; an empty workingDir keeps the test's own
// directory. The environment is a parameter so callers can add DESTDIR or strip the display
// variables.
Run run(const QString& program, const QStringList& args, const QString& workingDir = QString(),
        const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setProcessEnvironment(env);
    if (!workingDir.isEmpty())
        p.setWorkingDirectory(workingDir);
    p.start(program, args);
    Run r;
    // On timeout the child is killed and reaped before returning, so no process outlives the test,
    // and the caller sees exitCode -1 with "timed out" as the output.
    if (!p.waitForFinished(240000)) {
        p.kill();
        p.waitForFinished();
        r.output = QStringLiteral("timed out");
        return r;
    }
    r.output = QString::fromUtf8(p.readAll());
    // A crash gives -1 rather than whatever exitCode() reports, so exit code 0 can only come from
    // a normal exit.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

// Installs only the agent component of this build tree; callers append options such as --prefix,
// and may pass an environment carrying DESTDIR.
Run install(const QStringList& extra,
            const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    return run(QStringLiteral(TAVO_CMAKE_EXE),
               QStringList{QStringLiteral("--install"), QStringLiteral(TAVO_BINARY_DIR),
                           QStringLiteral("--component"), QStringLiteral("agent")} +
                   extra,
               QString(), env);
}

// Lists regular files as paths relative to root, sorted so that QCOMPARE against an expected list
// does not depend on iteration order; empty directories do not appear.
QStringList filesBelow(const QString& root) {
    QStringList files;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(root).relativeFilePath(it.next());
    files.sort();
    return files;
}

// The keys of a desktop entry's main group (freedesktop desktop entries are INI-like).
QMap<QString, QString> desktopEntry(const QString& path) {
    // A missing or unreadable file yields an empty map, so every later QCOMPARE on a value fails
    // against an empty string instead of crashing.
    QMap<QString, QString> keys;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return keys;
    // Lines before the first group header are ignored, and any other group ends the main one; a
    // repeated key keeps its last value.
    bool inGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        const int eq = line.indexOf(QLatin1Char('='));
        // eq > 0 skips lines without '=' and lines that start with '=', which would have an empty
        // key.
        if (inGroup && eq > 0)
            keys.insert(line.left(eq), line.mid(eq + 1));
    }
    return keys;
}

// Paths relative to the install prefix. The autostart entry is not listed because where it lands
// depends on the prefix: below a custom prefix it stays under that prefix, but with /usr it goes
// to /etc.
const QStringList kAgentFiles{
    QStringLiteral("bin/tavo-sync"),
    QStringLiteral("share/applications/tavo-sync.desktop"),
    QStringLiteral("share/doc/tavo-sync/README.md"),
    QStringLiteral("share/doc/tavo-sync/changelog.gz"),
    QStringLiteral("share/doc/tavo-sync/copyright"),
    QStringLiteral("share/lintian/overrides/tavo-sync"),
    QStringLiteral("share/man/man1/tavo-sync.1.gz"),
    QStringLiteral("share/icons/hicolor/128x128/apps/tavo-sync.png"),
    QStringLiteral("share/icons/hicolor/256x256/apps/tavo-sync.png"),
    QStringLiteral("share/icons/hicolor/48x48/apps/tavo-sync.png"),
    QStringLiteral("share/icons/hicolor/scalable/apps/tavo-sync.svg"),
};

// Takes the list by value, so the caller's list is left unsorted.
QStringList sorted(QStringList list) {
    list.sort();
    return list;
}

} // namespace

class TestPackaging : public QObject {
    Q_OBJECT
private slots:
    void installsAgentIconsAndBothEntries();
    void systemInstallStartsAtLogin();
    void debianPackageHoldsTheInstallation();
};

void TestPackaging::installsAgentIconsAndBothEntries() {
    // The temporary prefix is removed when the test returns, whatever its outcome.
    QTemporaryDir prefix;
    const Run r = install({QStringLiteral("--prefix"), prefix.path()});
    QVERIFY2(r.exitCode == 0, qPrintable(r.output));
    // Below its own prefix, everything stays below it (autostart included), and nothing of the
    // development tools comes along.
    QCOMPARE(filesBelow(prefix.path()),
             sorted(kAgentFiles + QStringList{QStringLiteral("etc/xdg/autostart/tavo-sync.desktop")}));
    QVERIFY(QFileInfo(prefix.filePath(QStringLiteral("bin/tavo-sync"))).isExecutable());

    const auto menu = desktopEntry(prefix.filePath(QStringLiteral("share/applications/tavo-sync.desktop")));
    const auto login = desktopEntry(prefix.filePath(QStringLiteral("etc/xdg/autostart/tavo-sync.desktop")));
    // Both entries must agree on every shared key; the only difference allowed is NoDisplay,
    // checked after the loop.
    for (const auto& entry : {menu, login}) {
        QCOMPARE(entry.value(QStringLiteral("Type")), QStringLiteral("Application"));
        QCOMPARE(entry.value(QStringLiteral("Name")), QStringLiteral("TAVO Sync"));
        // Found through PATH and the icon theme, so the same entries serve every prefix.
        QCOMPARE(entry.value(QStringLiteral("Exec")), QStringLiteral("tavo-sync"));
        // After the package is removed, the login entry (a conffile, kept until purge) is skipped.
        QCOMPARE(entry.value(QStringLiteral("TryExec")), QStringLiteral("tavo-sync"));
        QCOMPARE(entry.value(QStringLiteral("Icon")), QStringLiteral("tavo-sync"));
        QCOMPARE(entry.value(QStringLiteral("Terminal")), QStringLiteral("false"));
    }
    // The login entry starts the agent without cluttering the application menu.
    QCOMPARE(login.value(QStringLiteral("NoDisplay")), QStringLiteral("true"));
    QVERIFY(!menu.contains(QStringLiteral("NoDisplay")));
}

void TestPackaging::systemInstallStartsAtLogin() {
    // A /usr installation puts the login entry where desktops look for it: /etc/xdg/autostart.
    QTemporaryDir stage;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // DESTDIR stages the /usr installation inside a temporary folder, so no root rights are needed
    // and the real system is untouched. Files then appear as usr/... and etc/... below the stage.
    env.insert(QStringLiteral("DESTDIR"), stage.path());
    const Run r = install({QStringLiteral("--prefix"), QStringLiteral("/usr")}, env);
    QVERIFY2(r.exitCode == 0, qPrintable(r.output));
    QStringList expected{QStringLiteral("etc/xdg/autostart/tavo-sync.desktop")};
    for (const QString& f : kAgentFiles)
        expected << QStringLiteral("usr/") + f;
    QCOMPARE(filesBelow(stage.path()), sorted(expected));
}

void TestPackaging::debianPackageHoldsTheInstallation() {
    QTemporaryDir out;
    // Builds the package from the build tree into a temporary output folder, so earlier packages
    // cannot be counted.
    const Run packed = run(QStringLiteral(TAVO_CPACK_EXE),
                           {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("-B"), out.path()},
                           QStringLiteral(TAVO_BINARY_DIR));
    QVERIFY2(packed.exitCode == 0, qPrintable(packed.output));
    const QStringList debs = QDir(out.path()).entryList({QStringLiteral("*.deb")}, QDir::Files);
    QCOMPARE(debs.size(), 1);
    // Package file names read name_version_architecture, so only the name and version are pinned.
    QVERIFY2(debs.first().startsWith(QStringLiteral("tavo-sync_1.0.0_")), qPrintable(debs.first()));
    const QString deb = QDir(out.path()).filePath(debs.first());

    const Run contents = run(QStringLiteral("dpkg-deb"), {QStringLiteral("--contents"), deb});
    QCOMPARE(contents.exitCode, 0);
    QStringList files;
    // The listing is tar-like: a line starting with 'd' is a directory, and the path is the last
    // space-separated field.
    for (const QString& line : contents.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        if (!line.startsWith(QLatin1Char('d')))
            files << line.section(QLatin1Char(' '), -1).mid(2); // "./usr/bin/..." -> "usr/bin/..."
    QStringList expected{QStringLiteral("etc/xdg/autostart/tavo-sync.desktop")};
    for (const QString& f : kAgentFiles)
        expected << QStringLiteral("usr/") + f;
    QCOMPARE(sorted(files), sorted(expected));

    const Run fields = run(QStringLiteral("dpkg-deb"), {QStringLiteral("--field"), deb});
    QCOMPARE(fields.exitCode, 0);
    QVERIFY(fields.output.contains(QStringLiteral("Package: tavo-sync")));
    // The window description needs its QML modules; the Qt libraries come from the binary's links.
    for (const char* module : {"qml-module-qtquick2", "qml-module-qtquick-controls",
                               "qml-module-qtquick-window2", "qml-module-qtquick-layouts"})
        QVERIFY2(fields.output.contains(QLatin1String(module)), module);
    const Run conffiles =
        run(QStringLiteral("dpkg-deb"), {QStringLiteral("--info"), deb, QStringLiteral("conffiles")});
    // Only the autostart entry is a conffile; nothing else is kept across removal.
    QCOMPARE(conffiles.output.trimmed(), QStringLiteral("/etc/xdg/autostart/tavo-sync.desktop"));
    // Debian shows the description in 80 columns; the maintainer has a deliverable address.
    const Run description =
        run(QStringLiteral("dpkg-deb"), {QStringLiteral("--field"), deb, QStringLiteral("Description")});
    // The trailing empty line from the split has size 0 and passes.
    for (const QString& line : description.output.split(QLatin1Char('\n')))
        QVERIFY2(line.size() <= 80, qPrintable(line));
    QVERIFY(
        fields.output.contains(QStringLiteral("Maintainer: TAVO Sync maintainers <tavo-sync@example.org>")));

    // What an administrator gets once it is unpacked.
    QTemporaryDir root;
    // dpkg -x only extracts the archive, without installing it or running maintainer scripts, so
    // no root is needed.
    const Run unpacked = run(QStringLiteral("dpkg"), {QStringLiteral("-x"), deb, root.path()});
    QVERIFY2(unpacked.exitCode == 0, qPrintable(unpacked.output));
    const QString agent = root.filePath(QStringLiteral("usr/bin/tavo-sync"));
    QVERIFY(QFileInfo(agent).isExecutable());

    // Compressed as Debian wants: gzip with neither file name nor time stamp, so that the same
    // sources give the same package.
    for (const char* doc : {"usr/share/doc/tavo-sync/changelog.gz", "usr/share/man/man1/tavo-sync.1.gz"}) {
        QFile file(root.filePath(QLatin1String(doc)));
        QVERIFY2(file.open(QIODevice::ReadOnly), doc);
        // The gzip header is the first 10 bytes, and the checks below read its flag, time and
        // extra-flag fields.
        const QByteArray head = file.read(10);
        QCOMPARE(head.left(3), QByteArray("\x1f\x8b\x08", 3));
        QVERIFY2((head.at(3) & 0x08) == 0, doc);       // no original file name
        QCOMPARE(head.mid(4, 4), QByteArray(4, '\0')); // no time stamp
        QCOMPARE(int(uchar(head.at(8))), 2);           // best compression
    }
    // Renders the unpacked manual page directly with warnings on; the page must at least document
    // --credentials.
    const Run manual =
        run(QStringLiteral("man"), {QStringLiteral("--warnings"), QStringLiteral("-l"),
                                    root.filePath(QStringLiteral("usr/share/man/man1/tavo-sync.1.gz"))});
    QVERIFY2(manual.exitCode == 0 && manual.output.contains(QStringLiteral("--credentials")),
             qPrintable(manual.output));

    // Hardened: a position-independent executable with read-only relocations bound at start.
    const Run dynamic = run(QStringLiteral("readelf"), {QStringLiteral("--dynamic"), agent});
    QCOMPARE(dynamic.exitCode, 0);
    QVERIFY2(dynamic.output.contains(QStringLiteral("BIND_NOW")), qPrintable(dynamic.output));
    QVERIFY2(dynamic.output.contains(QStringLiteral("PIE")), qPrintable(dynamic.output));
    const Run segments = run(QStringLiteral("readelf"), {QStringLiteral("--segments"), agent});
    QVERIFY2(segments.output.contains(QStringLiteral("GNU_RELRO")), qPrintable(segments.output));

    // The packaged (stripped) executable names its own cloud user, with no display, without
    // starting, and never shows the password.
    QProcessEnvironment bare = QProcessEnvironment::systemEnvironment();
    // Removing DISPLAY and QT_QPA_PLATFORM proves --credentials needs no display, and pointing
    // XDG_CONFIG_DIRS at a folder that the unpacked package does not contain keeps system-wide
    // settings out.
    bare.remove(QStringLiteral("DISPLAY"));
    bare.remove(QStringLiteral("QT_QPA_PLATFORM"));
    bare.insert(QStringLiteral("XDG_CONFIG_DIRS"), root.filePath(QStringLiteral("no-settings")));
    // Returns an empty string when the file cannot be opened or read, which would then fail the
    // comparisons below.
    const auto digest = [](const QString& path, QCryptographicHash::Algorithm algorithm) {
        QFile file(path);
        QCryptographicHash hash(algorithm);
        return file.open(QIODevice::ReadOnly) && hash.addData(&file)
                   ? QString::fromLatin1(hash.result().toHex())
                   : QString();
    };
    // Both the packaged binary and the build-tree binary must print exactly their canonical path
    // and the MD5 of their own file as the user name, and must never print the SHA-1 of that file.
    for (const QString& exe : {agent, QStringLiteral(TAVO_SYNC_EXE)}) {
        const Run credentials = run(exe, {QStringLiteral("--credentials")}, QString(), bare);
        QVERIFY2(credentials.exitCode == 0, qPrintable(credentials.output));
        const QString canonical = QFileInfo(exe).canonicalFilePath();
        QCOMPARE(credentials.output, QStringLiteral("executable: %1\nuser name: %2\n")
                                         .arg(canonical, digest(exe, QCryptographicHash::Md5)));
        QVERIFY(!credentials.output.contains(digest(exe, QCryptographicHash::Sha1)));
    }
    // Stripping changes the file's bytes, so the two executables must report different user names.
    QVERIFY(digest(agent, QCryptographicHash::Md5) !=
            digest(QStringLiteral(TAVO_SYNC_EXE), QCryptographicHash::Md5));

#ifdef TAVO_LINT_PACKAGE
    // Debian's own checks, at their most demanding level; the overrides that remain state why.
    if (QStandardPaths::findExecutable(QStringLiteral("lintian")).isEmpty())
        QSKIP("lintian is not installed (scripts/setup installs it)");
    // Passes only with exit code 0 and no tags on standard output; standard error is appended to
    // the failure message.
    QProcess lintian;
    lintian.start(QStringLiteral("lintian"), {QStringLiteral("--pedantic"), QStringLiteral("--display-info"),
                                              QStringLiteral("--display-experimental"), deb});
    QVERIFY(lintian.waitForFinished(240000));
    const QString tags = QString::fromUtf8(lintian.readAllStandardOutput());
    QVERIFY2(lintian.exitCode() == 0 && tags.trimmed().isEmpty(),
             qPrintable(tags + QString::fromUtf8(lintian.readAllStandardError())));
#endif
}

// A test main without a GUI application, so the tests run with no display at all.
QTEST_GUILESS_MAIN(TestPackaging)
#include "tst_packaging.moc"
