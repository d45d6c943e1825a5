#include "VirtualDisplay.h"

#include <QByteArray>
#include <QList>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr int kStartTimeoutMs = 30000;

qint64 nowMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Runs a program with the given arguments; the environment is this process's, with DISPLAY set
// when display is not empty. Standard output goes to outFd (-1: /dev/null); standard error stays.
pid_t spawn(const QList<QByteArray>& args, const QByteArray& display, int outFd = -1) {
    QList<QByteArray> envStore;
    for (char** e = environ; *e; ++e) {
        if (!display.isEmpty() && qstrncmp(*e, "DISPLAY=", 8) == 0)
            continue;
        envStore << QByteArray(*e);
    }
    if (!display.isEmpty())
        envStore << "DISPLAY=" + display;
    std::vector<char*> envp;
    for (QByteArray& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    QList<QByteArray> argStore = args;
    std::vector<char*> argv;
    for (QByteArray& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (outFd >= 0)
        ::posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    else
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Whether the child still runs; one that has ended is reaped and forgotten.
bool running(pid_t& pid) {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) != 0)
        pid = -1;
    return pid > 0;
}

void finish(pid_t& pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    const qint64 deadline = nowMs() + 5000;
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
        if (nowMs() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            break;
        }
        ::usleep(20 * 1000);
    }
    pid = -1;
}

} // namespace

VirtualDisplay::VirtualDisplay() = default;

VirtualDisplay::VirtualDisplay(const Options& options) : m_options(options) {}

VirtualDisplay::~VirtualDisplay() {
    stop();
}

bool VirtualDisplay::start() {
    // A tray that dies at once (seen once on a machine where other X servers came and went) is
    // given one more display.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (startOnce())
            return true;
        stop();
    }
    return false;
}

bool VirtualDisplay::startOnce() {
    const qint64 deadline = nowMs() + kStartTimeoutMs;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        m_error = QStringLiteral("no pipe for Xvfb");
        return false;
    }
    // Xvfb writes its display number to the pipe once it accepts connections. The child gets the
    // write end as descriptor 3 (posix_spawn's dup2 clears close-on-exec).
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    const QByteArray screen = QByteArray::number(m_options.screen.width()) + 'x' +
                              QByteArray::number(m_options.screen.height()) + "x24";
    const char* argv[] = {"Xvfb",      "-displayfd", "3",    "-screen", "0", screen.constData(),
                          "-nolisten", "tcp",        nullptr};
    const int rc = ::posix_spawnp(&m_xvfb, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        m_xvfb = -1;
        m_error = QStringLiteral("Xvfb does not start");
        return false;
    }
    QByteArray number;
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        const int left = int(qMax<qint64>(0, deadline - nowMs()));
        if (::poll(&p, 1, left) <= 0)
            break;
        char c;
        if (::read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        number.append(c);
    }
    ::close(fds[0]);
    if (number.isEmpty()) {
        m_error = QStringLiteral("Xvfb gave no display number");
        return false;
    }
    m_display = QLatin1Char(':') + QString::fromLatin1(number);
    const QByteArray display = m_display.toLatin1();
    if (!m_options.tray)
        return true;

    m_tray =
        spawn({"trayer", "--edge", "top", "--align", m_options.trayAlign.toLatin1(), "--widthtype", "pixel",
               "--width", QByteArray::number(m_options.trayWidth), "--heighttype", "pixel", "--height",
               QByteArray::number(m_options.trayHeight), "--SetDockType", "false", "--transparent", "false"},
              display);
    if (m_tray <= 0) {
        m_error = QStringLiteral("trayer does not start");
        return false;
    }
    // The tray is usable once it has mapped its panel window.
    while (nowMs() < deadline && running(m_tray)) {
        const pid_t search = spawn({"xdotool", "search", "--onlyvisible", "--class", "trayer"}, display);
        int status = 0;
        if (search > 0 && ::waitpid(search, &status, 0) == search && WIFEXITED(status) &&
            WEXITSTATUS(status) == 0)
            return true;
        ::usleep(100 * 1000); // the next look at the window list
    }
    m_error = QStringLiteral("the tray did not appear on %1 (trayer %2)")
                  .arg(m_display, m_tray > 0 ? QStringLiteral("still running") : QStringLiteral("ended"));
    return false;
}

void VirtualDisplay::stop() {
    finish(m_tray);
    finish(m_xvfb);
}
