// A second process writing the workstation database, as the workstation application does: opens
// the file, takes the write lock with BEGIN IMMEDIATE, optionally runs one statement inside that
// transaction, prints "locked" and keeps the lock until it has held it for the given time or until
// a line (or end of input) arrives on standard input, then commits.
//
// Usage: tavo-db-lock-holder <database> <hold-ms> [sql]
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <sqlite3.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <database> <hold-ms> [sql]\n", argv[0]);
        return 2;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        sqlite3_close_v2(db);
        return 1;
    }
    sqlite3_busy_timeout(db, 30000);
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK ||
        (argc > 3 && sqlite3_exec(db, argv[3], nullptr, nullptr, nullptr) != SQLITE_OK)) {
        std::fprintf(stderr, "%s\n", sqlite3_errmsg(db));
        sqlite3_close_v2(db);
        return 1;
    }
    std::printf("locked\n");
    std::fflush(stdout);

    pollfd input{STDIN_FILENO, POLLIN, 0};
    poll(&input, 1, std::atoi(argv[2]));

    const int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        std::fprintf(stderr, "%s\n", sqlite3_errmsg(db));
    sqlite3_close_v2(db);
    return rc == SQLITE_OK ? 0 : 1;
}
