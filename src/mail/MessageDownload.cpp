// The download of a whole message for FetchMessageFile, bounded in size:
// a server that sends without end must not fill the disk nor hold the
// window.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "Cp1251.h"
#include "KelMailClient.h"
#include "MessageFile.h"

namespace kelvor {
namespace {

// A server may count each line end as one byte (the file on its disk) while
// CR LF comes down the line: a message may take up to twice what was
// announced, and a little more besides.
uint64_t AnnouncedBound(uint64_t announced) {
  constexpr uint64_t kSlack = 64 * 1024;
  if (announced > (UINT64_MAX - kSlack) / 2) return UINT64_MAX;
  return announced + announced + kSlack;
}

// Thrown from the download's sink: the message passed its bound.
struct TDownloadOverBound {};

std::string SizeText(uint64_t bytes) {
  const std::string exact = std::to_string(bytes) + W1251(" байта");
  constexpr uint64_t kMiB = 1024 * 1024;
  if (bytes < kMiB) return exact;
  const auto tenths = static_cast<uint64_t>(std::llround(static_cast<double>(bytes) * 10 / kMiB));
  return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10) + W1251(" МБ (") + exact +
         ")";
}

// The refusal of a message whose announced size is over the bound.
std::string OverLargeText(uint64_t announced, uint64_t maxBytes) {
  return W1251("Писмото не е изтеглено за преглед: размерът му е ") + SizeText(announced) +
         W1251(", а най-големият разрешен е ") + SizeText(maxBytes) + ".";
}

// A download given up at its bound: past the announced size, when there was
// one, or past the largest allowed.
std::string CutOffText(bool known, uint64_t announced, uint64_t maxBytes) {
  return W1251("Изтеглянето на писмото е прекъснато и файлът му е изтрит: ") +
         (known
              ? W1251("сървърът изпрати повече от обявения размер ") + SizeText(announced)
              : W1251("писмото е по-голямо от най-големия разрешен размер ") + SizeText(maxBytes)) +
         ".";
}

// RETR of number into a file of its own under $TMP, thrown out with
// TDownloadOverBound past bound bytes; received counts what came. False for
// a refused RETR; path is the kept file otherwise.
bool RetrieveToFile(TPop3Client& pop3, int32_t number, uint64_t bound, uint64_t& received,
                    std::string& path) {
  const char* tmp = std::getenv("TMP");
  std::string directory = tmp ? tmp : "";
  // The file is made with the first bytes of an accepted reply, so that a
  // refused RETR leaves nothing behind; the message streams straight into
  // it, and a file given up is removed with it.
  std::unique_ptr<TMessageFile> file;
  bool accepted = pop3.Retrieve(number, [&](const char* data, size_t size) {
    if ((received += size) > bound) throw TDownloadOverBound();
    if (!file) file = std::make_unique<TMessageFile>(directory);
    file->Write(data, size);
  });
  if (!accepted) return false;
  if (!file) file = std::make_unique<TMessageFile>(directory);
  path = file->Keep();
  return true;
}

}  // namespace

bool TMailClient::DownloadMessage(const TMailUIDL& entry, bool mayReopen, std::string& path,
                                  int32_t& outcome) {
  if (!pop3.Connected()) {
    if (mayReopen) return false;
    outcome = fetchNoConnection;
    return true;
  }
  uint64_t announced = 0;
  bool known = false;
  uint64_t received = 0;
  try {
    known = pop3.MessageSize(entry.number, announced);
    if (known && announced > MaxPreviewBytes) {
      messages.ShowMessage(OverLargeText(announced, MaxPreviewBytes));
      outcome = fetchRetrieveFailed;
      return true;
    }
    const uint64_t bound =
        known ? std::min(MaxPreviewBytes, AnnouncedBound(announced)) : MaxPreviewBytes;
    if (!RetrieveToFile(pop3, entry.number, bound, received, path)) outcome = fetchRetrieveFailed;
  } catch (const TDownloadOverBound&) {
    messages.ShowMessage(CutOffText(known, announced, MaxPreviewBytes));
    outcome = fetchRetrieveFailed;
    path.clear();
  } catch (const TPop3Error& e) {
    // A session the server closed since the listing (a restart, a timeout
    // of its own) is no verdict on the mail: it is opened again once.
    if (mayReopen && received == 0 && !pop3.Connected()) return false;
    ShowDownloadFailure(e.what());
    outcome = fetchRetrieveFailed;
    path.clear();
  } catch (const std::exception& e) {
    ShowDownloadFailure(e.what());
    outcome = fetchRetrieveFailed;
    path.clear();
  }
  return true;
}

void TMailClient::ShowDownloadFailure(const std::string& error) {
  messages.ShowMessage(
      W1251("Грешка при изтегляне на съобщение. Най - вероятно е изтрито от сървъра. "
            "\r\nПроверете настройките на мейл клиента. ") +
      error);
}

}  // namespace kelvor
