#include "client/SWGSuccessResponse.h"

#include "client/SWGHelpers.h"

#include <QJsonArray>

namespace Swagger {

SWGSuccessResponse::SWGSuccessResponse() {
    m_message = new QString();
}

SWGSuccessResponse::~SWGSuccessResponse() {
    delete m_message;
}

QJsonObject* SWGSuccessResponse::toJsonObject() {
    auto* object = new QJsonObject();
    writeJsonValue(QStringLiteral("message"), m_message, object, QStringLiteral("QString"));
    return object;
}

SWGObject* SWGSuccessResponse::parseJsonText(QString& json) {
    readJsonText(json);
    return this;
}

void SWGSuccessResponse::readJsonObject(QJsonObject& json) {
    // The non-const lookup adds a null under a missing key, so a missing member reads as null.
    readJsonValue(&m_message, json[QStringLiteral("message")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
}

QString SWGSuccessResponse::toJsonText() {
    return writeJsonText();
}

void SWGSuccessResponse::setMessage(QString* value) {
    if (m_message != value)
        delete m_message;
    m_message = value;
}

} // namespace Swagger
