#include "platform/ui/NSImage.h"

#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>
#include <array>

namespace {

struct Symbol {
    const char* name;
    const char* themeName;
    const char* builtIn;  // a resource path
};

constexpr std::array kSymbols{
    Symbol{"display", "video-display", ":/kwamp/kwamp.svg"},
};

// Rendered here rather than through an icon engine plug-in, so the drawing
// shows wherever Qt runs.
QIcon renderBuiltIn(const QString& path) {
    QSvgRenderer renderer(path);
    QIcon icon;
    if (!renderer.isValid()) return icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128}) {
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        renderer.render(&painter);
        painter.end();
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

// Each drawing is rendered once and shared by every image of its symbol, as
// the theme's icons are: Qt keeps a copy of every pixmap an icon hands out, by
// the pixmap it came from, so a drawing rendered anew for each image would
// leave another set of copies behind at every refresh of the tray icon. Never
// taken apart: a pixmap must not go after the application object, and a
// static's end comes after it.
const QIcon& builtIn(const QString& path) {
    static auto* const drawings = new QHash<QString, QIcon>;
    auto found = drawings->constFind(path);
    if (found == drawings->constEnd()) found = drawings->insert(path, renderBuiltIn(path));
    return *found;
}

}  // namespace

NSImage::NSImage(QIcon icon, QString name, QString accessibilityDescription)
    : icon_(std::move(icon)),
      name_(std::move(name)),
      accessibilityDescription_(std::move(accessibilityDescription)) {}

std::shared_ptr<NSImage> NSImage::imageWithSystemSymbolName(const QString& name,
                                                           const QString& accessibilityDescription) {
    for (const Symbol& symbol : kSymbols) {
        if (name != QLatin1String(symbol.name)) continue;
        const QString themeName = QString::fromLatin1(symbol.themeName);
        QIcon icon = QIcon::hasThemeIcon(themeName) ? QIcon::fromTheme(themeName)
                                                    : builtIn(QString::fromLatin1(symbol.builtIn));
        return std::make_shared<NSImage>(std::move(icon), name, accessibilityDescription);
    }
    return nullptr;
}
