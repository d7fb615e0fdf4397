#include "ftp/blocked_files.h"

#include <gtest/gtest.h>

#include <string>

namespace prtc::ftp {
namespace {

TEST(BlockedFiles, RemembersUrlsWithoutRegardToCase) {
  BlockedFiles files;
  EXPECT_FALSE(files.Contains("h/a.txt"));
  files.Add("h/a.txt");
  files.Add("H/A.TXT");  // the same file: listed once
  files.Add("");
  EXPECT_TRUE(files.Contains("h/A.txt"));
  EXPECT_FALSE(files.Contains("h/a.txt2"));
  EXPECT_EQ(files.Count(), 1u);
}

// Beyond either cap the oldest URLs are forgotten first; the newest is always kept.
TEST(BlockedFiles, OldestAreForgottenBeyondTheCaps) {
  BlockedFiles byCount;
  for (size_t i = 0; i <= kBlockedFilesCap; ++i) byCount.Add("h/" + std::to_string(i));
  EXPECT_EQ(byCount.Count(), kBlockedFilesCap);
  EXPECT_FALSE(byCount.Contains("h/0"));
  EXPECT_TRUE(byCount.Contains("h/1"));
  EXPECT_TRUE(byCount.Contains("h/" + std::to_string(kBlockedFilesCap)));

  BlockedFiles byText;
  const std::string quarter(kBlockedFilesTextCap / 4 - 1, 'a');  // four fit
  for (char c : std::string("12345")) byText.Add(quarter + c);
  EXPECT_LE(byText.TextBytes(), kBlockedFilesTextCap);
  EXPECT_FALSE(byText.Contains(quarter + '1'));
  EXPECT_TRUE(byText.Contains(quarter + '2'));
  const std::string huge(kBlockedFilesTextCap + 1, 'b');
  byText.Add(huge);
  EXPECT_EQ(byText.Count(), 1u);
  EXPECT_TRUE(byText.Contains(huge));
}

}  // namespace
}  // namespace prtc::ftp
