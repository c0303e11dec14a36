#pragma once
// Alerts: a modal message box with a message, an informative text and the
// single default button. A modal handler, when installed, takes the place of
// the message box (tests record alerts this way instead of showing them).

#include <QString>
#include <functional>

inline constexpr long NSAlertFirstButtonReturn = 1000;

class NSAlert {
public:
    using ModalHandler = std::function<long(const NSAlert&)>;

    void setMessageText(const QString& text) { messageText_ = text; }
    const QString& messageText() const { return messageText_; }
    void setInformativeText(const QString& text) { informativeText_ = text; }
    const QString& informativeText() const { return informativeText_; }

    // Shows the alert and waits for the user to dismiss it (the event loop
    // keeps running meanwhile). Returns the button pressed:
    // NSAlertFirstButtonReturn, or what the modal handler answers. On the
    // offscreen platform it writes the message and the informative text, a
    // line each, to standard error and returns NSAlertFirstButtonReturn at once.
    long runModal() const;

    // Installs (or, with an empty handler, removes) the handler; main thread only.
    static void setModalHandler(ModalHandler handler);

private:
    QString messageText_;
    QString informativeText_;
};
