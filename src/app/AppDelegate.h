#pragma once
// The application delegate: the launch sequence, the control panel and
// termination. Everything here runs on the main thread.
//
// The delegate owns the status item, the keep-alive window, the popover, the
// controls and the watcher. It does not own the controller: the process-wide
// `audioController` does.

#include <QObject>
#include <memory>
#include <optional>

#include "app/SoundServer.h"
#include "platform/ui/NSApplication.h"
#include "platform/ui/NSControl.h"
#include "platform/ui/NSPopover.h"
#include "platform/ui/NSStatusBar.h"
#include "platform/ui/NSWindow.h"
#include "watcher/VolumeWatcher.h"

class AudioController;

class AppDelegate : public QObject, public NSApplicationDelegate {
    Q_OBJECT
public:
    AppDelegate();
    ~AppDelegate() override;

    // Launch (start-up).
    void applicationDidFinishLaunching() override;
    // Termination: stops the routing, then removes the status item.
    int applicationShouldTerminate(NSApplication& sender) override;
    void applicationWillTerminate() override;

    // What the alerts say of the sound server; before launch.
    void setSoundServer(SoundServer server) { soundServer = std::move(server); }

public slots:
    // The control panel's actions.
    void togglePopover(QObject* sender);
    void sliderMoved(QObject* sender);
    void muteToggle(QObject* sender);
    void boostChanged(QObject* sender);
    void quit(QObject* sender);
    // The limiter's menu item: switches it, stores the choice and applies it
    // to the running routing.
    void toggleLimiter(QObject* sender);
    // The tray icon's wheel: the volume as the slider would set it.
    void volumeScrolled(QObject* sender);

public:
    std::shared_ptr<NSViewController> makeContentViewController();
    // Brings the controls and the icon up to date from the virtual device.
    void refresh();
    void setMenuBarIcon(bool dimmed);
    bool isLimiterOn() const { return limiter; }  // what the limiter's menu item shows
    // The icon's tooltip: `level` ("60%", "muted", "n/a") and the boost.
    void setToolTip(const QString& level);

private:
    void startAudioStack();
    void showAlertAndTerminate(const QString& message, const QString& informative);
    // The real device routing starts on: the default output unless that is
    // the virtual device or unreadable, else the first real output device.
    static std::optional<AudioObjectID> routingTarget(AudioObjectID driver);
    // Makes, stores and starts the one controller; a failed start leaves no
    // controller behind and throws its error on.
    void startRouting(AudioObjectID target);
    void defaultOutputChanged(AudioObjectID device);

    // Devices that come and go (DeviceChanges.cpp).
    void watchDeviceList();
    void deviceListChanged();
    void pauseRouting();
    void resumeRouting(AudioObjectID driver);
    void followOutputDevice(AudioController& running, AudioObjectID driver);

    std::shared_ptr<NSStatusItem> statusItem;
    float boost = 1.0f;
    bool limiter = true;
    NSMenuItem* limiterItem = nullptr;  // owned by the status item's menu
    std::unique_ptr<NSWindow> keepAliveWindow;
    std::unique_ptr<NSPopover> popover;
    NSSlider* slider = nullptr;
    NSTextField* percentLabel = nullptr;
    NSButton* muteButton = nullptr;
    NSPopUpButton* boostSelector = nullptr;
    std::shared_ptr<VolumeWatcher> watcher;
    bool expectingDefaultReclaim = false;
    // True while the virtual device is gone and routing waits for it, with
    // no controller held.
    bool routingPaused = false;
    SoundServer soundServer;
    QString toolTipLevel = QStringLiteral("n/a");

    friend class AppDelegateTestAccess;  // tests reach the controls and flags
};
