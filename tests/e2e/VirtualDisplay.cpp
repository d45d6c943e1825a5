/*
 * Starts an Xvfb server on a display number that Xvfb chooses itself, then a trayer panel on that
 * display, and runs short X clients against it. start() sets the display string only after Xvfb
 * reports its number, so runClient() depends on a successful start(). On any failure, start()
 * stores a message in m_error and returns false. It leaves already started processes for stop(),
 * which the destructor also calls. The tray is ended before the X server.
 */
#include "VirtualDisplay.h"

#include <QDeadlineTimer>
#include <QProcessEnvironment>
#include <QThread>

namespace {

// Ends a child process with SIGTERM and waits up to 5 s, then uses SIGKILL and waits up to 5 s
// more, and drops the object. A null or already ended process is only reset, so calling this twice
// is harmless.
void finish(std::unique_ptr<QProcess>& process) {
    if (!process)
        return;
    if (process->state() != QProcess::NotRunning) {
        process->terminate();
        if (!process->waitForFinished(5000)) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
    process.reset();
}

} // namespace

VirtualDisplay::VirtualDisplay() = default;

VirtualDisplay::~VirtualDisplay() {
    stop();
}

bool VirtualDisplay::start() {
    m_xvfb = std::make_unique<QProcess>();
    m_xvfb->setProcessChannelMode(QProcess::SeparateChannels);
    // -displayfd 1: Xvfb chooses a free display and writes its number to standard output once the
    // server accepts connections, so there is neither a race nor a fixed number to collide on.
    m_xvfb->start(QStringLiteral("Xvfb"),
                  {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                   QStringLiteral("0"), QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                   QStringLiteral("tcp")});
    if (!m_xvfb->waitForStarted(10000)) {
        m_error = QStringLiteral("Xvfb does not start: ") + m_xvfb->errorString();
        return false;
    }
    QByteArray number;
    // One 20 s deadline covers both waiting for the display number and waiting for the tray's
    // window.
    const QDeadlineTimer deadline(20000);
    // Reads in 200 ms slices until a newline ends the number, and gives up early if Xvfb exits.
    while (!number.contains('\n') && !deadline.hasExpired() && m_xvfb->state() == QProcess::Running) {
        m_xvfb->waitForReadyRead(200);
        number += m_xvfb->readAllStandardOutput();
    }
    if (!number.contains('\n')) {
        m_error = QStringLiteral("Xvfb gave no display number: ") +
                  QString::fromLocal8Bit(m_xvfb->readAllStandardError());
        return false;
    }
    // For example, output "12\n" gives ":12".
    m_display = QLatin1Char(':') + QString::fromLatin1(number.trimmed());

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    m_tray = std::make_unique<QProcess>();
    m_tray->setProcessEnvironment(env);
    // trayer's standard error shows in the test output; its standard output is discarded.
    m_tray->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_tray->setStandardOutputFile(QProcess::nullDevice());
    m_tray->start(QStringLiteral("trayer"),
                  {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                   QStringLiteral("left"), QStringLiteral("--widthtype"), QStringLiteral("pixel"),
                   QStringLiteral("--width"), QStringLiteral("200"), QStringLiteral("--heighttype"),
                   QStringLiteral("pixel"), QStringLiteral("--height"), QStringLiteral("40"),
                   QStringLiteral("--SetDockType"), QStringLiteral("false"), QStringLiteral("--transparent"),
                   QStringLiteral("false")});
    if (!m_tray->waitForStarted(10000)) {
        m_error = QStringLiteral("trayer does not start: ") + m_tray->errorString();
        return false;
    }
    // The tray is usable once it has mapped its panel window.
    while (!deadline.hasExpired()) {
        bool ok = false;
        // xdotool exits with 0 only when it finds a visible window of class trayer.
        runClient(QStringLiteral("xdotool"),
                  {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--class"),
                   QStringLiteral("trayer")},
                  &ok, 5000);
        if (ok)
            return true;
        // A trayer that has ended will never map its window, so waiting longer is pointless.
        if (m_tray->state() != QProcess::Running)
            break;
        QThread::msleep(100);
    }
    m_error = QStringLiteral("the tray did not appear on ") + m_display;
    return false;
}

void VirtualDisplay::stop() {
    // The tray, a client of the display, ends before the X server does.
    finish(m_tray);
    finish(m_xvfb);
}

QByteArray VirtualDisplay::runClient(const QString& program, const QStringList& args, bool* ok,
                                     int timeoutMs) const {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    p.setProcessEnvironment(env);
    p.start(program, args);
    // The timeout applies separately to starting and to finishing, so one call may take up to
    // twice timeoutMs, plus 5 s for the kill.
    const bool finished = p.waitForStarted(timeoutMs) && p.waitForFinished(timeoutMs);
    if (!finished) {
        p.kill();
        p.waitForFinished(5000);
    }
    if (ok)
        *ok = finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    return p.readAllStandardOutput();
}
