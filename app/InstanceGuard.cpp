#include "app/InstanceGuard.h"

#include <QCryptographicHash>

const char* const InstanceGuard::semaphoreSalt = "_semGuardId";
const char* const InstanceGuard::memorySalt = "_memRegionTag";
const char* const InstanceGuard::applicationKey = "tavo_sync_instance_key";

namespace {
// Only the segment's existence matters; its bytes are never touched.
constexpr int segmentSize = 8;

// Holds the cross-process lock for the lifetime of a scope.
class SemaphoreLocker {
public:
    explicit SemaphoreLocker(QSystemSemaphore& lock) : m_lock(lock) { m_lock.acquire(); }
    ~SemaphoreLocker() { m_lock.release(); }
    SemaphoreLocker(const SemaphoreLocker&) = delete;
    SemaphoreLocker& operator=(const SemaphoreLocker&) = delete;

private:
    QSystemSemaphore& m_lock;
};
} // namespace

QString InstanceGuard::hashedKey(const QString& key, const QString& salt) {
    QByteArray data = key.toUtf8();
    data.append(salt.toUtf8());
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
}

InstanceGuard::InstanceGuard(const QString& key)
    : m_key(key), m_semaphoreKey(hashedKey(key, QString::fromLatin1(semaphoreSalt))),
      m_memoryKey(hashedKey(key, QString::fromLatin1(memorySalt))), m_memory(m_memoryKey),
      m_lock(m_semaphoreKey, 1, QSystemSemaphore::Open) {
    // A System V segment outlives a process killed without detaching. Attaching and dropping a
    // second handle removes it again when that handle was the last one attached, so a crashed
    // instance does not lock the agent out until the next reboot.
    SemaphoreLocker locker(m_lock);
    QSharedMemory stale(m_memoryKey);
    stale.attach(QSharedMemory::ReadWrite);
}

InstanceGuard::~InstanceGuard() {
    relinquish();
}

bool InstanceGuard::otherInstanceActive() {
    if (m_memory.isAttached())
        return false;
    bool attached = false;
    {
        SemaphoreLocker locker(m_lock);
        attached = m_memory.attach(QSharedMemory::ReadWrite);
        if (attached)
            m_memory.detach();
    }
    return attached;
}

bool InstanceGuard::claim() {
    // A second claim by the holder must not drop the segment it already holds.
    if (m_memory.isAttached())
        return true;
    if (otherInstanceActive())
        return false;
    bool created = false;
    {
        SemaphoreLocker locker(m_lock);
        created = m_memory.create(segmentSize, QSharedMemory::ReadWrite);
    }
    if (!created) {
        relinquish();
        return false;
    }
    return true;
}

void InstanceGuard::relinquish() {
    SemaphoreLocker locker(m_lock);
    if (m_memory.isAttached())
        m_memory.detach();
}
