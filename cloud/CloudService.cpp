#include "cloud/CloudService.h"

#include "cloud/Digest.h"
#include "cloud/IsoTime.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <regex>
#include <set>
#include <thread>

using nlohmann::json;

namespace tavo_cloud {

namespace {

// A fault of the request being served on this thread that applies once its route has done its
// work ("after_work").
thread_local std::optional<FaultAction> t_afterWork;
// A fault of the request being served on this thread that acts on the body of a resumable upload's
// chunk, read by its route.
thread_local std::optional<FaultAction> t_chunkFault;

// Threads serving connections. The agent sends at most 16 requests at a time, all through its one
// network manager (which itself opens at most six connections to a host); a connection holds its
// thread while it is open, a request delayed by a fault holds it while it waits. The rest is
// headroom for the control requests of tests and for their own clients.
constexpr size_t kAgentRequests = 16;
constexpr size_t kControlHeadroom = 8;
constexpr size_t kThreads = kAgentRequests + kControlHeadroom;
// An idle keep-alive connection holds a thread; a client that kept its connection open but went
// quiet gives it back after this long (the connection is closed; there is no request to answer).
constexpr time_t kKeepAliveSeconds = 2;
// JSON bodies are small; anything larger is refused rather than held in memory.
constexpr size_t kMaxJsonBody = 8u << 20;
constexpr size_t kMaxTextPart = 64u << 10;
// The agent's upload has three parts (patient_fiscalcode, type, data).
constexpr int kMaxParts = 16;

const std::set<std::string> kRawTypes = {"ecg", "breath", "imu", "logfile", "spo2", "Puls"};

// A request whose body or one of its parts is larger than the service takes (answered 413).
class TooLarge : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Serves connections on a fixed set of threads, each holding its connection until it closes. When
// every thread is busy, the newest waiting connection is served first: a burst of clients that
// send slowly then delays a new request by about one read timeout, instead of holding it behind
// every one of them until each has timed out in turn.
class ConnectionPool : public httplib::TaskQueue {
public:
    explicit ConnectionPool(size_t threads) {
        for (size_t i = 0; i < threads; ++i)
            m_threads.emplace_back([this] { work(); });
    }
    ~ConnectionPool() override {
        if (!m_threads.empty())
            shutdown();
    }
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_waiting.push_back(std::move(fn));
        }
        m_condition.notify_one();
    }

    // Serves what is still waiting, then ends the threads.
    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_shutdown = true;
        }
        m_condition.notify_all();
        for (auto& thread : m_threads)
            thread.join();
        m_threads.clear();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_condition.wait(lock, [this] { return m_shutdown || !m_waiting.empty(); });
                if (m_waiting.empty())
                    return;
                fn = std::move(m_waiting.back());
                m_waiting.pop_back();
            }
            fn();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::deque<std::function<void()>> m_waiting;
    bool m_shutdown = false;
    std::vector<std::thread> m_threads;
};

// Gives access to the listening socket, whose backlog the library sets to 5: far too few for a
// burst of simultaneous connections.
template <class Base>
class ExposedServer : public Base {
public:
    using Base::Base;
    int listeningSocket() const { return this->svr_sock_; }
};

std::mutex g_logMutex;

void logLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    std::fprintf(stderr, "tavo-cloud: %s\n", line.c_str());
    std::fflush(stderr);
}

// The library gzips a reply whose type is exactly "application/json" or "text/..." when the client
// accepts it, and Qt leaks its inflate state when it throws such a body away (the 401 answer it
// retries with credentials). The charset parameter keeps every reply uncompressed.
constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kTextType = "text/plain; charset=utf-8";

// RFC 9110 Date ("Sun, 06 Nov 1994 08:49:37 GMT"): clients read the service's clock from it.
std::string httpDate(std::time_t when = std::time(nullptr)) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday], utc.tm_mday,
                  months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

void reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_header("Date", httpDate());
    res.set_content(body.dump(), kJsonType);
}

void replyError(httplib::Response& res, int status, const std::string& message) {
    reply(res, status, json{{"error", message}});
}

std::string numericHost(const sockaddr_storage& addr, socklen_t len, int& port) {
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {};
    port = std::atoi(serv);
    return host;
}

// Calls fn(fd) for every connected TCP socket of this process whose local port is localPort and,
// when remoteAddr is not empty, whose peer is remoteAddr:remotePort. The library does not hand
// the connection's socket to handlers, so it is found among the process's descriptors.
template <class Fn>
void forEachConnection(int localPort, const std::string& remoteAddr, int remotePort, Fn fn) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == dirfd(dir))
            continue;
        sockaddr_storage local{};
        socklen_t localLen = sizeof local;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLen) != 0)
            continue;
        if (local.ss_family != AF_INET && local.ss_family != AF_INET6)
            continue;
        int port = -1;
        numericHost(local, localLen, port);
        if (port != localPort)
            continue;
        sockaddr_storage peer{};
        socklen_t peerLen = sizeof peer;
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
            continue; // the listening socket
        int peerPort = -1;
        const std::string peerHost = numericHost(peer, peerLen, peerPort);
        if (!remoteAddr.empty() && (peerHost != remoteAddr || peerPort != remotePort))
            continue;
        fn(static_cast<int>(fd));
    }
    closedir(dir);
}

// Drops the request's connection at once, without an answer.
void dropConnection(const httplib::Request& req) {
    forEachConnection(req.local_port, req.remote_addr, req.remote_port,
                      [](int fd) { ::shutdown(fd, SHUT_RDWR); });
}

// Marks the answer as the connection's last, for a request whose body was left half-read: what
// follows on the connection is not a request. The library would go on reading from it, so the
// connection is shut down once the answer is out (endClosedConnection()). Shutting it down any
// earlier would keep the answer from being written at all: the library writes only to a
// connection that still reads.
void closeAfterAnswer(httplib::Response& res) {
    res.set_header("Connection", "close");
}

// Called after an answer was written.
void endClosedConnection(const httplib::Request& req, const httplib::Response& res) {
    if (res.get_header_value("Connection") == "close")
        forEachConnection(req.local_port, req.remote_addr, req.remote_port,
                          [](int fd) { ::shutdown(fd, SHUT_RDWR); });
}

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

