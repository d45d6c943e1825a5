#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <memory>

struct evp_md_ctx_st;

namespace Swagger {

// SHA-1 or SHA-256 fed block by block, over OpenSSL's libcrypto.
//
// A raw file is hashed twice on its way to the cloud (its snapshot, then the original once the
// cloud confirmed it) and, as a resumable upload, chunk by chunk once more, so the digests' speed
// is the upload's. Qt 5's own digests are portable C: on the 2-core development machine SHA-256
// hashes 167 MiB/s (1.5 s for a 256 MiB recording) and SHA-1 690 MiB/s; libcrypto, with the
// processor's SHA instructions, 1.7 and 1.8 GiB/s.
//
// Not copyable; owns its libcrypto context. A failure inside libcrypto (allocation) makes result()
// empty, which no caller takes for a digest.
class Digest {
public:
    enum class Algorithm { Sha1, Sha256 };

    explicit Digest(Algorithm algorithm);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void addData(const char* data, qint64 size);
    // The raw digest of everything added; empty on a failure. Ends the digest.
    QByteArray result();

    // The raw digest of data; empty on a failure.
    static QByteArray hash(const QByteArray& data, Algorithm algorithm);

private:
    struct FreeContext {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, FreeContext> m_context;
    bool m_ok = false;
};

} // namespace Swagger
