#include "app/TerminationSignals.h"

#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QtGlobal>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

// Diagnostics of this layer: off below info level unless QT_LOGGING_RULES turns them on
// (for example "tavo.app.debug=true"). They never carry patient data or a request or reply body.
namespace {
Q_LOGGING_CATEGORY(lcApp, "tavo.app", QtInfoMsg)
} // namespace

namespace {
// Write end of the pipe of the one live TerminationSignals; read by the handler only.
volatile sig_atomic_t writeFd = -1;

constexpr std::array<int, 2> handledSignals{{SIGTERM, SIGINT}};
struct sigaction previousActions[handledSignals.size()];

extern "C" void onTerminationSignal(int signalNumber) {
    const int savedErrno = errno;
    const int fd = writeFd;
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signalNumber);
        // A full pipe already holds a pending request, so a lost byte loses nothing.
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

bool makeNonBlockingCloexec(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return false;
    const int fdFlags = ::fcntl(fd, F_GETFD);
    return fdFlags >= 0 && ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) >= 0;
}
} // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    if (writeFd >= 0) {
        qCWarning(lcApp, "[TerminationSignals] another watcher is already installed");
        return;
    }
    if (::pipe(m_pipe.data()) != 0) {
        qCWarning(lcApp, "[TerminationSignals] pipe failed: %s", qPrintable(qt_error_string(errno)));
        return;
    }
    if (!makeNonBlockingCloexec(m_pipe[0]) || !makeNonBlockingCloexec(m_pipe[1])) {
        qCWarning(lcApp, "[TerminationSignals] fcntl failed: %s", qPrintable(qt_error_string(errno)));
        ::close(m_pipe[0]);
        ::close(m_pipe[1]);
        m_pipe = {{-1, -1}};
        return;
    }
    m_notifier = new QSocketNotifier(m_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::readPipe);
    writeFd = m_pipe[1];

    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // Restart interrupted system calls so that Qt's own I/O never sees EINTR because of us.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < handledSignals.size(); ++i)
        ::sigaction(handledSignals[i], &action, &previousActions[i]);
    m_active = true;
}

TerminationSignals::~TerminationSignals() {
    if (m_active) {
        for (std::size_t i = 0; i < handledSignals.size(); ++i)
            ::sigaction(handledSignals[i], &previousActions[i], nullptr);
        writeFd = -1;
    }
    if (m_pipe[0] >= 0) {
        delete m_notifier;
        m_notifier = nullptr;
        ::close(m_pipe[0]);
        ::close(m_pipe[1]);
    }
}

void TerminationSignals::readPipe() {
    unsigned char buffer[16];
    for (;;) {
        const ssize_t count = ::read(m_pipe[0], buffer, sizeof buffer);
        if (count <= 0)
            break;
        for (ssize_t i = 0; i < count; ++i)
            emit terminationRequested(buffer[i]);
    }
}
