#pragma once
// Views and view controllers. A view is a widget placed by a frame whose
// origin is the bottom left of its superview: a subview keeps its distance
// from the superview's bottom edge when the superview changes height.
// A view owns its subviews; a view controller owns its view.

#include <QWidget>
#include <memory>
#include <vector>

#include "platform/ui/NSGeometry.h"

class NSView : public QWidget {
    Q_OBJECT
public:
    explicit NSView(NSRect frame = {});

    // The frame in the superview's coordinates (bottom-left origin). Without
    // a superview only the size takes effect until the view is added to one.
    void setFrame(const NSRect& frame);
    NSRect frame() const { return frame_; }

    // Adds `view` on top of the current subviews and places it by its frame.
    // The superview takes ownership; the result is the added view.
    NSView* addSubview(std::unique_ptr<NSView> view);
    // The subviews from back to front (the order they were added, unless one
    // was raised since).
    std::vector<NSView*> subviews() const;

protected:
    // Places what the view shows inside it after its size is set: the
    // subviews by their frames. Runs at once, also while the view is hidden.
    virtual void layoutContents();

private:
    void place();

    NSRect frame_;
};

class NSViewController {
public:
    void setView(std::unique_ptr<NSView> view) { view_ = std::move(view); }
    NSView* view() const { return view_.get(); }

private:
    std::unique_ptr<NSView> view_;
};
