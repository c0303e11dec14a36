/*
 * Stores settings through QSettings, with a new object on the same store for each read or write.
 * The typed setters all go through setObject, which syncs before it returns. Reading turns numeric
 * text into a double, so that floatValue and boolValue can take a number that came back from the
 * settings file as text.
 */
#include "platform/foundation/UserDefaults.h"

#include <QSettings>
#include <cfloat>
#include <cmath>

namespace {
const QString kName = QStringLiteral("kwamp");
}  // namespace

UserDefaults& UserDefaults::standardUserDefaults() {
    static UserDefaults defaults;
    return defaults;
}

std::optional<QVariant> UserDefaults::objectForKey(const QString& key) const {
    const QVariant value = QSettings(kName, kName).value(key);
    if (!value.isValid()) return std::nullopt;
    if (value.typeId() == QMetaType::QString) {
        bool isNumber = false;
        const double number = value.toString().toDouble(&isNumber);
        // Text "1" becomes the double 1, which boolValue reads as true; "true" is no number and
        // stays text.
        if (isNumber) return QVariant(number);
    }
    return value;
}

void UserDefaults::setFloat(float value, const QString& key) { setObject(QVariant(value), key); }

void UserDefaults::setBool(bool value, const QString& key) { setObject(QVariant(value), key); }

void UserDefaults::setObject(const QVariant& value, const QString& key) {
    QSettings settings(kName, kName);
    settings.setValue(key, value);
    settings.sync();
}

void UserDefaults::removeObjectForKey(const QString& key) {
    QSettings settings(kName, kName);
    settings.remove(key);
    settings.sync();
}

std::optional<float> UserDefaults::floatValue(const QVariant& value) {
    switch (value.typeId()) {
        case QMetaType::Float:
        case QMetaType::Double:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong: break;
        // Booleans and text are refused here, so numeric text must have gone through objectForKey
        // first.
        default: return std::nullopt;
    }
    const double number = value.toDouble();
    // Casting a double beyond float's range is undefined, so 1e39 gives nothing, as do NaN and
    // infinity.
    if (!std::isfinite(number) || std::fabs(number) > FLT_MAX) return std::nullopt;
    return static_cast<float>(number);
}

std::optional<bool> UserDefaults::boolValue(const QVariant& value) {
    switch (value.typeId()) {
        case QMetaType::Bool: return value.toBool();
        case QMetaType::QString: {
            const QString text = value.toString();
            if (text.compare(QStringLiteral("true"), Qt::CaseInsensitive) == 0) return true;
            if (text.compare(QStringLiteral("false"), Qt::CaseInsensitive) == 0) return false;
            return std::nullopt;
        }
        default: break;
    }
    // An empty optional equals neither 1 nor 0, so unsupported types end as absent, and so does
    // 0.5.
    const std::optional<float> number = floatValue(value);
    if (number == 1.0f) return true;
    if (number == 0.0f) return false;
    return std::nullopt;
}