std::string lower(std::string s) {
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The text as a regular expression that matches exactly it.
std::string regexEscape(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c != '\0' && std::strchr("\\^$.|?*+()[]{}", c))
            out += '\\';
        out += c;
    }
    return out;
}

// Whether the library hands the request's body to its route (and so whether a body may be left to
// read after an answer given before routing).
bool carriesBody(const httplib::Request& req) {
    return req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE";
}

json parseJson(const std::string& text) {
    try {
        return json::parse(text);
    } catch (const json::parse_error& e) {
        throw InvalidInput(std::string("malformed JSON body: ") + e.what());
    }
}

// A file in the temporary folder that is removed again unless it was moved into place.
class TempFile {
public:
    explicit TempFile(const std::string& folder) : m_path(folder + "/upload-XXXXXX") {
        m_fd = ::mkstemp(&m_path[0]);
        if (m_fd < 0)
            throw std::runtime_error("cannot create a temporary file in " + folder + ": " +
                                     std::strerror(errno));
    }
    ~TempFile() {
        closeFile();
        if (!m_kept)
            ::unlink(m_path.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    bool write(const char* data, size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(m_fd, data, size);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    bool closeFile() {
        if (m_fd < 0)
            return true;
        const bool ok = ::close(m_fd) == 0;
        m_fd = -1;
        return ok;
    }
    void keep() { m_kept = true; }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    int m_fd = -1;
    bool m_kept = false;
};

} // namespace

// The request body as a route sees it: read at most once, as JSON text, as a multipart stream, or
// drained unread, so the connection stays usable for the next request.
class RequestBody {
public:
    RequestBody(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader,
                uint64_t maxBytes)
        : m_req(req), m_res(res), m_reader(reader), m_maxBytes(maxBytes) {}

    bool consumed() const { return m_consumed || !m_reader; }
    uint64_t maxBytes() const { return m_maxBytes; }

    // The whole body as text; throws InvalidInput when it is multipart or cannot be read, TooLarge
    // when it is too large.
    std::string text() {
        if (!m_reader)
            return m_req.body;
        if (m_req.is_multipart_form_data()) {
            drain();
            throw InvalidInput("expected a JSON body, not a multipart form");
        }
        m_consumed = true;
        std::string out;
        bool tooLarge = false;
        const bool ok = (*m_reader)([&](const char* data, size_t size) {
            if (out.size() + size > kMaxJsonBody) {
                tooLarge = true;
                return false;
            }
            out.append(data, size);
            return true;
        });
        if (!ok) {
            if (refusedAsTooLarge())
                throw TooLarge("the body is larger than " + std::to_string(m_maxBytes) + " bytes");
            closeAfterAnswer(m_res);
            if (tooLarge)
                throw TooLarge("the JSON body is larger than " + std::to_string(kMaxJsonBody) + " bytes");
            throw InvalidInput("the body could not be read");
        }
        return out;
    }

    // Streams a multipart body part by part; returns false when it is malformed, the connection
    // failed (the connection is then ended after the answer) or the library refused it as too
    // large (refusedAsTooLarge()).
    bool multipart(const httplib::MultipartContentHeader& header, const httplib::ContentReceiver& receiver) {
        m_consumed = true;
        const bool ok = (*m_reader)(header, receiver);
        if (!ok && !refusedAsTooLarge())
            closeAfterAnswer(m_res);
        return ok;
    }

    // Streams a plain body to receiver; returns false when the connection failed or stalled, or
    // receiver stopped it (the connection is then ended after the answer).
    bool stream(const httplib::ContentReceiver& receiver) {
        m_consumed = true;
        const bool ok = (*m_reader)(receiver);
        if (!ok && !refusedAsTooLarge())
            closeAfterAnswer(m_res);
        return ok;
    }

    // The library read a body longer than the service's limit away unseen and set 413.
    bool refusedAsTooLarge() const { return m_res.status == 413; }

    // Reads and discards whatever is left of the body.
    void drain() {
        if (consumed())
            return;
        m_consumed = true;
        // The library sets its own status when the body is malformed (400) or too large (413,
        // after reading it away); the answer already given stands.
        const int answered = m_res.status;
        bool ok = false;
        if (m_req.is_multipart_form_data())
            ok = (*m_reader)([](const httplib::MultipartFormData&) { return true; },
                             [](const char*, size_t) { return true; });
        else
            ok = (*m_reader)([](const char*, size_t) { return true; });
        const bool readAway = refusedAsTooLarge();
        m_res.status = answered;
        if (!ok && !readAway)
            closeAfterAnswer(m_res);
    }

private:
    const httplib::Request& m_req;
    httplib::Response& m_res;
    const httplib::ContentReader* m_reader;
    uint64_t m_maxBytes;
    bool m_consumed = false;
};

CloudService::CloudService(const ServiceOptions& options, CloudStore& store)
    : m_options(options), m_store(store) {
    if (m_options.tus)
        m_tus = std::make_unique<TusUploads>(m_options.dataDir, m_options.tusExpireSeconds);
    if (!m_options.tlsCert.empty() || !m_options.tlsKey.empty()) {
        auto server = std::make_unique<ExposedServer<httplib::SSLServer>>(m_options.tlsCert.c_str(),
                                                                          m_options.tlsKey.c_str());
        if (!server->is_valid())
            throw std::runtime_error("cannot use the TLS certificate " + m_options.tlsCert +
                                     " with the key " + m_options.tlsKey);
        m_server = std::move(server);
    } else {
        m_server = std::make_unique<ExposedServer<httplib::Server>>();
    }
    if (!m_options.authExe.empty()) {
        const auto md5 = fileMd5Hex(m_options.authExe);
        const auto sha1 = fileSha1Hex(m_options.authExe);
        if (!md5 || !sha1)
            throw std::runtime_error("cannot read the authentication file " + m_options.authExe);
        m_authToken = base64Encode(*md5 + ":" + *sha1);
    }

    m_server->new_task_queue = [] { return new ConnectionPool(kThreads); };
    // The library's default options add SO_REUSEPORT, with which a second service binds a port
    // that one already listens on and the kernel shares the connections between them. SO_REUSEADDR
    // alone still allows a restart while connections of the last run linger in TIME_WAIT.
    m_server->set_socket_options([](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    m_server->set_keep_alive_timeout(kKeepAliveSeconds);
    m_server->set_read_timeout(m_options.readTimeoutMs / 1000, (m_options.readTimeoutMs % 1000) * 1000);
    m_server->set_payload_max_length(static_cast<size_t>(m_options.maxUploadBytes));
    // Replies are written as headers and body in separate sends; without this, Nagle holds the body
    // back until the client's delayed acknowledgement arrives, about 40 ms per request.
    m_server->set_tcp_nodelay(true);
    m_server->set_logger([](const httplib::Request& req, const httplib::Response& res) {
        logLine(req.method + " " + req.path + " " + std::to_string(res.status));
        endClosedConnection(req, res);
    });
    // The library answers requests it cannot take by itself (400 for one that is malformed or
    // stalls, 413 for a body over the limit, 414 for a long target) with an empty body; they get
    // the service's JSON error. The service's own answers always carry a content type.
    const httplib::Server::HandlerWithResponse answerLibraryError =
        [this](const httplib::Request&, httplib::Response& res) -> httplib::Server::HandlerResponse {
        if (res.has_header("Content-Type"))
            return httplib::Server::HandlerResponse::Unhandled;
        switch (res.status) {
        case 400:
            replyError(res, 400,
                       "malformed request, or it stalled for more than " +
                           std::to_string(m_options.readTimeoutMs) + " ms while arriving");
            break;
        case 413:
            replyError(res, 413,
                       "the body is larger than " + std::to_string(m_options.maxUploadBytes) + " bytes");
            break;
        case 414:
            replyError(res, 414, "the request target is too long");
            break;
        default:
            replyError(res, res.status, "the request could not be served");
        }
        return httplib::Server::HandlerResponse::Handled;
    };
    m_server->set_error_handler(answerLibraryError);
    // Authentication and faults come before routing. The library hands a body only to a route, so
    // a request answered here that may carry one goes on to its route, which reads the body away
    // and keeps this answer (see serve()).
    m_server->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (answerBeforeRouting(req, res) && !carriesBody(req))
            return httplib::Server::HandlerResponse::Handled;
        return httplib::Server::HandlerResponse::Unhandled;
    });

    const std::string api = regexEscape(m_options.basePath);
    addRoute(
        Method::Get, api + "/patients",
        [this](const httplib::Request& req, httplib::Response& res, RequestBody&) { getPatients(req, res); });
    addRoute(Method::Post, api + "/patients",
             [this](const httplib::Request&, httplib::Response& res, RequestBody& body) {
                 bool created = false;
                 const json patient = m_store.savePatient(parseJson(body.text()), created);
                 reply(res, created ? 201 : 200, patient);
             });
    addRoute(Method::Post, api + "/sessions",
             [this](const httplib::Request&, httplib::Response& res, RequestBody& body) {
                 bool created = false;
                 const json session = m_store.createSession(parseJson(body.text()), created);
                 reply(res, created ? 201 : 200, session);
             });
    addRoute(Method::Post, api + "/session/([^/]+)/raw",
             [this](const httplib::Request& req, httplib::Response& res, RequestBody& body) {
                 // A resumable upload's creation tells itself apart by its protocol header.
                 if (m_tus && req.has_header("Tus-Resumable"))
                     tusCreate(req, res, req.matches[1].str());
                 else
                     uploadRaw(req, res, body, req.matches[1].str());
             });
    if (m_tus)
        addTusRoutes(api);
    addRoute(Method::Get, api + "/session/([^/]+)/acquired",
             [this](const httplib::Request& req, httplib::Response& res, RequestBody&) {
                 const std::string id = req.matches[1].str();
                 if (m_store.markAcquired(id))
                     reply(res, 200, json{{"message", id}});
                 else
                     replyError(res, 404, "unknown session " + id);
             });

    addRoute(Method::Get, "/_state", [this](const httplib::Request&, httplib::Response& res, RequestBody&) {
        json state = m_store.state();
        if (m_tus) {
            m_tus->sweep();
            state["tus"] = m_tus->state();
        }
        reply(res, 200, state);
    });
    addRoute(Method::Get, "/_requests",
             [this](const httplib::Request&, httplib::Response& res, RequestBody&) {
                 json held = json::object();
                 {
                     std::lock_guard<std::mutex> lock(m_sleepMutex);
                     for (const auto& h : m_holding)
                         if (h.second > 0)
                             held[h.first] = h.second;
                 }
                 reply(res, 200,
                       json{{"api_requests", m_faults.requestsSeen()},
                            {"held_answers", m_heldAnswers.load()},
                            {"held", held}});
             });
    addRoute(Method::Post, "/_release",
             [this](const httplib::Request&, httplib::Response& res, RequestBody& body) {
                 const json description = parseJson(body.text());
                 const auto it = description.is_object() ? description.find("hold") : description.end();
                 if (it == description.end() || !it->is_string() || it->get<std::string>().empty())
                     throw InvalidInput("the body must be {\"hold\": \"<name>\"}");
                 const std::string name = it->get<std::string>();
                 reply(res, 200, json{{"hold", name}, {"waiting", release(name)}});
             });
    addRoute(
        Method::Post, "/_faults",
        [this](const httplib::Request&, httplib::Response& res, RequestBody& body) { addFaults(res, body); });
    addRoute(Method::Delete, "/_faults",
             [this](const httplib::Request&, httplib::Response& res, RequestBody&) {
                 reply(res, 200, json{{"cleared", m_faults.clear()}});
             });
    addRoute(Method::Post, "/_patients",
             [this](const httplib::Request&, httplib::Response& res, RequestBody& body) {
                 reply(res, 200, m_store.seedPatients(parseJson(body.text())));
             });
    addFallbackRoutes();
}

CloudService::~CloudService() = default;

void CloudService::addRoute(Method method, const std::string& pattern, Route route) {
    const auto plain = [this, route](const httplib::Request& req, httplib::Response& res) {
        serve(req, res, nullptr, route);
    };
    const auto withReader = [this, route](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& reader) {
        serve(req, res, &reader, route);
    };
    const char* name = nullptr;
    switch (method) {
    case Method::Get:
        m_server->Get(pattern, plain);
        name = "GET";
        break;
    case Method::Head:
        m_server->Get(pattern, [this, plain](const httplib::Request& req, httplib::Response& res) {
            if (req.method == "HEAD") {
                plain(req, res);
                return;
            }
            res.set_header("Allow", allowedMethods(req.path));
            replyError(res, 405, "method " + req.method + " not allowed on " + req.path);
        });
        name = "HEAD";
        break;
    case Method::Post:
        m_server->Post(pattern, withReader);
        name = "POST";
        break;
    case Method::Patch:
        m_server->Patch(pattern, withReader);
        name = "PATCH";
        break;
    case Method::Delete:
        m_server->Delete(pattern, withReader);
        name = "DELETE";
        break;
    case Method::Options:
        m_server->Options(pattern, plain);
        name = "OPTIONS";
        break;
    }
    for (auto& entry : m_routes) {
        if (entry.source == pattern) {
            entry.methods += std::string(", ") + name;
            return;
        }
    }
    m_routes.push_back(RouteEntry{pattern, std::regex(pattern), name});
}

// Whatever no route takes: 405 with the allowed methods on a known path, else 404.
void CloudService::addFallbackRoutes() {
    const Route notRouted = [this](const httplib::Request& req, httplib::Response& res, RequestBody&) {
        const std::string allow = allowedMethods(req.path);
        if (allow.empty()) {
            replyError(res, 404, "no such resource: " + req.path);
            return;
        }
        const std::string shown = isApiPath(req.path) ? req.path.substr(m_options.basePath.size()) : req.path;
        res.set_header("Allow", allow);
        replyError(res, 405, "method " + req.method + " not allowed on " + shown);
    };
    const auto plain = [this, notRouted](const httplib::Request& req, httplib::Response& res) {
        serve(req, res, nullptr, notRouted);
    };
    const auto withReader = [this, notRouted](const httplib::Request& req, httplib::Response& res,
                                              const httplib::ContentReader& reader) {
        serve(req, res, &reader, notRouted);
    };
    m_server->Get(".*", plain);
    m_server->Post(".*", withReader);
    m_server->Put(".*", withReader);
    m_server->Patch(".*", withReader);
    m_server->Delete(".*", withReader);
}

std::string CloudService::allowedMethods(const std::string& path) const {
    for (const auto& entry : m_routes) {
        if (std::regex_match(path, entry.pattern))
            return entry.methods;
    }
    return {};
}

int CloudService::bind(std::string& error) {
    errno = 0;
    if (m_options.port == 0)
        m_port = m_server->bind_to_any_port(m_options.listen);
    else
        m_port = m_server->bind_to_port(m_options.listen, m_options.port) ? m_options.port : -1;
    if (m_port < 0) {
        const int code = errno;
        error = code == EADDRINUSE ? std::string("the port is already in use")
                : code != 0        ? std::string(std::strerror(code))
                                   : std::string("the address cannot be used");
        return -1;
    }
    const int fd = m_options.tlsCert.empty()
                       ? static_cast<ExposedServer<httplib::Server>*>(m_server.get())->listeningSocket()
                       : static_cast<ExposedServer<httplib::SSLServer>*>(m_server.get())->listeningSocket();
    ::listen(fd, SOMAXCONN);
    return m_port;
}

std::string CloudService::url() const {
    const std::string host =
        m_options.listen.find(':') != std::string::npos ? "[" + m_options.listen + "]" : m_options.listen;
    return (m_options.tlsCert.empty() ? "http://" : "https://") + host + ":" + std::to_string(m_port);
}

bool CloudService::run() {
    return m_server->listen_after_bind();
}

void CloudService::stop() {
    m_stopping = true;
    // The listening socket closes first: a client that retries a request dropped below finds the
    // service gone instead of a thread still serving. The library closes it only once it runs (a
    // stop before that is forgotten), and only once (a second close asserts), so it is done here
    // when the server runs and never again.
    if (!m_listenerClosed && m_server->is_running()) {
        m_server->stop();
        m_listenerClosed = true;
    }
    {
        std::lock_guard<std::mutex> lock(m_sleepMutex);
        m_sleepCondition.notify_all();
    }
    // Idle keep-alive connections would hold their threads until their timeout.
    forEachConnection(m_port, std::string(), 0, [](int fd) { ::shutdown(fd, SHUT_RD); });
}

void CloudService::sleepMs(int ms) {
    std::unique_lock<std::mutex> lock(m_sleepMutex);
    m_sleepCondition.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopping.load(); });
}

