#include "ftp/transfer_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace prtc::ftp {
namespace {

using Markers = std::vector<std::pair<std::string, uint32_t>>;

struct RecordingSink : RestartMarkerSink {
  void OnRestartMarker(std::string_view marker, uint32_t offset) override {
    markers.emplace_back(std::string(marker), offset);
  }
  Markers markers;
};

std::string Block(uint8_t descriptor, const std::string& data) {
  std::string out;
  out.push_back(char(descriptor));
  out.push_back(char(data.size() >> 8));
  out.push_back(char(data.size() & 0xFF));
  return out + data;
}

std::string MarkerEscape(uint8_t descriptor, const std::string& marker) {
  std::string out("\0", 1);
  out.push_back(char(descriptor));
  out.push_back(char(marker.size() >> 8));
  out.push_back(char(marker.size() & 0xFF));
  return out + marker;
}

std::string S(const char* bytes, size_t n) { return std::string(bytes, n); }

constexpr TransferParameters kStream{kStructureFile, kModeStream, kTypeDefault};
constexpr TransferParameters kBlock{kStructureFile, kModeBlock, kTypeDefault};
constexpr TransferParameters kBlockRecords{kStructureRecord, kModeBlock, kTypeDefault};
constexpr TransferParameters kCompressedAscii{kStructureFile, kModeCompressed, kTypeDefault};
constexpr TransferParameters kCompressedImage{kStructureFile, kModeCompressed, kTypeImage};
constexpr TransferParameters kCompressedLocal{kStructureFile, kModeCompressed, kTypeLocal};
constexpr TransferParameters kCompressedEbcdic{kStructureFile, kModeCompressed, kTypeEbcdic | kTypeNonPrint};
constexpr TransferParameters kCompressedRecords{kStructureRecord, kModeCompressed, kTypeImage};
constexpr TransferParameters kStreamRecords{kStructureRecord, kModeStream, kTypeDefault};
constexpr TransferParameters kDeflate{kStructureFile, kModeDeflate, kTypeImage};

struct Case {
  const char* name;
  TransferParameters parameters;
  std::string input;
  uint32_t fileOffset;
  DecodeResult result;
  std::string content;
  bool endOfFile;
  uint32_t consumed;  // where an undecoded rest starts (input size when all is decoded)
  Markers markers;
};

const std::string k1000(1000, 'd');

std::vector<Case> Cases() {
  return {
      // Block mode.
      {"BlockEndOfFile", kBlock, Block(0x40, "hello"), 0, DecodeResult::kEndOfFile, "hello", true, 8, {}},
      {"BlockTwoPlain", kBlock, Block(0, "ab") + Block(0, "cd"), 0, DecodeResult::kContent, "abcd", false, 10, {}},
      {"BlockEndOfRecordIsContent", kBlock, Block(0x80, "rec"), 0, DecodeResult::kContent, "rec", false, 6, {}},
      // Bytes behind the end of file are no content, whether they come in its call or later.
      {"BlockAfterEndOfFile", kBlock, Block(0x40, "end") + Block(0, "more"), 0, DecodeResult::kEndOfFile, "end",
       true, 13, {}},
      {"BlockEmptyEndOfFile", kBlock, Block(0, "x") + Block(0x40, ""), 0, DecodeResult::kEndOfFile, "x", true, 7, {}},
      {"BlockAnnouncesMoreThanArrives", kBlock, S("\x00\x00\x64", 3) + std::string(60, 'z'), 0,
       DecodeResult::kIncomplete, "", false, 0, {}},
      {"BlockHeaderCut", kBlock, S("\x00\x00", 2), 0, DecodeResult::kIncomplete, "", false, 0, {}},
      {"BlockSecondCut", kBlock, Block(0, "abc") + S("\x40\x00\x09xy", 5), 0, DecodeResult::kIncomplete,
       "abc", false, 6, {}},
      {"BlockMarkerAfterContent", kBlock, Block(0, k1000) + Block(0x10, "R1") + Block(0x40, "e"), 50,
       DecodeResult::kEndOfFile, k1000 + "e", true, 1003 + 5 + 4, {{"R1", 1050}}},
      {"BlockMarkerLongerThanBlock", kBlock, S("\x10\x00\x08R1", 5), 0, DecodeResult::kIncomplete, "",
       false, 0, {}},
      {"BlockErrorSkipped", kBlock, Block(0x20, "bad") + Block(0, "ok"), 0, DecodeResult::kContent, "ok",
       false, 11, {}},
      // First bit found decides: 0xC0 is an end of record, the end of file is not seen.
      {"BlockSeveralBitsFirstWins", kBlock, Block(0xC0, "abc"), 0, DecodeResult::kContent, "abc", false, 6, {}},
      {"BlockRecordAndMarkerIsContent", kBlock, Block(0x90, "R9"), 0, DecodeResult::kContent, "R9", false, 5, {}},
      // A malformed unit: the content before it is given, `consumed` points at the unit.
      {"BlockUndefinedBitsMalformed", kBlock, Block(0, "ok") + Block(0x01, "x"), 0, DecodeResult::kMalformed,
       "ok", false, 5, {}},
      {"BlockRecordPairs", kBlockRecords, Block(0, "ab") + S("\xFF\x01", 2) + Block(0, "c") + S("\xFF\x02", 2),
       0, DecodeResult::kEndOfFile, "ab\r\nc", true, 13, {}},
      // Compressed mode.
      {"CompressedFillerImage", kCompressedImage, "\xC5", 0, DecodeResult::kContent, S("\0\0\0\0\0", 5), false, 1, {}},
      {"CompressedFillerLocal", kCompressedLocal, "\xC2", 0, DecodeResult::kContent, S("\0\0", 2), false, 1, {}},
      {"CompressedFillerAscii", kCompressedAscii, "\xC5", 0, DecodeResult::kContent, "     ", false, 1, {}},
      {"CompressedFillerEbcdic", kCompressedEbcdic, "\xC5", 0, DecodeResult::kContent, "\x40\x40\x40\x40\x40",
       false, 1, {}},
      {"CompressedLiteralAndRepeat", kCompressedAscii, "\x03" "abc" "\x84x", 0, DecodeResult::kContent, "abcxxxx",
       false, 6, {}},
      {"CompressedZeroRepeatAndFiller", kCompressedAscii, "\x80q\xC0\x02hi", 0, DecodeResult::kContent, "hi",
       false, 6, {}},
      {"CompressedEndOfRecord", kCompressedAscii, S("\x01" "a\x00\x80\x01" "b", 6), 0, DecodeResult::kContent,
       "a\r\nb", false, 6, {}},
      {"CompressedEndOfFile", kCompressedAscii, S("\x02" "ab\x00\x40", 5), 0, DecodeResult::kEndOfFile, "ab",
       true, 5, {}},
      {"CompressedMarker", kCompressedAscii, "\x02" "ab" + MarkerEscape(0x10, "M7") + "\x01z", 10,
       DecodeResult::kContent, "abz", false, 11, {{"M7", 12}}},
      // End of record together with a marker: the line end comes first and counts in the offset.
      {"CompressedRecordAndMarker", kCompressedAscii, "\x02" "ab" + MarkerEscape(0x90, "M8"), 0,
       DecodeResult::kContent, "ab\r\n", false, 9, {{"M8", 4}}},
      {"CompressedMarkerCut", kCompressedAscii, "\x01" "a" + MarkerEscape(0x90, "M8").substr(0, 5), 0,
       DecodeResult::kIncomplete, "a", false, 2, {}},
      {"CompressedLiteralCut", kCompressedAscii, "\x01" "a\x05" "bc", 0, DecodeResult::kIncomplete, "a", false,
       2, {}},
      {"CompressedRepeatCut", kCompressedAscii, "\x85", 0, DecodeResult::kIncomplete, "", false, 0, {}},
      {"CompressedEscapeCut", kCompressedAscii, S("\x01" "a\x00", 3), 0, DecodeResult::kIncomplete, "a", false,
       2, {}},
      {"CompressedErrorEscape", kCompressedAscii, S("\x00\x20\x01" "k", 4), 0, DecodeResult::kContent, "k",
       false, 4, {}},
      {"CompressedUndefinedEscape", kCompressedAscii, S("\x01" "a\x00\x03", 4), 0, DecodeResult::kMalformed, "a",
       false, 2, {}},
      {"CompressedRecordPair", kCompressedRecords, "\x01" "a\xFF\x03", 0, DecodeResult::kEndOfFile, "a\r\n",
       true, 4, {}},
      // A last 0xFF may begin a record pair and waits; followed by no pair code it is a filler.
      {"CompressedRecordsLastFFWaits", kCompressedRecords, "\x01" "a\xFF", 0, DecodeResult::kIncomplete, "a",
       false, 2, {}},
      {"CompressedRecordsFFFiller", kCompressedRecords, "\xFF\xC1", 0, DecodeResult::kContent,
       std::string(64, '\0'), false, 2, {}},
      // Record structure in stream mode.
      {"RecordStream", kStreamRecords, "ab\xFF\x01" "cd\xFF\x02", 0, DecodeResult::kEndOfFile, "ab\r\ncd", true,
       8, {}},
      {"RecordStreamBoth", kStreamRecords, "ab\xFF\x03", 0, DecodeResult::kEndOfFile, "ab\r\n", true, 4, {}},
      {"RecordStreamAfterEndOfFile", kStreamRecords, "ab\xFF\x02" "cd", 0, DecodeResult::kEndOfFile, "ab", true,
       6, {}},
      {"RecordStreamEscapedFF", kStreamRecords, "\xFF\xFF", 0, DecodeResult::kContent, "\xFF", false, 2, {}},
      {"RecordStreamLoneFF", kStreamRecords, "ab\xFF", 0, DecodeResult::kIncomplete, "ab", false, 2, {}},
      {"RecordStreamOtherPairIsData", kStreamRecords, "\xFF\x07z", 0, DecodeResult::kContent, "\xFF\x07z",
       false, 3, {}},
      // Pass-through.
      {"Stream", kStream, S("a\xFF\x00\x01", 4), 0, DecodeResult::kContent, S("a\xFF\x00\x01", 4), false, 4, {}},
      {"Deflate", kDeflate, "x\x9c\xcb\x48\xcd", 0, DecodeResult::kContent, "x\x9c\xcb\x48\xcd", false, 5, {}},
  };
}

class DecoderTable : public testing::TestWithParam<Case> {};

TEST_P(DecoderTable, Decodes) {
  const Case& c = GetParam();
  RecordingSink sink;
  std::vector<uint8_t> output;
  const auto* bytes = reinterpret_cast<const uint8_t*>(c.input.data());
  const DecodeOutcome outcome =
      DecodeTransferData(bytes, uint32_t(c.input.size()), c.parameters, c.fileOffset, &sink, output);
  EXPECT_EQ(outcome.result, c.result);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(outcome.content), outcome.contentLength), c.content);
  EXPECT_EQ(outcome.endOfFile, c.endOfFile);
  EXPECT_EQ(outcome.consumed, c.consumed);
  if (c.result == DecodeResult::kIncomplete) {
    EXPECT_EQ(outcome.consumed + outcome.restLength, c.input.size());
  }
  EXPECT_EQ(sink.markers, c.markers);
}

