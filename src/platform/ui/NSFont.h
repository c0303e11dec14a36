#pragma once
// Fonts and colours of the desktop, by role. Sizes are in points. Weights run
// from -1 (thinnest) through 0 (regular) to 1 (heaviest).

#include <QColor>
#include <QFont>

inline constexpr double NSFontWeightRegular = 0.0;

namespace NSFont {

QFont systemFontOfSize(double size);

// A font whose ten digits all have the same advance, so that a changing number
// keeps its width: the system font when its digits already do, else the
// desktop's fixed-pitch font.
QFont monospacedDigitSystemFontOfSize(double size, double weight);

}  // namespace NSFont

namespace NSColor {

// The colour of text that is less prominent than a label's.
QColor secondaryLabelColor();

}  // namespace NSColor
