#include "client/LowDelaySockets.h"

#include <atomic>

#if defined(__linux__)
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace {
std::atomic<bool> lowDelay{false};
// Set once a caller chose explicitly; enableByDefault() then changes nothing.
std::atomic<bool> chosen{false};
} // namespace

namespace Swagger::LowDelaySockets {

void enableByDefault() {
    if (!chosen.load())
        lowDelay.store(true);
}

void setEnabled(bool on) {
    chosen.store(true);
    lowDelay.store(on);
}

bool enabled() {
#if defined(__linux__)
    return lowDelay.load();
#else
    return false;
#endif
}

} // namespace Swagger::LowDelaySockets

#if defined(__linux__)
// Stands in front of the C library's connect() for the whole process (an executable's definition
// comes first in the dynamic symbol lookup); it adds TCP_NODELAY once enabled and then hands the
// call on unchanged. A failure to set the option is ignored: the connection then simply keeps
// Nagle's algorithm, as before.
extern "C" int connect(int fd, const struct sockaddr* address, socklen_t length) {
    using Connect = int (*)(int, const struct sockaddr*, socklen_t);
    static const auto next = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
    if (lowDelay.load() && address && (address->sa_family == AF_INET || address->sa_family == AF_INET6)) {
        int type = 0;
        socklen_t size = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM) {
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
    }
    return next(fd, address, length);
}
#endif
