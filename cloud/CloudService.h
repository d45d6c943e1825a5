#pragma once

#include "cloud/CloudStore.h"
#include "cloud/FaultTable.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
} // namespace httplib

namespace tavo_cloud {

struct ServiceOptions {
    std::string listen = "127.0.0.1";
    int port = 8080;
    std::string dataDir = "tavo-cloud-data";
    std::string basePath; // normalised: empty or "/segment[/...]" without a trailing slash
    std::string authExe;  // empty: no authentication
    std::string tlsCert;  // both set: HTTPS
    std::string tlsKey;
};

class RequestBody;

// The HTTP side of the reference cloud: the five API requests under the base path (guarded by the
// optional Basic authentication and subject to injected faults) and the unauthenticated control
// requests /_state, /_faults and /_patients outside it. Requests are served by a pool of threads;
// the store serialises what they change.
class CloudService {
public:
    // Throws std::runtime_error when the TLS files or the authentication file cannot be used.
    CloudService(const ServiceOptions& options, CloudStore& store);
    ~CloudService();
    CloudService(const CloudService&) = delete;
    CloudService& operator=(const CloudService&) = delete;

    // Binds the listening socket; returns the port (the chosen one for port 0) or -1.
    int bind();
    // "http://ADDR:PORT" (or https) of the bound socket.
    std::string url() const;
    // Serves until stop(); returns false when the server could not run.
    bool run();
    // Called from another thread: ends delayed requests, stops accepting, ends idle connections.
    void stop();

private:
    void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
    void handleControl(const httplib::Request& req, httplib::Response& res, RequestBody& body);
    void handleApi(const httplib::Request& req, httplib::Response& res, RequestBody& body,
                   const std::string& path);
    void uploadRaw(const httplib::Request& req, httplib::Response& res, RequestBody& body,
                   const std::string& sessionId);
    bool authorised(const httplib::Request& req) const;
    // Waits up to ms, less when the service stops meanwhile.
    void sleepMs(int ms);

    ServiceOptions m_options;
    CloudStore& m_store;
    FaultTable m_faults;
    std::unique_ptr<httplib::Server> m_server;
    std::string m_authToken; // expected Base64 of "user:password"
    int m_port = -1;
    std::atomic<bool> m_stopping{false};
    std::mutex m_sleepMutex;
    std::condition_variable m_sleepCondition;
};

} // namespace tavo_cloud
