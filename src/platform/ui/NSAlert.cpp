#include "platform/ui/NSAlert.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <cstdio>

namespace {
NSAlert::ModalHandler& modalHandler() {
    static NSAlert::ModalHandler handler;
    return handler;
}
}  // namespace

void NSAlert::setModalHandler(ModalHandler handler) { modalHandler() = std::move(handler); }

long NSAlert::runModal() const {
    if (modalHandler()) return modalHandler()(*this);
    // Nobody can answer a box on the offscreen platform (a machine without a
    // display): the alert is written where whoever started kwAmp reads it,
    // and what follows the alert goes on at once.
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        std::fprintf(stderr, "%s\n%s\n", qUtf8Printable(messageText_), qUtf8Printable(informativeText_));
        std::fflush(stderr);
        return NSAlertFirstButtonReturn;
    }
    QMessageBox box;
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(QStringLiteral("kwAmp"));
    box.setText(messageText_);
    box.setInformativeText(informativeText_);
    box.setStandardButtons(QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
    return NSAlertFirstButtonReturn;
}
