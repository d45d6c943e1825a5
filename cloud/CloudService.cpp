#include "cloud/CloudService.h"

#include "cloud/Digest.h"
#include "cloud/IsoTime.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>

using nlohmann::json;

namespace tavo_cloud {

namespace {

// The agent keeps one connection per request (each request has its own network manager), so
// several hundred connections may be open at once; a delayed request holds its thread, and the
// others must still be answered meanwhile.
constexpr size_t kThreads = 128;
// An idle keep-alive connection holds a thread; a client that kept its connection open but went
// quiet gives it back after this long.
constexpr time_t kKeepAliveSeconds = 2;
// JSON bodies are small; anything larger is refused rather than held in memory.
constexpr size_t kMaxJsonBody = 8u << 20;
constexpr size_t kMaxTextPart = 64u << 10;

const std::set<std::string> kRawTypes = {"ecg", "breath", "imu", "logfile", "spo2", "Puls"};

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

void reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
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

// Shuts the request's connection down in the given direction: SHUT_RDWR drops it without an
// answer; SHUT_RD lets the answer out but ends the connection afterwards, for a request whose
// body was left half-read.
void shutdownConnection(const httplib::Request& req, int how) {
    forEachConnection(req.local_port, req.remote_addr, req.remote_port,
                      [how](int fd) { ::shutdown(fd, how); });
}

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

std::string lower(std::string s) {
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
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

// The request body as the handler sees it: read at most once, as JSON text, as a multipart
// stream, or drained unread, so the connection stays usable for the next request.
class RequestBody {
public:
    RequestBody(const httplib::Request& req, const httplib::ContentReader* reader)
        : m_req(req), m_reader(reader) {}

    bool consumed() const { return m_consumed || !m_reader; }

    // The whole body as text; throws InvalidInput when it is not a plain (non-multipart) body or
    // is too large.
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
            shutdownConnection(m_req, SHUT_RD);
            throw InvalidInput(tooLarge ? "the body is too large" : "the body could not be read");
        }
        return out;
    }

    // Streams a multipart body part by part; returns false when it is malformed or the
    // connection failed (the connection is then ended after the answer).
    bool multipart(const httplib::MultipartContentHeader& header, const httplib::ContentReceiver& receiver) {
        m_consumed = true;
        const bool ok = (*m_reader)(header, receiver);
        if (!ok)
            shutdownConnection(m_req, SHUT_RD);
        return ok;
    }

