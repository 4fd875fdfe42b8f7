// The `spool` command: shows what a spool directory holds, without
// disturbing a filedock that runs on it.
//
//   filedock spool [--dir spool] [--json]
//
// It prints the spool's id, its "done" mark, each segment (name, size,
// format version, the sequence numbers of its first and last intact
// records) and each damaged record (segment, offset, bytes), then the
// number of records not yet done; as one JSON object with --json. It ends
// with status 0, or 1 when the directory is no spool it can read.
#ifndef FILEDOCK_CMD_SPOOL_H_
#define FILEDOCK_CMD_SPOOL_H_

#include <CLI/CLI.hpp>

namespace filedock::cmd {

// Adds `spool` to `root`.
CLI::App* NewSpoolCmd(CLI::App& root);

}  // namespace filedock::cmd

#endif  // FILEDOCK_CMD_SPOOL_H_
