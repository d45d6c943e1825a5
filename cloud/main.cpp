// tavo-cloud: the reference cloud service of TAVO Sync. It keeps the cloud contract the agent
// calls (patients, sessions, raw signal uploads, acquisition) under a configurable base path, so
// the agent can be run, demonstrated and tested end to end on one machine.

#include "cloud/CloudService.h"
#include "cloud/CloudStore.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>

namespace {

// Printed to standard output by --help (exit 0) and to standard error after every usage error
// (exit 2); the options it lists are the ones main parses, so a new option needs an entry in both
// places.
constexpr const char* kUsage =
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
    "  --read-timeout-ms N  longest pause while a request arrives; a request that stalls longer\n"
    "                       is answered 400 and its connection closed (default 2000)\n"
    "  --max-upload-bytes N largest request body, answered 413 when larger (default 4 GiB)\n"
    "  --no-tus             no resumable uploads: OPTIONS, the tus creation, HEAD and PATCH of\n"
    "                       the raw-upload resource are answered as before they existed\n"
    "  --tus-expire-seconds N\n"
    "                       a resumable upload with no accepted chunk for N seconds is deleted\n"
    "                       (default 86400)\n"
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
    "Resumable uploads (tus 1.0.0: creation, checksum sha1, expiration), unless --no-tus:\n"
    "  OPTIONS /session/{id}/raw            the capabilities (Tus-Version, Tus-Extension, ...)\n"
    "  POST    /session/{id}/raw            with Tus-Resumable, Upload-Length and Upload-Metadata\n"
    "                                       (type, patient_fiscalcode, filename, sha256 = hex\n"
    "                                       SHA-256 of the file): 201, Location of the upload\n"
    "  HEAD    /session/{id}/raw/tus/{u}    its Upload-Offset\n"
    "  PATCH   /session/{id}/raw/tus/{u}    one chunk at Upload-Offset with Upload-Checksum sha1;\n"
    "                                       460 for a wrong SHA-1, 409 for a wrong offset; the last\n"
    "                                       chunk stores the file, or 422 when its SHA-256 differs\n"
    "  Partial uploads live in DATA/tus and survive a restart.\n"
    "\n"
    "Control requests (outside the base path, never faulted; with --auth-exe they need the same\n"
    "credentials):\n"
    "  GET    /_state                       everything held, as JSON\n"
    "  POST   /_faults                      add a fault: {\"method\",\"path\",\"times\",\"status\",\n"
    "                                       \"body\",\"delay_ms\",\"drop\",\"headers\",\"at\",\n"
    "                                       \"after_work\"}; for a resumable upload's PATCH also\n"
    "                                       \"drop_after_bytes\": N (read N bytes of the chunk, then\n"
    "                                       close the connection) and \"corrupt_chunk\": true (flip\n"
    "                                       its first byte, so its SHA-1 is refused)\n"
    "  DELETE /_faults                      remove every fault\n"
    "  POST   /_patients                    upsert patients changed on the cloud (JSON array)\n";

// "api", "/api/" and "/api" all mean "/api"; "" and "/" mean no prefix.
std::string normaliseBasePath(std::string p) {
    // Trailing slashes go first, so "/api//" becomes "/api" and "/" becomes empty, which then
    // stays empty instead of gaining a slash.
    while (!p.empty() && p.back() == '/')
        p.pop_back();
    // Only a non-empty path gains the leading slash: "api" becomes "/api".
    if (!p.empty() && p.front() != '/')
        p.insert(p.begin(), '/');
    return p;
}

// A decimal number from min to max, nothing else.
std::optional<int64_t> parseCount(const std::string& text, int64_t min, int64_t max) {
    // Requiring a digit first refuses what strtoll would otherwise accept, a sign or leading
    // blanks, so "-1", "+5" and " 7" all fail.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    // strtoll sets errno only on overflow, so a stale ERANGE left by an earlier call would
    // otherwise reject a valid number.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // end must reach the terminator, so "80x" (stopping at 'x') is refused; "99999999999999999999"
    // overflows and fails on ERANGE before the range check.
    if (*end != '\0' || errno == ERANGE || value < min || value > max)
        return std::nullopt;
    return value;
}

// Usage errors exit with 2, apart from the 1 of a failure while running and the 0 of --help.
int usageError(const std::string& message) {
    std::cerr << "tavo-cloud: " << message << "\n\n" << kUsage;
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    tavo_cloud::ServiceOptions options;
    // Options are read left to right; an option given twice keeps its last value.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--no-tus") {
            options.tus = false;
            continue;
        }
        // Every option that takes a value must appear here; anything else, a stray positional
        // argument included, is an unknown option.
        const bool takesValue = arg == "--listen" || arg == "--port" || arg == "--data" ||
                                arg == "--base-path" || arg == "--auth-exe" || arg == "--tls-cert" ||
                                arg == "--tls-key" || arg == "--read-timeout-ms" ||
                                arg == "--max-upload-bytes" || arg == "--tus-expire-seconds";
        if (!takesValue)
            return usageError("unknown option " + arg);
        // The value is the next argument; ++i below consumes it, so the loop does not read it as
        // an option.
        if (i + 1 >= argc)
            return usageError(arg + " needs a value");
        const std::string value = argv[++i];
        if (arg == "--listen") {
            options.listen = value;
        } else if (arg == "--port") {
            // 0 is accepted and passed on; the usage text says it picks a free port, and the
            // address actually used is what url() prints.
            const auto port = parseCount(value, 0, 65535);
            if (!port)
                return usageError("--port needs a number from 0 to 65535");
            options.port = static_cast<int>(*port);
        } else if (arg == "--data") {
            options.dataDir = value;
        } else if (arg == "--base-path") {
            options.basePath = normaliseBasePath(value);
        } else if (arg == "--auth-exe") {
            options.authExe = value;
        } else if (arg == "--tls-cert") {
            options.tlsCert = value;
        } else if (arg == "--tls-key") {
            options.tlsKey = value;
        } else if (arg == "--read-timeout-ms") {
            // At most 3600 * 1000 = 3600000 ms, one hour, which fits the int it is cast to.
            const auto ms = parseCount(value, 1, 3600 * 1000);
            if (!ms)
                return usageError("--read-timeout-ms needs a number from 1 to 3600000");
            options.readTimeoutMs = static_cast<int>(*ms);
        } else if (arg == "--tus-expire-seconds") {
            // Up to ten years, so that the expiry time stays far from overflowing.
            const auto seconds = parseCount(value, 1, int64_t(10) * 366 * 86400);
            // The bound is 10 * 366 * 86400 = 316224000 seconds; expiresMs multiplies by 1000,
            // about 3.2e11 ms added to a time in ms, far below the int64 limit.
            if (!seconds)
                return usageError("--tus-expire-seconds needs a positive number of seconds");
            options.tusExpireSeconds = *seconds;
        } else {
            // The only value-taking option left is --max-upload-bytes; the value is positive, so
            // the cast to uint64_t never sees a negative number.
            const auto bytes = parseCount(value, 1, std::numeric_limits<int64_t>::max());
            if (!bytes)
                return usageError("--max-upload-bytes needs a positive number");
            options.maxUploadBytes = static_cast<uint64_t>(*bytes);
        }
    }
    // Both TLS files or neither; one alone is refused before the store is opened or anything is
    // bound.
    if (options.tlsCert.empty() != options.tlsKey.empty())
        return usageError("--tls-cert and --tls-key go together");

    // A client that goes away mid-answer must not kill the service.
    std::signal(SIGPIPE, SIG_IGN);
    // SIGTERM and SIGINT are taken by sigwait below, never delivered to a server thread; the mask
    // is inherited by every thread created from here on.
    sigset_t stopSignals;
    // The mask must be set before the server thread is started so that thread inherits it;
    // otherwise SIGTERM could reach it and end the whole process by its default action, skipping
    // the orderly stop below.
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Any exception from opening the store or building the service, as from the rest of the run,
    // ends the process with exit 1 and its message.
    try {
        tavo_cloud::CloudStore store(options.dataDir);
        tavo_cloud::CloudService service(options, store);
        std::string error;
        // The port is bound before the listening line is printed, so whoever reads that line can
        // connect at once; with port 0 the chosen port is known only after this.
        if (service.bind(error) < 0) {
            std::cerr << "tavo-cloud: cannot listen on " << options.listen << " port " << options.port << ": "
                      << error << "\n";
            return 1;
        }
        // std::endl flushes, so a parent process reading the pipe gets the line without waiting
        // for more output.
        std::cout << "listening on " << service.url() << std::endl;

        // served holds what run() returned; ended tells the stop loop that the server thread has
        // finished.
        std::atomic<bool> served{true};
        std::atomic<bool> ended{false};
        std::thread server([&] {
            served = service.run();
            ended = true;
            // Wake the waiting main thread when the server ends by itself.
            kill(getpid(), SIGTERM);
        });
        // Returns with the first of SIGTERM or SIGINT, whether from outside or sent by the server
        // thread when run() returns.
        int signal = 0;
        sigwait(&stopSignals, &signal);
        std::cerr << "tavo-cloud: stopping\n";
        // A SIGTERM right after start can come before the server thread runs; stop() then has
        // nothing to close yet, and the service would serve on. It is repeated until the server
        // has ended.
        while (!ended) {
            // Polls every 20 ms; when the server already ended by itself, ended is true and the
            // loop body never runs.
            service.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The thread captures service and store by reference, so it must be joined before they
        // leave the try block.
        server.join();
        // run() reporting failure gives exit 1 even when the stop came from a signal.
        if (!served) {
            std::cerr << "tavo-cloud: the server failed\n";
            return 1;
        }
    } catch (const std::exception& e) {
        std::cerr << "tavo-cloud: " << e.what() << "\n";
        return 1;
    }
    // Reached after a stop by signal or a server that ended successfully.
    return 0;
}
