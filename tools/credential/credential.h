// Where norv-send and norv-mq take their credential ("name:payload") from,
// so that it need not stand on a command line, where `ps` shows it to every
// user of the machine:
//
//   --credential name:payload   on the command line (visible to all users)
//   --credential-file PATH      the file's content, one trailing newline
//                               stripped; refused when the file is readable
//                               or writable by group or others
//   NORV_CREDENTIAL             the environment (visible to the same user)
//
// The two flags exclude each other; either one wins over NORV_CREDENTIAL.
// An empty NORV_CREDENTIAL counts as unset. Stateless; thread-safe.
#ifndef TOOLS_CREDENTIAL_CREDENTIAL_H_
#define TOOLS_CREDENTIAL_CREDENTIAL_H_

#include <string>

#include "norv/base/error.h"

namespace filedock::tools {

inline constexpr char kCredentialEnv[] = "NORV_CREDENTIAL";

// The content of the credential file `path` (at most 64 KiB, not empty),
// without one trailing newline. Fails, naming the file, when it cannot be
// read, is no regular file, or has a mode that lets group or others read or
// write it (the message gives the mode, e.g. 0644).
norv::base::Result<std::string> ReadCredentialFile(const std::string& path);

// The credential by the precedence above: `flag` when not empty, else the
// file `file` when not empty, else NORV_CREDENTIAL; empty when none is set.
norv::base::Result<std::string> ResolveCredential(const std::string& flag, const std::string& file);

}  // namespace filedock::tools

#endif  // TOOLS_CREDENTIAL_CREDENTIAL_H_
