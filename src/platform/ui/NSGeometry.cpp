/*
 * Flips the y axis: in a parent 100 high, y 10 and height 20 give top 70.
 */
#include "platform/ui/NSGeometry.h"

#include <cmath>

namespace {
int whole(double v) { return static_cast<int>(std::lround(v)); }
}  // namespace

QRect toTopLeft(const NSRect& frame, int parentHeight) {
    const int height = whole(frame.height);
    return {whole(frame.x), parentHeight - whole(frame.y) - height, whole(frame.width), height};
}