INSTANTIATE_TEST_SUITE_P(Units, DecoderTable, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(TransferDecoder, StreamAndDeflateContentIsTheInputItself) {
  std::vector<uint8_t> output;
  const uint8_t bytes[] = {1, 2, 3};
  for (const TransferParameters& p : {kStream, kDeflate}) {
    const DecodeOutcome outcome = DecodeTransferData(bytes, 3, p, 0, nullptr, output);
    EXPECT_EQ(outcome.content, bytes);
    EXPECT_TRUE(output.empty());
  }
}

TEST(TransferDecoder, NoInputIsMalformed) {
  std::vector<uint8_t> output;
  EXPECT_EQ(DecodeTransferData(nullptr, 0, kBlock, 0, nullptr, output).result, DecodeResult::kMalformed);
  const uint8_t byte = 0;
  EXPECT_EQ(DecodeTransferData(&byte, 0, kStream, 0, nullptr, output).result, DecodeResult::kMalformed);
}

// A file cut into chunks at every position decodes to the same content when each undecoded
// rest is put in front of the next chunk.
TEST(TransferDecoder, SplitAtEveryPositionGivesTheSameContent) {
  const std::string blockFile = Block(0, "first") + Block(0x10, "R1") + Block(0x20, "err") + Block(0x40, "last");
  const std::string compressedFile = "\x03" "abc\x84x\xC3" + MarkerEscape(0x90, "M1") + S("\x01z\x00\x40", 4);
  const std::string recordFile = "ab\xFF\x01\xFF\xFF" "cd\xFF\x02";
  const std::string compressedRecordFile = "\x01" "a\xFF\x01\xFF\xC1\xFF\x03";
  for (const auto& [parameters, file] :
       {std::pair{kBlock, blockFile}, std::pair{kCompressedAscii, compressedFile}, std::pair{kStreamRecords, recordFile},
        std::pair{kCompressedRecords, compressedRecordFile}}) {
    std::vector<uint8_t> output;
    const auto whole = DecodeTransferData(reinterpret_cast<const uint8_t*>(file.data()), uint32_t(file.size()),
                                          parameters, 0, nullptr, output);
    const std::string expected(output.begin(), output.end());
    ASSERT_EQ(whole.result, DecodeResult::kEndOfFile);
    for (size_t cut = 1; cut < file.size(); ++cut) {
      std::string decoded;
      std::string pending;
      bool endOfFile = false;
      for (const std::string& chunk : {file.substr(0, cut), file.substr(cut)}) {
        pending += chunk;
        const auto outcome = DecodeTransferData(reinterpret_cast<const uint8_t*>(pending.data()),
                                                uint32_t(pending.size()), parameters, 0, nullptr, output);
        ASSERT_NE(outcome.result, DecodeResult::kMalformed) << cut;
        decoded.append(reinterpret_cast<const char*>(outcome.content), outcome.contentLength);
        endOfFile |= outcome.endOfFile;
        pending.erase(0, outcome.consumed);
      }
      EXPECT_EQ(decoded, expected) << "cut at " << cut;
      EXPECT_TRUE(endOfFile);
      EXPECT_TRUE(pending.empty());
    }
  }
}

// Bytes held back whole and grown by one byte at a time: resuming at what the previous call
// decoded gives, at every length, the outcome of decoding all of them from their start, and
// reports each restart marker once, at its offset.
TEST(TransferDecoder, ResumingOverGrowingBytesGivesTheOutcomeOfAWholeDecoding) {
  const std::string blockFile = Block(0, "first") + Block(0x10, "R1") + Block(0x80, "rec") + Block(0x40, "last");
  const std::string compressedFile = "\x03" "abc\x84x\xC3" + MarkerEscape(0x90, "M1") + S("\x01z\x00\x40", 4);
  const std::string recordFile = "ab\xFF\x01\xFF\xFF" "cd\xFF\x02";
  const std::string blockRecordFile = Block(0, "ab\xFF\x01") + Block(0x10, "R2") + Block(0x40, "z");
  for (const auto& [parameters, file] :
       {std::pair{kBlock, blockFile}, std::pair{kCompressedAscii, compressedFile},
        std::pair{kStreamRecords, recordFile}, std::pair{kBlockRecords, blockRecordFile}}) {
    RecordingSink resumedSink;
    std::vector<uint8_t> resumedOutput;
    uint32_t resumeAt = 0;
    for (size_t length = 1; length <= file.size(); ++length) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
      RecordingSink wholeSink;
      std::vector<uint8_t> wholeOutput;
      const auto whole = DecodeTransferData(bytes, uint32_t(length), parameters, 7, &wholeSink, wholeOutput);
      const auto resumed = DecodeTransferData(bytes, uint32_t(length), parameters, 7, &resumedSink,
                                              resumedOutput, resumeAt);
      ASSERT_EQ(resumed.result, whole.result) << length;
      EXPECT_EQ(resumed.endOfFile, whole.endOfFile) << length;
      EXPECT_EQ(resumed.consumed, whole.consumed) << length;
      EXPECT_EQ(resumed.restLength, whole.restLength) << length;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(resumed.content), resumed.contentLength),
                std::string(reinterpret_cast<const char*>(whole.content), whole.contentLength)) << length;
      // Once the end of file is decoded nothing is held to resume.
      resumeAt = whole.endOfFile ? 0 : resumed.consumed;
      if (whole.endOfFile) {
        EXPECT_EQ(resumedSink.markers, wholeSink.markers) << length;
        resumedSink.markers.clear();
      }
    }
  }
}

}  // namespace
}  // namespace prtc::ftp