    // Reads and discards whatever is left of the body.
    void drain() {
        if (consumed())
            return;
        m_consumed = true;
        bool ok = false;
        if (m_req.is_multipart_form_data())
            ok = (*m_reader)([](const httplib::MultipartFormData&) { return true; },
                             [](const char*, size_t) { return true; });
        else
            ok = (*m_reader)([](const char*, size_t) { return true; });
        if (!ok)
            shutdownConnection(m_req, SHUT_RD);
    }

private:
    const httplib::Request& m_req;
    const httplib::ContentReader* m_reader;
    bool m_consumed = false;
};

CloudService::CloudService(const ServiceOptions& options, CloudStore& store)
    : m_options(options), m_store(store) {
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

    m_server->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    m_server->set_keep_alive_timeout(kKeepAliveSeconds);
    m_server->set_logger([](const httplib::Request& req, const httplib::Response& res) {
        logLine(req.method + " " + req.path + " " + std::to_string(res.status));
    });
    m_server->Get(".*",
                  [this](const httplib::Request& req, httplib::Response& res) { handle(req, res, nullptr); });
    m_server->Delete(
        ".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res, nullptr); });
    const auto withReader = [this](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) { handle(req, res, &reader); };
    m_server->Post(".*", withReader);
    m_server->Put(".*", withReader);
    m_server->Patch(".*", withReader);
}

CloudService::~CloudService() = default;

int CloudService::bind() {
    if (m_options.port == 0)
        m_port = m_server->bind_to_any_port(m_options.listen);
    else
        m_port = m_server->bind_to_port(m_options.listen, m_options.port) ? m_options.port : -1;
    if (m_port < 0)
        return -1;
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
    {
        std::lock_guard<std::mutex> lock(m_sleepMutex);
        m_sleepCondition.notify_all();
    }
    m_server->stop();
    // Idle keep-alive connections would hold their threads until their timeout.
    forEachConnection(m_port, std::string(), 0, [](int fd) { ::shutdown(fd, SHUT_RD); });
}

void CloudService::sleepMs(int ms) {
    std::unique_lock<std::mutex> lock(m_sleepMutex);
    m_sleepCondition.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopping.load(); });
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

void CloudService::handle(const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader* reader) {
    RequestBody body(req, reader);
    try {
        const std::string& path = req.path;
        const std::string& base = m_options.basePath;
        if (path == "/_state" || path == "/_faults" || path == "/_patients") {
            handleControl(req, res, body);
        } else if (startsWith(path, base) && path.size() > base.size() && path[base.size()] == '/') {
            handleApi(req, res, body, path.substr(base.size()));
        } else {
            replyError(res, 404, "no such resource: " + path);
        }
    } catch (const InvalidInput& e) {
        replyError(res, 400, e.what());
    } catch (const std::exception& e) {
        logLine("error: " + req.method + " " + req.path + ": " + e.what());
        replyError(res, 500, e.what());
    }
    try {
        body.drain();
    } catch (const std::exception& e) {
        logLine("error while reading the rest of " + req.path + ": " + e.what());
        shutdownConnection(req, SHUT_RD);
    }
}

void CloudService::handleControl(const httplib::Request& req, httplib::Response& res, RequestBody& body) {
    const std::string& path = req.path;
    const std::string& method = req.method;
    if (path == "/_state" && (method == "GET" || method == "HEAD")) {
        reply(res, 200, m_store.state());
    } else if (path == "/_faults" && method == "POST") {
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
    } else if (path == "/_faults" && method == "DELETE") {
        reply(res, 200, json{{"cleared", m_faults.clear()}});
    } else if (path == "/_patients" && method == "POST") {
        reply(res, 200, m_store.seedPatients(parseJson(body.text())));
    } else {
        res.set_header("Allow", path == "/_state" ? "GET" : path == "/_faults" ? "POST, DELETE" : "POST");
        replyError(res, 405, "method " + method + " not allowed on " + path);
    }
}

void CloudService::handleApi(const httplib::Request& req, httplib::Response& res, RequestBody& body,
                             const std::string& path) {
    static const std::regex rawRoute("^/session/(.+)/raw$");
    static const std::regex acquiredRoute("^/session/(.+)/acquired$");
    const std::string& method = req.method;

    if (!authorised(req)) {
        res.set_header("WWW-Authenticate", "Basic realm=\"TAVO Cloud\", charset=\"UTF-8\"");
        replyError(res, 401, "authentication required");
        return;
    }

    if (const auto fault = m_faults.take(method, path)) {
        if (fault->delayMs > 0)
            sleepMs(fault->delayMs);
        if (fault->drop) {
            logLine("fault: dropping the connection of " + method + " " + req.path);
            shutdownConnection(req, SHUT_RDWR);
            res.status = 500;
            return;
        }
        if (fault->status != 0) {
            logLine("fault: answering " + std::to_string(fault->status) + " to " + method + " " + req.path);
            body.drain();
            res.status = fault->status;
            for (const auto& header : fault->headers)
                res.set_header(header.first.c_str(), header.second);
            const bool isJson = !fault->body.empty() && (fault->body[0] == '{' || fault->body[0] == '[');
            res.set_content(fault->body, isJson ? "application/json" : "text/plain");
            return;
        }
    }

    std::smatch match;
    if (path == "/patients") {
        if (method == "GET") {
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
        } else if (method == "POST") {
            bool created = false;
            const json patient = m_store.savePatient(parseJson(body.text()), created);
            reply(res, created ? 201 : 200, patient);
        } else {
            res.set_header("Allow", "GET, POST");
            replyError(res, 405, "method " + method + " not allowed on " + path);
        }
    } else if (path == "/sessions") {
        if (method == "POST") {
            reply(res, 201, m_store.createSession(parseJson(body.text())));
        } else {
            res.set_header("Allow", "POST");
            replyError(res, 405, "method " + method + " not allowed on " + path);
        }
    } else if (std::regex_match(path, match, rawRoute)) {
        if (method == "POST") {
            uploadRaw(req, res, body, match[1].str());
        } else {
            res.set_header("Allow", "POST");
            replyError(res, 405, "method " + method + " not allowed on " + path);
        }
    } else if (std::regex_match(path, match, acquiredRoute)) {
        if (method == "GET") {
            const std::string id = match[1].str();
            if (m_store.markAcquired(id))
                reply(res, 200, json{{"message", id}});
            else
                replyError(res, 404, "unknown session " + id);
        } else {
            res.set_header("Allow", "GET");
            replyError(res, 405, "method " + method + " not allowed on " + path);
        }
    } else {
        replyError(res, 404, "no such resource: " + req.path);
    }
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
    std::string fileName;
    int fileParts = 0;
    int64_t size = 0;
    bool writeFailed = false;
    std::string problem;

    const bool ok = body.multipart(
        [&](const httplib::MultipartFormData& part) {
            currentPart = part.name;
            if (part.name == "data") {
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
            if (currentPart == "data") {
                if (fileParts == 1 && !writeFailed) {
                    writeFailed = !file.write(data, length) || !sha256.update(data, length);
                    size += static_cast<int64_t>(length);
                }
                return true;
            }
            std::string& text = texts[currentPart];
            if (text.size() + length > kMaxTextPart)
                problem = "the part \"" + currentPart + "\" is too large";
            else
                text.append(data, length);
            return true;
        });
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
    stored.size = size;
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

} // namespace tavo_cloud
