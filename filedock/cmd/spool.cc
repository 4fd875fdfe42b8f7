/*
 * Reads a spool directory once through spool::Inspect and prints the result as text or as one JSON
 * object. Parsing the subcommand fires its callback, which runs Show and ends the process with the
 * status Show returns. Show picks one of two formatters, both working from the same Inspection, so
 * a field added there has to be added to each of them to appear in both outputs.
 */
#include "filedock/cmd/spool.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "filedock/spool/spool.h"

namespace filedock::cmd {
namespace {

struct SpoolFlags {
  std::string dir = "spool";
  bool json = false;
};

nlohmann::ordered_json ToJson(const spool::Inspection& got) {
  nlohmann::ordered_json out{{"id", got.id}, {"doneSeq", got.done_seq}, {"pending", got.pending}};
  // Set before the loop so that a spool without segments still gives an empty array, not a missing
  // key.
  out["segments"] = nlohmann::ordered_json::array();
  for (const spool::SegmentInfo& s : got.segments) {
    out["segments"].push_back({{"name", s.name},
                               {"bytes", s.bytes},
                               {"version", s.version},
                               {"firstSeq", s.first_seq},
                               {"lastSeq", s.last_seq},
                               {"records", s.records}});
  }
  // Unlike the two arrays, this key is present only when there is a bad mark.
  if (got.bad_mark) {
    out["badMark"] = {
        {"file", got.bad_mark->file}, {"value", got.bad_mark->value}, {"why", got.bad_mark->why}};
  }
  out["damages"] = nlohmann::ordered_json::array();
  for (const spool::Damage& d : got.damages) {
    out["damages"].push_back({{"segment", d.segment},
                              {"offset", d.offset},
                              {"bytes", d.bytes},
                              {"tornTail", d.torn_tail}});
  }
  return out;
}

std::string ToText(const std::string& dir, const spool::Inspection& got) {
  std::string out = fmt::format("spool {} (id {})\ndone through record {}\n", dir,
                                got.id.empty() ? "-" : got.id, got.done_seq);
  for (const spool::SegmentInfo& s : got.segments) {
    out += fmt::format("segment {}  {} bytes  format {}  ", s.name, s.bytes, s.version);
    // With no intact record there is no range to show; otherwise first 5, last 7 and 3 records
    // print as "records 5-7 (3)".
    out += s.records == 0 ? std::string("no intact record\n")
                          : fmt::format("records {}-{} ({})\n", s.first_seq, s.last_seq, s.records);
  }
  for (const spool::Damage& d : got.damages) {
    out += fmt::format("damage {} at offset {}: {} bytes {}\n", d.segment, d.offset, d.bytes,
                       d.torn_tail ? "cut short at the end (cut off on the next start)"
                                   : "unreadable (skipped on the next start)");
  }
  // The mark is printed with {:?}, quoted and escaped, so stray control characters in it cannot
  // break the line.
  if (got.bad_mark) {
    out +=
        fmt::format("damage {}: mark {:?} is {} (every record is read again on the next start)\n",
                    got.bad_mark->file, got.bad_mark->value, got.bad_mark->why);
  }
  out += fmt::format("{} records not yet recorded\n", got.pending);
  return out;
}

int Show(const SpoolFlags& flags) {
  auto got = spool::Inspect(flags.dir);
  if (!got) {
    std::fprintf(stderr, "%s\n", got.error().message().c_str());
    return 1;
  }
  // Only the JSON needs a line end added, since dump() writes none and ToText ends with one.
  const std::string text = flags.json ? ToJson(*got).dump() + "\n" : ToText(flags.dir, *got);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace

CLI::App* NewSpoolCmd(CLI::App& root) {
  // The options and the callback use the flags after this function has returned; the callback's
  // copy of the pointer keeps them alive.
  auto flags = std::make_shared<SpoolFlags>();
  CLI::App* cmd = root.add_subcommand("spool", "Show what a spool directory holds");
  cmd->add_option("--dir", flags->dir, "The spool directory")->capture_default_str();
  cmd->add_flag("--json", flags->json, "Print one JSON object");
  cmd->callback([flags] { std::exit(Show(*flags)); });
  return cmd;
}

}  // namespace filedock::cmd
