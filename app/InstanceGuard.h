#pragma once

#include <QSharedMemory>
#include <QString>
#include <QSystemSemaphore>

// Keeps a second copy of the agent from running on the same machine.
//
// A named shared-memory segment exists while an instance runs; the process that holds it attached
// is that instance. Every look at or change of the segment happens under a named system semaphore,
// so two processes starting at the same moment cannot both become the instance. Both names are
// derived from the instance key, so any two processes built with the same key exclude each other.
//
// The segment stays attached from a successful claim() until relinquish() or destruction. Nothing
// here reports errors: a failed attach simply means that no other instance holds the segment.
class InstanceGuard {
public:
    // Derives the keys, opens (or creates) the semaphore and removes a segment left behind by an
    // instance that ended without detaching, provided nobody is attached to it any more.
    explicit InstanceGuard(const QString& key);
    ~InstanceGuard(); // relinquishes first

    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

    // True when some other process holds the segment (never true for the holder itself).
    bool otherInstanceActive();
    // True when this process is now the running instance. A failure to create the segment counts
    // as "another instance runs".
    bool claim();
    // Detaches the segment if this process holds it; harmless otherwise.
    void relinquish();

    // Lower-case hexadecimal SHA-1 of the UTF-8 bytes of key followed by those of salt.
    static QString hashedKey(const QString& key, const QString& salt);

    static const char* const semaphoreSalt;  // "_semGuardId"
    static const char* const memorySalt;     // "_memRegionTag"
    static const char* const applicationKey; // "tavo_sync_instance_key", the agent's own key

    QString key() const { return m_key; }
    QString semaphoreKey() const { return m_semaphoreKey; }
    QString memoryKey() const { return m_memoryKey; }

private:
    const QString m_key;
    const QString m_semaphoreKey;
    const QString m_memoryKey;
    QSharedMemory m_memory;
    QSystemSemaphore m_lock;
};
