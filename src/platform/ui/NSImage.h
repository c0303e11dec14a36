#pragma once
// Images the desktop provides by name. Each name maps to an icon of the
// user's freedesktop icon theme, with a drawing of our own for when the theme
// has none; a name without a mapping has no image.

#include <QIcon>
#include <QString>
#include <memory>

class NSImage {
public:
    // "display": the theme's "video-display", else the packaged kwAmp drawing.
    // Null for any other name.
    static std::shared_ptr<NSImage> imageWithSystemSymbolName(const QString& name,
                                                              const QString& accessibilityDescription);

    NSImage(QIcon icon, QString name, QString accessibilityDescription);

    const QIcon& icon() const { return icon_; }
    const QString& name() const { return name_; }
    const QString& accessibilityDescription() const { return accessibilityDescription_; }

private:
    QIcon icon_;
    QString name_;
    QString accessibilityDescription_;
};