bool CloudService::waitForRelease(const std::string& name, int maxMs) {
    std::unique_lock<std::mutex> lock(m_sleepMutex);
    ++m_holding[name];
    const auto released = [this, &name] { return m_stopping.load() || m_releases[name] > 0; };
    if (maxMs > 0)
        m_sleepCondition.wait_for(lock, std::chrono::milliseconds(maxMs), released);
    else
        m_sleepCondition.wait(lock, released);
    --m_holding[name];
    if (m_releases[name] > 0) {
        --m_releases[name];
        return true;
    }
    return false;
}

int CloudService::release(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_sleepMutex);
    ++m_releases[name];
    m_sleepCondition.notify_all();
    return m_holding[name];
}

bool CloudService::authorised(const httplib::Request& req) const {
    if (m_authToken.empty())
        return true;
    const std::string header = req.get_header_value("Authorization");
    const auto space = header.find(' ');
    if (space == std::string::npos || lower(header.substr(0, space)) != "basic")
        return false;
    std::string token = header.substr(space + 1);
    token.erase(0, token.find_first_not_of(' '));
    token.erase(token.find_last_not_of(' ') + 1);
    return token == m_authToken;
}

bool CloudService::isControlPath(const std::string& path) const {
    return path == "/_state" || path == "/_faults" || path == "/_patients" || path == "/_requests" ||
           path == "/_release";
}

