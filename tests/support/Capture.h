/*
 * Two RAII helpers that capture test output for inspection. DebugCapture installs a static handler
 * that appends every Qt message to whichever capture a function-local static pointer holds, and it
 * restores the previous handler when destroyed. StdoutCapture swaps std::cout's stream buffer for
 * a string buffer and puts the old buffer back when destroyed.
 */
#pragma once

#include <QStringList>
#include <QtGlobal>
#include <iostream>
#include <sstream>

// Collects the lines written to Qt's debug stream while it lives (they are not printed).
class DebugCapture {
public:
    DebugCapture() {
        active() = this;
        m_previous = qInstallMessageHandler(&DebugCapture::handle);
    }
    ~DebugCapture() {
        qInstallMessageHandler(m_previous);
        active() = nullptr;
    }
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    const QStringList& lines() const { return m_lines; }
    bool contains(const QString& line) const { return m_lines.contains(line); }
    int countStartingWith(const QString& prefix) const {
        int n = 0;
        for (const QString& line : m_lines)
            n += line.startsWith(prefix) ? 1 : 0;
        return n;
    }
    void clear() { m_lines.clear(); }

private:
    static DebugCapture*& active() {
        // Holds the one capture that the static handler writes to; while it is null, handle drops
        // messages.
        static DebugCapture* capture = nullptr;
        return capture;
    }
    static void handle(QtMsgType, const QMessageLogContext&, const QString& message) {
        if (active())
            active()->m_lines.append(message);
    }

    QtMessageHandler m_previous = nullptr;
    QStringList m_lines;
};

// Collects what is written to std::cout while it lives.
class StdoutCapture {
public:
    // m_buffer is declared before m_previous, so it is already constructed when rdbuf is called on
    // it here.
    StdoutCapture() : m_previous(std::cout.rdbuf(m_buffer.rdbuf())) {}
    ~StdoutCapture() { std::cout.rdbuf(m_previous); }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string text() const { return m_buffer.str(); }

private:
    std::ostringstream m_buffer;
    std::streambuf* m_previous;
};
