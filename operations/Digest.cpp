/*
 * Wraps a libcrypto EVP digest context. The constructor initialises it, addData feeds it, and
 * result finalizes it once. m_ok records any failure, so a failed step makes result() empty.
 */
#include "operations/Digest.h"

#include <openssl/evp.h>

namespace Swagger {

void Digest::FreeContext::operator()(evp_md_ctx_st* context) const {
    EVP_MD_CTX_free(context);
}

Digest::Digest(Algorithm algorithm) : m_context(EVP_MD_CTX_new()) {
    const EVP_MD* md = algorithm == Algorithm::Sha1 ? EVP_sha1() : EVP_sha256();
    // A null context from a failed allocation leaves m_ok false without calling init.
    m_ok = m_context && EVP_DigestInit_ex(m_context.get(), md, nullptr) == 1;
}

Digest::~Digest() = default;

void Digest::addData(const char* data, qint64 size) {
    // Once m_ok is false, later data is ignored.
    if (m_ok && size > 0)
        m_ok = EVP_DigestUpdate(m_context.get(), data, static_cast<size_t>(size)) == 1;
}

QByteArray Digest::result() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool ok = m_ok && EVP_DigestFinal_ex(m_context.get(), digest, &length) == 1;
    // A second call to result() returns an empty array.
    m_ok = false;
    return ok ? QByteArray(reinterpret_cast<const char*>(digest), int(length)) : QByteArray();
}

QByteArray Digest::hash(const QByteArray& data, Algorithm algorithm) {
    Digest digest(algorithm);
    digest.addData(data.constData(), data.size());
    return digest.result();
}

} // namespace Swagger
