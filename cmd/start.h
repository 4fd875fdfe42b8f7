// The `start` command: loads the configuration, builds the logger, connects
// the message-queue endpoints, opens the database, then runs until SIGINT or
// SIGTERM.
#ifndef CMD_START_H_
#define CMD_START_H_

#include <string>

#include <CLI/CLI.hpp>

namespace filedock::cmd {

// Flag values of `start` (their defaults until the command line is read).
extern std::string ConfigFileFlag;  // --c, "./config/config.yaml"
extern std::string NodeName;        // --n, "filedock"
extern std::string Mode;            // --m, "dev"

// The local Consul agent's HTTP address, from which the Consul branch reads
// the configuration: CONSUL_HTTP_ADDR when set (as Consul's own clients
// honour it), else "http://127.0.0.1:8500".
std::string ConsulAddress();

// Adds `start` to `root`, with its flags bound to the values above and its
// action: the start sequence, which does not return (it ends the process).
CLI::App* NewStartCmd(CLI::App& root);

}  // namespace filedock::cmd

#endif  // CMD_START_H_
