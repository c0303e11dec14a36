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

public slots:
    // The control panel's actions.
    void togglePopover(QObject* sender);
    void sliderMoved(QObject* sender);
    void muteToggle(QObject* sender);
    void boostChanged(QObject* sender);
    void quit(QObject* sender);

public:
    std::shared_ptr<NSViewController> makeContentViewController();
    // Brings the controls and the icon up to date from the virtual device.
    void refresh();
    void setMenuBarIcon(bool dimmed);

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

    friend class AppDelegateTestAccess;  // tests reach the controls and flags
};
