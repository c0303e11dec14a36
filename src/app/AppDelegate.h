#pragma once
// The application delegate: the launch sequence, the control panel and
// termination. Everything here runs on the main thread.
//
// The delegate owns the status item, the keep-alive window, the popover, the
// controls and the watcher. It does not own the controller: the process-wide
// `audioController` does.

#include <QObject>
#include <memory>

#include "app/SoundServer.h"
#include "platform/ui/NSApplication.h"
#include "platform/ui/NSControl.h"
#include "platform/ui/NSPopover.h"
#include "platform/ui/NSStatusBar.h"
#include "platform/ui/NSWindow.h"
#include "watcher/VolumeWatcher.h"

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

public:
    std::shared_ptr<NSViewController> makeContentViewController();
    // Brings the controls and the icon up to date from the virtual device.
    void refresh();
    void setMenuBarIcon(bool dimmed);

private:
    void startAudioStack();
    void showAlertAndTerminate(const QString& message, const QString& informative);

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
    SoundServer soundServer;

    friend class AppDelegateTestAccess;  // tests reach the controls and flags
};
