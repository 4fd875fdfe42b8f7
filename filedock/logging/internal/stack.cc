#include <backtrace.h>

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "filedock/logging/internal/encoder.h"
#include "norv/base/format.h"

namespace filedock::logging::internal {
namespace {

struct Frame {
  std::string function;
  std::string file;
  int line = 0;
};

// libbacktrace's threaded mode lets threads that meet unread debug
// information at the same time each read it, keeping only one copy, and
// drops memory it cannot return to its free list under contention: a
// service logging errors from many threads grew without bound. Stack
// traces are therefore taken one at a time, on a state in single-threaded
// mode that lives as long as the process; error records are rare enough.
std::mutex g_stack_mu;

backtrace_state* State() {
  static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/0, nullptr, nullptr);
  return state;
}

void OnError(void*, const char*, int) {}

void OnSymbol(void* data, uintptr_t, const char* symbol, uintptr_t, uintptr_t) {
  if (symbol != nullptr) *static_cast<std::string*>(data) = norv::base::Demangled(symbol);
}

// The debug information names some functions without their scope
// ("TestBody"); the symbol table has the full name of the function that
// holds `pc`, which is used when it ends in that name.
std::string FullName(uintptr_t pc, const char* function) {
  std::string name = function ? norv::base::Demangled(function) : std::string();
  if (name.find("::") != std::string::npos || name == "main") return name;
  std::string symbol;
  backtrace_syminfo(State(), pc, OnSymbol, OnError, &symbol);
  if (name.empty()) return symbol.empty() ? "?" : symbol;
  if (symbol.find("::" + name + "(") != std::string::npos) return symbol;
  return name;
}

int OnFrame(void* data, uintptr_t pc, const char* file, int line, const char* function) {
  auto* frames = static_cast<std::vector<Frame>*>(data);
  if (pc == 0 || pc == static_cast<uintptr_t>(-1)) return 0;
  frames->push_back({FullName(pc, function), file ? file : "?", line});
  return 0;
}

bool IsOwnFrame(const std::string& function) {
  return function.starts_with("filedock::logging::Logger::") ||
         function.starts_with("filedock::logging::internal::") ||
         function.starts_with("void filedock::logging::Logger::") ||
         function.starts_with("filedock::logging::Logger ");
}

}  // namespace

std::string CaptureStack() {
  std::vector<Frame> frames;
  {
    std::lock_guard lock(g_stack_mu);
    backtrace_state* state = State();
    if (state == nullptr) return {};
    backtrace_full(state, 0, OnFrame, OnError, &frames);
  }
  std::size_t first = 0;
  // Skip the logger's own frames, up to the last of them.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (IsOwnFrame(frames[i].function)) first = i + 1;
    if (frames[i].function == "main") break;
  }
  std::string out;
  for (std::size_t i = first; i < frames.size(); ++i) {
    if (!out.empty()) out.push_back('\n');
    fmt::format_to(std::back_inserter(out), "{}\n\t{}:{}", frames[i].function, frames[i].file,
                   frames[i].line);
    if (frames[i].function == "main") break;
  }
  return out;
}

}  // namespace filedock::logging::internal
