#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

// A loopback HTTP/1.1 receiver on a thread of its own, with plain sockets, that notes when each
// piece of a request body reached it: what a client's pacing looks like from the other end of the
// line. The times are the kernel's arrival stamps (SO_TIMESTAMPNS), read in small pieces, so a
// receiver thread that the scheduler holds back for a while does not see the data that piled up
// meanwhile as one burst. It takes requests with a Content-Length body on any
// number of keep-alive connections and answers each one "200" with the body {} (or never, with
// answer = false: a server that stalls). Only whole requests are recorded.
class TimedReceiver {
public:
    struct Piece {
        double atSeconds; // since the receiver started listening
        qint64 bytes;
    };
    struct Request {
        QByteArray head; // request line and header lines, up to and with the blank line
        QByteArray body;
        std::vector<Piece> pieces; // the body as it arrived, one entry per read
        qint64 header(const char* name) const {
            const QByteArray key = QByteArray("\r\n") + name + ':';
            const int at = head.toLower().indexOf(key.toLower());
            if (at < 0)
                return -1;
            const int end = head.indexOf("\r\n", at + key.size());
            return head.mid(at + key.size(), end - at - key.size()).trimmed().toLongLong();
        }
    };

    std::atomic<bool> answer{true};
    // The next this many requests are answered 401 with a Basic challenge instead.
    std::atomic<int> challenges{0};
    // While false, nothing is read: the client's data piles up in the socket buffers, then stops.
    std::atomic<bool> reading{true};

    TimedReceiver() = default;
    TimedReceiver(const TimedReceiver&) = delete;
    TimedReceiver& operator=(const TimedReceiver&) = delete;
    ~TimedReceiver() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (const auto& c : m_connections)
            ::close(c.first);
        if (m_listener >= 0)
            ::close(m_listener);
    }

    // receiveBuffer, when above 0, is the kernel's receive buffer of every accepted connection: a
    // small one keeps the client from parking much data in flight while nothing is read.
    bool listen(int receiveBuffer = 0) {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m_listener < 0)
            return false;
        if (receiveBuffer > 0 &&
            ::setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer)) != 0)
            return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(m_listener, 8) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return false;
        m_port = ntohs(address.sin_port);
        m_start = realtimeSeconds();
        m_thread = std::thread([this] { run(); });
        return true;
    }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

    std::vector<Request> requests() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    int requestCount() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return int(m_requests.size());
    }
    // Body bytes received so far on all connections, whole requests or not.
    qint64 bodyBytesSeen() const { return m_bodyBytes; }
    // Connections the client has closed.
    int closedConnections() const { return m_closed; }

private:
    struct Connection {
        QByteArray buffer;
        Request request;
        qint64 expected = -1; // body length once the head is in
    };

    void run() {
        // Small reads: each is stamped with the arrival of the last segment it took.
        std::vector<char> chunk(2048);
        while (!m_stop) {
            std::vector<pollfd> fds{{m_listener, POLLIN, 0}};
            if (reading) {
                for (const auto& c : m_connections)
                    fds.push_back({c.first, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                const int fd = ::accept(m_listener, nullptr, nullptr);
                if (fd >= 0) {
                    const int on = 1;
                    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
                    m_connections[fd] = Connection();
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const int fd = fds[i].fd;
                double at = 0;
                const ssize_t got = receive(fd, chunk, &at);
                if (got <= 0) {
                    ::close(fd);
                    m_connections.erase(fd);
                    ++m_closed;
                    continue;
                }
                consume(fd, m_connections[fd], chunk.data(), got, at - m_start);
            }
        }
    }

    static double realtimeSeconds() {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
    }

    // One read, with the kernel's arrival time of its data (the time of the read when the kernel
    // gave none) in *at, as CLOCK_REALTIME seconds.
    static ssize_t receive(int fd, std::vector<char>& buffer, double* at) {
        iovec io{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        const ssize_t got = ::recvmsg(fd, &message, 0);
        *at = realtimeSeconds();
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec stamp{};
                std::memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
                if (stamp.tv_sec > 0)
                    *at = double(stamp.tv_sec) + double(stamp.tv_nsec) / 1e9;
            }
        }
        return got;
    }

    void consume(int fd, Connection& c, const char* data, qint64 size, double seconds) {
        c.buffer.append(data, int(size));
        for (;;) {
            if (c.expected < 0) {
                const int end = c.buffer.indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                c.request.head = c.buffer.left(end + 4);
                c.buffer.remove(0, end + 4);
                c.expected = qMax<qint64>(0, c.request.header("Content-Length"));
            }
            const qint64 take = qMin<qint64>(c.expected - c.request.body.size(), c.buffer.size());
            if (take > 0) {
                c.request.body += c.buffer.left(int(take));
                c.buffer.remove(0, int(take));
                c.request.pieces.push_back({seconds, take});
                m_bodyBytes += take;
            }
            if (c.request.body.size() < c.expected)
                return;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_requests.push_back(c.request);
            }
            c.request = Request();
            c.expected = -1;
            if (challenges > 0) {
                --challenges;
                static const char challenge[] = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic "
                                                "realm=\"tavo\"\r\nContent-Length: 0\r\n\r\n";
                (void)::send(fd, challenge, sizeof(challenge) - 1, MSG_NOSIGNAL);
            } else if (answer) {
                static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                            "Content-Length: 2\r\n\r\n{}";
                (void)::send(fd, reply, sizeof(reply) - 1, MSG_NOSIGNAL);
            }
            if (c.buffer.isEmpty())
                return;
        }
    }

    int m_listener = -1;
    quint16 m_port = 0;
    double m_start = 0; // CLOCK_REALTIME seconds
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_bodyBytes{0};
    std::atomic<int> m_closed{0};
    std::map<int, Connection> m_connections; // the receiver thread's alone
    mutable std::mutex m_mutex;
    std::vector<Request> m_requests;
};
