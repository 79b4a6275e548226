/*
 * Tests cutting text at a separator and making names for temporary files. Such a name joins a
 * count of the time of day, three letters and the extension. The function in detail takes the
 * time, the letters and the pause from its caller, so exact names can be expected through the Name
 * helper, while the public MakeTempFileName can only be matched against a pattern. Tests that
 * touch the disk work in a TempDir that removes itself.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "ATMPDir.h"
#include "ATMPDirClock.h"
#include "strAndcode.h"

namespace kelvor::test {
namespace {

namespace fs = std::filesystem;

// The text is both input and output: the piece and its separator are taken off its front. When the
// separator is empty or absent, the whole text becomes the head and the rest is empty, which is
// what lets a loop over the pieces end.
TEST(SplitHead, CutsOffThePieceInFrontOfTheSeparator) {
  const struct {
    std::string separator;
    std::string text;
    std::string head;
    std::string rest;
  } cases[] = {
      {.separator = " ", .text = "a b c", .head = "a", .rest = "b c"},
      {.separator = " ", .text = " a", .head = "", .rest = "a"},
      {.separator = " ", .text = "a ", .head = "a", .rest = ""},
      {.separator = " ", .text = "abc", .head = "abc", .rest = ""},
      {.separator = "", .text = "a b", .head = "a b", .rest = ""},
      {.separator = " ", .text = "", .head = "", .rest = ""},
      {.separator = "::", .text = "1::2::3", .head = "1", .rest = "2::3"},
      {.separator = "::", .text = "1:2", .head = "1:2", .rest = ""},
      {.separator = "\r\n", .text = "12 abc\r\n", .head = "12 abc", .rest = ""},
  };
  for (const auto& c : cases) {
    std::string text = c.text, head = "stale";
    SplitHead(c.separator, text, head);
    EXPECT_EQ(head, c.head) << c.text;
    EXPECT_EQ(text, c.rest) << c.text;
  }
}

// The cuts give "", "a", "" and "b". The last one also takes the trailing space, which leaves the
// text empty and stops the loop before another empty piece could be cut.
TEST(SplitHead, RepeatedGivesEveryPieceButTheOneBehindATrailingSeparator) {
  std::string text = " a  b ", head;
  std::vector<std::string> pieces;
  while (!text.empty()) {
    SplitHead(" ", text, head);
    pieces.push_back(head);
  }
  EXPECT_EQ(pieces, (std::vector<std::string>{"", "a", "", "b"}));
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kelvor-tmpname-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer and not a literal.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    // The overload with an error code does not throw on file system errors, as an exception
    // leaving a destructor would end the program.
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Feeds fixed letter numbers in order, 0 for "A" up to 23 for "X", and counts pauses when asked.
// The list needs an entry for each letter drawn, which is three.
std::string Name(const std::string& directory, std::chrono::milliseconds timeOfDay,
                 std::vector<int> letters, int* pauses = nullptr) {
  std::size_t next = 0;
  return detail::MakeTempFileName(
      directory, ".eml", timeOfDay, [&] { return letters[next++]; },
      [&] {
        if (pauses) ++*pauses;
      });
}

// A day of 86,400,000 ms divided by 864 has 100,000 units, so the count stays within 0 to 99999.
// It is rounded down and not padded: 863 ms is still 0, noon is 50000 and the last millisecond is
// 99999.
TEST(MakeTempFileName, CountsTheDayInUnitsOfPoint864Seconds) {
  using std::chrono::milliseconds;
  const struct {
    milliseconds timeOfDay;
    std::vector<int> letters;
    std::string name;
  } cases[] = {
      {milliseconds(0), {0, 0, 0}, "0AAA.eml"},
      {milliseconds(863), {23, 23, 23}, "0XXX.eml"},
      {milliseconds(864), {10, 16, 1}, "1KQB.eml"},
      {milliseconds(12 * 3600 * 1000), {10, 16, 1}, "50000KQB.eml"},
      {milliseconds(86'399'999), {1, 2, 3}, "99999BCD.eml"},
  };
  for (const auto& c : cases) EXPECT_EQ(Name("", c.timeOfDay, c.letters), c.name);
}

TEST(MakeTempFileName, PausesBeforeEachLetter) {
  int pauses = 0;
  Name("", std::chrono::milliseconds(0), {0, 1, 2}, &pauses);
  EXPECT_EQ(pauses, 3);
}

TEST(MakeTempFileName, JoinsTheDirectoryWithOneSlash) {
  const TempDir tmp;
  const std::string dir = tmp.path().string();
  const auto noon = std::chrono::hours(12);
  EXPECT_EQ(Name(dir, noon, {0, 1, 2}), dir + "/50000ABC.eml");
  EXPECT_EQ(Name(dir + "/", noon, {0, 1, 2}), dir + "/50000ABC.eml");
}

TEST(MakeTempFileName, CreatesTheDirectoryWithItsParentsButNotTheFile) {
  const TempDir tmp;
  const fs::path dir = tmp.path() / "a" / "b";
  const std::string path = MakeTempFileName(dir.string(), ".eml");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(std::regex_match(path, std::regex(dir.string() + "/[0-9]{1,5}[A-X]{3}\\.eml")))
      << path;
}

// The file of a download is made in this folder before its name is drawn,
// and linked under that name at the end: both must be the same directory.
TEST(MakeTempFileName, TempFileFolderIsWhereTheNamesLieAndIsMade) {
  const TempDir tmp;
  const std::string dir = (tmp.path() / "a" / "b").string();
  const struct {
    std::string directory;
    std::string folder;
  } cases[] = {{"", "."}, {"/", "/"}, {dir, dir}, {dir + "/", dir}};
  for (const auto& c : cases) {
    EXPECT_EQ(TempFileFolder(c.directory), c.folder) << c.directory;
    const std::string name = Name(c.directory, std::chrono::milliseconds(0), {0, 1, 2});
    const size_t slash = name.rfind('/');
    // Works out the folder from the name alone: no slash means the current directory, a slash at
    // the front means the root, and otherwise it is the part before the last slash.
    EXPECT_EQ(slash == std::string::npos ? "."
              : slash == 0               ? "/"
                                         : name.substr(0, slash),
              c.folder);
  }
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST(MakeTempFileName, EmptyDirectoryGivesABareNameAndCreatesNothing) {
  const TempDir tmp;
  const fs::path before = fs::current_path();
  // A bare name refers to the current directory, so the test moves into an empty one where a stray
  // file would show. The old directory is restored before the checks, and before TempDir deletes
  // this one.
  fs::current_path(tmp.path());
  const std::string path = MakeTempFileName("", ".txt");
  fs::current_path(before);
  EXPECT_TRUE(std::regex_match(path, std::regex("[0-9]{1,5}[A-X]{3}\\.txt"))) << path;
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(MakeTempFileName, UncreatableDirectoryStillGivesAName) {
  const TempDir tmp;
  // A plain file in the place of a parent makes creating the directory fail whatever the user's
  // rights; the name must still come back under the requested path.
  const fs::path file = tmp.path() / "plain-file";
  { std::ofstream(file.string()) << "x"; }
  const std::string path = MakeTempFileName((file / "sub").string(), ".eml");
  EXPECT_EQ(path.rfind((file / "sub").string() + "/", 0), 0u) << path;
}

TEST(MakeTempFileName, DrawsAllTwentyFourLettersAndNoOthers) {
  std::set<char> seen;
  for (int i = 0; i < 20; ++i) {
    // With an empty extension the last three characters are the drawn letters.
    const std::string name = MakeTempFileName("", "");
    for (char c : name.substr(name.size() - 3)) seen.insert(c);
  }
  EXPECT_GE(*seen.begin(), 'A');
  EXPECT_LE(*seen.rbegin(), 'X');
  // Sixty random draws may well miss some of the 24 letters, so the test asks for more than half
  // of them. The set is sorted, which makes the two checks above cover the whole range.
  EXPECT_GT(seen.size(), 12u);
}

}  // namespace
}  // namespace kelvor::test
