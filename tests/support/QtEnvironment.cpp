// One QApplication for the whole test program, as a host has one.
#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

namespace {

// The offscreen platform warns about window hints it cannot pass on; that
// says nothing about the code under test.
QtMessageHandler gPrevious = nullptr;

void QuietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message.contains(QLatin1String("propagateSizeHints"))) return;
  if (gPrevious) gPrevious(type, context, message);
}

class TQtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Tests never want a display, whatever the runner passed on.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    gPrevious = qInstallMessageHandler(QuietHandler);
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

 private:
  int argc_ = 1;
  char name_[12] = "kelvor_test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] ::testing::Environment* const kQt =
    ::testing::AddGlobalTestEnvironment(new TQtEnvironment);

}  // namespace
