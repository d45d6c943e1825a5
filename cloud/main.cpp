// tavo-cloud: the reference cloud service of TAVO Sync. It keeps the cloud contract the agent
// calls (patients, sessions, raw signal uploads, acquisition) under a configurable base path, so
// the agent can be run, demonstrated and tested end to end on one machine.

#include "cloud/CloudService.h"
#include "cloud/CloudStore.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <pthread.h>
#include <string>
#include <thread>

namespace {

const char* const kUsage =
    "Usage: tavo-cloud [options]\n"
    "\n"
    "The reference cloud service of TAVO Sync.\n"
    "\n"
    "Options:\n"
    "  --listen ADDR        address to listen on (default 127.0.0.1)\n"
    "  --port N             port to listen on (default 8080; 0 picks a free port)\n"
    "  --data DIR           storage folder (default ./tavo-cloud-data)\n"
    "  --base-path P        path prefix of the API requests, for example /api (default none)\n"
    "  --auth-exe FILE      require HTTP Basic authentication with the credentials derived from\n"
    "                       FILE: user = hex MD5 of the file, password = hex SHA-1 of the file\n"
    "  --tls-cert FILE      serve HTTPS with this PEM certificate (needs --tls-key)\n"
    "  --tls-key FILE       PEM private key of the certificate\n"
    "  --help               show this text\n"
    "\n"
    "The first line on standard output is \"listening on http://ADDR:PORT\" (https with TLS).\n"
    "\n"
    "API requests (below the base path):\n"
    "  GET  /patients?from=ISO8601          patients changed at or after from (empty: all)\n"
    "  POST /patients                       create or update a patient (by fiscalcode)\n"
    "  POST /sessions                       create a session; answers its new id\n"
    "  POST /session/{id}/raw               multipart upload: patient_fiscalcode, type, data\n"
    "  GET  /session/{id}/acquired          mark the session acquired\n"
    "\n"
    "Control requests (never authenticated, outside the base path):\n"
    "  GET    /_state                       everything held, as JSON\n"
    "  POST   /_faults                      add a fault: {\"method\",\"path\",\"times\",\"status\",\n"
    "                                       \"body\",\"delay_ms\",\"drop\",\"headers\"}\n"
    "  DELETE /_faults                      remove every fault\n"
    "  POST   /_patients                    upsert patients changed on the cloud (JSON array)\n";

// "api", "/api/" and "/api" all mean "/api"; "" and "/" mean no prefix.
std::string normaliseBasePath(std::string p) {
    while (!p.empty() && p.back() == '/')
        p.pop_back();
    if (!p.empty() && p.front() != '/')
        p.insert(p.begin(), '/');
    return p;
}

int usageError(const std::string& message) {
    std::cerr << "tavo-cloud: " << message << "\n\n" << kUsage;
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    tavo_cloud::ServiceOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        const bool takesValue = arg == "--listen" || arg == "--port" || arg == "--data" ||
                                arg == "--base-path" || arg == "--auth-exe" || arg == "--tls-cert" ||
                                arg == "--tls-key";
        if (!takesValue)
            return usageError("unknown option " + arg);
        if (i + 1 >= argc)
            return usageError(arg + " needs a value");
        const std::string value = argv[++i];
        if (arg == "--listen") {
            options.listen = value;
        } else if (arg == "--port") {
            char* end = nullptr;
            const long port = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || port < 0 || port > 65535)
                return usageError("--port needs a number from 0 to 65535");
            options.port = static_cast<int>(port);
        } else if (arg == "--data") {
            options.dataDir = value;
        } else if (arg == "--base-path") {
            options.basePath = normaliseBasePath(value);
        } else if (arg == "--auth-exe") {
            options.authExe = value;
        } else if (arg == "--tls-cert") {
            options.tlsCert = value;
        } else {
            options.tlsKey = value;
        }
    }
    if (options.tlsCert.empty() != options.tlsKey.empty())
        return usageError("--tls-cert and --tls-key go together");

    // A client that goes away mid-answer must not kill the service.
    std::signal(SIGPIPE, SIG_IGN);
    // SIGTERM and SIGINT are taken by sigwait below, never delivered to a server thread; the mask
    // is inherited by every thread created from here on.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        tavo_cloud::CloudStore store(options.dataDir);
        tavo_cloud::CloudService service(options, store);
        if (service.bind() < 0) {
            std::cerr << "tavo-cloud: cannot listen on " << options.listen << " port " << options.port
                      << "\n";
            return 1;
        }
        std::cout << "listening on " << service.url() << std::endl;

        bool served = true;
        std::thread server([&] {
            served = service.run();
            // Wake the waiting main thread when the server ends by itself.
            kill(getpid(), SIGTERM);
        });
        int signal = 0;
        sigwait(&stopSignals, &signal);
        std::cerr << "tavo-cloud: stopping\n";
        service.stop();
        server.join();
        if (!served) {
            std::cerr << "tavo-cloud: the server failed\n";
            return 1;
        }
    } catch (const std::exception& e) {
        std::cerr << "tavo-cloud: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
