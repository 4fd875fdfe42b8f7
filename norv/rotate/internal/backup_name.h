// The names of rotated copies: "<dir>/<name>-<stamp><ext>" beside the active
// file "<dir>/<name><ext>", with ".gz" appended once compressed. Making such
// a name is BackupName (rotating_writer.h); this reads one back.
#ifndef NORV_ROTATE_INTERNAL_BACKUP_NAME_H_
#define NORV_ROTATE_INTERNAL_BACKUP_NAME_H_

#include <optional>
#include <string>
#include <string_view>

#include "norv/base/time_text.h"

namespace norv::rotate::internal {

using base::TimePoint;

// The directory ("." when there is none, "/" for the root), the name without
// extension and the extension ("" or ".log") of a file path.
struct NameParts {
  std::string dir;
  std::string stem;
  std::string ext;
};

NameParts SplitName(std::string_view filename);

// The time stamped in `name`, a file name inside `active.dir`, when it is a
// rotated copy of `active` (compressed or not); nullopt for any other name.
// `local_time` tells how the stamp was written.
std::optional<TimePoint> BackupTime(std::string_view name, const NameParts& active,
                                    bool local_time);

}  // namespace norv::rotate::internal

#endif  // NORV_ROTATE_INTERNAL_BACKUP_NAME_H_
