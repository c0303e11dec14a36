#include "platform/ui/NSStatusBar.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <algorithm>
#include <cmath>

namespace {
constexpr int kPaintedSizes[] = {16, 22, 24, 32, 48, 64};
constexpr double kDefaultSide = 22;
}  // namespace

NSStatusBarButton::NSStatusBarButton(QSystemTrayIcon* tray) : tray_(tray) {
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
        if (why == QSystemTrayIcon::Trigger) performClick();
    });
}

void NSStatusBarButton::setImage(std::shared_ptr<NSImage> image) {
    image_ = std::move(image);
    repaint();
}

void NSStatusBarButton::setAlphaValue(double alpha) {
    alpha_ = std::isnan(alpha) ? 1.0 : std::clamp(alpha, 0.0, 1.0);
    repaint();
}

void NSStatusBarButton::repaint() {
    if (!image_) {
        tray_->hide();
        tray_->setIcon(QIcon());
        tray_->setToolTip(QString());
        return;
    }
    QIcon painted;
    for (int side : kPaintedSizes) {
        const QPixmap source = image_->icon().pixmap(side, side);
        QImage canvas(side, side, QImage::Format_ARGB32_Premultiplied);
        canvas.fill(Qt::transparent);
        QPainter painter(&canvas);
        painter.setOpacity(alpha_);
        painter.drawPixmap((side - source.width()) / 2, (side - source.height()) / 2, source);
        painter.end();
        painted.addPixmap(QPixmap::fromImage(canvas));
    }
    tray_->setIcon(painted);
    tray_->setToolTip(image_->accessibilityDescription());
    tray_->show();
}

QIcon NSStatusBarButton::paintedIcon() const { return tray_->icon(); }

QRect NSStatusBarButton::screenGeometry() const { return tray_->geometry(); }

NSRect NSStatusBarButton::bounds() const {
    const QRect where = screenGeometry();
    if (!where.isValid()) return {0, 0, kDefaultSide, kDefaultSide};
    return {0, 0, static_cast<double>(where.width()), static_cast<double>(where.height())};
}

void NSStatusBarButton::performClick() { targetAction_.send(this); }

NSStatusItem::NSStatusItem(double length)
    : length_(length),
      tray_(std::make_unique<QSystemTrayIcon>()),
      button_(new NSStatusBarButton(tray_.get())) {}

NSStatusItem::~NSStatusItem() {
    button_.reset();
    tray_->hide();
}

NSStatusBar& NSStatusBar::systemStatusBar() {
    static NSStatusBar bar;
    return bar;
}

std::shared_ptr<NSStatusItem> NSStatusBar::statusItemWithLength(double length) {
    return std::make_shared<NSStatusItem>(length);
}
