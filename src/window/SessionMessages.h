#pragma once

#include <QWidget>
#include <QWindow>
#include <memory>

#include "UserMessages.h"

namespace kelvor {

// The messages as Qt dialogs, whatever the platform: modal, parented to the
// active window, or owned by the host's application window when the library
// has none showing.
std::unique_ptr<TUserMessages> MakeDialogMessages();

// Whether somebody can answer a modal dialog on the running platform.
bool DialogsCanBeAnswered();

// The host's application window while a session holds one; dialogs without a
// window of the library above them belong to it.
void SetDialogOwner(QWindow* owner);

// The library's mail window: while it is visible, every message belongs to
// it and is shown in its font.
void SetDialogWindow(QWidget* mailWindow);

}  // namespace kelvor