bool CloudService::isApiPath(const std::string& path) const {
    const std::string& base = m_options.basePath;
    return !isControlPath(path) && startsWith(path, base) && path.size() > base.size() &&
           path[base.size()] == '/';
}

bool CloudService::answerBeforeRouting(const httplib::Request& req, httplib::Response& res) {
    // A service going down answers nothing more.
    t_afterWork.reset();
    t_chunkFault.reset();
    if (m_stopping) {
        dropConnection(req);
        res.status = 503;
        return true;
    }
    const bool api = isApiPath(req.path);
    if ((api || isControlPath(req.path)) && !authorised(req)) {
        res.set_header("WWW-Authenticate", "Basic realm=\"TAVO Cloud\", charset=\"UTF-8\"");
        replyError(res, 401, "authentication required");
        return true;
    }
    if (!api)
        return false;
    const auto fault = m_faults.take(req.method, req.path.substr(m_options.basePath.size()));
    if (fault && fault->actsOnChunk()) {
        // Acted on by the route of a resumable upload's chunk while it reads the body.
        t_chunkFault = *fault;
        return false;
    }
    if (fault && fault->afterWork) {
        // Applied by serve() once the route has done its work, on this same thread.
        t_afterWork = *fault;
        return false;
    }
    return fault && applyFault(*fault, req, res);
}

