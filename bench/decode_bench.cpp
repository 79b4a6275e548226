// Header decoding throughput: realistic subjects against values built to make
// a naive walk quadratic. Prints the per-byte cost of each such value relative
// to the realistic mix; it should stay within 20 times.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Cp1251.h"
#include "CyrCoder.h"
#include "KelCodeHeader.h"

namespace {

using namespace kelvor;

// Builds header values in memory, times DecodeHeaderText over them and turns the measured
// throughput into cost ratios. The helpers encode Cyrillic literals into B and Q words, and each
// benchmark hands its finished values to Run before the timed loop starts. The reporter copies
// each throughput figure into a shared map while the benchmarks run; main reads that map
// afterwards, so it can only compare what actually ran.
std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The cast stops bytes from 0x80 up sign-extending into the higher bits where char is signed.
    // Bytes past the end count as zero: "A" gives 0x410000, whose top two groups are both 16, so
    // the output is "QQ==".
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::string QEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b == ' ') {
      out += '_';
    } else if (b < 0x80 && b != '=' && b != '?' && b != '_') {
      out += c;
    } else {
      // A raw '?' or '=' could be read as the word's own marks, and '_' already stands for a
      // space, so these are escaped along with the non-ASCII bytes: 0xE7 becomes "=E7".
      out += '=';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string Koi8(std::string_view utf8) {
  TCyrCoder coder;
  coder.SetSource(TCodePage::CP1251);
  coder.SetTarget(TCodePage::KOI8R);
  coder.LoadText(W1251(utf8));
  coder.Convert();
  std::string out;
  coder.ReadText(out);
  return out;
}

std::vector<std::string> RealisticSubjects() {
  return {
      "=?koi8-r?B?" + Base64(Koi8("Здравейте, колеги")) + "?=",
      "=?KOI8-R?Q?" + QEncode(Koi8("Покана за среща")) + "?= =?KOI8-R?Q?" +
          QEncode(Koi8("в понеделник")) + "?=",
      "=?UTF-8?B?" + Base64("Отчет за третото тримесечие") + "?=",
      "Re: =?utf-8?q?" + QEncode("Договор № 42 – окончателен вариант") + "?=",
      "=?windows-1251?B?" + Base64(W1251("Фактура за месец ноември")) + "?=",
      "=?windows-1251?Q?" + QEncode(W1251("Заявление за отпуск")) + "?= (Fwd)",
      "Quarterly report for Q3, final version",
      "Invitation: project kick-off meeting on Monday 10:00",
  };
}

std::string ManyAdjacentWords() {
  std::string value;
  // Four CP1251 bytes make eight Base64 characters and a word of 27, so the 5000 words come to
  // 135000 bytes with no space between them.
  const std::string word = "=?windows-1251?B?" + Base64(W1251("Тест")) + "?=";
  for (int i = 0; i < 5000; ++i) value += word;
  // One ISO word at the end: it is examined first, every WINDOWS word after.
  return value + "=?ISO-8859-5?Q?=BF?=";
}

std::string ManySpacedWords() {
  std::string value;
  const std::string word = "=?UTF-8?B?" + Base64("Тест") + "?= ";
  for (int i = 0; i < 5000; ++i) value += word;
  return value;
}

std::string ManyFragments() {
  std::string value;
  // The trailing '_' keeps the last '?' apart from the next fragment's '='. Without it each joint
  // would form "?=" and close the word; as it is, the only "?=" stands at the very end, and a
  // search for it from each fragment would cross the whole rest of the value.
  for (int i = 0; i < 10000; ++i) value += "=?ISO?Q?_";
  return value + "?=";
}

std::map<std::string, double>& BytesPerSecond() {
  static std::map<std::string, double> results;
  return results;
}

void Run(benchmark::State& state, const std::vector<std::string>& values) {
  std::size_t bytes = 0;
  for (const std::string& v : values) bytes += v.size();
  for (auto _ : state) {
    for (const std::string& v : values) benchmark::DoNotOptimize(DecodeHeaderText(v));
  }
  // This call is what makes the library report bytes_per_second, the counter the reporter looks
  // up.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_Realistic(benchmark::State& state) {
  Run(state, RealisticSubjects());
}
void BM_FiveThousandAdjacentWords(benchmark::State& state) {
  Run(state, {ManyAdjacentWords()});
}
void BM_FiveThousandSpacedWords(benchmark::State& state) {
  Run(state, {ManySpacedWords()});
}
void BM_TenThousandFragments(benchmark::State& state) {
  Run(state, {ManyFragments()});
}

BENCHMARK(BM_Realistic);
BENCHMARK(BM_FiveThousandAdjacentWords);
BENCHMARK(BM_FiveThousandSpacedWords);
BENCHMARK(BM_TenThousandFragments);

class TRecordingReporter : public benchmark::ConsoleReporter {
 public:
  // Run here is the library's nested result type, not the function above. The base call at the end
  // keeps the normal console table.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (const auto it = run.counters.find("bytes_per_second"); it != run.counters.end()) {
        BytesPerSecond()[run.benchmark_name()] = it->second;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TRecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& results = BytesPerSecond();
  const auto realistic = results.find("BM_Realistic");
  // A filter that leaves out BM_Realistic leaves no base to compare with, so no ratios are
  // printed.
  if (realistic == results.end()) return 0;
  std::printf("\nper-byte cost relative to BM_Realistic (target <= 20x):\n");
  for (const auto& [name, bps] : results) {
    if (name == realistic->first || bps <= 0) continue;
    // Cost per byte is the inverse of throughput, hence the realistic figure on top: 200 MB/s
    // against 20 MB/s prints 10.00x.
    std::printf("  %-32s %6.2fx\n", name.c_str(), realistic->second / bps);
  }
  benchmark::Shutdown();
  return 0;
}
