/*
 * Builds the kInvalidArgument error that reports a workflow config extension other than .yaml or
 * .yml.
 */
#include "norv/norv_node/config.h"

namespace norv::norv_node::config {

base::Error WorkflowConfigExtError() {
  return base::Error::New(
      "workflow: the extension of workflow config is incorrect, it should \".yaml|.yml\"",
      base::ErrorKind::kInvalidArgument);
}

}  // namespace norv::norv_node::config
