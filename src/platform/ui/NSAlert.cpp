#include "platform/ui/NSAlert.h"

#include <QMessageBox>

namespace {
NSAlert::ModalHandler& modalHandler() {
    static NSAlert::ModalHandler handler;
    return handler;
}
}  // namespace

void NSAlert::setModalHandler(ModalHandler handler) { modalHandler() = std::move(handler); }

long NSAlert::runModal() const {
    if (modalHandler()) return modalHandler()(*this);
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
