// The POP3 client's reply reader against arbitrary server streams.
//
// Input: one byte choosing how the stream is cut into reads (low four bits:
// 1 to 16 bytes per read; top bit: as much as asked for), then the server's
// bytes for a whole conversation: login, UIDL, TOP, a pipelined TOP batch,
// LIST, RETR, DELE, QUIT. Besides the sanitizers, the target checks what
// callers rely on: bounded lines, replies in order, a message file of whole
// CR LF lines, and error texts that show neither the password (a server may
// echo it in any reply) nor a CR that could start a line of a log.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Pop3Client.h"

namespace {

const char kPassword[] = "pa55word";

class TFuzzTransport : public kelvor::TTransport {
 public:
  TFuzzTransport(const uint8_t* data, size_t size, size_t chunk)
      : data_(data), size_(size), chunk_(chunk) {}
  size_t Read(char* buffer, size_t size) override {
    if (!open_) std::abort();  // the client must not read a closed transport
    size_t n = std::min({size, chunk_, size_ - at_});
    std::memcpy(buffer, data_ + at_, n);
    at_ += n;
    return n;
  }
  void Write(const char*, size_t) override {
    if (!open_) std::abort();
  }
  void Close() override { open_ = false; }
  bool IsOpen() const override { return open_; }
  // Small, so that batches of three commands are split into windows.
  size_t SendBufferSize() const override { return 20; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t chunk_;
  size_t at_ = 0;
  bool open_ = true;
};

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckErrorText(const std::string& text) {
  Check(text.find(kPassword) == std::string::npos);
  Check(text.find('\r') == std::string::npos);
}

template <class F>
void Step(F&& step) {
  try {
    step();
  } catch (const kelvor::TPop3Error& e) {
    CheckErrorText(e.what());
  }
}

void CheckHeader(const std::vector<std::string>& lines) {
  size_t block = 0;
  for (const std::string& line : lines) {
    Check(line.size() <= kelvor::kMaxHeaderLine);
    block += line.size() + 2;
  }
  Check(block <= kelvor::kMaxHeaderBlock);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = (data[0] & 0x80) ? SIZE_MAX : (data[0] & 0x0f) + 1u;
  ++data;
  --size;

  kelvor::TPop3Client client([&](const std::string&, uint16_t, int, int) {
    return std::make_unique<TFuzzTransport>(data, size, chunk);
  });
  client.Host = "fuzz.test";
  client.Username = "user";
  client.Password = kPassword;

  Step([&] { client.Connect(2000); });
  Step([&] {
    std::vector<std::string> lines;
    bool ok = client.UidlListing(lines);
    Check(ok || lines.empty());
    for (const std::string& line : lines) Check(line.size() <= kelvor::kMaxReplyLine);
  });
  Step([&] {
    std::vector<std::string> lines;
    client.RetrieveHeader(1, lines);
    CheckHeader(lines);
  });
  Step([&] {
    size_t expected = 0;
    client.RetrieveHeaders({1, 2, 3}, [&](size_t index, const std::vector<std::string>& lines,
                                          const std::string& error) {
      Check(index == expected++);
      Check(error.empty() || lines.empty());
      CheckErrorText(error);
      CheckHeader(lines);
    });
    Check(expected == 3);
  });
  Step([&] {
    uint64_t announced = 0;
    client.MessageSize(1, announced);
  });
  Step([&] {
    std::string tail;  // the last two bytes written
    size_t total = 0;
    bool ok = client.Retrieve(1, [&](const char* piece, size_t n) {
      Check(n > 0);
      for (size_t i = 0; i < n; ++i) {
        // Every LF in the file is the end of a CR LF line end.
        if (piece[i] == '\n') Check(!tail.empty() && tail.back() == '\r');
        tail.push_back(piece[i]);
        if (tail.size() > 2) tail.erase(0, 1);
      }
      total += n;
    });
    if (ok && total > 0) Check(tail == "\r\n");
  });
  Step([&] { client.Delete(1); });
  Step([&] { client.Noop(); });
  Step([&] { client.Disconnect(); });
  Check(!client.Connected());
  return 0;
}
