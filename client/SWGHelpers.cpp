/*
 * Converts JSON values to and from model properties picked by a type-name string, and creates
 * models from a class name. readJsonValue dispatches on that name: scalars are stored in place,
 * texts, dates and byte arrays as newly allocated owned pointers, models through newModelByType
 * and their own readJsonObject, and lists through readList, which picks a typed element reader.
 * writeJsonValue and writeJsonArray go the other way.
 */
#include "client/SWGHelpers.h"

#include "client/SWGModel.h"
#include "client/SWGObject.h"
#include "client/SWGPatientGet.h"
#include "client/SWGSessionGet.h"
#include "client/SWGSessionPost.h"
#include "client/SWGSuccessResponse.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QJsonDocument>
#include <QVariant>

namespace {

// Replaces an owned pointer property, releasing what it held.
template <typename T>
void replaceOwned(void* target, T* value) {
    // target is the address of a T* slot; the old pointee is deleted unless it is value itself.
    Swagger::replaceOwned(*static_cast<T**>(target), value);
}

// Builds a list of newly allocated numbers or flags, each read with readJsonValue.
template <typename T>
QList<T*>* readValueList(const QJsonArray& array, const QString& elementType) {
    auto* list = new QList<T*>;
    for (const QJsonValue& element : array) {
        // Each item gets its own allocation because the list holds owned pointers; readJsonValue
        // then overwrites it with the element or its fallback.
        T* item = new T();
        readJsonValue(item, element, elementType, QString());
        list->append(item);
    }
    return list;
}

// Builds a list of texts or dates. These types are stored as owned pointers, so readJsonValue
// allocates each element itself; a JSON null element becomes an empty one, as the list holds no
// absent entries.
template <typename T>
QList<T*>* readPointerList(const QJsonArray& array, const QString& elementType) {
    auto* list = new QList<T*>;
    for (const QJsonValue& element : array) {
        // item starts null so readJsonValue's replaceOwned has nothing old to delete; a JSON null
        // element leaves it null.
        T* item = nullptr;
        readJsonValue(&item, element, elementType, QString());
        list->append(item ? item : new T());
    }
    return list;
}

// Stores a freshly read list in place of the old one; the list owns its elements, so the old ones
// go with it.
template <typename T>
void replaceList(void* target, QList<T*>* list) {
    Swagger::replaceOwned(*static_cast<QList<T*>**>(target), list);
}

void readList(void* target, const QJsonArray& array, const QString& elementType) {
    // elementType must match a name newModelByType knows, such as "SWGPatientGet", exactly; the
    // elements are gathered as SWGObject pointers.
    if (elementType.startsWith(QLatin1String("SWG"))) {
        auto* list = new QList<SWGObject*>;
        for (const QJsonValue& element : array) {
            // A model class the factory does not know cannot be read: its elements are skipped.
            SWGObject* model = newModelByType(elementType);
            if (!model)
                continue;
            // A non-object element gives an empty object, so it still becomes a model, with its
            // texts absent, numbers 0 and flags false.
            QJsonObject object = element.toObject();
            model->readJsonObject(object);
            list->append(model);
        }
        // The old elements are deleted as SWGObject, whose destructor is virtual.
        replaceList(target, list);
    } else if (elementType == QLatin1String("qint32")) {
        replaceList(target, readValueList<qint32>(array, elementType));
    } else if (elementType == QLatin1String("qint64")) {
        replaceList(target, readValueList<qint64>(array, elementType));
    } else if (elementType == QLatin1String("bool")) {
        replaceList(target, readValueList<bool>(array, elementType));
    } else if (elementType == QLatin1String("float")) {
        replaceList(target, readValueList<float>(array, elementType));
    } else if (elementType == QLatin1String("double")) {
        replaceList(target, readValueList<double>(array, elementType));
    } else if (elementType == QLatin1String("QString")) {
        replaceList(target, readPointerList<QString>(array, elementType));
    } else if (elementType == QLatin1String("QDate")) {
        replaceList(target, readPointerList<QDate>(array, elementType));
    } else if (elementType == QLatin1String("QDateTime")) {
        replaceList(target, readPointerList<QDateTime>(array, elementType));
    } else {
        // Elements of an unknown type are skipped; the old elements' type is unknown too, so only
        // the old list itself is released.
        QList<void*>** slot = static_cast<QList<void*>**>(target);
        delete *slot;
        *slot = new QList<void*>;
    }
}

} // namespace

