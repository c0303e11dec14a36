/*
 * Derives fonts and a text colour from the desktop's settings, choosing the font for digits by
 * measuring its glyphs.
 */
#include "platform/ui/NSFont.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPalette>
#include <algorithm>
#include <cmath>

namespace {

bool hasTabularDigits(const QFont& font) {
    const QFontMetricsF metrics(font);
    const double zero = metrics.horizontalAdvance(QLatin1Char('0'));
    for (char c = '1'; c <= '9'; ++c) {
        if (metrics.horizontalAdvance(QLatin1Char(c)) != zero) return false;
    }
    return true;
}

// Below regular the scale spreads 100..400 over -1..0, above it 400..900 over
// 0..1; Qt's weights are multiples of 100.
QFont::Weight qtWeight(double weight) {
    // NaN counts as regular. A weight of 0.23 gives 515 and so 500; -0.5 gives 250, and since
    // lround takes halves away from zero, 300.
    const double w = std::isnan(weight) ? 0.0 : std::clamp(weight, -1.0, 1.0);
    const double css = w < 0 ? 400.0 + w * 300.0 : 400.0 + w * 500.0;
    return static_cast<QFont::Weight>(static_cast<int>(std::lround(css / 100.0)) * 100);
}

}  // namespace

QFont NSFont::systemFontOfSize(double size) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    // A size of zero or less keeps the desktop's own size.
    if (size > 0) font.setPointSizeF(size);
    return font;
}

QFont NSFont::monospacedDigitSystemFontOfSize(double size, double weight) {
    QFont font = systemFontOfSize(size);
    // Set before measuring, because a font's digit widths can differ between weights.
    font.setWeight(qtWeight(weight));
    if (hasTabularDigits(font)) return font;
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (size > 0) fixed.setPointSizeF(size);
    fixed.setWeight(qtWeight(weight));
    return fixed;
}

QColor NSColor::secondaryLabelColor() {
    const QColor placeholder = QGuiApplication::palette().color(QPalette::PlaceholderText);
    // The fixed mid grey serves when the palette has no valid colour for the role.
    return placeholder.isValid() ? placeholder : QColor(128, 128, 128);
}
