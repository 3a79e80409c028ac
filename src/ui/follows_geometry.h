// FollowsGeometry: a window whose controls are placed from its own geometry.  Every resize and
// every move of the window calls OnGeometryChanged after the base class has handled the event, so
// a window states once what follows its geometry instead of repeating it in both handlers.
#pragma once

#include <QMoveEvent>
#include <QResizeEvent>

template <typename Base>
class FollowsGeometry : public Base {
public:
    using Base::Base;

protected:
    // Places what depends on the window's size or position.
    virtual void OnGeometryChanged() = 0;

    void resizeEvent(QResizeEvent* event) override {
        Base::resizeEvent(event);
        OnGeometryChanged();
    }
    void moveEvent(QMoveEvent* event) override {
        Base::moveEvent(event);
        OnGeometryChanged();
    }
};
