// Errors of the node's workflow configuration.
#ifndef NORV_NORV_NODE_CONFIG_H_
#define NORV_NORV_NODE_CONFIG_H_

#include "norv/base/error.h"

namespace norv::norv_node::config {

// "workflow: the extension of workflow config is incorrect, it should
// \".yaml|.yml\"" (the inner double quotes are part of the text), of kind
// base::ErrorKind::kInvalidArgument.
base::Error WorkflowConfigExtError();

}  // namespace norv::norv_node::config

#endif  // NORV_NORV_NODE_CONFIG_H_