bool CloudService::applyFault(const FaultAction& fault, const httplib::Request& req, httplib::Response& res) {
    const std::string& method = req.method;
    if (!fault.hold.empty()) {
        logLine("fault: holding " + method + " " + req.path + " until released (\"" + fault.hold + "\")");
        if (!waitForRelease(fault.hold, fault.delayMs))
            logLine("fault: " + method + " " + req.path + " was not released in time");
    } else if (fault.delayMs > 0) {
        logLine("fault: delaying " + method + " " + req.path + " by " + std::to_string(fault.delayMs) +
                " ms");
        sleepMs(fault.delayMs);
    }
    // A service going down does not answer a held-back request early: it goes unanswered.
    if (fault.drop || m_stopping) {
        logLine("fault: dropping the connection of " + method + " " + req.path);
        dropConnection(req);
        res.status = 500;
        return true;
    }
    if (fault.status != 0) {
        logLine("fault: answering " + std::to_string(fault.status) + " to " + method + " " + req.path);
        res.status = fault.status;
        for (const auto& header : fault.headers)
            res.set_header(header.first.c_str(), header.second);
        const bool isJson = !fault.body.empty() && (fault.body[0] == '{' || fault.body[0] == '[');
        res.set_content(fault.body, isJson ? kJsonType : kTextType);
        return true;
    }
    return false;
}

void CloudService::serve(const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader* reader, const Route& route) {
    RequestBody body(req, res, reader, m_options.maxUploadBytes);
    // A status already set is the answer given before routing.
    if (res.status == -1) {
        try {
            route(req, res, body);
        } catch (const TooLarge& e) {
            replyError(res, 413, e.what());
        } catch (const InvalidInput& e) {
            replyError(res, 400, e.what());
        } catch (const std::exception& e) {
            logLine("error: " + req.method + " " + req.path + ": " + e.what());
            replyError(res, 500, e.what());
        }
    }
    try {
        body.drain();
    } catch (const std::exception& e) {
        logLine("error while reading the rest of " + req.path + ": " + e.what());
        closeAfterAnswer(res);
    }
    if (t_afterWork) {
        const FaultAction fault = *t_afterWork;
        t_afterWork.reset();
        if (!fault.hold.empty()) {
            logLine("fault: holding the answer to " + req.method + " " + req.path + " until released (\"" +
                    fault.hold + "\")");
            ++m_heldAnswers;
            if (!waitForRelease(fault.hold, fault.delayMs))
                logLine("fault: the answer to " + req.method + " " + req.path + " was not released in time");
            --m_heldAnswers;
        } else if (fault.delayMs > 0) {
            logLine("fault: holding the answer to " + req.method + " " + req.path + " for " +
                    std::to_string(fault.delayMs) + " ms");
            ++m_heldAnswers;
            sleepMs(fault.delayMs);
            --m_heldAnswers;
        }
        if (fault.drop || m_stopping) {
            logLine("fault: dropping the connection of " + req.method + " " + req.path + " after its work");
            dropConnection(req);
        }
    }
}

void CloudService::getPatients(const httplib::Request& req, httplib::Response& res) {
    std::optional<int64_t> from;
    std::string text = req.has_param("from") ? req.get_param_value("from") : std::string();
    if (!text.empty()) {
        // An unencoded "+" of an offset arrives as a blank after query decoding.
        if (text.size() > 19 && text[text.size() - 6] == ' ')
            text[text.size() - 6] = '+';
        from = parseIsoMs(text);
        if (!from)
            throw InvalidInput("\"from\" must be an ISO 8601 date-time, or empty for every patient");
    }
    reply(res, 200, m_store.patientsChangedSince(from));
}

void CloudService::addFaults(httplib::Response& res, RequestBody& body) {
    const json description = parseJson(body.text());
    try {
        if (description.is_array()) {
            for (const json& fault : description)
                m_faults.add(fault);
        } else {
            m_faults.add(description);
        }
    } catch (const std::invalid_argument& e) {
        throw InvalidInput(e.what());
    }
    reply(res, 201, description);
}

