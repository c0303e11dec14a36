#pragma once
// The user's defaults: named values kept in the user's configuration
// directory (QSettings, organization and application "kwamp":
// $XDG_CONFIG_HOME/kwamp/kwamp.conf). Each call reads and writes the store
// afresh, so a change of the settings path applies at once.
//
// The store keeps values as text: a value read back is a number (a double)
// exactly when its text is a number, else what the text is. Thread-safe.

#include <QString>
#include <QVariant>
#include <optional>

class UserDefaults {
public:
    static UserDefaults& standardUserDefaults();

    // Absent when nothing is stored under `key`.
    std::optional<QVariant> objectForKey(const QString& key) const;
    void setFloat(float value, const QString& key);
    void setBool(bool value, const QString& key);  // stored as the text "true" or "false"
    void setObject(const QVariant& value, const QString& key);
    void removeObjectForKey(const QString& key);

    // `value` as a 32-bit float: present for a finite number within the
    // float's range, absent for anything else (texts, truth values, lists).
    static std::optional<float> floatValue(const QVariant& value);
    // `value` as a truth value: present for a truth value, the texts "true"
    // and "false" (any case) and the numbers 1 and 0, absent for anything else.
    static std::optional<bool> boolValue(const QVariant& value);
};
