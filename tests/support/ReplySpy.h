#pragma once

#include <QList>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QVariant>

// Waits (at most timeoutMs) for exactly one emission of a reply signal of the client, whose
// arguments are (QNetworkReply::NetworkError, Result*), and hands both over; the result then
// belongs to the caller. False when no emission came, more than one came, or the result is null.
template <typename Result>
bool takeReply(QSignalSpy& spy, QNetworkReply::NetworkError* error, Result** result, int timeoutMs = 60000) {
    if (spy.isEmpty() && !spy.wait(timeoutMs))
        return false;
    if (spy.count() != 1)
        return false;
    const QList<QVariant> args = spy.takeFirst();
    *error = args.at(0).value<QNetworkReply::NetworkError>();
    *result = args.at(1).value<Result*>();
    return *result != nullptr;
}

// Frees a list the client handed over, with the objects it holds.
template <typename T>
void deleteList(QList<T*>* list) {
    if (list)
        qDeleteAll(*list);
    delete list;
}
