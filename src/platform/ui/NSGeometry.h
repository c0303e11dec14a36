#pragma once
// Sizes and rectangles in the toolkit's points, with the origin at the
// bottom left and y growing upwards. Qt places widgets from the top left; the
// conversion below is the only place where the two meet.

#include <QRect>

struct NSSize {
    double width = 0;
    double height = 0;
};

struct NSRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    bool operator==(const NSRect&) const = default;
};

// The rectangle `frame` (bottom-left origin) as Qt's geometry inside a parent
// whose height is `parentHeight` (top-left origin), rounded to whole pixels.
QRect toTopLeft(const NSRect& frame, int parentHeight);
