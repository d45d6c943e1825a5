#pragma once

#include "client/SWGModel.h"

#include <QString>

namespace Swagger {
// The generic reply with a message: the session-acquired call answers the session's cloud
// identifier in it. On a failed request "message" carries the server's error body.
class SWGSuccessResponse : public SWGModel<SWGSuccessResponse> {
public:
    SWGSuccessResponse() { initFields(); }
    ~SWGSuccessResponse() override { releaseFields(); }

    QString* getMessage() const { return m_message; }
    void setMessage(QString* value) { replaceOwned(m_message, value); }

private:
    friend class SWGModel<SWGSuccessResponse>;
    static const SWGFields<SWGSuccessResponse>& fields();

    QString* m_message = nullptr;
};

} // namespace Swagger
