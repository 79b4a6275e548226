#include "ATMPDir.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <random>
#include <thread>

#include "ATMPDirClock.h"

namespace kelvor {
namespace detail {

namespace {

void MakeDirectory(const std::string& directory) {
  if (directory.empty()) return;
  // A directory that cannot be made shows itself when the caller writes
  // the file; the name is wanted all the same.
  std::error_code ignored;
  if (!std::filesystem::is_directory(directory, ignored)) {
    std::filesystem::create_directories(directory, ignored);
  }
}

// What the names are put behind: the directory and one slash.
std::string Prefix(const std::string& directory) {
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  return path;
}

}  // namespace

std::string MakeTempFileName(const std::string& directory, const std::string& extension,
                             std::chrono::milliseconds timeOfDay,
                             const std::function<int()>& drawLetter,
                             const std::function<void()>& pause) {
  MakeDirectory(directory);

  // Units of 0.864 s: a day has exactly 100000 of them.
  const long long units = timeOfDay.count() / 864;
  std::string name = std::to_string(units);
  for (int i = 0; i < 3; ++i) {
    pause();
    name.push_back(static_cast<char>('A' + drawLetter()));
  }

  return Prefix(directory) + name + extension;
}

}  // namespace detail

namespace {

std::chrono::milliseconds LocalTimeOfDay() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()) % 1000;
  const long long secondOfDay = local.tm_hour * 3600LL + local.tm_min * 60LL + local.tm_sec;
  // A leap second (tm_sec 60) still belongs to the same day.
  const long long ms = std::min(secondOfDay * 1000 + millis.count(), 86'399'999LL);
  return milliseconds(ms);
}

}  // namespace

std::string TempFileFolder(const std::string& directory) {
  if (directory.empty()) return ".";
  detail::MakeDirectory(directory);
  std::string folder = detail::Prefix(directory);
  folder.pop_back();
  return folder.empty() ? "/" : folder;
}

std::string MakeTempFileName(const std::string& directory, const std::string& extension) {
  std::random_device entropy;
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  std::seed_seq seed{entropy(), static_cast<unsigned>(ticks), static_cast<unsigned>(ticks >> 32)};
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> letter(0, 23);
  return detail::MakeTempFileName(
      directory, extension, LocalTimeOfDay(), [&] { return letter(generator); },
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
}

}  // namespace kelvor
