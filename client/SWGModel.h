#pragma once

#include "client/SWGObject.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <variant>
#include <vector>

namespace Swagger {

// Stores value in an owned pointer property and takes ownership of it. What the property held is
// deleted, unless it is the very pointer being stored (setting a property to its own getter's
// result keeps it).
template <typename T>
void replaceOwned(T*& slot, T* value) {
    if (slot != value)
        delete slot;
    slot = value;
}

// The same for an owned list of owned elements: the old elements go with the old list.
template <typename T>
void replaceOwned(QList<T*>*& slot, QList<T*>* value) {
    if (slot != value && slot) {
        qDeleteAll(*slot);
        delete slot;
    }
    slot = value;
}

// When toJsonObject() writes a property.
enum class SWGWrite {
    Always,     // numbers, flags and lists always; a text whenever it is present
    IfNonEmpty, // a text only when it is present and differs from the empty text
    Never,      // read from replies, never sent
};

// One property of a model: its JSON key, its member (whose type names the kind: an owned text, a
// 32-bit integer, a flag, or an owned list of owned texts) and when it is written.
template <typename Model>
struct SWGField {
    const char* key;
    std::variant<QString * Model::*, qint32 Model::*, bool Model::*, QList<QString*> * Model::*> member;
    SWGWrite write = SWGWrite::Always;
};

template <typename Model>
using SWGFields = std::vector<SWGField<Model>>;

// The rules for each kind of property, shared by every model.
namespace SWGProperty {
void init(QString*& text);
void init(qint32& number);
void init(bool& flag);
void init(QList<QString*>*& texts);

void release(QString*& text);
void release(qint32& number);
void release(bool& flag);
void release(QList<QString*>*& texts);

// Reads with readJsonValue and the type names of the kind.
void read(QString** text, const QJsonValue& value);
void read(qint32* number, const QJsonValue& value);
void read(bool* flag, const QJsonValue& value);
void read(QList<QString*>** texts, const QJsonValue& value);

void write(QJsonObject& object, const QString& key, QString* text, SWGWrite rule);
void write(QJsonObject& object, const QString& key, qint32 number, SWGWrite rule);
void write(QJsonObject& object, const QString& key, bool flag, SWGWrite rule);
void write(QJsonObject& object, const QString& key, QList<QString*>* texts, SWGWrite rule);
} // namespace SWGProperty

// Base of the cloud data models. Each model lists its properties once, in declaration order, in
// the table its static fields() returns; the JSON conversions walk that table, and so do the
// model's constructor (initFields: every text and list starts empty, never null; numbers 0, flags
// false) and destructor (releaseFields: every owned text and list, a list's elements first).
//
// Text and list properties are owned pointers: a getter hands out the stored pointer (the model
// keeps it), a setter takes ownership of the new one and deletes the one it replaces. A text read
// from a missing or null member is absent (null) and is then left out of toJsonObject().
template <typename Model>
class SWGModel : public SWGObject {
public:
    QJsonObject* toJsonObject() override {
        auto* object = new QJsonObject();
        for (const SWGField<Model>& field : Model::fields()) {
            const QString key = QString::fromLatin1(field.key);
            std::visit([&](auto member) { SWGProperty::write(*object, key, self().*member, field.write); },
                       field.member);
        }
        return object;
    }

    SWGObject* parseJsonText(QString& json) override {
        readJsonText(json);
        return this;
    }

    void readJsonObject(QJsonObject& json) override {
        for (const SWGField<Model>& field : Model::fields()) {
            // The non-const lookup adds a null under a missing key, so a missing member reads as null.
            const QJsonValue value = json[QLatin1String(field.key)];
            std::visit([&](auto member) { SWGProperty::read(&(self().*member), value); }, field.member);
        }
    }

    QString toJsonText() override { return writeJsonText(); }

protected:
    SWGModel() = default;

    // For the model's own constructor and destructor, which run while its members exist.
    void initFields() {
        walk([](auto& property) { SWGProperty::init(property); });
    }
    void releaseFields() {
        walk([](auto& property) { SWGProperty::release(property); });
    }

private:
    Model& self() { return static_cast<Model&>(*this); }

    template <typename Visit>
    void walk(Visit visit) {
        for (const SWGField<Model>& field : Model::fields())
            std::visit([&](auto member) { visit(self().*member); }, field.member);
    }
};

} // namespace Swagger
