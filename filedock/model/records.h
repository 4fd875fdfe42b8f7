// The service's database records. Each maps to the table named after it in
// snake case (Dataset -> dataset), each field to a column (FileMd5 ->
// file_md5). NULL columns read as zero or empty text. Times are Unix
// seconds.
#ifndef FILEDOCK_MODEL_RECORDS_H_
#define FILEDOCK_MODEL_RECORDS_H_

#include <cstdint>
#include <string>

namespace filedock::model {

// A named collection of files (table `dataset`).
struct Dataset {
  std::int64_t DatasetId = 0;  // primary key, auto-increment
  std::string DatasetName;
  std::string DatasetDesc;
  std::string StoreName;
  std::int64_t CategoryId = 1;
  std::int64_t ProjectId = 0;
  std::int64_t OwnerId = 0;
  std::int64_t Creator = 0;
  std::int64_t Status = 1;
  std::int64_t CreateAt = 0;  // set on insert
  std::int64_t UpdateAt = 0;  // set on insert and update

  bool operator==(const Dataset&) const = default;
};

// One stored object of a dataset (table `dataset_detail`); schema only.
struct DatasetDetail {
  std::int64_t DetailId = 0;  // primary key, auto-increment
  std::int64_t DatasetId = 0;
  std::string AccessUrl;
  std::int64_t FileSize = 0;
  std::string FileMd5;
  std::int64_t CreateAt = 0;
  std::int64_t UpdateAt = 0;

  bool operator==(const DatasetDetail&) const = default;
};

// One received file (table `file_manager`).
struct FileManager {
  std::int64_t FileId = 0;  // primary key, auto-increment
  std::string FileName;
  std::string AccessUrl;
  std::string Scene;
  std::int64_t DatasetId = 0;
  std::int64_t FileSize = 0;
  std::string FileMd5;
  std::int64_t Creator = 0;
  std::int64_t CreateAt = 0;  // set on insert
  std::int64_t UpdateAt = 0;  // set on insert and update

  bool operator==(const FileManager&) const = default;
};

}  // namespace filedock::model

#endif  // FILEDOCK_MODEL_RECORDS_H_