void readJsonValue(void* target, QJsonValue value, QString type, QString elementType) {
    if (!target)
        return;
    // Scalars are overwritten with the read value or its fallback; e.g. the JSON string "true"
    // read as bool gives false, since toBool accepts only a JSON boolean.
    if (type == QLatin1String("bool")) {
        *static_cast<bool*>(target) = value.toBool(false);
    } else if (type == QLatin1String("qint32")) {
        *static_cast<qint32*>(target) = value.toInt(0);
    } else if (type == QLatin1String("qint64")) {
        *static_cast<qint64*>(target) = value.toVariant().toLongLong();
    } else if (type == QLatin1String("float")) {
        *static_cast<float*>(target) = static_cast<float>(value.toDouble(0.0));
    } else if (type == QLatin1String("double")) {
        *static_cast<double*>(target) = value.toDouble(0.0);
    } else if (type == QLatin1String("QString")) {
        // JSON null makes the text absent; a number, flag, array or object gives an empty text, as
        // toString falls back to the empty string for non-strings.
        replaceOwned(target, value.isNull() ? nullptr : new QString(value.toString()));
    } else if (type == QLatin1String("QDateTime")) {
        // Text that is no ISO date yields a present but invalid QDateTime, not null; only JSON
        // null clears the property.
        replaceOwned(target, value.isNull()
                                 ? nullptr
                                 : new QDateTime(QDateTime::fromString(value.toString(), Qt::ISODate)));
    } else if (type == QLatin1String("QDate")) {
        replaceOwned(target,
                     value.isNull() ? nullptr : new QDate(QDate::fromString(value.toString(), Qt::ISODate)));
    } else if (type == QLatin1String("QByteArray")) {
        // Byte arrays travel as base64 text, the form writeJsonValue produces.
        replaceOwned(target, value.isNull()
                                 ? nullptr
                                 : new QByteArray(QByteArray::fromBase64(value.toString().toUtf8())));
    } else if (type.startsWith(QLatin1String("SWG"))) {
        // The kind test comes first, so JSON null leaves an existing model in place, unlike a text
        // or date.
        if (!value.isObject())
            return;
        SWGObject* model = newModelByType(type);
        if (!model)
            return;
        QJsonObject object = value.toObject();
        model->readJsonObject(object);
        // The explicit SWGObject treats the target as a SWGObject* slot; the old model is deleted
        // through the virtual destructor.
        replaceOwned<SWGObject>(target, model);
    } else if (type.startsWith(QLatin1String("QList"))) {
        // Here too JSON null keeps the old list, as does an empty element type.
        if (elementType.isEmpty() || !value.isArray())
            return;
        readList(target, value.toArray(), elementType);
    }
}

void writeJsonValue(QString name, void* value, QJsonObject* output, QString type) {
    if (!value || !output)
        return;
    if (type.startsWith(QLatin1String("SWG"))) {
        // toJsonObject hands over a new object: it is copied into output and then deleted.
        QJsonObject* object = static_cast<SWGObject*>(value)->toJsonObject();
        if (!object)
            return;
        if (!name.isEmpty()) {
            output->insert(name, *object);
        } else {
            // Spread members overwrite keys that output already holds under the same name.
            for (auto it = object->constBegin(); it != object->constEnd(); ++it)
                output->insert(it.key(), it.value());
        }
        delete object;
    } else if (type == QLatin1String("QString")) {
        output->insert(name, *static_cast<QString*>(value));
    } else if (type == QLatin1String("qint32")) {
        output->insert(name, *static_cast<qint32*>(value));
    } else if (type == QLatin1String("qint64")) {
        output->insert(name, *static_cast<qint64*>(value));
    } else if (type == QLatin1String("bool")) {
        output->insert(name, *static_cast<bool*>(value));
    } else if (type == QLatin1String("float")) {
        // Widened to double for JSON; e.g. 0.1f is written as about 0.100000001490116, not 0.1.
        output->insert(name, static_cast<double>(*static_cast<float*>(value)));
    } else if (type == QLatin1String("double")) {
        output->insert(name, *static_cast<double*>(value));
    } else if (type == QLatin1String("QDate")) {
        output->insert(name, static_cast<QDate*>(value)->toString(Qt::ISODate));
    } else if (type == QLatin1String("QDateTime")) {
        output->insert(name, static_cast<QDateTime*>(value)->toString(Qt::ISODate));
    } else if (type == QLatin1String("QByteArray")) {
        output->insert(name, QString::fromLatin1(static_cast<QByteArray*>(value)->toBase64()));
    }
}

void writeJsonArray(QList<void*>* list, QJsonArray* output, QString elementName, QString elementType) {
    Q_UNUSED(elementName);
    if (!list || !output)
        return;
    const bool isModel = elementType.startsWith(QLatin1String("SWG"));
    // A plain element is written under a placeholder name and taken back out as a bare value.
    const QString slot = QStringLiteral("v");
    for (void* element : *list) {
        QJsonObject object;
        if (isModel) {
            // With an empty name the members land in the fresh object, so each array entry is
            // exactly the model's own JSON object.
            writeJsonValue(QString(), element, &object, elementType);
            output->append(object);
        } else {
            writeJsonValue(slot, element, &object, elementType);
            // A null element or an unknown type writes nothing, so it is dropped and the array can
            // end up shorter than the list.
            if (object.contains(slot))
                output->append(object.value(slot));
        }
    }
}

SWGObject* newModelByType(QString type) {
    // The match is exact; any other name yields null, which readJsonValue and readList treat as
    // unreadable.
    if (type == QLatin1String("SWGPatientGet"))
        return new Swagger::SWGPatientGet();
    if (type == QLatin1String("SWGSessionGet"))
        return new Swagger::SWGSessionGet();
    if (type == QLatin1String("SWGSessionPost"))
        return new Swagger::SWGSessionPost();
    if (type == QLatin1String("SWGSuccessResponse"))
        return new Swagger::SWGSuccessResponse();
    return nullptr;
}

void* parseModelByType(QString json, QString type) {
    // json is read only for a known model; parseJsonText fills it and returns the same pointer.
    if (SWGObject* model = newModelByType(type))
        return model->parseJsonText(json);
    if (type.startsWith(QLatin1String("QString")))
        return new QString();
    return nullptr;
}

void SWGObject::readJsonText(const QString& json) {
    QByteArray bytes = json.toUtf8();
    // The text is cut at its first NUL byte, since bytes trailing the document would fail the
    // parse; e.g. {"a":1} followed by a NUL and padding parses as {"a":1}.
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    // A parse error or a top-level array gives an empty object, so every property then reads as
    // JSON null.
    QJsonObject object = QJsonDocument::fromJson(bytes).object();
    readJsonObject(object);
}

QString SWGObject::writeJsonText() {
    QJsonObject* object = toJsonObject();
    // A model without an object, such as the base, still yields the text of an empty JSON object.
    QJsonDocument document(object ? *object : QJsonObject());
    delete object;
    return QString::fromUtf8(document.toJson(QJsonDocument::Indented));
}
