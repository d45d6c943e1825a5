#pragma once

#include <QJsonObject>
#include <QString>

// Base of every cloud data model. The models own the storage behind their pointer properties;
// whatever toJsonObject() returns belongs to the caller.
class SWGObject {
public:
    SWGObject() = default;
    SWGObject(const SWGObject&) = delete;
    SWGObject& operator=(const SWGObject&) = delete;

    // A new object holding the model's members; the base has none and returns null.
    virtual QJsonObject* toJsonObject() { return nullptr; }
    virtual ~SWGObject() = default;
    // Fills the model from JSON text (invalid text or a non-object reads as an empty object) and
    // returns the model itself; the base changes nothing and returns null.
    virtual SWGObject* parseJsonText(QString& json) {
        Q_UNUSED(json);
        return nullptr;
    }
    // Reads every property from its member; a missing member reads as JSON null. The object is
    // taken by non-const reference because the lookup adds a null under each missing key.
    virtual void readJsonObject(QJsonObject& json) { Q_UNUSED(json); }
    // Indented JSON text of toJsonObject() (four spaces, members in key order, final line break).
    virtual QString toJsonText() { return QString(); }

protected:
    // The text forms shared by every model.
    void readJsonText(const QString& json);
    QString writeJsonText();
};
