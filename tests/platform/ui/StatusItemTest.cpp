#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QTemporaryDir>

#include <malloc.h>

#include <cstddef>

#include "ActionRecorder.h"
#include "platform/ui/NSImage.h"
#include "platform/ui/NSStatusBar.h"
#include "tray/TrayDesktop.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator interface (sanitizer/allocator_interface.h, which GCC does not install).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// An icon theme of our own for the test, holding "video-display" as a red
// square, or an empty one; the user's theme is back afterwards.
class IconThemeTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedPaths_ = QIcon::themeSearchPaths();
        savedName_ = QIcon::themeName();
        QDir root(dir_.path());
        root.mkpath("kwamp-test/22x22/devices");
        QFile index(root.filePath("kwamp-test/index.theme"));
        ASSERT_TRUE(index.open(QIODevice::WriteOnly));
        index.write("[Icon Theme]\nName=kwamp-test\nDirectories=22x22/devices\n\n"
                    "[22x22/devices]\nSize=22\nType=Fixed\n");
        index.close();
        QImage red(22, 22, QImage::Format_ARGB32);
        red.fill(Qt::red);
        ASSERT_TRUE(red.save(root.filePath("kwamp-test/22x22/devices/video-display.png")));
        root.mkpath("kwamp-empty");
        QFile empty(root.filePath("kwamp-empty/index.theme"));
        ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
        empty.write("[Icon Theme]\nName=kwamp-empty\nDirectories=\n");
        empty.close();
        QIcon::setThemeSearchPaths({dir_.path()});
    }
    void TearDown() override {
        QIcon::setThemeSearchPaths(savedPaths_);
        QIcon::setThemeName(savedName_);
    }

    QTemporaryDir dir_;
    QStringList savedPaths_;
    QString savedName_;
};

QRgb centre(const QIcon& icon) { return icon.pixmap(22, 22).toImage().pixel(11, 11); }

// The bytes the process holds on its heap now (under a sanitizer, its allocator's).
long long heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long long>(info.uordblks + info.hblkhd);
#endif
}

}  // namespace

TEST_F(IconThemeTest, DisplayComesFromTheIconTheme) {
    QIcon::setThemeName("kwamp-test");
    const auto image = NSImage::imageWithSystemSymbolName("display", "kwAmp volume");
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->name(), "display");
    EXPECT_EQ(image->accessibilityDescription(), "kwAmp volume");
    EXPECT_EQ(centre(image->icon()), qRgb(255, 0, 0));
}

TEST_F(IconThemeTest, DisplayFallsBackToTheBuiltInDrawing) {
    QIcon::setThemeName("kwamp-empty");
    ASSERT_TRUE(QFile::exists(":/kwamp/kwamp.svg"));
    const auto image = NSImage::imageWithSystemSymbolName("display", "kwAmp volume");
    ASSERT_NE(image, nullptr);
    const QImage drawn = image->icon().pixmap(64, 64).toImage();
    ASSERT_EQ(drawn.size(), QSize(64, 64));
    // The screen of the drawn display is opaque, the corners around it are not.
    EXPECT_EQ(qAlpha(drawn.pixel(10, 40)), 255);
    EXPECT_EQ(qAlpha(drawn.pixel(1, 1)), 0);
    EXPECT_NE(drawn.pixel(10, 40), qRgb(255, 0, 0));
}

// A StatusNotifierItem host finds a themed icon by its name in its own theme;
// a dimmed one it gets as pixmaps alone, since it would show the name undimmed.
TEST_F(IconThemeTest, TheTrayGetsAThemedIconByNameUnlessDimmed) {
    QIcon::setThemeName("kwamp-test");
    auto item = NSStatusBar::systemStatusBar().statusItemWithLength(NSSquareStatusItemLength);
    NSStatusBarButton* button = item->button();
    button->setImage(NSImage::imageWithSystemSymbolName("display", "kwAmp volume"));
    const QString service = button->statusNotifierService();
    ASSERT_FALSE(service.isEmpty());
    for (const auto& [alpha, name] : {std::pair{1.0, "video-display"}, std::pair{0.45, ""}}) {
        button->setAlphaValue(alpha);
        EXPECT_EQ(traytest::TrayDesktop::host().property(service, "IconName").toString(), QLatin1String(name))
            << alpha;
    }
}

