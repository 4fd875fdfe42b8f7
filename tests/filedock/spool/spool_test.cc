/*
 * Exercises a spool, a queue of numbered records kept in segment files, through appending,
 * reading, marking done, closing and reopening. Records go in through Append or AppendBatch, come
 * out of Read once they are durable, and give their disk space back after Done, a whole segment at
 * a time. Many tests close a spool, change its files by hand and open it again to see what
 * recovery reports and where the numbering goes on. Others fill the spool or its disk and use the
 * pause callback to know when an append waits. Expected sizes rest on 44 bytes for a segment
 * header and 22 for a record header, plus id and data.
 */
#include "filedock/spool/spool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "filedock/spool/format.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tmpfs.h"

namespace filedock::spool {
namespace {

namespace fs = std::filesystem;
using norv::base::AsBytes;
using testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A deadline far beyond what a test should take, so a Read given it ends because of records or
// Close and not because time ran out.
constexpr auto kLong = std::chrono::seconds(60);

// The lengths matter to the size sums below: for one-digit numbers the data has 13 bytes and the
// id 3, which with the 22-byte header makes a record of 38 bytes.
std::string Data(std::uint64_t i) { return "instruction " + std::to_string(i); }
std::string Id(std::uint64_t i) { return "tx" + std::to_string(i); }

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// The stream is a temporary, closed at the end of the statement, so the bytes are in the file
// before the caller opens the spool on it.
void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The names are first sequence numbers padded with zeros to 20 digits, so sorting them as text
// puts the segments in record order. The extension keeps out the other files of the directory,
// such as "ID" and "done".
std::vector<std::string> SegmentFiles(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".seg") names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Returns a value, so it cannot use ASSERT, which needs a void function; a failed open is recorded
// and comes back as nullptr.
std::unique_ptr<Spool> MustOpen(Options options) {
  auto spool = Spool::Open(std::move(options));
  EXPECT_TRUE(spool.has_value()) << spool.error().message();
  return spool ? std::move(*spool) : nullptr;
}

// Appends records 1..n (id "tx<i>", data "instruction <i>").
void AppendN(Spool& spool, std::uint64_t n) {
  // The numbers in ids and data match the sequence numbers only on a spool that has handed out
  // none yet. A failed ASSERT leaves this function but not the calling test.
  for (std::uint64_t i = 1; i <= n; ++i) {
    auto seq = spool.Append(Id(i), AsBytes(Data(i)));
    ASSERT_TRUE(seq.has_value()) << seq.error().message();
  }
}

// Everything readable now: waits until what was appended is durable, then
// reads until nothing is left.
std::vector<Entry> ReadAll(Spool& spool) {
  while (spool.stats().durable_seq < spool.stats().last_seq) std::this_thread::yield();
  std::vector<Entry> all;
  for (;;) {
    // The deadline is already reached, so Read returns empty instead of waiting. That is why the
    // durable mark has to catch up first: records not yet durable would be missed.
    std::vector<Entry> batch = spool.Read(1000, 1 << 20, Clock::now());
    if (batch.empty()) return all;
    std::move(batch.begin(), batch.end(), std::back_inserter(all));
  }
}

std::vector<std::uint64_t> Seqs(const std::vector<Entry>& entries) {
  std::vector<std::uint64_t> seqs;
  for (const Entry& e : entries) seqs.push_back(e.seq);
  return seqs;
}

// The intact records of a segment file, as the scanner finds them.
std::vector<ScannedRecord> RecordsOf(const std::string& bytes) {
  return ScanSegment(AsBytes(bytes), true).records;
}

// Done marks come out of order here, and the mark on disk covers just the unbroken run from the
// start.
TEST(SpoolTest, AppendReadDoneAndReopenKeepOrderAndNumbering) {
  testing_support::TempDir dir("spool");
  std::string id;
  {
    auto spool = MustOpen({.dir = dir.path()});
    id = spool->id();
    EXPECT_EQ(id.size(), 32u);
    AppendN(*spool, 5);
    std::vector<Entry> got = ReadAll(*spool);
    ASSERT_EQ(Seqs(got), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    for (const Entry& e : got) {
      EXPECT_EQ(e.transaction_id, Id(e.seq));
      EXPECT_EQ(e.data, Data(e.seq));
    }
    for (std::uint64_t seq : {2, 1, 3, 5}) spool->Done(seq);  // 4 is not done
    const Stats st = spool->stats();
    // After 2, 1, 3 and 5 the mark stands at 3, because 4 is open. The backlog is 1 and not 2,
    // since 5 is counted as done while the spool stays open.
    EXPECT_EQ(st.done_seq, 3u);
    EXPECT_EQ(st.backlog, 1u);
  }
  auto spool = MustOpen({.dir = dir.path()});
  EXPECT_EQ(spool->id(), id);
  EXPECT_EQ(spool->recovery().done_seq, 3u);
  // Recovery knows the mark and nothing of the single Done for 5, so two records are pending where
  // the backlog was one.
  EXPECT_EQ(spool->recovery().records, 2u);
  EXPECT_TRUE(spool->recovery().damages.empty());
  // Done above the mark is not kept: 5 comes again with 4, 1 to 3 never.
  EXPECT_EQ(Seqs(ReadAll(*spool)), (std::vector<std::uint64_t>{4, 5}));
  EXPECT_EQ(*spool->Append("", AsBytes("next")), 6u);
  std::vector<Entry> next = ReadAll(*spool);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].transaction_id, "");
  EXPECT_EQ(next[0].data, "next");
}

// Close may come from any thread while a Read runs, also one reading a
// backlog from segments other than the active one (through the reader's own
// descriptor). Run under ThreadSanitizer, this catches Close touching the
// reader's state.
TEST(SpoolTest, CloseWhileAReadWorksThroughOlderSegments) {
  testing_support::TempDir dir("spool");
  // Small segments spread the 3000 records over about a thousand files: a record takes 38 to 44
  // bytes, so three or four fit beside the header. The reader thus has many older segments to work
  // through when Close comes.
  auto spool = MustOpen({.dir = dir.path(), .segment_bytes = 200});
  AppendN(*spool, 3000);
  std::atomic<bool> reading{false};
  std::size_t read = 0;
  std::thread reader([&] {
    reading = true;
    for (;;) {
      // The short deadline ends the loop when nothing is left, should the reader finish before
      // Close.
      std::vector<Entry> got = spool->Read(3000, 1 << 20, Clock::now() + 50ms);
      if (got.empty()) return;
      // Needs no atomic: the reader thread alone writes it, and the main thread looks at it after
      // the join.
      read += got.size();
    }
  });
  while (!reading) std::this_thread::yield();
  spool->Close();
  reader.join();
  // Close may cut the reading short at some point, so the test sets an upper bound and no exact
  // number.
  EXPECT_LE(read, 3000u);
  EXPECT_TRUE(spool->Read(1, 1 << 20, Clock::now()).empty());
}

TEST(SpoolTest, NumberingGoesOnWhenEverythingWasDoneAndDeleted) {
  testing_support::TempDir dir("spool");
  {
    // A header and one record take 82 bytes and a second record would make 120, so each record
    // gets a segment of its own.
    auto spool = MustOpen({.dir = dir.path(), .segment_bytes = 100});
    AppendN(*spool, 4);
    for (std::uint64_t seq = 1; seq <= 4; ++seq) spool->Done(seq);
  }
  // Segments 1 to 3 were deleted as done, while the active one with record 4 stayed. Without the
  // mark, record 4 is read again, and its number still tells that the next one is 5.
  fs::remove(dir.path() / "done");  // a mark lost in a crash
  auto spool = MustOpen({.dir = dir.path()});
  EXPECT_EQ(Seqs(ReadAll(*spool)), std::vector<std::uint64_t>{4});  // still on disk: again
  EXPECT_EQ(*spool->Append("", AsBytes("x")), 5u);
}

TEST(SpoolTest, ReadBatchesKeepToTheirLimits) {
  testing_support::TempDir dir("spool");
  auto spool = MustOpen({.dir = dir.path()});
  const std::string hundred(100, 'h');
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(spool->Append("", AsBytes(hundred)).has_value());
  // Three bytes over 1 MiB, so the record has to be put together from more than one chunk.
  const std::string large((1 << 20) + 3, 'L');  // larger than a read chunk
  ASSERT_TRUE(spool->Append("big", AsBytes(large)).has_value());
  while (spool->stats().durable_seq < 7) std::this_thread::yield();

  const auto deadline = Clock::now() + kLong;
  EXPECT_EQ(Seqs(spool->Read(2, 1 << 20, deadline)), (std::vector<std::uint64_t>{1, 2}));
  // Two records of 100 bytes fit into 250 and a third does not, so the byte limit ends this batch
  // and not the count of 100.
  EXPECT_EQ(Seqs(spool->Read(100, 250, deadline)), (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(Seqs(spool->Read(100, 1, deadline)), (std::vector<std::uint64_t>{5}));  // at least one
  std::vector<Entry> rest = spool->Read(100, 1 << 30, deadline);
  ASSERT_EQ(Seqs(rest), (std::vector<std::uint64_t>{6, 7}));
  EXPECT_EQ(rest[1].transaction_id, "big");
  // Compares inside EXPECT_TRUE so that a failure does not print a megabyte of data twice.
  EXPECT_TRUE(rest[1].data == large);
}

TEST(SpoolTest, DoneSegmentsAreDeletedAndTheDiskShrinks) {
  testing_support::TempDir dir("spool");
  // Four 38-byte records and the header make 196 bytes, so the first segment holds 1 to 4 and the
  // 20 records span several files.
  auto spool = MustOpen({.dir = dir.path(), .segment_bytes = 200});
  AppendN(*spool, 20);
  const std::vector<std::string> before = SegmentFiles(dir.path());
  ASSERT_GE(before.size(), 4u);
  const std::uint64_t disk_before = spool->stats().disk_bytes;
  std::uint64_t on_disk = 0;
  for (const auto& name : before) on_disk += fs::file_size(dir.path() / name);
  EXPECT_EQ(disk_before, on_disk);

  // The second segment's records all done, not the first's: nothing goes.
  const std::uint64_t second_first = std::stoull(before[1]);
  // stoull stops at the dot, so the file name yields the first sequence number of its segment; the
  // second segment therefore covers second_first up to third_first - 1.
  const std::uint64_t third_first = std::stoull(before[2]);
  for (std::uint64_t seq = second_first; seq < third_first; ++seq) spool->Done(seq);
  EXPECT_EQ(SegmentFiles(dir.path()), before);
  for (std::uint64_t seq = 1; seq < second_first; ++seq) spool->Done(seq);
  // Finishing the first segment lets the mark run through the second as well, so both files go at
  // once.
  EXPECT_EQ(SegmentFiles(dir.path()), std::vector<std::string>(before.begin() + 2, before.end()));
  EXPECT_LT(spool->stats().disk_bytes, disk_before);

  for (std::uint64_t seq = third_first; seq <= 20; ++seq) spool->Done(seq);
  // The active segment stays even with all its records done, and the numbering can go on from it.
  EXPECT_EQ(SegmentFiles(dir.path()), std::vector<std::string>{before.back()});  // the active one
  EXPECT_EQ(spool->stats().backlog, 0u);
  // Nothing was read before, yet nothing comes out: records already done are not handed to a
  // reader.
  EXPECT_EQ(Seqs(ReadAll(*spool)), std::vector<std::uint64_t>{});
}

// A spool of three records in one segment, closed; its segment's bytes.
struct ThreeRecords {
  ThreeRecords() {
    auto spool = MustOpen({.dir = dir.path()});
    AppendN(*spool, 3);
    // Closes the spool before its file is read, so the bytes are complete and the directory is
    // free to be opened by a test.
    spool.reset();
    name = SegmentFiles(dir.path()).at(0);
    bytes = ReadFile(dir.path() / name);
    records = RecordsOf(bytes);
  }
  testing_support::TempDir dir{"spool"};
  std::string name;
  std::string bytes;
  std::vector<ScannedRecord> records;
};

TEST(SpoolRecoveryTest, ALastRecordCutAnywhereIsATornTail) {
  ThreeRecords spool3;
  ASSERT_EQ(spool3.records.size(), 3u);
  // Where the third record begins: 44 + 2 * 38 = 120 in a file of 158 bytes.
  const std::uint64_t start = spool3.records[2].offset;
  // Starts one byte in, because a cut exactly at the start leaves two whole records and no damage.
  // The cuts run from 121 to 157, from one byte of the record left to one byte missing.
  for (std::uint64_t cut = start + 1; cut < spool3.bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    testing_support::TempDir dir("spool_cut");
    // Each cut works on its own copy, since opening a spool truncates the damaged file.
    fs::copy(spool3.dir.path(), dir.path());
    fs::resize_file(dir.path() / spool3.name, cut);
    auto spool = MustOpen({.dir = dir.path()});
    ASSERT_TRUE(spool);
    const Recovery& r = spool->recovery();
    ASSERT_EQ(r.damages.size(), 1u);
    EXPECT_EQ(r.damages[0].segment, spool3.name);
    EXPECT_EQ(r.damages[0].offset, start);
    EXPECT_EQ(r.damages[0].bytes, cut - start);
    EXPECT_TRUE(r.damages[0].torn_tail);
    EXPECT_EQ(r.records, 2u);
    // Open cut the torn bytes off, so the next append lands right behind record 2 and takes number
    // 3 again.
    EXPECT_EQ(fs::file_size(dir.path() / spool3.name), start);
    EXPECT_EQ(Seqs(ReadAll(*spool)), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(*spool->Append("", AsBytes("again")), 3u);
  }
}

TEST(SpoolRecoveryTest, ASegmentHeaderCutShortAtTheEndIsDropped) {
  ThreeRecords spool3;
  // Named for the record that would come next, as if the spool had been stopped while it started a
  // new segment.
  const std::string next = "00000000000000000004.seg";
  SpoolId id;
  // The header gets the id of this very spool, so its shortness is the one thing wrong with it.
  ASSERT_TRUE(ParseSpoolId(ReadFile(spool3.dir.path() / "ID").substr(0, 32), &id));
  // Keeps 20 of the 44 header bytes. No record can follow such a header, so recovery counts the
  // file as a torn tail and removes it.
  WriteFile(spool3.dir.path() / next, EncodeSegmentHeader({kFormatVersion, id, 4}).substr(0, 20));

  auto spool = MustOpen({.dir = spool3.dir.path()});
  ASSERT_EQ(spool->recovery().damages.size(), 1u);
  EXPECT_EQ(spool->recovery().damages[0].segment, next);
  EXPECT_EQ(spool->recovery().damages[0].bytes, 20u);
  EXPECT_TRUE(spool->recovery().damages[0].torn_tail);
  EXPECT_FALSE(fs::exists(spool3.dir.path() / next));
  EXPECT_EQ(Seqs(ReadAll(*spool)), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(*spool->Append("", AsBytes("x")), 4u);
}

TEST(SpoolRecoveryTest, ADamagedRecordIsSkippedAndReported) {
  // Six records, three to a segment; one byte of record `victim` flipped.
  const struct {
    const char* what;
    std::size_t victim;  // index of the record, 0-based
    // The offsets follow the record header: the length at 8 to 11, the sequence number from 12,
    // the id length at 20 and the id from 22. With a 3-byte id, 25 is the first byte of the data.
    std::size_t at;      // byte within it
  } cases[] = {
      {"data byte", 1, 25},
      {"magic", 1, 0},
      {"CRC", 1, 5},
      {"length, low byte", 1, 8},
      {"length, high byte", 1, 11},
      {"sequence number", 1, 12},
      {"id length", 1, 20},
      {"last of a segment that is not the last", 2, 25},
      {"in the last segment, not the last record", 4, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir dir("spool_flip");
    {
      const std::string payload(40, 'p');
      // Room for exactly three records of 65 bytes: 44 + 195 = 239. The six records therefore fill
      // two segments.
      auto spool = MustOpen({.dir = dir.path(), .segment_bytes = 44 + 3 * (22 + 3 + 40)});
      for (int i = 1; i <= 6; ++i) {
        ASSERT_EQ(*spool->Append("tx" + std::to_string(i), AsBytes(payload)),
                  static_cast<std::uint64_t>(i));
      }
    }
    const std::vector<std::string> segments = SegmentFiles(dir.path());
    ASSERT_EQ(segments.size(), 2u);
    // The index gives the segment and the place in it: victim 4 lies in segment 4 / 3 = 1 at place
    // 4 % 3 = 1, which is record 5.
    const std::string victim_segment = segments[c.victim / 3];
    std::string bytes = ReadFile(dir.path() / victim_segment);
    // Scanned before the byte is changed, while the offset and size of the record can still be
    // found.
    const ScannedRecord victim = RecordsOf(bytes).at(c.victim % 3);
    // Flipping a bit changes the byte whatever it held, which overwriting it with a fixed value
    // would not ensure.
    bytes[victim.offset + c.at] ^= 0x40;
    WriteFile(dir.path() / victim_segment, bytes);

    auto spool = MustOpen({.dir = dir.path()});
    const Recovery& r = spool->recovery();
    ASSERT_EQ(r.damages.size(), 1u);
    EXPECT_EQ(r.damages[0].segment, victim_segment);
    EXPECT_EQ(r.damages[0].offset, victim.offset);
    // The damage spans exactly the one record, even where its length field is the broken part: the
    // scan finds the next intact record by itself.
    EXPECT_EQ(r.damages[0].bytes, victim.size);
    // Bytes still follow the victim, in its segment or in a later one, so this is damage within
    // the spool and not a write that was cut off at the end.
    EXPECT_FALSE(r.damages[0].torn_tail);
    EXPECT_EQ(r.records, 5u);
    std::vector<std::uint64_t> expected;
    for (std::uint64_t seq = 1; seq <= 6; ++seq) {
      if (seq != c.victim + 1) expected.push_back(seq);
    }
    const std::vector<Entry> got = ReadAll(*spool);
    ASSERT_EQ(Seqs(got), expected);
    for (const Entry& e : got) EXPECT_EQ(e.transaction_id, "tx" + std::to_string(e.seq));
    // The lost record does not hold the mark back.
    for (std::uint64_t seq : expected) spool->Done(seq);
    // Five records were marked done, yet the mark reaches 6, as the number of the lost record
    // counts as passed.
    EXPECT_EQ(spool->stats().done_seq, 6u);
    EXPECT_EQ(spool->stats().backlog, 0u);
  }
}

TEST(SpoolRecoveryTest, FilesThatAreNoSegmentOfThisVersionAreRefused) {
  SpoolId id{};
  // A whole header whose one difference is the version, so the refusal has to name the versions
  // instead of calling the file garbage.
  const std::string v2 = EncodeSegmentHeader({2, id, 1});
  std::string bad_crc = EncodeSegmentHeader({kFormatVersion, id, 1});
  // Changes a header byte and leaves the stored checksum as it was, so the two no longer agree.
  bad_crc[20] ^= 1;
  const struct {
    const char* what;
    std::string bytes;
    std::uint64_t code;
    std::vector<std::string> said;
  } cases[] = {
      {"version 2",
       v2,
       kUnknownFormat,
       {"was written in spool format version 2", "this filedock reads version 1"}},
      {"garbage",
       "this is not a segment at all, just some text",
       kNotASegment,
       {"is not a spool segment", "segment magic"}},
      {"header checksum", bad_crc, kNotASegment, {"is not a spool segment", "checksum"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir dir("spool_refuse");
    const fs::path segment = dir.path() / "00000000000000000001.seg";
    WriteFile(segment, c.bytes);
    // Inspect and Open have to refuse with the same code and the same words. Both run on one
    // directory, so neither may change the file.
    for (bool inspect : {false, true}) {
      std::optional<norv::base::Error> error;
      if (inspect) {
        auto in = Inspect(dir.path());
        if (!in) error = in.error();
      } else {
        auto spool = Spool::Open({.dir = dir.path()});
        if (!spool) error = spool.error();
      }
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->CodeIn(kSpoolErrors), c.code);
      EXPECT_THAT(error->message(), HasSubstr(segment.string()));
      for (const std::string& s : c.said) EXPECT_THAT(error->message(), HasSubstr(s));
    }
    EXPECT_EQ(ReadFile(segment), c.bytes);  // left as it was
  }
}

TEST(SpoolTest, ASecondOpenOfTheDirectoryIsRefused) {
  testing_support::TempDir dir("spool");
  auto first = MustOpen({.dir = dir.path()});
  auto second = Spool::Open({.dir = dir.path()});
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(IsInUse(second.error()));
  EXPECT_THAT(second.error().message(), HasSubstr(dir.path().string()));
  // Close gives the directory free although the object lives on; the next open does not have to
  // wait for its destructor.
  first->Close();
  EXPECT_TRUE(Spool::Open({.dir = dir.path()}).has_value());
}

TEST(SpoolTest, RefusesWhatItCannotKeep) {
  testing_support::TempDir dir("spool");
  auto spool = MustOpen({.dir = dir.path(), .max_bytes = 4096});
  // The largest data that fits: 4096 less the segment header and the record header leaves 4030
  // bytes with an empty id. One byte more could not be kept even in an empty spool, so it is
  // refused instead of waiting for room.
  const std::string fits(4096 - 44 - 22, 'f');
  const std::string too_large(fits.size() + 1, 't');
  // The id length takes the two bytes from 20 to 22 of the record header, so 65535 is the longest
  // id and this one is a byte too long.
  const std::string long_id(65536, 'i');
  auto refused = spool->Append("", AsBytes(too_large));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().CodeIn(kSpoolErrors), kTooLarge);
  auto bad_id = spool->Append(long_id, AsBytes("x"));
  ASSERT_FALSE(bad_id.has_value());
  EXPECT_EQ(bad_id.error().kind(), norv::base::ErrorKind::kInvalidArgument);
  // A refused record uses up no number, so the append below gets 1.
  EXPECT_EQ(spool->stats().appended, 0u);
  EXPECT_EQ(*spool->Append("", AsBytes(fits)), 1u);
  spool->Close();
  auto closed = spool->Append("", AsBytes("x"));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().CodeIn(kSpoolErrors), kClosed);
}

// The records "tx<i>"/"instruction <i>" for i in [first, first + n), and
// the strings they view.
struct Batch {
  Batch(std::uint64_t first, std::uint64_t n) {
    for (std::uint64_t i = first; i < first + n; ++i) {
      ids.push_back(Id(i));
      data.push_back(Data(i));
    }
    // Fills the views only after both vectors are complete. Growing a vector moves its strings,
    // and a view taken earlier could then point at memory that is gone. Copying a Batch would
    // likewise leave views into the original.
    for (std::size_t i = 0; i < ids.size(); ++i) records.push_back({ids[i], AsBytes(data[i])});
  }
  std::vector<std::string> ids, data;
  std::vector<Record> records;
};

TEST(SpoolTest, AppendBatchNumbersInOrderAndRollsIntoNewSegments) {
  testing_support::TempDir dir("spool");
  // Records of 13-byte data and 3-byte ids take 38 bytes: three to a segment.
  constexpr std::uint64_t kRecord = 22 + 3 + 13;
  auto spool = MustOpen({.dir = dir.path(), .segment_bytes = 44 + 3 * kRecord});
  // One record goes in first, so the batch begins inside a segment and has to fill it with 2 and 3
  // before it starts the next.
  AppendN(*spool, 1);
  Batch batch(2, 7);
  for (const auto& d : batch.data) ASSERT_EQ(d.size(), 13u);
  auto seqs = spool->AppendBatch(batch.records);
  ASSERT_TRUE(seqs.has_value()) << seqs.error().message();
  EXPECT_EQ(*seqs, (std::vector<std::uint64_t>{2, 3, 4, 5, 6, 7, 8}));
  const Stats st = spool->stats();
  EXPECT_EQ(st.appended, 8u);
  // Three headers and eight records: 132 + 304 = 436 bytes.
  EXPECT_EQ(st.bytes_written, 3 * 44 + 8 * kRecord);
  // 1 2 3 | 4 5 6 | 7 8: every segment whole and intact.
  const std::vector<std::string> files = SegmentFiles(dir.path());
  ASSERT_EQ(files.size(), 3u);
  std::vector<std::size_t> per_segment;
  for (const std::string& f : files)
    per_segment.push_back(RecordsOf(ReadFile(dir.path() / f)).size());
  EXPECT_EQ(per_segment, (std::vector<std::size_t>{3, 3, 2}));
  std::vector<Entry> got = ReadAll(*spool);
  ASSERT_EQ(Seqs(got), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  for (const Entry& e : got) {
    EXPECT_EQ(e.transaction_id, Id(e.seq));
    EXPECT_EQ(e.data, Data(e.seq));
  }
  // An empty batch is no error; it gives back an empty list.
  EXPECT_EQ(*spool->AppendBatch({}), std::vector<std::uint64_t>{});
  spool->Close();
  auto again = MustOpen({.dir = dir.path(), .segment_bytes = 44 + 3 * kRecord});
  EXPECT_EQ(again->recovery().records, 8u);
  EXPECT_TRUE(again->recovery().damages.empty());
}

TEST(SpoolTest, AppendBatchRefusesWholeABatchWithARecordItCannotKeep) {
  testing_support::TempDir dir("spool");
  auto spool = MustOpen({.dir = dir.path(), .max_bytes = 4096});
  const std::string fits(4096 - 44 - 22, 'f');
  const std::string too_large(fits.size() + 1, 't');
  const std::string long_id(65536, 'i');
  struct Case {
    const char* name;
    std::vector<Record> records;
    // Empty for the long id: that error is an invalid argument without a code of the spool's own,
    // while the large record has both.
    std::optional<std::uint64_t> code;  // in kSpoolErrors
    const char* says;
  };
  const Case cases[] = {
      {"too large",
       {{"", AsBytes("a")}, {"", AsBytes(too_large)}, {"", AsBytes("b")}},
       kTooLarge,
       "record 2 of 3"},
      {"long id", {{long_id, AsBytes("a")}}, std::nullopt, "record 1 of 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = spool->AppendBatch(c.records);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().CodeIn(kSpoolErrors), c.code);
    EXPECT_EQ(refused.error().kind(), norv::base::ErrorKind::kInvalidArgument);
    EXPECT_THAT(refused.error().message(), HasSubstr(c.says));
    // The record "a" ahead of the large one could have been kept. Nothing is appended all the
    // same, so a caller need not work out which part of a refused batch went in.
    EXPECT_EQ(spool->stats().appended, 0u);
  }
  const Record one[] = {{"", AsBytes(fits)}};
  EXPECT_EQ(*spool->AppendBatch(one), std::vector<std::uint64_t>{1});
  spool->Close();
  auto closed = spool->AppendBatch(one);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().CodeIn(kSpoolErrors), kClosed);
}

// A spool that holds two segments of two 122-byte records each, full.
struct FullSpool {
  FullSpool() {
    // A record takes 22 + 100 = 122 bytes and a segment 44 + 244 = 288, so the cap of 576 is
    // reached with the fourth record, and the fifth append has to wait.
    spool = MustOpen({.dir = dir.path(),
                      .max_bytes = 2 * (44 + 2 * 122),
                      .segment_bytes = 44 + 2 * 122,
                      .on_pause = [this](Pause pause, const norv::base::Error*) {
                        // Records the notice under the lock, since it may come from a thread other
                        // than the one calling Told.
                        std::lock_guard lock(mu);
                        const bool full = pause == Pause::kFull;
                        told.push_back(full);
                        // Lets a test wait until an append is really held up. A promise can be set
                        // once and throws on a second time, so a FullSpool serves for one notice
                        // of a full pause.
                        if (full) started.set_value();
                      }});
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(spool->Append("", AsBytes(record_data)).has_value());
  }
  // The future of std::async waits in its destructor, so a test has to free room or close the
  // spool before it lets the future go.
  std::future<norv::base::Result<std::uint64_t>> AppendInBackground() {
    return std::async(std::launch::async,
                      [this] { return spool->Append("", AsBytes(record_data)); });
  }
  std::vector<bool> Told() {
    std::lock_guard lock(mu);
    return told;
  }
  const std::string record_data = std::string(100, 'r');
  testing_support::TempDir dir{"spool_full"};
  std::mutex mu;
  std::vector<bool> told;
  std::promise<void> started;
  // Declared last and so destroyed first, while the directory and the members that the callback
  // uses still exist.
  std::unique_ptr<Spool> spool;
};

TEST(SpoolTest, AFullSpoolMakesAppendWaitUntilDoneFreesASegment) {
  FullSpool f;
  EXPECT_EQ(f.spool->stats().disk_bytes, 2u * (44 + 2 * 122));
  auto append = f.AppendInBackground();
  f.started.get_future().wait();
  // A look without waiting: the append has told that the spool is full and has not returned.
  EXPECT_EQ(append.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_TRUE(f.spool->stats().full);
  f.spool->Done(1);  // half of a segment frees nothing
  // Now each segment has one open record, 2 and 4, so neither can be deleted and the spool stays
  // full.
  f.spool->Done(3);
  EXPECT_TRUE(f.spool->stats().full);
  // Completes the segment of 1 and 2. Its 288 bytes go, and record 5 starts a new segment because
  // the one with 3 and 4 is full.
  f.spool->Done(2);
  auto seq = append.get();
  ASSERT_TRUE(seq.has_value()) << seq.error().message();
  EXPECT_EQ(*seq, 5u);
  EXPECT_EQ(f.Told(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(f.spool->stats().full);
}

TEST(SpoolTest, AllDoneInTheActiveSegmentMakesRoom) {
  testing_support::TempDir dir("spool");
  // One segment can fill the whole spool.
  auto spool = MustOpen({.dir = dir.path(), .max_bytes = 44 + 3 * 122, .segment_bytes = 1 << 20});
  const std::string data(100, 'd');
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(spool->Append("", AsBytes(data)).has_value());
  EXPECT_EQ(Seqs(ReadAll(*spool)), (std::vector<std::uint64_t>{1, 2, 3}));
  auto append = std::async(std::launch::async, [&] { return spool->Append("", AsBytes(data)); });
  // The fourth append needs 122 bytes beyond a cap that three records fill exactly, and the
  // segment would not roll by its size. Once all three are done, the active segment itself is
  // given up, which otherwise stays. The result is the same whether the append began to wait
  // before or after these calls.
  for (std::uint64_t seq = 1; seq <= 3; ++seq) spool->Done(seq);
  auto seq = append.get();
  ASSERT_TRUE(seq.has_value()) << seq.error().message();
  EXPECT_EQ(*seq, 4u);
  EXPECT_EQ(Seqs(ReadAll(*spool)), std::vector<std::uint64_t>{4});
  // The old file is gone, and the new one is named for the record it starts with.
  EXPECT_EQ(SegmentFiles(dir.path()), std::vector<std::string>{"00000000000000000004.seg"});
}

// A spool on a tmpfs far smaller than the spool's own cap: the disk fills
// first.
class SpoolDiskFullTest : public testing::Test {
 protected:
  // Far below both the cap of 64 MiB and the segment size of 16 MiB set below, so neither limit is
  // reached and the write error comes first.
  static constexpr std::uint64_t kDisk = 64 << 10;

  void SetUp() override {
    // Mount returns the reason when it fails; where no tmpfs can be mounted, the tests are skipped
    // and do not fail.
    if (std::string why = disk_.Mount(kDisk); !why.empty()) GTEST_SKIP() << why;
    spool_ = MustOpen({.dir = disk_.path() / "spool",
                       .max_bytes = 64 << 20,
                       .segment_bytes = 16 << 20,
                       .on_pause =
                           [this](Pause pause, const norv::base::Error* error) {
                             std::lock_guard lock(mu_);
                             told_.push_back(pause);
                             // The error is there only for some pauses, hence the null check. Its
                             // text is copied, so nothing points at the error after the callback
                             // returns.
                             if (error != nullptr) errors_.push_back(error->message());
                           },
                       .retry_interval = std::chrono::milliseconds(5)});
  }

  // Appends `n` records of 1000 bytes on a thread of its own; the
  // sequence numbers, 0 for an Append that failed.
  std::future<std::vector<std::uint64_t>> AppendInBackground(int n) {
    return std::async(std::launch::async, [this, n] {
      std::vector<std::uint64_t> seqs;
      for (int i = 0; i < n; ++i) {
        const std::string data = std::to_string(i) + std::string(1000, 'd');
        auto seq = spool_->Append("tx" + std::to_string(i), AsBytes(data));
        // 0 can stand for a failure because sequence numbers begin at 1.
        seqs.push_back(seq ? *seq : 0);
      }
      return seqs;
    });
  }
  void WaitUntilPaused() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        // Looks at the latest notice, so a pause that is already over does not count. The lock is
        // dropped before the sleep, or the callback could not add its notice.
        if (!told_.empty() && told_.back() == Pause::kDiskError) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::vector<Pause> Told() {
    std::lock_guard lock(mu_);
    return told_;
  }
  // Opens the spool again and checks that it holds no damage.
  void ReopenIntact(std::uint64_t pending) {
    // Closes first, because the directory can be opened again only when the old spool has let go
    // of it.
    spool_->Close();
    spool_ = MustOpen({.dir = disk_.path() / "spool", .max_bytes = 64 << 20});
    ASSERT_NE(spool_, nullptr);
    EXPECT_TRUE(spool_->recovery().damages.empty());
    EXPECT_FALSE(spool_->recovery().bad_mark.has_value());
    EXPECT_EQ(spool_->recovery().records, pending);
  }

  // Declared before the spool and so destroyed after it, when the files on the mount are closed.
  testing_support::Tmpfs disk_;
  std::unique_ptr<Spool> spool_;
  std::mutex mu_;
  std::vector<Pause> told_;
  std::vector<std::string> errors_;
};

TEST_F(SpoolDiskFullTest, AppendsWaitWhileTheDiskIsFullAndDoneRecordsGiveTheirRoomBack) {
  constexpr int kRecords = 300;  // about 300 KB through a 64 KiB disk
  auto appends = AppendInBackground(kRecords);
  WaitUntilPaused();
  const Stats paused = spool_->stats();
  EXPECT_TRUE(paused.disk_failing);
  EXPECT_GE(paused.disk_errors, 1u);
  EXPECT_LT(paused.appended, std::uint64_t{kRecords});
  {
    std::lock_guard lock(mu_);
    ASSERT_FALSE(errors_.empty());
    // The first notice has to carry the system's own reason, so that an operator can tell a full
    // disk from other write errors.
    EXPECT_THAT(errors_.front(), HasSubstr(std::strerror(ENOSPC)));
  }
  // The reader takes everything, in order, as the disk lets it through.
  std::vector<std::uint64_t> read;
  while (read.size() < kRecords) {
    for (const Entry& e : spool_->Read(1000, 1 << 20, Clock::now() + kLong)) {
      // read.size() is the index of the entry being looked at, as it is pushed afterwards. The ids
      // count from 0 and the sequence numbers from 1.
      EXPECT_EQ(e.transaction_id, "tx" + std::to_string(read.size()));
      EXPECT_EQ(e.data, std::to_string(read.size()) + std::string(1000, 'd'));
      read.push_back(e.seq);
      // Marking a record done at once is what frees disk space; without it the waiting appends
      // would get no room and the loop would stop short of 300.
      spool_->Done(e.seq);
    }
  }
  std::vector<std::uint64_t> expected(kRecords);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(read, expected);
  // The numbers returned to the appender match those read, and a refused append would show as 0.
  EXPECT_EQ(appends.get(), expected);  // none refused
  const std::vector<Pause> told = Told();
  ASSERT_GE(told.size(), 2u);
  EXPECT_EQ(told.front(), Pause::kDiskError);
  EXPECT_EQ(told.back(), Pause::kNone);
  // The pauses came from the disk; the spool's own limit played no part.
  EXPECT_EQ(std::count(told.begin(), told.end(), Pause::kFull), 0) << "far below the cap";
  EXPECT_FALSE(spool_->stats().disk_failing);
  EXPECT_LT(spool_->stats().disk_bytes, kDisk);
  ReopenIntact(0);
}

TEST_F(SpoolDiskFullTest, RoomMadeElsewhereLetsTheWaitingAppendsGoOn) {
  auto appends = AppendInBackground(100);  // nothing is done: they need 100 KB
  WaitUntilPaused();
  const std::uint64_t before = spool_->stats().appended;
  // Gives the file system 1 MiB, enough for the 100 KB of records. No Done is called, so the
  // waiting append has to notice the room through its own retries.
  ASSERT_EQ(disk_.Resize(1 << 20), "");
  std::vector<std::uint64_t> expected(100);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(appends.get(), expected);
  EXPECT_GT(spool_->stats().appended, before);
  EXPECT_EQ(Told().back(), Pause::kNone);
  // The writes cut short by the full disk left nothing behind.
  ReopenIntact(100);
  // All 100 records are still pending and come back in order, although writes failed part of the
  // way.
  EXPECT_EQ(Seqs(ReadAll(*spool_)), expected);
}

// Many appenders and a reader that keeps up, through a disk that holds a
// few dozen records: every record is read once, in order, and none is
// refused.
TEST_F(SpoolDiskFullTest, ManyAppendersThroughAFullDiskLoseNothing) {
  constexpr int kThreads = 8;
  // 8 * 150 records of about 1000 bytes push some 1.2 MB through the 64 KiB disk.
  constexpr int kEach = 150;
  std::vector<std::future<std::vector<std::uint64_t>>> appenders;
  for (int t = 0; t < kThreads; ++t) appenders.push_back(AppendInBackground(kEach));
  std::vector<std::uint64_t> read;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (read.size() < kThreads * kEach && Clock::now() < deadline) {
    // The short deadline brings the loop back to its own time limit, so a stall ends in the
    // comparison below, which prints how far the spool got.
    for (const Entry& e : spool_->Read(7, 1 << 20, Clock::now() + std::chrono::milliseconds(100))) {
      read.push_back(e.seq);
      spool_->Done(e.seq);
    }
  }
  std::vector<std::uint64_t> expected(kThreads * kEach);
  std::iota(expected.begin(), expected.end(), 1);
  // Compares sequence numbers alone: the threads interleave as they please, and each uses the ids
  // tx0 to tx149, so an id does not name one record.
  ASSERT_EQ(read, expected) << spool_->stats().last_seq << " appended, "
                            << spool_->stats().disk_errors << " refused";
  for (auto& a : appenders) {
    const std::vector<std::uint64_t> seqs = a.get();
    EXPECT_EQ(std::count(seqs.begin(), seqs.end(), 0u), 0);
  }
  ReopenIntact(0);
}

// A "done" mark that cannot be right is damage: everything is read again,
// and the numbering goes on from the records.
TEST(SpoolRecoveryTest, AMarkThatCannotBeRightIsSetAsideAndEverythingIsReadAgain) {
  const struct {
    std::string mark;
    std::string why;  // empty: a good mark
  } kCases[] = {
      {"1000\n", "past the last record 50"},
      {"18446744073709551615\n", "past the last record 50"},
      {"garbage\n", "not a number"},
      {"12abc\n", "not a number"},
      {"-3\n", "not a number"},
      {"", "unreadable or empty"},
      {"50\n", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mark);
    testing_support::TempDir dir("spool");
    {
      auto spool = MustOpen({.dir = dir.path()});
      AppendN(*spool, 50);
      // A true mark of 20 is on disk when the spool closes. The test then overwrites it, so
      // reading 1 to 20 again later shows that the old mark was not used.
      for (std::uint64_t seq = 1; seq <= 20; ++seq) spool->Done(seq);
    }
    WriteFile(dir.path() / "done", c.mark);
    // Runs before Open, so that it sees the mark as the test wrote it.
    auto inspected = Inspect(dir.path());
    ASSERT_TRUE(inspected.has_value());
    auto spool = MustOpen({.dir = dir.path()});
    const Recovery& found = spool->recovery();
    if (c.why.empty()) {
      EXPECT_FALSE(found.bad_mark.has_value());
      EXPECT_FALSE(inspected->bad_mark.has_value());
      EXPECT_EQ(found.records, 0u);
      // 50 is the highest mark that can be right: nothing is pending, and the next record still
      // gets 51.
      EXPECT_EQ(*spool->Append("", AsBytes("x")), 51u);
      continue;
    }
    ASSERT_TRUE(found.bad_mark.has_value());
    EXPECT_EQ(found.bad_mark->file, "done");
    EXPECT_EQ(found.bad_mark->why, c.why);
    // The reported value leaves out the line end: "garbage\n" is told as "garbage". For the empty
    // mark find gives npos, and substr returns the empty string.
    EXPECT_EQ(found.bad_mark->value, c.mark.substr(0, c.mark.find('\n')));
    ASSERT_TRUE(inspected->bad_mark.has_value());
    EXPECT_EQ(inspected->bad_mark->why, c.why);
    EXPECT_EQ(inspected->pending, 50u);
    EXPECT_EQ(found.done_seq, 0u);
    EXPECT_EQ(found.records, 50u);
    std::vector<std::uint64_t> all(50);
    std::iota(all.begin(), all.end(), 1);
    EXPECT_EQ(Seqs(ReadAll(*spool)), all);
    EXPECT_EQ(*spool->Append("", AsBytes("x")), 51u);
    // The 50 records counted as pending again and the new one, which none of the reads above
    // marked as done.
    EXPECT_EQ(spool->stats().backlog, 51u);
    spool->Close();
    // The mark written at Close is one that can be right again.
    auto again = MustOpen({.dir = dir.path()});
    EXPECT_FALSE(again->recovery().bad_mark.has_value());
    EXPECT_EQ(again->recovery().records, 51u);
  }
}

TEST(SpoolTest, CloseWakesABlockedReadAndABlockedAppend) {
  FullSpool f;
  // Takes everything first, so the next Read finds nothing new and has to wait.
  EXPECT_EQ(Seqs(ReadAll(*f.spool)), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  auto read = std::async(std::launch::async,
                         [&] { return f.spool->Read(10, 1 << 20, Clock::now() + kLong); });
  auto append = f.AppendInBackground();
  // Makes sure the append is waiting. The Read may not have got that far, but a Read that starts
  // after Close returns empty too.
  f.started.get_future().wait();
  f.spool->Close();
  EXPECT_TRUE(read.get().empty());
  auto appended = append.get();
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().CodeIn(kSpoolErrors), kClosed);
  // Close ends the pause with a notice of its own, so someone who was told of a full spool is also
  // told that it is over.
  EXPECT_EQ(f.Told(), (std::vector<bool>{true, false}));
  f.spool->Close();  // again: nothing happens
}

// A batch takes what room there is, waits for the rest, and tells what it
// appended when Close ends the wait.
TEST(SpoolTest, AFullSpoolMakesAppendBatchWaitAndCloseEndsItWithWhatWasAppended) {
  FullSpool f;
  // These records are views of f.record_data, which lives as long as f and is not changed during
  // the batch.
  const std::vector<Record> three(3, Record{"", AsBytes(f.record_data)});
  auto batch = std::async(std::launch::async, [&] { return f.spool->AppendBatch(three); });
  f.started.get_future().wait();
  EXPECT_EQ(batch.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  f.spool->Done(1);
  f.spool->Done(2);  // the first segment goes: room for two
  while (f.spool->stats().last_seq < 6) std::this_thread::yield();
  // Records 5 and 6 fill the freed segment, so the third record has no room and the call must
  // still be running.
  EXPECT_EQ(batch.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_TRUE(f.spool->stats().full);
  f.spool->Close();
  auto seqs = batch.get();
  ASSERT_TRUE(seqs.has_value()) << seqs.error().message();
  // A success with two numbers and not kClosed: the caller learns that the first two records were
  // kept and the third was not.
  EXPECT_EQ(*seqs, (std::vector<std::uint64_t>{5, 6}));
}

TEST(InspectTest, ShowsASpoolThatIsOpen) {
  testing_support::TempDir dir("spool");
  // Two records and the header take 120 bytes and a third would make 158, so the four records lie
  // in two segments. Done for 1 and 2 thus allows the first one to be deleted.
  auto spool = MustOpen({.dir = dir.path(), .segment_bytes = 150});
  AppendN(*spool, 4);
  for (std::uint64_t seq : {1, 2}) spool->Done(seq);
  spool->Close();  // writes the mark; the directory stays as it is
  auto in = Inspect(dir.path());
  ASSERT_TRUE(in.has_value()) << in.error().message();
  EXPECT_EQ(in->id, spool->id());
  EXPECT_EQ(in->done_seq, 2u);
  EXPECT_EQ(in->pending, 2u);
  EXPECT_TRUE(in->damages.empty());
  ASSERT_FALSE(in->segments.empty());
  EXPECT_EQ(in->segments.back().last_seq, 4u);
  std::uint64_t records = 0;
  for (const SegmentInfo& s : in->segments) {
    EXPECT_EQ(s.version, kFormatVersion);
    EXPECT_EQ(s.bytes, fs::file_size(dir.path() / s.name));
    records += s.records;
  }
  // Counts from the first segment still there: if that begins at 3, then 4 - 2 = 2 records are
  // left. The sum also holds if the first segment is still on disk.
  EXPECT_EQ(records, 4u - (in->segments.front().first_seq - 1));

  // While a spool holds the directory, Inspect reads it all the same.
  auto reopened = MustOpen({.dir = dir.path()});
  EXPECT_TRUE(Inspect(dir.path()).has_value());
}

TEST(ScanSegmentTest, FindsTheRecordsAfterDamageAndReadsNothingOutside) {
  SpoolId id{};
  std::string bytes = EncodeSegmentHeader({kFormatVersion, id, 10});
  EncodeRecord(10, "a", AsBytes("first"), &bytes);
  const std::size_t junk_at = bytes.size();
  bytes += "\x7a\xda\x1e\xf1 junk that starts like a record";
  // A record whose data holds a whole record of a lower number: after the
  // damage before it, the scan takes the outer one, not the inner.
  std::string inner;
  // An intact record in its own right, so a scan that searched byte by byte could take it for one
  // of the segment's if it went into the data of record 11.
  EncodeRecord(5, "in", AsBytes("inner"), &inner);
  const std::size_t outer_at = bytes.size();
  EncodeRecord(11, "b", AsBytes(inner), &bytes);

  const SegmentScan scan = ScanSegment(AsBytes(bytes), false);
  ASSERT_EQ(scan.state, HeaderState::kOk);
  EXPECT_EQ(scan.header.first_seq, 10u);
  ASSERT_EQ(scan.records.size(), 2u);
  EXPECT_EQ(scan.records[1].seq, 11u);
  EXPECT_EQ(scan.records[1].offset, outer_at);
  // The junk makes one damage that ends where the outer record begins, so no byte between the
  // records goes unreported.
  ASSERT_EQ(scan.damages.size(), 1u);
  EXPECT_EQ(scan.damages[0].offset, junk_at);
  EXPECT_EQ(scan.damages[0].bytes, outer_at - junk_at);
  EXPECT_EQ(scan.end, bytes.size());

  // Every prefix, as the last segment and as another: never a record past
  // the end, and a header cut short is torn only at the end of the spool.
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    const std::vector<std::uint8_t> copy(bytes.begin(),
                                         bytes.begin() + n);  // exact bounds for ASan
    for (bool last : {false, true}) {
      const SegmentScan s = ScanSegment(copy, last);
      if (n < kSegmentHeaderSize) {
        // A header cut short can be a write that was interrupted, but only in the last segment; in
        // an earlier one the same bytes are a bad header.
        EXPECT_EQ(s.state, last ? HeaderState::kTorn : HeaderState::kBadHeader) << n;
        continue;
      }
      for (const ScannedRecord& r : s.records) EXPECT_LE(r.offset + r.size, n);
      EXPECT_LE(s.end, n);
      for (const ScannedDamage& d : s.damages)
        EXPECT_EQ(d.torn_tail, last && d.offset + d.bytes == n);
    }
  }
}

}  // namespace
}  // namespace filedock::spool