void CloudService::uploadRaw(const httplib::Request& req, httplib::Response& res, RequestBody& body,
                             const std::string& sessionId) {
    if (!m_store.sessionExists(sessionId)) {
        replyError(res, 404, "unknown session " + sessionId);
        return;
    }
    if (!req.is_multipart_form_data())
        throw InvalidInput("the upload must be a multipart/form-data body with the file part \"data\"");

    TempFile file(m_store.tempDir());
    StreamingDigest sha256(EVP_sha256());
    std::map<std::string, std::string> texts;
    std::string currentPart;
    bool skipPart = false;
    std::string fileName;
    int parts = 0;
    int fileParts = 0;
    uint64_t size = 0;
    bool writeFailed = false;
    std::string problem;  // answered 400
    std::string tooLarge; // answered 413

    const bool ok = body.multipart(
        [&](const httplib::MultipartFormData& part) {
            currentPart = part.name;
            // Past the limit the parts are read away unseen, so the answer can follow the body.
            skipPart = ++parts > kMaxParts;
            if (skipPart) {
                tooLarge = "more than " + std::to_string(kMaxParts) + " parts";
            } else if (part.name == "data") {
                if (++fileParts == 1)
                    fileName = part.filename;
                else
                    problem = "more than one file part \"data\"";
            } else if (texts.count(part.name)) {
                problem = "the part \"" + part.name + "\" appears twice";
            } else {
                texts[part.name];
            }
            return true;
        },
        [&](const char* data, size_t length) {
            if (skipPart)
                return true;
            if (currentPart == "data") {
                if (fileParts == 1 && !writeFailed) {
                    size += length;
                    // A body of known length over the limit is refused by the library before it
                    // arrives here; one sent in chunks is stopped here.
                    if (size > body.maxBytes()) {
                        tooLarge = "the file is larger than " + std::to_string(body.maxBytes()) + " bytes";
                        return false;
                    }
                    writeFailed = !file.write(data, length) || !sha256.update(data, length);
                }
                return true;
            }
            std::string& text = texts[currentPart];
            if (text.size() + length > kMaxTextPart)
                tooLarge = "the part \"" + currentPart + "\" is larger than " + std::to_string(kMaxTextPart) +
                           " bytes";
            else
                text.append(data, length);
            return true;
        });
    if (body.refusedAsTooLarge())
        throw TooLarge("the upload is larger than " + std::to_string(body.maxBytes()) + " bytes");
    if (!tooLarge.empty())
        throw TooLarge(tooLarge);
    if (!ok)
        throw InvalidInput("malformed multipart body");
    if (writeFailed || !file.closeFile())
        throw std::runtime_error(std::string("cannot write the upload: ") + std::strerror(errno));
    if (!problem.empty())
        throw InvalidInput(problem);
    if (fileParts == 0)
        throw InvalidInput("missing file part \"data\"");
    const auto type = texts.find("type");
    if (type == texts.end() || type->second.empty())
        throw InvalidInput("missing type");
    if (!kRawTypes.count(type->second))
        throw InvalidInput("unknown type \"" + type->second +
                           "\"; expected one of ecg, breath, imu, logfile, spo2, Puls");
    const auto fiscalcode = texts.find("patient_fiscalcode");
    if (fiscalcode == texts.end() || fiscalcode->second.empty())
        throw InvalidInput("missing fiscal code \"patient_fiscalcode\"");

    CloudStore::StoredFile stored;
    stored.type = type->second;
    stored.fileName = fileName;
    stored.size = static_cast<int64_t>(size);
    stored.sha256 = sha256.finishHex();
    stored.patientFiscalcode = fiscalcode->second;
    if (stored.sha256.empty())
        throw std::runtime_error("cannot hash the upload");
    bool replaced = false;
    std::vector<std::string> types;
    try {
        types = m_store.storeFile(sessionId, stored, file.path(), replaced);
    } catch (const InvalidInput&) {
        // The session disappeared while the body was arriving.
        replyError(res, 404, "unknown session " + sessionId);
        return;
    }
    file.keep();
    reply(res, replaced ? 200 : 201,
          json{{"session_id", sessionId},
               {"type_file", types},
               {"current_type", stored.type},
               {"patient_fiscalcode", stored.patientFiscalcode}});
}

// Resumable uploads (tus 1.0.0 with the creation, checksum and expiration extensions) of the
// raw-upload resource R = {base}/session/{id}/raw: OPTIONS R tells the capabilities, POST R with a
// Tus-Resumable header creates an upload at R/tus/{upload id}, HEAD there tells its offset, PATCH
// appends one checked chunk. The chunk that completes the upload stores the file as a multipart
// upload of the same bytes would be.