// The panel sets the tray's image anew at every refresh (a device, volume or
// mute change), as the desktop's symbol images are asked for. Qt keeps a copy
// of every pixmap an icon hands out, by the pixmap it came from, until its
// pixmap cache is full (10 MB): a drawing or a painting made anew at each
// refresh would leave some 70 KB more there each time.
TEST_F(IconThemeTest, RefreshingTheTrayIconHoldsNoMoreMemory) {
    for (const char* theme : {"kwamp-test", "kwamp-empty"}) {
        QIcon::setThemeName(theme);
        auto item = NSStatusBar::systemStatusBar().statusItemWithLength(NSSquareStatusItemLength);
        NSStatusBarButton* button = item->button();
        auto refresh = [button] {
            button->setImage(NSImage::imageWithSystemSymbolName("display", "kwAmp volume"));
            button->setAlphaValue(1.0);
        };
        refresh();
        const long long before = heapInUse();
        constexpr int kRefreshes = 100;
        for (int i = 0; i < kRefreshes; ++i) refresh();
        EXPECT_LT(heapInUse() - before, 256 * 1024) << theme;
    }
}

TEST(NSImage, AnUnknownSymbolHasNoImage) {
    EXPECT_EQ(NSImage::imageWithSystemSymbolName("speaker.wave.3", "x"), nullptr);
    EXPECT_EQ(NSImage::imageWithSystemSymbolName("", "x"), nullptr);
}

TEST(NSStatusItem, PaintsTheImageAtTheAlphaValue) {
    auto item = NSStatusBar::systemStatusBar().statusItemWithLength(NSSquareStatusItemLength);
    NSStatusBarButton* button = item->button();
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->paintedIcon().isNull());  // no image yet

    QImage square(22, 22, QImage::Format_ARGB32);
    square.fill(QColor(0, 0, 255, 200));
    auto image = std::make_shared<NSImage>(QIcon(QPixmap::fromImage(square)), "test", "kwAmp volume");
    button->setImage(image);
    EXPECT_EQ(button->image(), image);

    struct Case {
        double alpha;
        double stored;
    };
    for (const Case c : {Case{0.45, 0.45}, Case{1.0, 1.0}, Case{0.0, 0.0}, Case{3.0, 1.0}}) {
        button->setAlphaValue(c.alpha);
        EXPECT_EQ(button->alphaValue(), c.stored);
        const QImage painted = button->paintedIcon().pixmap(22, 22).toImage();
        EXPECT_NEAR(qAlpha(painted.pixel(11, 11)), 200 * c.stored, 1.5) << c.alpha;
        EXPECT_NEAR(qAlpha(painted.pixel(0, 21)), 200 * c.stored, 1.5) << c.alpha;
    }

    button->setImage(nullptr);
    EXPECT_TRUE(button->paintedIcon().isNull());
}

TEST(NSStatusItem, AClickSendsTheActionWithTheButton) {
    ActionRecorder target;
    auto item = NSStatusBar::systemStatusBar().statusItemWithLength(NSSquareStatusItemLength);
    EXPECT_EQ(item->length(), NSSquareStatusItemLength);
    NSStatusBarButton* button = item->button();
    button->setTarget(&target);
    button->setAction("act:");
    button->performClick();
    ASSERT_EQ(target.senders.size(), 1u);
    EXPECT_EQ(target.senders[0], button);
    // No host has activated the icon yet: its place is unknown and the size the default.
    EXPECT_FALSE(button->screenGeometry().isValid());
    EXPECT_EQ(button->bounds(), (NSRect{0, 0, 22, 22}));
}
