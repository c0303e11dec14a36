/*
 * Checks the conversion between frames measured from the parent's bottom edge and Qt geometry
 * measured from the top, first as a plain function and then through NSView, where resizing a
 * parent has to move its subviews.
 */
#include <gtest/gtest.h>

#include "platform/ui/NSView.h"

TEST(FrameConversion, BottomLeftFramesBecomeTopLeftGeometry) {
    struct Case {
        NSRect frame;
        int parentHeight;
        QRect expected;
    };
    // The top is the parent's height less y less the frame's height: 106 - 74 - 18 = 14 in the
    // first row. The rounded row gives 20 - 2.4 - 4.5 = 13.1, so 13. A frame below the parent
    // works alike: 1080 + 2000 - 1 = 3079.
    const Case cases[] = {
        {{16, 74, 70, 18}, 106, QRect(16, 14, 70, 18)},   // near the top
        {{64, 8, 80, 20}, 106, QRect(64, 78, 80, 20)},    // near the bottom
        {{0, 0, 240, 106}, 106, QRect(0, 0, 240, 106)},   // filling the parent
        {{10, 0, 5, 5}, 40, QRect(10, 35, 5, 5)},         // on the bottom edge
        {{1, 2.4, 3.6, 4.5}, 20, QRect(1, 13, 4, 5)},     // rounded to pixels
        {{-2000, -2000, 1, 1}, 1080, QRect(-2000, 3079, 1, 1)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toTopLeft(c.frame, c.parentHeight), c.expected)
            << c.frame.x << "," << c.frame.y << " in " << c.parentHeight;
    }
}

TEST(NSView, SubviewsKeepTheirDistanceFromTheBottomEdge) {
    NSView container({0, 0, 240, 106});
    auto child = std::make_unique<NSView>(NSRect{16, 36, 208, 26});
    NSView* slider = container.addSubview(std::move(child));
    EXPECT_EQ(slider->parentWidget(), &container);
    EXPECT_EQ(slider->geometry(), QRect(16, 44, 208, 26));

    container.setFrame({0, 0, 240, 150});
    EXPECT_EQ(container.size(), QSize(240, 150));
    // The frame stays at y 36 while the top moves from 106 - 36 - 26 = 44 to 150 - 36 - 26 = 88.
    EXPECT_EQ(slider->geometry(), QRect(16, 88, 208, 26));

    slider->setFrame({20, 0, 10, 10});
    EXPECT_EQ(slider->geometry(), QRect(20, 140, 10, 10));
    EXPECT_EQ(slider->frame(), (NSRect{20, 0, 10, 10}));
}

TEST(NSView, SubviewsComeBackInTheOrderAdded) {
    NSView container({0, 0, 100, 100});
    NSView* a = container.addSubview(std::make_unique<NSView>(NSRect{0, 0, 10, 10}));
    NSView* b = container.addSubview(std::make_unique<NSView>(NSRect{0, 0, 10, 10}));
    NSView* c = container.addSubview(std::make_unique<NSView>(NSRect{0, 0, 10, 10}));
    EXPECT_EQ(container.subviews(), (std::vector<NSView*>{a, b, c}));
}
