#pragma once

#include "client/SWGObject.h"

#include <QJsonObject>
#include <QList>
#include <QString>

namespace Swagger {
// The generic reply with a message: the session-acquired call answers the session's cloud
// identifier in it. On a failed request "message" carries the server's error body.
//
// Text and list properties are owned pointers: a getter hands out the stored pointer (the model
// keeps it), a setter takes ownership of the new one and deletes the one it replaces. A text read
// from a missing or null member is absent (null) and is then left out of toJsonObject().
class SWGSuccessResponse : public SWGObject {
public:
    SWGSuccessResponse();
    ~SWGSuccessResponse() override;

    QJsonObject* toJsonObject() override;
    SWGObject* parseJsonText(QString& json) override;
    void readJsonObject(QJsonObject& json) override;
    QString toJsonText() override;

    QString* getMessage() const { return m_message; }
    void setMessage(QString* value);

private:
    QString* m_message = nullptr;
};

} // namespace Swagger
