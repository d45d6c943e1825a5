#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

class SWGObject;

// Conversions between JSON values and model properties, driven by type names ("bool", "qint32",
// "qint64", "float", "double", "QString", "QDateTime", "QDate", "QByteArray", a model class name
// beginning "SWG", or "QList" with the element type named separately).
//
// target points at the property: a value for the scalar types, an owned pointer (QString**,
// QDateTime**, ...) for the others. A pointer property given JSON null becomes absent (null); the
// replaced storage is released. Unknown type names and values of the wrong kind for models and
// lists leave the property unchanged.
void readJsonValue(void* target, QJsonValue value, QString type, QString elementType);

// Inserts the property at value into output under name; a null value writes nothing. A model
// written under an empty name spreads its members into output.
void writeJsonValue(QString name, void* value, QJsonObject* output, QString type);

// Appends every element of list to output: a model element as its own JSON object, a plain value
// (text, number, date) as that JSON value itself, so the array reads back with readJsonValue.
void writeJsonArray(QList<void*>* list, QJsonArray* output, QString elementName, QString elementType);

template <typename T>
void writeJsonArray(QList<T*>* list, QJsonArray* output, const QString& elementName,
                    const QString& elementType) {
    if (!list)
        return;
    QList<void*> untyped;
    untyped.reserve(list->size());
    for (T* element : *list)
        untyped.append(element);
    writeJsonArray(&untyped, output, elementName, elementType);
}

// A new default model for "SWGPatientGet", "SWGSessionGet", "SWGSessionPost" or
// "SWGSuccessResponse"; null for any other name. The caller owns the result.
SWGObject* newModelByType(QString type);

// A new model of the named type filled from json, a new empty QString for "QString..." types, or
// null. The caller owns the result.
void* parseModelByType(QString json, QString type);