namespace {

constexpr const char* kTusVersion = "1.0.0";
// Largest part of a chunk held in memory before it is written out.
constexpr size_t kChunkBuffer = 64u << 10;

// A decimal count without sign or blanks.
std::optional<uint64_t> parseCount(const std::string& text) {
    if (text.empty() || text.size() > 19)
        return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

void tusError(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_header("Date", httpDate());
    res.set_header("Tus-Resumable", kTusVersion);
    // "error" like every answer of the service, "message" as resumable-upload clients read it.
    res.set_content(json{{"error", message}, {"message", message}}.dump(), kJsonType);
}

// Upload-Metadata: "key base64,key base64,..."; throws InvalidInput when malformed.
std::map<std::string, std::string> parseMetadata(const std::string& header) {
    std::map<std::string, std::string> out;
    size_t pos = 0;
    while (pos <= header.size()) {
        const size_t comma = std::min(header.find(',', pos), header.size());
        const std::string pair = trimmed(header.substr(pos, comma - pos));
        pos = comma + 1;
        if (pair.empty())
            throw InvalidInput("Upload-Metadata has an empty entry");
        const size_t space = pair.find(' ');
        const std::string key = pair.substr(0, space);
        const auto value = space == std::string::npos ? std::optional<std::string>(std::string())
                                                      : base64Decode(pair.substr(space + 1));
        if (!value)
            throw InvalidInput("the Upload-Metadata value of \"" + key + "\" is not Base64");
        if (!out.emplace(key, *value).second)
            throw InvalidInput("the Upload-Metadata key \"" + key + "\" appears twice");
    }
    return out;
}

bool isSha256Hex(std::string& text) {
    text = lower(text);
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

} // namespace

void CloudService::addTusRoutes(const std::string& api) {
    addRoute(Method::Options, api + "/session/([^/]+)/raw",
             [this](const httplib::Request&, httplib::Response& res, RequestBody&) { tusOptions(res); });
    const std::string upload = api + "/session/([^/]+)/raw/tus/([^/]+)";
    addRoute(Method::Head, upload, [this](const httplib::Request& req, httplib::Response& res, RequestBody&) {
        tusHead(req, res, req.matches[1].str(), req.matches[2].str());
    });
    addRoute(Method::Patch, upload,
             [this](const httplib::Request& req, httplib::Response& res, RequestBody& body) {
                 tusPatch(req, res, body, req.matches[1].str(), req.matches[2].str());
             });
}

bool CloudService::tusVersionOk(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Tus-Resumable") == kTusVersion)
        return true;
    res.set_header("Tus-Version", kTusVersion);
    tusError(res, 412, "this service speaks the resumable-upload protocol 1.0.0 (Tus-Resumable: 1.0.0)");
    return false;
}

void CloudService::tusOptions(httplib::Response& res) {
    res.status = 204;
    res.set_header("Date", httpDate());
    res.set_header("Tus-Resumable", kTusVersion);
    res.set_header("Tus-Version", kTusVersion);
    res.set_header("Tus-Extension", "creation,checksum,expiration");
    res.set_header("Tus-Checksum-Algorithm", "sha1");
    res.set_header("Tus-Max-Size", std::to_string(m_options.maxUploadBytes));
}

void CloudService::tusCreate(const httplib::Request& req, httplib::Response& res,
                             const std::string& sessionId) {
    if (!tusVersionOk(req, res))
        return;
    m_tus->sweep();
    if (!m_store.sessionExists(sessionId)) {
        tusError(res, 404, "unknown session " + sessionId);
        return;
    }
    const std::string bodyLength = req.get_header_value("Content-Length");
    if ((!bodyLength.empty() && bodyLength != "0") || req.has_header("Transfer-Encoding")) {
        tusError(res, 400, "a creation carries no body (Content-Length: 0)");
        return;
    }
    const auto length = parseCount(req.get_header_value("Upload-Length"));
    if (!length) {
        tusError(res, 400, "Upload-Length must be the size of the file in bytes");
        return;
    }
    if (*length > m_options.maxUploadBytes) {
        tusError(res, 413, "the file is larger than " + std::to_string(m_options.maxUploadBytes) + " bytes");
        return;
    }
    std::map<std::string, std::string> meta;
    try {
        meta = parseMetadata(req.get_header_value("Upload-Metadata"));
    } catch (const InvalidInput& e) {
        tusError(res, 400, e.what());
        return;
    }
    TusUploads::Upload upload;
    upload.session = sessionId;
    upload.length = *length;
    upload.type = meta["type"];
    upload.patientFiscalcode = meta["patient_fiscalcode"];
    upload.fileName = meta["filename"];
    upload.sha256 = meta["sha256"];
    std::string problem;
    if (!kRawTypes.count(upload.type))
        problem = "Upload-Metadata needs a type: one of ecg, breath, imu, logfile, spo2, Puls";
    else if (upload.patientFiscalcode.empty())
        problem = "Upload-Metadata needs the fiscal code \"patient_fiscalcode\"";
    else if (!isSha256Hex(upload.sha256))
        problem = "Upload-Metadata needs \"sha256\": the hexadecimal SHA-256 of the whole file";
    else if (upload.patientFiscalcode.size() > kMaxTextPart || upload.fileName.size() > kMaxTextPart)
        problem = "an Upload-Metadata value is too long";
    if (!problem.empty()) {
        tusError(res, 400, problem);
        return;
    }
    upload = m_tus->create(upload);
    res.status = 201;
    res.set_header("Date", httpDate());
    res.set_header("Tus-Resumable", kTusVersion);
    res.set_header("Location", m_options.basePath + "/session/" + sessionId + "/raw/tus/" + upload.id);
    res.set_header("Upload-Expires", httpDate(static_cast<std::time_t>(m_tus->expiresMs(upload) / 1000)));
}

void CloudService::tusHead(const httplib::Request& req, httplib::Response& res, const std::string& sessionId,
                           const std::string& uploadId) {
    if (!tusVersionOk(req, res))
        return;
    m_tus->sweep();
    const auto upload = m_tus->find(uploadId);
    if (!upload || upload->session != sessionId) {
        tusError(res, 404, "no such upload (unknown, or expired)");
        return;
    }
    res.status = 200;
    res.set_header("Date", httpDate());
    res.set_header("Tus-Resumable", kTusVersion);
    res.set_header("Cache-Control", "no-store");
    res.set_header("Upload-Offset", std::to_string(upload->offset));
    res.set_header("Upload-Length", std::to_string(upload->length));
    res.set_header("Upload-Expires", httpDate(static_cast<std::time_t>(m_tus->expiresMs(*upload) / 1000)));
}

void CloudService::tusPatch(const httplib::Request& req, httplib::Response& res, RequestBody& body,
                            const std::string& sessionId, const std::string& uploadId) {
    const std::optional<FaultAction> fault = t_chunkFault;
    t_chunkFault.reset();
    if (!tusVersionOk(req, res))
        return;
    m_tus->sweep();
    const std::string contentType = lower(trimmed(
        req.get_header_value("Content-Type").substr(0, req.get_header_value("Content-Type").find(';'))));
    if (contentType != "application/offset+octet-stream") {
        tusError(res, 415, "a chunk is sent as Content-Type: application/offset+octet-stream");
        return;
    }
    const auto offset = parseCount(req.get_header_value("Upload-Offset"));
    if (!offset) {
        tusError(res, 400, "Upload-Offset must be the chunk's position in bytes");
        return;
    }
    const std::string checksum = trimmed(req.get_header_value("Upload-Checksum"));
    const size_t space = checksum.find(' ');
    if (checksum.empty() || space == std::string::npos) {
        tusError(res, 400, "Upload-Checksum must be \"sha1 <Base64 of the chunk's SHA-1>\"");
        return;
    }
    if (lower(checksum.substr(0, space)) != "sha1") {
        tusError(res, 400, "unsupported checksum algorithm; Tus-Checksum-Algorithm: sha1");
        return;
    }
    const auto expected = base64Decode(trimmed(checksum.substr(space + 1)));
    if (!expected || expected->size() != 20) {
        tusError(res, 400, "Upload-Checksum must carry the Base64 of the chunk's 20-byte SHA-1");
        return;
    }

    // Another chunk of the same upload still arriving (its client gave up on it, say) is given
    // about as long as it may stall before the service ends it.
    bool busy = false;
    auto upload = m_tus->acquire(uploadId, 2 * m_options.readTimeoutMs + 1000, busy);
    if (busy) {
        tusError(res, 409, "another chunk of this upload is still arriving");
        return;
    }
    if (!upload || upload->session != sessionId) {
        if (upload)
            m_tus->release(uploadId);
        tusError(res, 404, "no such upload (unknown, or expired)");
        return;
    }
    const auto answerOffset = [&](uint64_t at) {
        res.set_header("Upload-Offset", std::to_string(at));
        res.set_header("Upload-Expires",
                       httpDate(static_cast<std::time_t>(m_tus->expiresMs(*upload) / 1000)));
    };
    if (*offset != upload->offset) {
        m_tus->release(uploadId);
        answerOffset(upload->offset);
        tusError(res, 409, "the upload is at offset " + std::to_string(upload->offset));
        return;
    }
    const uint64_t room = upload->length - upload->offset;
    const auto declared = parseCount(req.get_header_value("Content-Length"));
    if (declared && *declared > room) {
        m_tus->release(uploadId);
        tusError(res, 413, "the chunk goes past Upload-Length");
        return;
    }
    if (upload->finished) {
        m_tus->release(uploadId);
        res.status = 204;
        res.set_header("Date", httpDate());
        res.set_header("Tus-Resumable", kTusVersion);
        answerOffset(upload->length);
        return;
    }

    // The chunk goes into the .part file at the offset as it arrives; the offset moves only once
    // its checksum matched. Whatever is written of a chunk that fails is cut off again by release().
    const std::string part = m_tus->partPath(uploadId);
    const int fd = ::open(part.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::lseek(fd, static_cast<off_t>(upload->offset), SEEK_SET) < 0) {
        if (fd >= 0)
            ::close(fd);
        m_tus->release(uploadId);
        throw std::runtime_error("cannot open the upload's file: " + std::string(std::strerror(errno)));
    }
    StreamingDigest sha1(EVP_sha1());
    std::string buffer;
    buffer.reserve(kChunkBuffer);
    uint64_t received = 0;
    bool overLength = false;
    bool writeFailed = false;
    bool dropped = false;
    const auto flush = [&] {
        size_t done = 0;
        while (!writeFailed && done < buffer.size()) {
            const ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
            if (n < 0 && errno != EINTR)
                writeFailed = true;
            else if (n > 0)
                done += static_cast<size_t>(n);
        }
        buffer.clear();
    };
    const bool ok = body.stream([&](const char* data, size_t size) {
        if (fault && fault->dropAfterBytes >= 0 &&
            received + size >= static_cast<uint64_t>(fault->dropAfterBytes)) {
            size = static_cast<size_t>(static_cast<uint64_t>(fault->dropAfterBytes) - received);
            dropped = true;
        }
        if (received + size > room) {
            overLength = true;
            return false;
        }
        const size_t start = buffer.size();
        buffer.append(data, size);
        if (fault && fault->corruptChunk && received == 0 && size > 0)
            buffer[start] = static_cast<char>(buffer[start] ^ 0xff);
        received += size;
        sha1.update(buffer.data() + start, size);
        if (buffer.size() >= kChunkBuffer)
            flush();
        return !dropped && !writeFailed;
    });
    flush();
    if (::close(fd) != 0)
        writeFailed = true;
    m_tus->countBytes(received);

    if (dropped) {
        m_tus->release(uploadId);
        logLine("fault: dropping the connection of " + req.method + " " + req.path + " after " +
                std::to_string(received) + " bytes of its body");
        dropConnection(req);
        res.status = 500;
        return;
    }
    if (overLength) {
        m_tus->release(uploadId);
        tusError(res, 413, "the chunk goes past Upload-Length");
        return;
    }
    if (!ok) {
        // The connection failed or stalled: a partial chunk cannot be checked, so it is dropped.
        m_tus->release(uploadId);
        tusError(res, 400, "the chunk did not arrive whole");
        return;
    }
    if (writeFailed) {
        m_tus->release(uploadId);
        throw std::runtime_error("cannot write the upload's file: " + std::string(std::strerror(errno)));
    }
    if (hexEncode(*expected) != sha1.finishHex()) {
        m_tus->countRefusedChunk();
        // Touched all the same: the client is at work on the upload.
        m_tus->release(uploadId, *upload);
        answerOffset(upload->offset);
        tusError(res, 460, "the chunk's SHA-1 does not match Upload-Checksum; it was discarded");
        return;
    }
    TusUploads::Upload next = *upload;
    next.offset += received;
    if (next.offset < next.length) {
        m_tus->release(uploadId, next);
        next.touchedMs = nowMs();
        upload = next;
        res.status = 204;
        res.set_header("Date", httpDate());
        res.set_header("Tus-Resumable", kTusVersion);
        answerOffset(next.offset);
        return;
    }
    tusFinish(res, next);
}

void CloudService::tusFinish(httplib::Response& res, const TusUploads::Upload& upload) {
    // Checked on what is stored, not on what passed by.
    const auto sha256 = fileSha256Hex(m_tus->partPath(upload.id));
    if (!sha256) {
        m_tus->release(upload.id);
        throw std::runtime_error("cannot read the upload's file");
    }
    if (*sha256 != upload.sha256) {
        m_tus->remove(upload.id);
        tusError(res, 422, "the file's SHA-256 differs from the declared one; the upload was deleted");
        return;
    }
    CloudStore::StoredFile stored;
    stored.type = upload.type;
    stored.fileName = upload.fileName;
    stored.size = static_cast<int64_t>(upload.length);
    stored.sha256 = *sha256;
    stored.patientFiscalcode = upload.patientFiscalcode;
    bool replaced = false;
    try {
        m_store.storeFile(upload.session, stored, m_tus->partPath(upload.id), replaced);
    } catch (const InvalidInput&) {
        m_tus->remove(upload.id);
        tusError(res, 404, "unknown session " + upload.session);
        return;
    } catch (...) {
        m_tus->release(upload.id);
        throw;
    }
    m_tus->finish(upload.id);
    res.status = 204;
    res.set_header("Date", httpDate());
    res.set_header("Tus-Resumable", kTusVersion);
    res.set_header("Upload-Offset", std::to_string(upload.length));
}

} // namespace tavo_cloud
