// filedock: records received files in MySQL when the message queue says so.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>

#include "filedock/cmd/spool.h"
#include "filedock/cmd/start.h"

int main(int argc, char** argv) {
  CLI::App root("filedock is a data to minio & database tool", "filedock");
  root.set_version_flag("-v,--version", "filedock version v 1.0");
  filedock::cmd::NewStartCmd(root);
  filedock::cmd::NewSpoolCmd(root);
  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return root.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return root.exit(e);
  } catch (const CLI::ParseError& e) {
    root.exit(e);
    // exit() has already printed its report; its return code is dropped so that these failures end
    // with status 1.
    std::fputs(e.what(), stderr);
    return 1;
  }
  if (root.get_subcommands().empty()) std::cout << root.help();
  return 0;
}
