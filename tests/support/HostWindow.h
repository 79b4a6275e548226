#pragma once

// Qt only: for the tests that drive the mail window through the library's
// exports, as a host does.
#include <QApplication>
#include <QWidget>

namespace kelvor::test {

// The session's mail window, found as a host finds it: the top-level widget
// of that object name; null while there is none.
inline QWidget* MailWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "frmMailClient") return w;
  return nullptr;
}

// A control of the mail window by its object name; null without the window
// or the control.
template <typename T>
T* Control(const char* name) {
  QWidget* window = MailWindow();
  return window ? window->findChild<T*>(name) : nullptr;
}

}  // namespace kelvor::test
