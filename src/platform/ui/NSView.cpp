/*
 * Lays out a tree of widgets by frames with a bottom-left origin. place() converts a view's frame
 * with its parent's height, then layoutContents() does the same for the subviews, so a new frame
 * runs down the whole tree below it.
 */
#include "platform/ui/NSView.h"

NSView::NSView(NSRect frame) { setFrame(frame); }

void NSView::setFrame(const NSRect& frame) {
    frame_ = frame;
    place();
}

void NSView::place() {
    if (QWidget* parent = parentWidget()) {
        setGeometry(toTopLeft(frame_, parent->height()));
    } else {
        resize(toTopLeft(frame_, 0).size());
    }
    // Comes after the resize, since the subviews are converted with this view's new height.
    layoutContents();
}

void NSView::layoutContents() {
    for (NSView* v : subviews()) v->place();
}

NSView* NSView::addSubview(std::unique_ptr<NSView> view) {
    NSView* added = view.release();
    added->setParent(this);
    added->place();
    added->raise();
    // Qt leaves a child added to a visible parent hidden until it is shown explicitly.
    added->setVisible(true);
    return added;
}

std::vector<NSView*> NSView::subviews() const {
    std::vector<NSView*> views;
    for (QObject* child : children()) {
        if (auto* v = qobject_cast<NSView*>(child)) views.push_back(v);
    }
    return views;
}
