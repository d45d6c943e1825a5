/*
 * Gives each of the four property kinds its starting value, its release, its JSON read and its
 * JSON write, which SWGModel applies through a model's field table. Reads hand off to
 * readJsonValue with the kind's type names; writes first apply the SWGWrite rule, then go through
 * writeJsonValue, writeJsonArray or a direct insert.
 */
#include "client/SWGModel.h"

#include "client/SWGHelpers.h"

#include <QJsonArray>

namespace Swagger {
namespace SWGProperty {

// Texts start present and empty, so a new model writes an Always text as "".
void init(QString*& text) {
    text = new QString();
}

void init(qint32& number) {
    number = 0;
}

void init(bool& flag) {
    flag = false;
}

void init(QList<QString*>*& texts) {
    texts = new QList<QString*>();
}

void release(QString*& text) {
    // The explicitly typed null picks the single-pointer replaceOwned over the list overload.
    replaceOwned(text, static_cast<QString*>(nullptr));
}

void release(qint32&) {}

void release(bool&) {}

void release(QList<QString*>*& texts) {
    replaceOwned(texts, static_cast<QList<QString*>*>(nullptr));
}

void read(QString** text, const QJsonValue& value) {
    readJsonValue(text, value, QStringLiteral("QString"), QStringLiteral("QString"));
}

void read(qint32* number, const QJsonValue& value) {
    readJsonValue(number, value, QStringLiteral("qint32"), QString());
}

void read(bool* flag, const QJsonValue& value) {
    readJsonValue(flag, value, QStringLiteral("bool"), QString());
}

void read(QList<QString*>** texts, const QJsonValue& value) {
    // A non-array value, JSON null included, keeps the current list.
    readJsonValue(texts, value, QStringLiteral("QList"), QStringLiteral("QString"));
}

void write(QJsonObject& object, const QString& key, QString* text, SWGWrite rule) {
    if (rule == SWGWrite::Never)
        return;
    // The emptiness test compares with the empty text: a single blank is written.
    if (rule == SWGWrite::IfNonEmpty && (!text || text->isEmpty()))
        return;
    writeJsonValue(key, text, &object, QStringLiteral("QString"));
}

// Numbers and flags have no absent state, so any rule but Never writes them, IfNonEmpty included;
// e.g. 0 is sent as 0.
void write(QJsonObject& object, const QString& key, qint32 number, SWGWrite rule) {
    if (rule != SWGWrite::Never)
        object.insert(key, number);
}

void write(QJsonObject& object, const QString& key, bool flag, SWGWrite rule) {
    if (rule != SWGWrite::Never)
        object.insert(key, flag);
}

void write(QJsonObject& object, const QString& key, QList<QString*>* texts, SWGWrite rule) {
    if (rule == SWGWrite::Never)
        return;
    // Written also when empty.
    QJsonArray array;
    writeJsonArray(texts, &array, key, QStringLiteral("QString"));
    object.insert(key, array);
}

} // namespace SWGProperty
} // namespace Swagger
