#pragma once

#include <QObject>
#include <array>

class QSocketNotifier;

// Turns SIGTERM and SIGINT (a logout, a service manager, Ctrl+C) into a Qt signal delivered by the
// event loop, so the agent can end the way its "Esci" menu entry does instead of dying mid-write.
//
// The POSIX handler only writes the signal number into a non-blocking pipe; a QSocketNotifier on
// the other end emits terminationRequested() on the thread that created this object. Only one
// instance may exist at a time; while it lives it owns the dispositions of both signals and puts
// the previous ones back when destroyed.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

    // False when the pipe or the handlers could not be set up; the signals then keep their
    // default effect.
    bool isActive() const { return m_active; }

signals:
    // Emitted once per delivered signal, from the event loop, with SIGTERM or SIGINT.
    void terminationRequested(int signalNumber);

private slots:
    void readPipe();

private:
    bool m_active = false;
    QSocketNotifier* m_notifier = nullptr; // child
    std::array<int, 2> m_pipe{{-1, -1}};
};
