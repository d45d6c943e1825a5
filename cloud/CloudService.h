#pragma once

#include "cloud/CloudStore.h"
#include "cloud/FaultTable.h"
#include "cloud/TusUploads.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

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
    // Longest pause while a request arrives; a request that stalls longer is answered 400 and its
    // connection closed, so a slow client holds a thread for about twice this at most.
    int readTimeoutMs = 2000;
    // Largest request body, in practice a raw upload; a larger one is answered 413.
    uint64_t maxUploadBytes = uint64_t(4) << 30;
    // Resumable uploads (tus 1.0.0) on the raw-upload resource; off: the service answers as it did
    // before it had them.
    bool tus = true;
    // A resumable upload with no accepted chunk for this long is deleted.
    int64_t tusExpireSeconds = 86400;
};

class RequestBody;

// The HTTP side of the reference cloud: the five API routes under the base path and the control
// routes /_state, /_faults and /_patients outside it. Before routing, every request meets the
// optional Basic authentication (API and control routes alike) and, on the API routes, the
// injected faults. Connections are served by a small pool of threads; the store serialises what
// they change.
class CloudService {
public:
    // Throws std::runtime_error when the TLS files or the authentication file cannot be used.
    CloudService(const ServiceOptions& options, CloudStore& store);
    ~CloudService();
    CloudService(const CloudService&) = delete;
    CloudService& operator=(const CloudService&) = delete;

    // Binds the listening socket, refusing a port another socket listens on; returns the port (the
    // chosen one for port 0), or -1 with the reason in error.
    int bind(std::string& error);
    // "http://ADDR:PORT" (or https) of the bound socket.
    std::string url() const;
    // Serves until stop(); returns false when the server could not run.
    bool run();
    // Called from another thread: ends delayed requests, stops accepting, ends idle connections.
    // A stop that comes before run() has started, or a connection accepted after it looked, is
    // not seen; the caller repeats stop() (from one thread) until run() has returned.
    void stop();

private:
    // What a route does with its request; it throws InvalidInput (400) for bad content.
    using Route = std::function<void(const httplib::Request&, httplib::Response&, RequestBody&)>;
    // Head registers for GET requests too and answers them 405 (the library routes HEAD as GET).
    enum class Method { Get, Head, Post, Patch, Delete, Options };

    void addRoute(Method method, const std::string& pattern, Route route);
    void addFallbackRoutes();
    // Runs a route with the request's body, unless the request was answered before routing; either
    // way what is left of the body is read away so the connection stays usable.
    void serve(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader,
               const Route& route);
    // Authentication and injected faults; true when the request has been answered.
    bool answerBeforeRouting(const httplib::Request& req, httplib::Response& res);
    // What an injected fault does to the API request it matched, before its route: true when it
    // answered the request or dropped its connection, false when the route is to do its work. A new
    // kind of fault is a member of FaultAction, read in FaultTable::add and acted on here.
    bool applyFault(const FaultAction& fault, const httplib::Request& req, httplib::Response& res);
    bool authorised(const httplib::Request& req) const;
    bool isControlPath(const std::string& path) const;
    bool isApiPath(const std::string& path) const;
    // The methods registered for path, as an Allow header ("GET, POST"); empty for no route.
    std::string allowedMethods(const std::string& path) const;

    void getPatients(const httplib::Request& req, httplib::Response& res);
    void uploadRaw(const httplib::Request& req, httplib::Response& res, RequestBody& body,
                   const std::string& sessionId);
    void addFaults(httplib::Response& res, RequestBody& body);

    // Resumable uploads (tus 1.0.0) of the raw-upload resource.
    void addTusRoutes(const std::string& api);
    void tusOptions(httplib::Response& res);
    void tusCreate(const httplib::Request& req, httplib::Response& res, const std::string& sessionId);
    void tusHead(const httplib::Request& req, httplib::Response& res, const std::string& sessionId,
                 const std::string& uploadId);
    void tusPatch(const httplib::Request& req, httplib::Response& res, RequestBody& body,
                  const std::string& sessionId, const std::string& uploadId);
    // Stores a finished upload as a multipart upload of the same bytes would be; answers 204, or
    // 422 (and deletes it) when its bytes do not have the SHA-256 the client declared.
    void tusFinish(httplib::Response& res, const TusUploads::Upload& upload);
    // Answers 412 when the request does not speak tus 1.0.0; true when it does.
    bool tusVersionOk(const httplib::Request& req, httplib::Response& res);
    // Waits up to ms, less when the service stops meanwhile.
    void sleepMs(int ms);
    // Waits at a fault's "hold" until a release of its name (or maxMs > 0 passes, or the service
    // stops); true when released.
    bool waitForRelease(const std::string& name, int maxMs);
    // Lets one request held (or about to be held) under name go on; returns how many were waiting.
    int release(const std::string& name);

    struct RouteEntry {
        std::string source; // the pattern as registered
        std::regex pattern;
        std::string methods; // "GET, POST"
    };

    ServiceOptions m_options;
    CloudStore& m_store;
    FaultTable m_faults;
    std::unique_ptr<TusUploads> m_tus; // null with tus off
    std::unique_ptr<httplib::Server> m_server;
    std::vector<RouteEntry> m_routes;
    std::string m_authToken; // expected Base64 of "user:password"
    int m_port = -1;
    std::atomic<bool> m_stopping{false};
    bool m_listenerClosed = false; // touched by stop() only
    // Answers held back after their work by an "after_work" fault, right now.
    std::atomic<int> m_heldAnswers{0};
    std::mutex m_sleepMutex;
    std::condition_variable m_sleepCondition;
    // By hold name, under m_sleepMutex: releases not yet taken, and requests waiting right now.
    std::map<std::string, int> m_releases;
    std::map<std::string, int> m_holding;
};

} // namespace tavo_cloud
