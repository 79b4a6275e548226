// kelvor-host gui: the reference host's main window, as a document system's
// desktop host opens the mail window and registers what the user chooses.
#include <QApplication>
#include <QCloseEvent>
#include <QHelpEvent>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "Commands.h"
#include "Cp1251.h"
#include "VisibleText.h"

namespace kelvor::cli {
namespace {

struct THostState {
  TMailLibrary& library;
  THostManager& database;
  QListWidget& documents;
};

// The callback is a plain function: it finds the host through this, set for
// the time of the event loop.
THostState* gHost = nullptr;

class THostWindow : public QMainWindow {
 protected:
  // The host's window ends the program; the mail window only hides.
  void closeEvent(QCloseEvent* event) override {
    QMainWindow::closeEvent(event);
    QCoreApplication::quit();
  }
};

void OnMailSelected(int32_t documentKind, int32_t reserved, int32_t commandTag, int32_t mailId,
                    KelvorString subject, KelvorString fromMail, KelvorString fromName,
                    KelvorString emlPath) {
  // Nothing may be thrown back into the library's click handler.
  try {
    if (!gHost || documentKind < 0 || documentKind > 2) return;
    THostState& host = *gHost;
    static const char* const kPrefixes[] = {"ВХ-", "ИЗХ-", "ВТР-"};
    const std::string prefix = W1251(kPrefixes[documentKind]);
    const int docId = host.database.AddDocument(prefix);
    if (!host.database.ExecSQL("hostDocument",
                               "Update DOCUMENTS set doc_idtxt = doc_idtxt || doc_id where "
                               "doc_id = " +
                                   std::to_string(docId)))
      throw std::runtime_error(host.database.LastError);
    const std::string idText = Cp1251ToUtf8(prefix + std::to_string(docId));
    // The strings are valid only during the call: copied here.
    const std::string about = Cp1251ToUtf8(host.library.ToString(subject));
    const std::string sender = Cp1251ToUtf8(host.library.ToString(fromMail));
    const std::string name = Cp1251ToUtf8(host.library.ToString(fromName));
    // A path is the file system's bytes, printed as they are.
    const std::string path = host.library.ToString(emlPath);
    std::printf("%s\t%d\t%d\t%s\t%s\t%s\t%s\n", VisibleText(idText).c_str(), commandTag, mailId,
                VisibleText(about).c_str(), VisibleText(sender).c_str(), VisibleText(name).c_str(),
                path.c_str());
    std::fflush(stdout);
    host.documents.addItem(QString::fromUtf8(idText + "  " + about + "  (" + sender + ")"));
    // Recorded on the mail once the library's command has returned, as a host
    // does after its registration dialog.
    QTimer::singleShot(0, [mailId, docId] {
      if (gHost) gHost->library.SetEmailUsed(mailId, docId);
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvor-host: registration failed: %s\n",
                 VisibleText(Cp1251ToUtf8(e.what())).c_str());
  }
}

QWidget* VisibleMailWindow() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == QLatin1String("frmMailClient") && w->isVisible()) return w;
  }
  return nullptr;
}

// For the picture: two coloured rows selected, the focus on the lower one,
// and the tooltip of the first row's subject, as a pointer resting there
// would show it.
void StageScreenshot(QWidget& mail) {
  auto* grid = mail.findChild<QTableView*>("cxgrdbtblvwGrid1DBTableView1");
  if (!grid || grid->model()->rowCount() < 4) return;
  QAbstractItemModel& model = *grid->model();
  // A search in use and the list sorted by the sender's name.
  if (auto* search = mail.findChild<QLineEdit*>("edtSearch"))
    search->setText(QString::fromUtf8("за"));
  grid->sortByColumn(1, Qt::AscendingOrder);
  grid->setFocus();
  // The first row of each state: unread, seen, registered, refused (the
  // hidden columns 7 and 8 hold the flags).
  QItemSelection rows;
  int last = -1;
  bool taken[4] = {};
  for (int r = 0; r < model.rowCount(); ++r) {
    const int seen = model.index(r, 7).data().toInt();
    const int inserted = model.index(r, 8).data().toInt();
    const int state = inserted < 0 ? 3 : inserted > 0 ? 2 : seen > 0 ? 1 : 0;
    if (taken[state]) continue;
    taken[state] = true;
    rows.select(model.index(r, 0), model.index(r, model.columnCount() - 1));
    last = r;
  }
  grid->selectionModel()->select(rows, QItemSelectionModel::ClearAndSelect);
  if (last >= 0)
    grid->selectionModel()->setCurrentIndex(model.index(last, 0), QItemSelectionModel::NoUpdate);
  const QRect cell = grid->visualRect(model.index(0, 2));
  const QPoint at = cell.center() + QPoint(cell.width() / 4, 0);
  QHelpEvent help(QEvent::ToolTip, at, grid->viewport()->mapToGlobal(at));
  QCoreApplication::sendEvent(grid->viewport(), &help);
}

// KELVOR_SCREENSHOT=FILE: the mail window, with its frame and what shows over
// it, is saved to FILE once shown, and the program ends.
void ScheduleScreenshot(const char* file) {
  QTimer::singleShot(500, [path = QString::fromLocal8Bit(file)] {
    QWidget* mail = VisibleMailWindow();
    if (!mail) {
      std::fprintf(stderr, "kelvor-host: no mail window to save\n");
      QCoreApplication::quit();
      return;
    }
    StageScreenshot(*mail);
    QTimer::singleShot(700, [path, mail = QPointer<QWidget>(mail)] {
      if (mail) {
        const QRect area = mail->frameGeometry();
        const QPixmap shot =
            mail->screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
        if (!shot.save(path))
          std::fprintf(stderr, "kelvor-host: cannot write %s\n", path.toLocal8Bit().constData());
      }
      QCoreApplication::quit();
    });
  });
}

}  // namespace

int RunGui(TMailLibrary& library, THostManager& database, int userId, int mode) {
  database.Init();
  THostWindow main;
  main.setObjectName("hostWindow");
  main.setWindowTitle(QStringLiteral("Kelvor host"));
  auto* central = new QWidget(&main);
  auto* layout = new QVBoxLayout(central);
  auto* mail = new QPushButton(QString::fromUtf8("Поща"), central);
  mail->setObjectName("btnMail");
  layout->addWidget(mail);
  layout->addWidget(new QLabel(QString::fromUtf8("Документи, заведени в тази сесия:"), central));
  auto* documents = new QListWidget(central);
  documents->setObjectName("lstDocuments");
  layout->addWidget(documents, 1);
  main.setCentralWidget(central);
  main.resize(480, 320);
  main.show();

  THostState state{library, database, *documents};
  gHost = &state;
  library.LoadMailDLL(&database, userId, static_cast<uint32_t>(main.winId()), OnMailSelected);
  QObject::connect(mail, &QPushButton::clicked, [&library, mode] { library.ChooseMail(mode); });
  library.ChooseMail(mode);
  if (const char* shot = std::getenv("KELVOR_SCREENSHOT"); shot && *shot) ScheduleScreenshot(shot);

  const int rc = QApplication::exec();
  library.UnloadMailDLL();
  gHost = nullptr;
  return rc;
}

}  // namespace kelvor::cli
