/*
 * Builds the invalid-argument error that reports a workflow config with the wrong file extension.
 */
#include "norv_node/config/config.h"

namespace norv_node::config {

base::Error WorkflowConfigExtError() {
  return base::Error::New(
      "workflow: the extension of workflow config is incorrect, it should \".yaml|.yml\"",
      base::ErrorKind::kInvalidArgument);
}

}  // namespace norv_node::config
