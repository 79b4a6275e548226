#pragma once

#include <QWidget>
#include <cstdint>
#include <memory>

#include "KelMailClient.h"
#include "UserMessages.h"
#include "kelvor/DBBaseMan.h"
#include "kelvor/KelvorMailClient.h"

namespace kelvor {

// The mail list window. Created hidden by LoadMailDLL; closing it only hides
// it; UnloadMailDLL detaches and destroys it.
class TfrmMailClient : public QWidget {
  Q_OBJECT

 public:
  explicit TfrmMailClient(TUserMessages& messages, QWidget* parent = nullptr);
  ~TfrmMailClient() override;

  void AttachClient(TMailClient* client, THostDatabase* database, int32_t userId);
  // Unbinds the list from the client and its dataset; expects a client.
  void DetachClient();
  // ChooseMail: the mode's buttons, then show (which loads the list) or,
  // when already visible, raise without reloading.
  void ChooseMode(int32_t mode);
  // The host's application window (an X11 window id, 0 for none) becomes the
  // transient parent of this window and its dialogs where the platform
  // allows it.
  void SetOwnerWindow(uint32_t appWindow);

  TMailSelectedProc mailSelectedProc = nullptr;
};

// The user messages of a session with a window: Qt dialogs where somebody can
// answer them, standard error (and negative answers) on the offscreen and
// minimal platforms.
std::unique_ptr<TUserMessages> MakeSessionMessages();

}  // namespace kelvor
