#pragma once

// Nagle's algorithm off on the cloud connections of this process.
//
// Qt 5.15's HTTP layer writes a request's head as soon as it has it and the body only after the
// body has crossed from the caller's thread to Qt's HTTP thread, so every request with a body goes
// out as two writes. With Nagle's algorithm on (Qt 5.15 never sets LowDelayOption on the sockets
// of QNetworkAccessManager, and neither the socket nor its options are reachable from outside its
// network code), the second write waits until the server acknowledges the first, and a server with
// delayed acknowledgements does that only after its delay: 40 ms on Linux, up to 200 ms on
// Windows. Measured on loopback against the reference cloud: 1,000 patient posts took 6.1 s with
// the stall and 1.7 s without it; a session of six small files 74 ms and 12 ms.
//
// enable() makes every TCP connection that this process opens from then on set TCP_NODELAY just
// before it connects. It is done where the C library's connect() is entered (the definition in
// LowDelaySockets.cpp stands in front of it for the whole process, Qt's code included), because
// that is the only point between Qt's socket creation and its first write that Qt 5.15 leaves
// open. Nothing on the wire changes but the timing: the same bytes, in segments sent at once.
// Only stream sockets of the Internet families are touched; local (Unix) sockets are left alone.
//
// The agent's HTTP worker calls enableByDefault() with its first network manager, so every user
// of the client library has it. setEnabled(false) turns it off for good in this process (a
// benchmark does so to measure what the stall costs; a later enableByDefault() leaves it off).
// enabled() tells whether the stand-in acts in this process (always false on a platform where it
// is not built).
namespace Swagger::LowDelaySockets {

void enableByDefault();
void setEnabled(bool on);
bool enabled();

} // namespace Swagger::LowDelaySockets
