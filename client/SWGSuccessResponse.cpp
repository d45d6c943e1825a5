/*
 * The field table of the generic message reply: one JSON key, "message", bound to m_message.
 */
#include "client/SWGSuccessResponse.h"

namespace Swagger {

const SWGFields<SWGSuccessResponse>& SWGSuccessResponse::fields() {
    static const SWGFields<SWGSuccessResponse> table{
        {"message", &SWGSuccessResponse::m_message},
    };
    return table;
}

} // namespace Swagger
